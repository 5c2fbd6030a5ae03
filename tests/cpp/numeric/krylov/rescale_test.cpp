// Right-hand sides at the ends of the exponent range: every Krylov method solves b·2^k, where
// the sums of squares of b·2^k underflow or overflow, as it solves b, bit for bit up to the
// factor 2^k; and the norm that falls back to a scaled sum only where the plain one leaves the
// range.

#include "numeric/krylov/rescale_detail.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "numeric/krylov/block_gmres.hpp"
#include "numeric/krylov/cg.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/recycle_impl.hpp"
#include "support/dense_lu.hpp"
#include "support/scalars.hpp"
#include "support/triplets.hpp"

namespace tovek::numeric::krylov {
namespace {

using sparse::GeneralCsc;
using testing::make_scalar;

/// Symmetric (complex-symmetric) tridiagonal: 4 (+ i) on the diagonal, −1 (+ 0.5i) beside it.
template <Scalar T>
GeneralCsc<T> symmetric_tridiagonal(std::size_t n) {
    std::vector<testing::Triplet<T>> t;
    for (std::size_t i = 0; i < n; ++i) {
        t.push_back({i, i, make_scalar<T>(4 + 0.25 * static_cast<double>(i % 3), 1)});
        if (i > 0) t.push_back({i, i - 1, make_scalar<T>(-1, 0.5)});
        if (i + 1 < n) t.push_back({i, i + 1, make_scalar<T>(-1, 0.5)});
    }
    return testing::compress_triplets<T>(n, std::move(t));
}

/// Entries whose largest part lies in [1, 2): the solve of b is the solve of any b·2^k.
template <Scalar T>
Vec<T> unit_order_rhs(std::size_t n) {
    Vec<T> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = make_scalar<T>(1 + 0.5 * std::sin(0.9 * static_cast<double>(i)), 0.75);
    return b;
}

template <Scalar T>
Vec<T> times_power(std::span<const T> v, int k) {
    Vec<T> out(v.begin(), v.end());
    detail::scale_by_power<T>(out, k);
    return out;
}

/// Powers whose squares underflow and overflow: in 64 bits for 64-bit data; for 32-bit data
/// in its own precision (the forms) while the 64-bit norms stay in range.
template <Scalar T>
std::vector<int> out_of_range_powers() {
    if constexpr (sizeof(real_t<T>) == 8) return {-600, 560};
    else return {-90, 70};
}

template <Scalar T>
void expect_scaled(const KrylovResult<T>& plain, const KrylovResult<T>& scaled, int k) {
    EXPECT_EQ(scaled.iters, plain.iters);
    EXPECT_EQ(scaled.stop, plain.stop);
    EXPECT_EQ(scaled.final_res, plain.final_res);
    EXPECT_EQ(scaled.x, times_power<T>(plain.x, k));
}

template <class T>
class Rescale : public ::testing::Test {};
TYPED_TEST_SUITE(Rescale, testing::Scalars, testing::ScalarNames);

TYPED_TEST(Rescale, EveryMethodSolvesTinyAndHugeRightHandSidesAsScaledCopies) {
    using T = TypeParam;
    const std::size_t n = 9;
    const GeneralCsc<T> a = symmetric_tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = unit_order_rhs<T>(n);
    const KrylovSettings s = standard_settings(1e-5, 60, 4);
    const NoPreconditioner none;
    for (const int k : out_of_range_powers<T>()) {
        SCOPED_TRACE(k);
        const Vec<T> bk = times_power<T>(b, k);
        ASSERT_TRUE(detail::rhs_order<T>(bk).has_value());

        SCOPED_TRACE("cocg");
        expect_scaled<T>(*cocg<T>(op, b, none, s), *cocg<T>(op, bk, none, s), k);
        SCOPED_TRACE("cocr");
        expect_scaled<T>(*cocr<T>(op, b, none, s), *cocr<T>(op, bk, none, s), k);
        SCOPED_TRACE("gmres with a warm start");
        const Vec<T> x0(n, make_scalar<T>(0.125));
        const Vec<T> x0k = times_power<T>(x0, k);
        expect_scaled<T>(*gmres<T>(op, b, none, s, std::span<const T>(x0)),
                         *gmres<T>(op, bk, none, s, std::span<const T>(x0k)), k);
        SCOPED_TRACE("recycled gmres");
        recycle::RecycleSpace<T> plain_space, scaled_space;
        plain_space.k = scaled_space.k = 2;
        const auto rp = recycle::gmres_recycled<T>(op, b, none, s, std::nullopt, plain_space);
        const auto rs = recycle::gmres_recycled<T>(op, bk, none, s, std::nullopt, scaled_space);
        expect_scaled<T>(*rp, *rs, k);
        EXPECT_EQ(scaled_space.u, plain_space.u);

        SCOPED_TRACE("block gmres, one column of each");
        Vec<T> both(b);
        both.insert(both.end(), bk.begin(), bk.end());
        const auto r = block::gmres_block<T>(op, both, 2, none, s);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->converged);
        EXPECT_EQ(r->final_res[1], r->final_res[0]);
        const std::span<const T> x(r->x);
        EXPECT_EQ(Vec<T>(x.begin() + n, x.end()), times_power<T>(x.first(n), k));
    }
}

TEST(ScaledNorm, KeepsThePlainSumAndScalesOnlyWhereItLeavesTheRange) {
    using C = std::complex<double>;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<C> v;
        double expected;  // NaN: expect NaN
    };
    const Case cases[] = {
        {"in range: the plain sum's bits", {C(0.1, 0.2), C(-0.3, 0)}, std::sqrt(0.01 + 0.04 + 0.09)},
        {"every square underflows", {C(3e-170, 0), C(0, -4e-170)}, 5e-170},
        {"the sum overflows", {C(3e200, 0), C(-4e200, 0)}, 5e200},
        {"zeros of either sign", {C(-0.0, 0), C(0, -0.0)}, 0.0},
        {"an infinite entry", {C(inf, 0), C(1e-170, 0)}, inf},
        {"a NaN entry", {C(nan, 0), C(1e200, 1e200)}, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const double got = detail::scaled_norm<C>(c.v);

        if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got));
        else if (std::isinf(c.expected) || c.expected == 0.0) EXPECT_EQ(got, c.expected);
        else EXPECT_NEAR(got, c.expected, 4e-16 * c.expected);
    }
    const std::vector<double> plain = {0.1, 0.2, 0.3};
    EXPECT_EQ(detail::scaled_norm<double>(plain), detail::norm<double>(plain));
}

}  // namespace
}  // namespace tovek::numeric::krylov
