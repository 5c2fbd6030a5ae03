/*
 * Checks the numerical rules for rebuilding a recycled subspace, down to exact rounded values
 * where the order of operations shows. recompute_recycle turns a Krylov basis and its Hessenberg
 * matrix into new vectors, combine_ritz turns eigenpairs into columns, and orthonormalize_recycle
 * reduces columns and packs the kept ones. Vectors lie one after another in flat arrays, n entries
 * each, while the Hessenberg matrix is stored by rows. The typed suites repeat their checks for
 * each scalar type in testing::Scalars.
 */
#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <vector>

#include "numeric/dense_eig.hpp"
#include "numeric/krylov/recycle.hpp"
#include "support/dense_lu.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::krylov::recycle {
namespace {

using testing::make_scalar;
using dense_eig::Complex;
using dense_eig::RitzPair;

// All three arrays are scaled by one factor taken from c alone: |(3, 4)| = 5, so z and u are
// multiplied by 1/5 too, although their own norms are 10 and 3.
TEST(OrthonormalizeRecycle, ScalesByTheReciprocalOfTheNorm) {
    Vec<double> c = {3, 4}, z = {6, 8}, u = {3, 0};

    ASSERT_EQ(orthonormalize_recycle<double>(c, z, u, 2, 1), 1u);

    EXPECT_EQ(c[0], 0.6000000000000001);  // 3·(1/5), not 3/5
    EXPECT_EQ(c[1], 0.8);
    EXPECT_EQ(z[0], 6 * (1.0 / 5));
    EXPECT_EQ(u[0], 3 * (1.0 / 5));
}

TEST(OrthonormalizeRecycle, DropRules) {
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<double> c;
        std::size_t kept;
    };
    // A column is judged by what projection leaves of it, relative to its norm before. Column (1,
    // 1e-12) minus 1·(1, 0) leaves 1e-12 against a norm that rounds to 1, so equality drops. NaN
    // makes every ordered comparison false, so the drop test must be phrased so that a false
    // comparison keeps the column.
    const std::vector<Case> cases = {
        {"parallel columns e1, 2e1", 2, {1, 0, 2, 0}, 1},
        {"remainder exactly 1e-12 of the norm drops", 2, {1, 0, 1, 1e-12}, 1},
        {"remainder 2e-12 stays", 2, {1, 0, 1, 2e-12}, 2},
        {"zero column", 2, {0, 0, 1, 0}, 1},
        {"NaN column stays", 2, {std::numeric_limits<double>::quiet_NaN(), 0}, 1},
        {"n = 0 drops everything", 0, {}, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Vec<double> c(t.c.begin(), t.c.end()), z = c, u = c;
        // The column count follows from the data length. With n = 0 there is nothing to divide by,
        // so two empty columns are passed and both must go.
        const std::size_t k = t.n == 0 ? 2 : t.c.size() / t.n;

        EXPECT_EQ(orthonormalize_recycle<double>(c, z, u, t.n, k), t.kept);
    }
}

TEST(OrthonormalizeRecycle, ConjugatesTheStoredColumn) {
    using C = std::complex<double>;
    // The coefficient of (i, 0) on the stored (1, 0) must be i, which leaves zero. Conjugating the
    // new column instead would give −i, leave 2i and keep both columns.
    Vec<C> c = {C(1), C(0), C(0, 1), C(0)}, z = c, u = c;

    EXPECT_EQ(orthonormalize_recycle<C>(c, z, u, 2, 2), 1u);
}

TEST(OrthonormalizeRecycle, KeptColumnsPackToTheFrontAndLaterSlotsKeepTheirInput) {
    // Columns 0 and 2 kept, column 1 (zero) dropped: slot 1 takes column 2, slot 2 is untouched.
    Vec<double> c = {2, 0, 0, 0, 1, 3}, z = {1, 1, 2, 2, 3, 3}, u = {4, 4, 5, 5, 6, 6};

    // The arrays keep their length, so the returned count alone tells how many columns are valid.
    // Column 2 loses 1·(1, 0), which leaves (0, 3), and the factor 1/3 from that remainder is
    // applied to z as well.
    ASSERT_EQ(orthonormalize_recycle<double>(c, z, u, 2, 3), 2u);

    EXPECT_EQ(c[0], 1.0);
    EXPECT_EQ(c[2], 0.0);  // (1, 3) − 1·(1, 0), scaled
    EXPECT_EQ(c[3], 1.0);
    EXPECT_EQ(z[2], (3 - 0.5) * (1.0 / 3));  // z_2 − h·z_0 with h = 1, z_0 already scaled by 1/2
    EXPECT_EQ(c[4], 1.0);
    EXPECT_EQ(c[5], 3.0);
    EXPECT_EQ(z[4], 3.0);
    EXPECT_EQ(u[5], 6.0);
}

template <class T>
class CombineRitz : public ::testing::Test {};
TYPED_TEST_SUITE(CombineRitz, testing::Scalars, testing::ScalarNames);

/// W = I (2 × 2) and y = (1 + 2i, 3 + 4i), so W·Re(y) = (1, 3), W·Im(y) = (2, 4).
RitzPair pair(Complex theta) { return RitzPair{theta, Vec<Complex>{Complex(1, 2), Complex(3, 4)}}; }

TYPED_TEST(CombineRitz, RealScalarsSplitComplexPairsAndComplexScalarsTakeOnePerPair) {
    using T = TypeParam;
    const Vec<T> w = {make_scalar<T>(1), make_scalar<T>(0), make_scalar<T>(0), make_scalar<T>(1)};
    struct Case {
        const char* name;
        std::vector<Complex> thetas;
        std::size_t k;
        std::size_t real_count;  // vectors a real scalar gets
    };
    // A real type cannot hold a complex vector, so a clearly positive imaginary part yields two
    // columns and its conjugate yields none, as it would span the same plane. At |θ| = 1 the limit
    // for counting as real lies between 1e-9 and 1e-7. With k = 2, θ = 2 fills one column and
    // leaves room for just one of the two from 1 + i.
    const std::vector<Case> cases = {
        {"1 + 1e-9i counts as real", {Complex(1, 1e-9)}, 3, 1},
        {"1 + 1e-7i gives Re and Im", {Complex(1, 1e-7)}, 3, 2},
        {"zero counts as real", {Complex(0, 0)}, 3, 1},
        {"negative imaginary part left to its partner", {Complex(1, -1)}, 3, 0},
        {"NaN imaginary part skipped", {Complex(1, std::numeric_limits<double>::quiet_NaN())}, 3, 0},
        {"k − 1 collected: only Re of the next pair", {Complex(2), Complex(1, 1)}, 2, 2},
        {"k bounds the count", {Complex(1), Complex(2), Complex(3)}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RitzPair> pairs;
        for (Complex t : c.thetas) pairs.push_back(pair(t));

        const Vec<T> out = combine_ritz<T>(w, 2, 2, pairs, c.k);

        // A complex type takes W·y as it is, whatever θ is: the negative and NaN cases give a
        // column too, and only k limits the count.
        if constexpr (tovek::is_complex_v<T>) {
            ASSERT_EQ(out.size(), 2 * std::min(c.k, pairs.size()));
            EXPECT_EQ(out[0], make_scalar<T>(1, 2));
            EXPECT_EQ(out[1], make_scalar<T>(3, 4));
        } else {
            ASSERT_EQ(out.size(), 2 * c.real_count);
            if (c.real_count >= 1) {
                EXPECT_EQ(out[0], T(1));
                EXPECT_EQ(out[1], T(3));
            }
            // Only with a single pair is the second column an imaginary part. In the rows with
            // more pairs it is the real part of the second pair, (1, 3) again.
            if (c.real_count == 2 && c.thetas.size() == 1) {
                EXPECT_EQ(out[2], T(2));
                EXPECT_EQ(out[3], T(4));
            }
        }
    }
}

template <class T>
class RecomputeRecycle : public ::testing::Test {};
TYPED_TEST_SUITE(RecomputeRecycle, testing::Scalars, testing::ScalarNames);

TYPED_TEST(RecomputeRecycle, PlainCycleGivesOrthonormalHarmonicRitzVectors) {
    // k′ = 0, s = 2 steps of a diagonal operator diag(1, 2, 10) from v_0 = (1, 1, 1)/√3: the
    // Hessenberg relation is exact, so the Ritz vectors lie in span(V_0, V_1) and come out
    // orthonormal.
    using T = TypeParam;
    const std::size_t n = 3, s = 2, ld = 4;
    std::vector<double> d = {1, 2, 10};
    std::vector<std::vector<double>> v(s + 1, std::vector<double>(n, 0.0));
    std::vector<std::vector<double>> h(s + 1, std::vector<double>(s, 0.0));
    for (std::size_t r = 0; r < n; ++r) v[0][r] = 1 / std::sqrt(3.0);
    // Arnoldi with modified Gram-Schmidt: each projection is taken out of w before the next
    // coefficient is computed. The first one is h[0][0] = (1 + 2 + 10)/3 = 13/3.
    for (std::size_t j = 0; j < s; ++j) {
        std::vector<double> w(n);
        for (std::size_t r = 0; r < n; ++r) w[r] = d[r] * v[j][r];
        for (std::size_t i = 0; i <= j; ++i) {
            double hij = 0;
            for (std::size_t r = 0; r < n; ++r) hij += v[i][r] * w[r];
            h[i][j] = hij;
            for (std::size_t r = 0; r < n; ++r) w[r] -= hij * v[i][r];
        }
        double nw = 0;
        for (double e : w) nw += e * e;
        // The division below needs this to be nonzero. The three eigenvalues are distinct and v_0
        // has a part along each eigenvector, so the remainder vanishes only at a third step;
        // raising s to 3 would break it.
        h[j + 1][j] = std::sqrt(nw);
        for (std::size_t r = 0; r < n; ++r) v[j + 1][r] = w[r] / h[j + 1][j];
    }
    // The row stride ld = 4 exceeds the s = 2 steps taken, so h[1][0] lands in hb[4], not hb[2].
    // This catches code that confuses the stride with the step count.
    Vec<T> vv((s + 1) * n), hb((ld + 1) * ld), bm(ld);
    for (std::size_t j = 0; j <= s; ++j)
        for (std::size_t r = 0; r < n; ++r) vv[j * n + r] = make_scalar<T>(v[j][r]);
    for (std::size_t i = 0; i <= s; ++i)
        for (std::size_t j = 0; j < s; ++j) hb[i * ld + j] = make_scalar<T>(h[i][j]);

    const auto out = recompute_recycle<T>({}, {}, vv, hb, bm, n, 0, s, ld, 2);

    ASSERT_TRUE(out.has_value());
    // Two vectors are requested, but fewer may come back, so the count is checked as a range and
    // the buffer must match the count actually returned.
    ASSERT_GE(out->second, 1u);
    ASSERT_LE(out->second, 2u);
    ASSERT_EQ(out->first.size(), out->second * n);
    const double eps = testing::tol<T>() * 100;
    for (std::size_t a = 0; a < out->second; ++a) {
        for (std::size_t b = 0; b < out->second; ++b) {
            // Summed in 64 bits so that the 32-bit types are judged on their vectors, not on
            // rounding added by this check.
            std::complex<double> dot = 0;
            for (std::size_t r = 0; r < n; ++r) {
                const T x = out->first[a * n + r], y = out->first[b * n + r];
                dot += std::conj(std::complex<double>(tovek::re(x), tovek::im(x))) *
                       std::complex<double>(tovek::re(y), tovek::im(y));
            }
            EXPECT_NEAR(std::abs(dot), a == b ? 1.0 : 0.0, eps);
        }
    }
}

TYPED_TEST(RecomputeRecycle, SingularPencilGivesNone) {
    // A zero Hessenberg matrix makes Gᴴ R zero: no pair, no vectors.
    using T = TypeParam;
    const std::size_t n = 2, s = 1, ld = 1;
    const Vec<T> v = {make_scalar<T>(1), make_scalar<T>(0), make_scalar<T>(0), make_scalar<T>(1)};
    // With ld = 1 the Hessenberg array has (ld + 1)·ld = 2 entries, all left at zero. The outcome
    // is an empty optional, not a pair with a count of zero.
    const Vec<T> hb(2), bm(1);

    EXPECT_FALSE((recompute_recycle<T>({}, {}, v, hb, bm, n, 0, s, ld, 1)).has_value());
}

}  // namespace
}  // namespace tovek::numeric::krylov::recycle
