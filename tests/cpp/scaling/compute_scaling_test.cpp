/*
 * Checks the scaling vectors that compute_scaling returns for small matrices under each strategy.
 * The matrices are built from triplets by one helper, and the result is an expected-like value
 * that holds either the vector or an error. The tests cover a diagonal matrix with a known answer,
 * the empty matrix, and an external vector whose length does not fit.
 */
#include "scaling/compute_scaling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>
#include <vector>

namespace tovek::scaling {
namespace {

using sparse::CscMatrix;

CscMatrix<double> lower(std::uint64_t n, std::vector<std::uint64_t> rows,
                        std::vector<std::uint64_t> cols, std::vector<double> values) {
    // Entry k is (rows[k], cols[k], values[k]), so the three vectors must have equal length.
    auto a = CscMatrix<double>::from_triplets(n, rows, cols, values);
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
}

TEST(ComputeScaling, EachStrategyOnADiagonalMatrix) {
    // diag(4, 1/4): every strategy that equilibrates gives 1 / sqrt|d|.
    const CscMatrix<double> a = lower(2, {0, 1}, {0, 1}, {4.0, -0.25});
    struct Case {
        std::string_view name;
        ScalingStrategy strategy;
        std::vector<double> s;
    };
    // For the entry 4 the factor is 1 / sqrt(4) = 0.5, and for -0.25 it is 1 / 0.5 = 2, so scaling
    // from both sides brings each diagonal entry to magnitude 1. External values come back as
    // given, even negative or NaN.
    const Case cases[] = {
        {"inf norm", ScalingStrategy::InfNorm, {0.5, 2.0}},
        {"one pass", ScalingStrategy::OnePassInfNorm, {0.5, 2.0}},
        {"matching", ScalingStrategy::Mc64Symmetric, {0.5, 2.0}},
        {"identity", ScalingStrategy::Identity, {1.0, 1.0}},
        {"external, values untested", ScalingStrategy::external({-3.0, NAN}), {-3.0, NAN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto s = compute_scaling(a, c.strategy);

        ASSERT_TRUE(s.has_value());
        ASSERT_EQ(s->size(), c.s.size());
        for (std::size_t j = 0; j < c.s.size(); ++j) {
            // NaN differs from itself, so EXPECT_NEAR could not accept it.
            if (std::isnan(c.s[j])) {
                EXPECT_TRUE(std::isnan((*s)[j]));
            } else {
                EXPECT_NEAR((*s)[j], c.s[j], 1e-15);
            }
        }
    }
}

TEST(ComputeScaling, EmptyMatrixGivesEmptyVectors) {
    const CscMatrix<double> a = lower(0, {}, {}, {});
    for (const auto kind :
         {ScalingStrategy::InfNorm, ScalingStrategy::OnePassInfNorm, ScalingStrategy::Mc64Symmetric,
          ScalingStrategy::Identity, ScalingStrategy::External}) {
        SCOPED_TRACE(static_cast<int>(kind));

        // An External strategy made from its kind alone is given no values, which fits n = 0.
        const auto s = compute_scaling(a, ScalingStrategy(kind));

        ASSERT_TRUE(s.has_value());
        EXPECT_TRUE(s->empty());
    }
}

TEST(ComputeScaling, ExternalOfTheWrongLengthFails) {
    const CscMatrix<double> a = lower(4, {0, 1, 2, 3}, {0, 1, 2, 3}, {1.0, 1.0, 1.0, 1.0});

    const auto s = compute_scaling(a, ScalingStrategy::external({1.0, 2.0, 3.0}));

    ASSERT_FALSE(s.has_value());
    // The failure comes back as a value, not as an exception. The stored message lacks the
    // "invalid input: " prefix, which display() puts in front.
    EXPECT_EQ(s.error(),
              TovekError::invalid_input("external scaling has length 3 but matrix has n=4"));
    EXPECT_EQ(s.error().display(),
              "invalid input: external scaling has length 3 but matrix has n=4");
}

}  // namespace
}  // namespace tovek::scaling
