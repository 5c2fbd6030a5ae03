/*
 * Checks the small numeric kernels of GMRES one at a time: the combined vector passes against the
 * same work done in separate passes, and the rotations, the rank cut and the back substitution
 * against cases worked by hand. The typed tests repeat their body for the types in
 * testing::Scalars, so an expectation has to hold at 32-bit and 64-bit precision alike.
 * Comparisons are exact where a kernel has to deliver particular bits and use a tolerance where
 * rounding may differ. The tests share no data and can run in any order.
 */
#include "numeric/krylov/gmres_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "support/dense_lu.hpp"
#include "support/random_sparse.hpp"
#include "support/scalars.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov::detail {
namespace {

using testing::make_scalar;

template <class T>
class GmresKernels : public ::testing::Test {};
TYPED_TEST_SUITE(GmresKernels, testing::Scalars, testing::ScalarNames);

TYPED_TEST(GmresKernels, FusedPassesKeepTheBitsOfTheTextbookPasses) {
    using T = TypeParam;
    constexpr std::size_t n = 1000;
    const std::vector<T> v = testing::random_vector<T>(n, 1);
    const std::vector<T> u = testing::random_vector<T>(n, 2);
    const std::vector<T> w0 = testing::random_vector<T>(n, 3);
    const T alpha = make_scalar<T>(0.37, -1.25);
    // The textbook order: w − α v over all rows, then the sums over the new w.
    std::vector<T> reduced = w0;
    for (std::size_t k = 0; k < n; ++k)
        reduced[k] = tovek::sub(reduced[k], tovek::mul(alpha, v[k]));
    // Both sums are taken over the finished vector, so they depend on the subtraction of all n
    // rows; the fused passes have to reach the same bits while they subtract.
    const T dot_after = inner<T>(u, reduced);
    const double squares_after = sum_squares<T>(reduced);

    const auto [first, squares_before] = dot_conj_and_sum_squares(v.data(), w0.data(), n);
    // Two copies, because each subtracting pass overwrites its first argument: on a shared vector
    // the second pass would take off α v twice.
    std::vector<T> w1 = w0, w2 = w0;
    const T fused_dot = subtract_then_dot(w1.data(), v.data(), alpha, u.data(), n);
    const double fused_squares = subtract_then_sum_squares(w2.data(), v.data(), alpha, n);

    EXPECT_EQ(first, inner<T>(v, w0));
    EXPECT_EQ(squares_before, sum_squares<T>(w0));
    EXPECT_EQ(w1, reduced);
    EXPECT_EQ(w2, reduced);
    EXPECT_EQ(fused_dot, dot_after);
    EXPECT_EQ(fused_squares, squares_after);
}

TEST(GmresKernelsComplex, InnerProductConjugatesTheBasisVector) {
    using C = std::complex<double>;
    const C i(0, 1);
    std::vector<C> w = {i};

    // Without the conjugate the first product would be i·i = −1; with it, conj(i)·i = 1. The same
    // i serves as v and as u, so one entry shows the conjugate in both kernels.
    const auto [alpha, squares] = dot_conj_and_sum_squares(&i, w.data(), 1);
    const C next = subtract_then_dot(w.data(), &i, C(0.5, 0), &i, 1);

    EXPECT_EQ(alpha, C(1, 0));
    EXPECT_EQ(squares, 1.0);
    EXPECT_EQ(next, C(0.5, 0));  // conj(i)·(i − 0.5i)
}

TYPED_TEST(GmresKernels, RotationsMapTheColumnToItsLength) {
    using T = TypeParam;
    using R = real_t<T>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        T d, h;
        // The expected coefficients for the input column (d, h).
        T c, s;
    };
    const Case cases[] = {
        {"h = 0", make_scalar<T>(3), make_scalar<T>(-0.0), make_scalar<T>(1), make_scalar<T>(0)},
        {"d = 0", make_scalar<T>(0), make_scalar<T>(2), make_scalar<T>(0), make_scalar<T>(1)},
        // 1/ρ = 1/5 in 64 bits, rounded once, then the products.
        {"3-4-5", make_scalar<T>(3), make_scalar<T>(4), tovek::scale(make_scalar<T>(3), 0.2),
         tovek::scale(make_scalar<T>(4), 0.2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Work on copies: apply overwrites the pair, and the length below is computed from the
        // original entries.
        T d = c.d, h = c.h;

        const Givens<T> g = make_givens(d, h);
        g.apply(d, h);

        EXPECT_EQ(g.c, c.c);
        EXPECT_EQ(g.s, c.s);
        // (ρ, 0) up to rounding.
        const double rho = std::hypot(tovek::magnitude(c.d), tovek::magnitude(c.h));
        EXPECT_NEAR(tovek::magnitude(tovek::sub(d, make_scalar<T>(rho))), 0.0, 1e-6 * rho);
        EXPECT_NEAR(tovek::magnitude(h), 0.0, 1e-6 * rho);
    }
    // A NaN subdiagonal is not zero: the third case, NaN coefficients.
    const Givens<T> g = make_givens(make_scalar<T>(1), make_scalar<T>(nan));
    EXPECT_TRUE(std::isnan(tovek::magnitude(g.c)));
    // Tiny entries: the radius is formed from widened parts, so nothing underflows in 32 bits,
    // where c and s come out as the 32-bit value nearest to 1/√2.
    const Givens<T> tiny = make_givens(make_scalar<T>(1e-30), make_scalar<T>(1e-30));
    const R half_root = static_cast<R>(1 / std::sqrt(2.0));
    // At 1e-30 the squares are 1e-60, below the smallest 32-bit number but well inside the 64-bit
    // range. The exact check therefore applies to the 32-bit types, and the 64-bit ones get a
    // rounding allowance.
    if constexpr (sizeof(R) == 4) {
        EXPECT_EQ(tiny.c, T(half_root));
        EXPECT_EQ(tiny.s, T(half_root));
    } else {
        EXPECT_NEAR(tovek::magnitude(tovek::sub(tiny.c, T(half_root))), 0.0, 1e-15);
    }
}

TYPED_TEST(GmresKernels, RankCutIsTwoToTheMinus52OfTheLargestDiagonal) {
    using T = TypeParam;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> diagonal;
        std::size_t kept;
    };
    // The result is the length of the leading run before the first cut, not a count of large
    // entries: {1, 1e-20, 5} has the threshold 5·2⁻⁵² ≈ 1.1e-15, so index 1 is cut and the 5
    // behind it is lost too. The threshold is the same for 32-bit scalars, which is why 1e-10
    // stays there as well.
    const Case cases[] = {
        {"1e-10 of the largest stays", {1, 1e-10}, 2},
        {"1e-20 of the largest is cut", {1, 1e-20, 5}, 1},
        {"a zero first entry keeps nothing", {0, 5}, 0},
        {"all zero", {0, 0}, 0},
        {"NaN never cuts nor counts", {nan, 2, 1e-17}, 2},
        {"an infinite entry cuts at the first finite one", {2, inf}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t q = c.diagonal.size();
        std::vector<T> h(q * q, make_scalar<T>(7));  // off-diagonal entries play no part
        for (std::size_t i = 0; i < q; ++i) h[i * q + i] = make_scalar<T>(c.diagonal[i]);

        EXPECT_EQ(accepted_columns(h.data(), q, q), c.kept);
    }
}

TYPED_TEST(GmresKernels, BackSubstitutionMultipliesByReciprocals) {
    using T = TypeParam;
    // [[2, 1, ·], [0, 4, ·]] with row stride 3, g = (3, 8): y_1 = 8·(1/4), y_0 = (3 − 1·y_1)·(1/2).
    const std::vector<T> h = {make_scalar<T>(2), make_scalar<T>(1), make_scalar<T>(9),
                              make_scalar<T>(0), make_scalar<T>(4), make_scalar<T>(9)};
    const std::vector<T> g = {make_scalar<T>(3), make_scalar<T>(8)};
    // The third entry lies outside the two-column solve and must keep its −5, just as the 9s in
    // the unused third column of h must not enter the result.
    std::vector<T> y(3, make_scalar<T>(-5));

    back_substitute(h.data(), 3, g.data(), 2, y.data());

    EXPECT_EQ(y, (std::vector<T>{make_scalar<T>(0.5), make_scalar<T>(2), make_scalar<T>(-5)}));
}

}  // namespace
}  // namespace tovek::numeric::krylov::detail
