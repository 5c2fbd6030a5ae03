/*
 * Pins the debug text, default choice, copying and equality of ScalingStrategy, together with the
 * debug names and two numeric values of the ordering and amalgamation enums. The expected texts
 * are exact, so a change in number formatting fails here just as a renamed variant does.
 */
#include "scaling/scaling_strategy.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "symbolic/ordering_method.hpp"
#include "symbolic/supernode/amalgamation_strategy.hpp"

namespace tovek::scaling {
namespace {

TEST(ScalingStrategy, DebugTextNamesTheVariantAndListsExternalScales) {
    struct Case {
        ScalingStrategy strategy;
        std::string_view text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A default-constructed strategy must print as OnePassInfNorm. Whole numbers keep a trailing
    // ".0", 0.0001 stays in plain decimal form while 1e-7 takes an exponent, and negative zero
    // keeps its sign.
    const Case cases[] = {
        {ScalingStrategy::InfNorm, "InfNorm"},
        {ScalingStrategy{}, "OnePassInfNorm"},
        {ScalingStrategy::Mc64Symmetric, "Mc64Symmetric"},
        {ScalingStrategy::Identity, "Identity"},
        {ScalingStrategy::external({1.0, 2.0}), "External([1.0, 2.0])"},
        {ScalingStrategy::external({1.0, 0.5, 1e-7}), "External([1.0, 0.5, 1e-7])"},
        {ScalingStrategy::external({1.5e16, 0.0001, -0.0, std::nan(""), inf}),
         "External([1.5e16, 0.0001, -0.0, NaN, inf])"},
        {ScalingStrategy::external({}), "External([])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.strategy.debug_text(), c.text);
    }
}

TEST(ScalingStrategy, CopyOwnsItsScales) {
    ScalingStrategy a = ScalingStrategy::external({1.0, 2.0});
    ScalingStrategy b = a;

    // Replacing the scales of the copy must leave the source untouched; storage shared between the
    // two would show up as {3.0} in a.
    b = ScalingStrategy::external({3.0});

    EXPECT_EQ(a.scales(), (std::vector{1.0, 2.0}));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, ScalingStrategy::external({1.0, 2.0}));
    EXPECT_NE(ScalingStrategy(ScalingStrategy::Identity), ScalingStrategy{});
}

TEST(Choices, DebugNamesOfOrderingsAndAmalgamation) {
    using symbolic::OrderingMethod;
    using symbolic::supernode::AmalgamationStrategy;
    EXPECT_EQ(debug_name(OrderingMethod::Auto), "Auto");
    EXPECT_EQ(debug_name(OrderingMethod::Amd), "Amd");
    EXPECT_EQ(debug_name(OrderingMethod::Amf), "Amf");
    EXPECT_EQ(debug_name(OrderingMethod::MetisND), "MetisND");
    EXPECT_EQ(debug_name(OrderingMethod::Rcm), "Rcm");
    // The numeric value is checked as well as the name, so inserting or reordering enumerators
    // ahead of this one fails the test.
    EXPECT_EQ(static_cast<int>(OrderingMethod::Rcm), 4);
    EXPECT_EQ(debug_name(AmalgamationStrategy::Adjacency), "Adjacency");
    EXPECT_EQ(debug_name(AmalgamationStrategy::Renumber), "Renumber");
    EXPECT_EQ(debug_name(AmalgamationStrategy::Auto), "Auto");
    EXPECT_EQ(static_cast<int>(AmalgamationStrategy::Auto), 2);
}

}  // namespace
}  // namespace tovek::scaling
