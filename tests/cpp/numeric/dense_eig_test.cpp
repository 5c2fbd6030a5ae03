/*
 * Pins down the edge cases of the dense complex routines: LU solve, Hessenberg reduction, QR
 * iteration and harmonic Ritz pairs. Matrices are flat row-major vectors, entry (i, j) of order n
 * at i*n + j. Small inputs have results worked out by hand, while the last test draws random
 * pencils and bounds their residuals. The Hessenberg and QR routines take their matrix by mutable
 * reference, so tests that expect no change keep a copy to compare with.
 */
#include "numeric/dense_eig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <vector>

#include "support/rng.hpp"

namespace tovek::numeric::dense_eig {
namespace {

using C = Complex;
using Mat = std::vector<C>;

// Multiplies by the conjugate of y and divides by |y|². It is spelled out because the pivoting
// test compares exactly, and another division formula could round differently.
C textbook_div(C x, C y) {
    const double den = y.real() * y.real() + y.imag() * y.imag();
    return {(x.real() * y.real() + x.imag() * y.imag()) / den,
            (x.imag() * y.real() - x.real() * y.imag()) / den};
}

TEST(DenseLu, SingularityToleranceFollowsTheLargestRowSum) {
    struct Case {
        const char* name;
        std::size_t n;
        Mat a;
        bool solves;
    };
    // The cases fit a tolerance of 1e-14 times the largest row sum, with that scale held at 1 or
    // more: a lone 1e-14 is refused, being equal to the tolerance. The pivot 1.5e-8 fails against
    // 2e-8 but passes against 1e-8, which separates a row sum from a largest entry.
    const std::vector<Case> cases = {
        {"pivot equal to the tolerance", 1, {C(1e-14)}, false},
        {"pivot twice the tolerance", 1, {C(2e-14)}, true},
        {"row sum 2e6 gives tolerance 2e-8", 2, {C(1e6), C(1e6), C(0), C(1.5e-8)}, false},
        {"largest entry 1e6 gives tolerance 1e-8", 2, {C(1e6), C(0), C(0), C(1.5e-8)}, true},
        {"zero matrix", 2, {C(0), C(0), C(0), C(0)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mat b(c.n, C(1));

        const auto x = lu(c.a, c.n, b, 1);

        EXPECT_EQ(x.has_value(), c.solves);
    }
}

// Order 0 is a success with no entries, even when three right-hand sides are asked for.
TEST(DenseLu, EmptyOrderGivesAnEmptyBlock) {
    const auto x = lu({}, 0, {}, 3);

    ASSERT_TRUE(x.has_value());
    EXPECT_TRUE(x->empty());
}

TEST(DenseLu, EqualPivotMagnitudesKeepTheUpperRow) {
    // Column 0 holds 1 and −1: the upper row pivots, so row 1 is eliminated by f = −1 and x_0 is
    // recovered from row 0. Pivoting on row 1 would recover x_0 from 0.7 instead of 0.1, with
    // other roundings.
    const Mat a = {C(1), C(0.1), C(-1), C(0.7)};
    const Mat b = {C(0.3), C(0.9)};
    // Replays the elimination in the expected order of operations: f = −1, w11 = 0.8, x1p = 1.2,
    // x1 = 1.5 and x0 = 0.15, up to rounding. The comparison below is exact because a tolerance
    // would hide which row was the pivot.
    const C f = textbook_div(a[2], a[0]);
    const C w11 = a[3] - f * a[1];
    const C x1p = b[1] - f * b[0];
    const C x1 = textbook_div(x1p, w11);
    const C x0 = textbook_div(b[0] - a[1] * x1, a[0]);

    const auto x = lu(a, 2, b, 1);

    ASSERT_TRUE(x.has_value());
    EXPECT_EQ((*x)[0], x0);
    EXPECT_EQ((*x)[1], x1);
}

// The return value counts what is left unconverged: 0 for a matrix already triangular, 2 for a
// full one that gets no sweeps. Neither matrix may be altered.
TEST(QrIterate, ZeroBudgetStillDeflatesWhatIsConverged) {
    Mat triangular = {C(1), C(2), C(3), C(0), C(4), C(5), C(0), C(0), C(6)};
    const Mat triangular_in = triangular;
    Mat full = {C(1), C(2), C(3), C(4)};
    const Mat full_in = full;

    EXPECT_EQ(qr_iterate(triangular, 3, 0), 0u);
    EXPECT_EQ(qr_iterate(full, 2, 0), 2u);

    EXPECT_EQ(triangular, triangular_in);
    EXPECT_EQ(full, full_in);
}

// A comparison with NaN is false, so a test for a small subdiagonal entry cannot succeed. The
// iteration has to stop on its budget, and eigenvalues must still return one value per row.
TEST(QrIterate, NanBelowTheDiagonalNeverDeflates) {
    Mat h = {C(1), C(2), C(std::numeric_limits<double>::quiet_NaN()), C(4)};

    EXPECT_EQ(qr_iterate(h, 2, 5), 2u);
    const Vec<C> ev = eigenvalues(h, 2);
    EXPECT_EQ(ev.size(), 2u);
}

// Order 2 has nothing below the subdiagonal. In the order 3 matrix column 0 is already zero below
// the diagonal, so scaling by its norm would be 0/0.
TEST(Hessenberg, SmallOrdersAndZeroColumnsAreLeftAlone) {
    Mat two = {C(1, 2), C(3), C(4), C(5)};
    const Mat two_in = two;
    Mat zero_col = {C(1), C(2), C(3), C(0), C(4), C(5), C(0), C(6), C(7)};
    const Mat zero_in = zero_col;

    to_hessenberg(two, 2);
    to_hessenberg(zero_col, 3);

    EXPECT_EQ(two, two_in);
    EXPECT_EQ(zero_col, zero_in);
}

TEST(HarmonicRitz, OneByOnePencilGivesTheQuotient) {
    const Mat a = {C(3, 1)};
    const Mat b = {C(2)};
    // Asking for 5 pairs of an order 1 pencil yields the one that exists, (3 + i)/2 = 1.5 + 0.5i,
    // with a vector of unit length.
    for (std::size_t k : {1u, 5u}) {
        const Vec<RitzPair> pairs = harmonic_ritz_smallest(a, b, 1, k);

        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].theta, C(1.5, 0.5));
        EXPECT_NEAR(std::abs(pairs[0].y[0]), 1.0, 1e-15);
    }
}

TEST(HarmonicRitz, EmptyCases) {
    const Mat a = {C(1), C(0), C(0), C(2)};
    const Mat zero(4, C(0));

    EXPECT_TRUE(harmonic_ritz_smallest({}, {}, 0, 3).empty());
    EXPECT_TRUE(harmonic_ritz_smallest(a, a, 2, 0).empty());
    // With b zero and a nonsingular, no finite theta satisfies a·y = theta·b·y, so no pair is
    // returned.
    EXPECT_TRUE(harmonic_ritz_smallest(a, zero, 2, 2).empty());
}

TEST(HarmonicRitz, OrderIsAscendingMagnitudeThenDiagonalOrder) {
    struct Case {
        const char* name;
        std::vector<C> diag;
        std::vector<C> expected;
    };
    // In the second case all magnitudes are 1, so the order of the diagonal has to survive the
    // sort.
    const std::vector<Case> cases = {
        {"distinct magnitudes", {C(3), C(-1), C(0, 2)}, {C(-1), C(0, 2), C(3)}},
        {"equal magnitudes", {C(1), C(-1), C(0, 1)}, {C(1), C(-1), C(0, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mat a(9, C(0)), b(9, C(0));
        for (std::size_t i = 0; i < 3; ++i) {
            a[i * 4] = c.diag[i];
            b[i * 4] = C(1);
        }

        const Vec<RitzPair> pairs = harmonic_ritz_smallest(a, b, 3, 5);

        ASSERT_EQ(pairs.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pairs[i].theta, c.expected[i]);
    }
}

double frobenius(const Mat& m) {
    double s = 0;
    for (const C& e : m) s += std::norm(e);
    return std::sqrt(s);
}

TEST(HarmonicRitz, RandomPencilsGiveSmallResiduals) {
    constexpr std::size_t p = 30;
    testing::Rng rng(2024);
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        Mat a(p * p), b(p * p);
        for (C& e : a) e = C(2 * rng.uniform() - 1, 2 * rng.uniform() - 1);
        for (C& e : b) e = C(2 * rng.uniform() - 1, 2 * rng.uniform() - 1);
        const double na = frobenius(a), nb = frobenius(b);

        const Vec<RitzPair> pairs = harmonic_ritz_smallest(a, b, p, p);

        // Up to two of the 30 pairs may be missing without failing the test.
        ASSERT_GE(pairs.size(), p - 2);
        double previous = 0;
        for (const RitzPair& pr : pairs) {
            EXPECT_GE(std::abs(pr.theta), previous);
            previous = std::abs(pr.theta);
            double res = 0, ny = 0;
            for (std::size_t i = 0; i < p; ++i) {
                C ay = 0, by = 0;
                for (std::size_t j = 0; j < p; ++j) {
                    ay += a[i * p + j] * pr.y[j];
                    by += b[i * p + j] * pr.y[j];
                }
                res += std::norm(ay - pr.theta * by);
                ny += std::norm(pr.y[i]);
            }
            // The bound grows with both matrix norms, theta and the length of y, so rescaling a
            // vector does not change the verdict.
            EXPECT_LE(std::sqrt(res),
                      1e-8 * (na + std::abs(pr.theta) * nb) * std::sqrt(ny));
        }
    }
}

}  // namespace
}  // namespace tovek::numeric::dense_eig
