#include "scaling/infnorm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tovek::scaling {
namespace {

using sparse::CscMatrix;

struct Entry {
    std::uint64_t row, col;
    double value;
};

CscMatrix<double> lower(std::uint64_t n, const std::vector<Entry>& entries) {
    std::vector<std::uint64_t> r, c;
    std::vector<double> v;
    for (const auto& e : entries) {
        r.push_back(e.row);
        c.push_back(e.col);
        v.push_back(e.value);
    }
    auto a = CscMatrix<double>::from_triplets(n, r, c, v);
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
}

std::vector<double> std_vec(const Vec<double>& v) { return {v.begin(), v.end()}; }

TEST(InfNormScaling, DiagonalSettlesAfterTheSecondSweep) {
    const CscMatrix<double> a = lower(4, {{0, 0, 4.0}, {1, 1, -0.25}, {2, 2, 1.0}, {3, 3, 1e6}});

    const Vec<double> s = inf_norm_scaling(a);

    const double d[] = {4.0, 0.25, 1.0, 1e6};
    for (std::size_t j = 0; j < 4; ++j)
        EXPECT_NEAR(s[j], 1.0 / std::sqrt(d[j]), 1e-15 / std::sqrt(d[j]));
}

TEST(InfNormScaling, UnitDiagonalStopsWithOnes) {
    const CscMatrix<double> a = lower(3, {{0, 0, 1.0}, {1, 1, -1.0}, {2, 2, 1.0}, {2, 0, 0.5}});

    EXPECT_EQ(std_vec(inf_norm_scaling(a)), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(InfNormScaling, ReturnsTheTenthSweepWhenUnsettled) {
    // [[4, 1], [1, 0]]: the first sweep gives s0 = 1/2 and leaves s1 = 1; every later sweep
    // measures m1 = s1 / 2 and sets s1 = sqrt(2 s1), approaching 2 by halving the error, far
    // from settled after nine such steps: s1 = 2^(1 - 2^-9).
    const CscMatrix<double> a = lower(2, {{0, 0, 4.0}, {1, 0, 1.0}});

    const Vec<double> s = inf_norm_scaling(a);

    EXPECT_EQ(s[0], 0.5);
    EXPECT_NEAR(s[1], std::pow(2.0, 1.0 - 1.0 / 512.0), 1e-14);
}

TEST(InfNormScaling, AllZeroIndexAndNonFiniteValues) {
    // Index 1 has no nonzero entry in its row or column; index 3's only entry is not-a-number.
    const CscMatrix<double> a =
        lower(4, {{0, 0, 9.0}, {1, 1, 0.0}, {2, 0, 0.0}, {2, 2, 16.0}, {3, 3, NAN}});

    const std::vector<double> one_pass = std_vec(one_pass_inf_norm_scaling(a));
    const std::vector<double> sweeps = std_vec(inf_norm_scaling(a));

    EXPECT_EQ(one_pass, (std::vector<double>{1.0 / 3.0, 1.0, 0.25, 1.0}));
    EXPECT_NEAR(sweeps[0], 1.0 / 3.0, 1e-16);
    EXPECT_EQ(sweeps[1], 1.0);
    EXPECT_NEAR(sweeps[2], 0.25, 1e-16);
    EXPECT_EQ(sweeps[3], 1.0);
}

TEST(OnePassInfNormScaling, TakesTheLargestMagnitudeOfRowAndColumn) {
    struct Case {
        std::string_view name;
        CscMatrix<double> a;
        std::vector<double> s;
    };
    const Case cases[] = {
        {"n = 0", lower(0, {}), {}},
        // Index 1: row 1 holds -4 (column 0) and 1 (diagonal); index 2: column 2 holds 0.25.
        {"off-diagonal counts for both indices",
         lower(3, {{0, 0, 1.0}, {1, 0, -4.0}, {1, 1, 1.0}, {2, 2, 0.25}}),
         {0.5, 0.5, 2.0}},
        {"infinite magnitude gives 1", lower(2, {{0, 0, INFINITY}, {1, 1, 4.0}}), {1.0, 0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std_vec(one_pass_inf_norm_scaling(c.a)), c.s);
    }
}

}  // namespace
}  // namespace tovek::scaling
