/*
 * Checks number formatting and parsing against tables of literal cases. The two formatters are
 * compared as text, which tells -0.0 from 0.0 and lets NaN be matched. The parsers return
 * optionals, and an empty one never equals a number, so a refused input fails the equality checks
 * too.
 */
#include "numbers.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace tovek {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(PlainText, IsShortestRoundTripWithoutExponent) {
    struct Case {
        double v;
        std::string_view text;
    };
    const Case cases[] = {
        {1.0, "1"},          {0.5, "0.5"},   {0.1, "0.1"},
        {1e-20, "0.00000000000000000001"},   {1e20, "100000000000000000000"},
        {-0.0, "-0"},        {0.0, "0"},     {123.456, "123.456"},
        {1e-7, "0.0000001"}, {inf, "inf"},   {-inf, "-inf"},
        {std::nan(""), "NaN"},               {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plain(c.v), c.text);
    }
    // Widened to double, 0.1f is 0.10000000149011612, so "0.1" comes out only if the digits are
    // chosen at float precision.
    EXPECT_EQ(plain(0.1f), "0.1");
}

TEST(DebugText, SwitchesToExponentOutsideTheDecimalRange) {
    struct Case {
        double v;
        std::string_view text;
    };
    // The cases pin both switch points: 1e15 stays decimal and 1e16 takes an exponent, as 1e-4 and
    // 1e-5 do at the small end.
    const Case cases[] = {
        {2.0, "2.0"},   {1.0, "1.0"},       {0.5, "0.5"},         {1e-7, "1e-7"},
        {1.5e16, "1.5e16"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
        {1e-4, "0.0001"},   {1e-5, "1e-5"}, {0.0, "0.0"},         {-0.0, "-0.0"},
        {-2.5e-300, "-2.5e-300"},           {std::nan(""), "NaN"}, {inf, "inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(debug(c.v), c.text);
    }
}

TEST(ParseReal, AcceptsDecimalSyntaxAndSpecialWords) {
    EXPECT_EQ(parse_real("2"), 2.0);
    EXPECT_EQ(parse_real("+2.5"), 2.5);
    EXPECT_EQ(parse_real("-.5"), -0.5);
    EXPECT_EQ(parse_real("1."), 1.0);
    EXPECT_EQ(parse_real("1e-7"), 1e-7);
    EXPECT_EQ(parse_real("1E+3"), 1000.0);
    EXPECT_EQ(parse_real("inf"), inf);
    EXPECT_EQ(parse_real("-Infinity"), -inf);
    // NaN compares unequal even to itself, so equality cannot check it.
    EXPECT_TRUE(std::isnan(*parse_real("NaN")));
    // Magnitudes beyond double's range still parse, overflowing to infinity or underflowing to
    // zero.
    EXPECT_EQ(parse_real("1e400"), inf);
    EXPECT_EQ(parse_real("1e-400"), 0.0);
}

TEST(ParseReal, RefusesAnythingElse) {
    for (std::string_view bad : {"", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "1,5", "--1",
                                 "infin", "nan(1)", "+"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_real(bad).has_value());
    }
}

TEST(ParseU64, AcceptsOptionalPlusAndDigitsThatFit) {
    EXPECT_EQ(parse_u64("0"), 0u);
    EXPECT_EQ(parse_u64("+42"), 42u);
    // 2^64 - 1 is the largest value that fits; one more must be refused, not wrapped to 0.
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ULL);
    for (std::string_view bad : {"", "+", "-1", "18446744073709551616", "1.0", " 1", "++1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_u64(bad).has_value());
    }
}

}  // namespace
}  // namespace tovek
