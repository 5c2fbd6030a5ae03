// COCG and COCR without a preconditioner on systems small enough to follow by hand: the exits,
// the breakdown and budget rules, non-finite data and the count of operator products (a
// converged recurrence adds one: the product that measures the true residual).

#include "numeric/krylov/cg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/dense_lu.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::krylov {
namespace {

using testing::make_scalar;
using C = std::complex<double>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

/// A dense column-major operator that counts its products.
template <Scalar T>
class CountingOperator final : public LinearOperator<T> {
public:
    CountingOperator(std::size_t n, Vec<T> a) : n_(n), a_(std::move(a)) {}
    std::size_t products() const { return products_; }

private:
    std::uint64_t do_n() const noexcept override { return n_; }
    void do_apply(std::span<const T> x, std::span<T> y) const override {
        ++products_;
        for (std::size_t i = 0; i < n_; ++i) {
            T s = tovek::zero<T>();
            for (std::size_t j = 0; j < n_; ++j)
                s = tovek::add(s, tovek::mul(a_[i + j * n_], x[j]));
            y[i] = s;
        }
    }
    void do_apply_block(std::span<const T>, std::span<T>, std::size_t) const override {
        ADD_FAILURE() << "the single-vector methods make no block products";
    }

    std::size_t n_;
    Vec<T> a_;
    mutable std::size_t products_ = 0;
};

enum class XIs { Zero, Solution, Unchecked };

struct Expect {
    std::size_t iters;
    StopReason stop;
    std::optional<double> final_res;  // NaN: expect NaN; nothing: not checked
    std::size_t products;
    XIs x;
};

// Which scalars a case runs for.
enum ScalarSet : unsigned {
    F32 = 1,
    F64 = 2,
    C64 = 4,
    C128 = 8,
    Real = F32 | F64,
    Cplx = C64 | C128,
    All = Real | Cplx,
};

template <class T>
constexpr unsigned bit() {
    if constexpr (std::is_same_v<T, float>) return F32;
    else if constexpr (std::is_same_v<T, double>) return F64;
    else if constexpr (std::is_same_v<T, std::complex<float>>) return C64;
    else return C128;
}

struct Case {
    std::string_view name;
    unsigned scalars;
    std::vector<C> a;  // column-major
    std::vector<C> b;
    std::size_t maxit;
    double tol;
    Expect cocg;
    Expect cocr;
};

const std::vector<C> kSwap = {0, 1, 1, 0};
const std::vector<C> kEye = {1, 0, 0, 1};
const std::vector<C> kDiag21 = {2, 0, 0, 1};
const C kI(0, 1);

const Case kCases[] = {
    // pᵀq = 0 at once for COCG; for COCR ρ = zᵀAz = 0 turns the first step into a no-op and
    // stops the second.
    {"swap b=(1,0)", All, kSwap, {1, 0}, 10, 1e-8,
     {0, StopReason::Breakdown, 1.0, 1, XIs::Zero}, {1, StopReason::Breakdown, 1.0, 2, XIs::Zero}},
    {"swap b=(1,0) maxit 1", All, kSwap, {1, 0}, 1, 1e-8,
     {0, StopReason::Breakdown, 1.0, 1, XIs::Zero}, {1, StopReason::MaxIter, 1.0, 2, XIs::Zero}},
    {"swap b=(1,0) tol 1", All, kSwap, {1, 0}, 10, 1.0,
     {0, StopReason::Breakdown, 1.0, 1, XIs::Zero}, {1, StopReason::Converged, 1.0, 3, XIs::Zero}},
    {"swap b=(1,0) tol inf", All, kSwap, {1, 0}, 10, kInf,
     {0, StopReason::Breakdown, 1.0, 1, XIs::Zero}, {1, StopReason::Converged, 1.0, 3, XIs::Zero}},
    // bᵀb = 1 + i² = 0 unconjugated: ρ = 0, so COCG's first step is a no-op and the ρ test
    // stops it; COCR's ρ = bᵀAb = 1 and it solves the 2 × 2 system in two steps (to a
    // tolerance that 32-bit rounding also meets).
    {"diag(2,1) b=(1,i)", Cplx, kDiag21, {1, kI}, 10, 1e-5,
     {1, StopReason::Breakdown, 1.0, 1, XIs::Zero}, {2, StopReason::Converged, {}, 4, XIs::Solution}},
    {"diag(2,1) b=(1,i) maxit 1", Cplx, kDiag21, {1, kI}, 1, 1e-8,
     {1, StopReason::MaxIter, 1.0, 1, XIs::Zero}, {1, StopReason::MaxIter, {}, 2, XIs::Unchecked}},
    {"diag(2,1) b=(1,i) tol 1", Cplx, kDiag21, {1, kI}, 10, 1.0,
     {1, StopReason::Converged, 1.0, 2, XIs::Zero}, {1, StopReason::Converged, {}, 3, XIs::Unchecked}},
    // Nothing is applied for a right-hand side of zeros.
    {"zero b", All, kSwap, {0, 0}, 10, 1e-8,
     {0, StopReason::Converged, 0.0, 0, XIs::Zero}, {0, StopReason::Converged, 0.0, 0, XIs::Zero}},
    {"negative zero b", All, kSwap, {C(-0.0, -0.0), C(-0.0, 0.0)}, 10, 1e-8,
     {0, StopReason::Converged, 0.0, 0, XIs::Zero}, {0, StopReason::Converged, 0.0, 0, XIs::Zero}},
    // maxit 0: the initial application has run (COCR also its product); ratio exactly 1.
    {"maxit 0", All, kEye, {1, 2}, 0, 1e-8,
     {0, StopReason::MaxIter, 1.0, 0, XIs::Zero}, {0, StopReason::MaxIter, 1.0, 1, XIs::Zero}},
    {"identity", All, kEye, {1, 2}, 10, 1e-8,
     {1, StopReason::Converged, {}, 2, XIs::Solution},
     {1, StopReason::Converged, {}, 3, XIs::Solution}},
    {"no stored entries", All, {0, 0, 0, 0}, {1, 2}, 10, 1e-8,
     {0, StopReason::Breakdown, 1.0, 1, XIs::Zero}, {0, StopReason::Breakdown, 1.0, 2, XIs::Zero}},
    // tol 0 passes only an exactly zero residual; a negative or NaN tol never passes, and the
    // zero residual then makes the next step's denominator zero.
    {"tol 0", All, kEye, {1, 0}, 10, 0.0,
     {1, StopReason::Converged, 0.0, 2, XIs::Solution},
     {1, StopReason::Converged, 0.0, 3, XIs::Solution}},
    {"negative tol", All, kEye, {1, 0}, 10, -1.0,
     {1, StopReason::Breakdown, 0.0, 2, XIs::Solution},
     {1, StopReason::Breakdown, 0.0, 3, XIs::Solution}},
    {"NaN tol", All, kEye, {1, 0}, 10, kNan,
     {1, StopReason::Breakdown, 0.0, 2, XIs::Solution},
     {1, StopReason::Breakdown, 0.0, 3, XIs::Solution}},
    // Non-finite data: NaN is no breakdown and never converges, so the budget runs out.
    {"NaN in b", All, kEye, {kNan, 1}, 7, 1e-8,
     {7, StopReason::MaxIter, kNan, 7, XIs::Unchecked},
     {7, StopReason::MaxIter, kNan, 8, XIs::Unchecked}},
    {"infinity in b", All, kEye, {kInf, 1}, 7, 1e-8,
     {7, StopReason::MaxIter, kNan, 7, XIs::Unchecked},
     {7, StopReason::MaxIter, kNan, 8, XIs::Unchecked}},
    // The unscaled reciprocal of 1e-200 + 0i: re² + im² underflows to 0, giving (inf, NaN), so
    // the quotient is NaN (a rescaled division would give 1e200 and converge). COCG meets it
    // in pᵀq = 1e-200; in COCR with A = 1e-200 the form (Ap)ᵀu underflows to an exact zero,
    // with A = 1e-100 it is 1e-200.
    {"1e-200 reciprocal, A = 1e-200", C128, {1e-200}, {1}, 5, 1e-8,
     {5, StopReason::MaxIter, kNan, 5, XIs::Unchecked},
     {0, StopReason::Breakdown, 1.0, 2, XIs::Zero}},
    {"1e-200 reciprocal, A = 1e-100", C128, {1e-100}, {1}, 5, 1e-8,
     {1, StopReason::Converged, {}, 2, XIs::Solution},
     {5, StopReason::MaxIter, kNan, 6, XIs::Unchecked}},
};

template <class T>
class CgEdges : public ::testing::Test {};
TYPED_TEST_SUITE(CgEdges, testing::Scalars, testing::ScalarNames);

template <Scalar T>
Vec<T> to_scalar(const std::vector<C>& v) {
    Vec<T> out;
    for (const C& e : v) out.push_back(make_scalar<T>(e.real(), e.imag()));
    return out;
}

template <Scalar T>
C widened(T v) {
    return C(static_cast<double>(tovek::re(v)), static_cast<double>(tovek::im(v)));
}

template <Scalar T, class Solve>
void check(const Case& c, const Expect& e, Solve solve) {
    const std::size_t n = c.b.size();
    CountingOperator<T> a(n, to_scalar<T>(c.a));
    const Vec<T> b = to_scalar<T>(c.b);
    KrylovSettings s = standard_settings(c.tol, c.maxit);

    const auto r = solve(a, std::span<const T>(b), s);

    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->iters, e.iters);
    EXPECT_EQ(stop_text(r->stop), stop_text(e.stop));
    EXPECT_EQ(r->converged, e.stop == StopReason::Converged);
    if (e.final_res) {
        if (std::isnan(*e.final_res)) EXPECT_TRUE(std::isnan(r->final_res));
        else EXPECT_EQ(r->final_res, *e.final_res);
    }
    EXPECT_EQ(a.products(), e.products);
    ASSERT_EQ(r->x.size(), n);
    if (e.x == XIs::Zero) {
        for (const T& v : r->x) EXPECT_TRUE(tovek::is_zero(v)) << "x is not zero";
    } else if (e.x == XIs::Solution) {
        Vec<T> ax(n);
        a.apply(r->x, ax);
        double rr = 0, bb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            rr += std::norm(widened(tovek::sub(b[i], ax[i])));
            bb += std::norm(widened(b[i]));
        }
        EXPECT_LE(std::sqrt(rr / bb), 100 * testing::tol<T>());
    }
}

TYPED_TEST(CgEdges, FollowTheRecurrenceRules) {
    using T = TypeParam;
    const NoPreconditioner none;
    for (const Case& c : kCases) {
        if (!(c.scalars & bit<T>())) continue;
        SCOPED_TRACE(c.name);

        {
            SCOPED_TRACE("cocg");
            check<T>(c, c.cocg, [&](const auto& a, std::span<const T> b, const auto& s) {
                return cocg<T>(a, b, none, s);
            });
        }
        {
            SCOPED_TRACE("cocr");
            check<T>(c, c.cocr, [&](const auto& a, std::span<const T> b, const auto& s) {
                return cocr<T>(a, b, none, s);
            });
        }
    }
}

TYPED_TEST(CgEdges, ConvergedOnlyWhenTheTrueResidualMeetsTol) {
    // [[1, 1], [1, 1 + 2^-23]] with b = (1, −1): x = (2^23 + 1, −2^23), so in 32 bits the
    // product A x loses b to cancellation while the recurrence residual still falls below tol.
    // The true residual, measured once at the end, decides and is what the result reports.
    using T = TypeParam;
    CountingOperator<T> a(2, to_scalar<T>({1, 1, 1, 1 + std::ldexp(1.0, -23)}));
    const Vec<T> b = to_scalar<T>({1, -1});
    const KrylovSettings s = standard_settings(1e-5, 10);
    const bool narrow = sizeof(real_t<T>) == 4;
    const NoPreconditioner none;
    for (const bool residual : {false, true}) {
        SCOPED_TRACE(residual ? "cocr" : "cocg");

        const auto r = residual ? cocr<T>(a, b, none, s) : cocg<T>(a, b, none, s);

        ASSERT_TRUE(r.has_value());
        Vec<T> ax(2);
        a.apply(r->x, ax);
        double rr = 0;
        for (std::size_t i = 0; i < 2; ++i) rr += std::norm(widened(tovek::sub(b[i], ax[i])));
        EXPECT_NEAR(r->final_res, std::sqrt(rr) / std::sqrt(2.0), 1e-12);
        EXPECT_EQ(r->converged, !narrow);
        EXPECT_EQ(r->stop, narrow ? StopReason::Breakdown : StopReason::Converged);
    }
}

TYPED_TEST(CgEdges, RejectRightHandSideOfWrongLengthAndSolveOrderZero) {
    using T = TypeParam;
    CountingOperator<T> five(5, Vec<T>(25, tovek::one<T>()));
    CountingOperator<T> empty(0, {});
    const Vec<T> b6(6, tovek::one<T>());
    const KrylovSettings s = standard_settings(1e-8, 0);
    const NoPreconditioner none;

    const auto g = cocg<T>(five, b6, none, s);
    const auto r = cocr<T>(five, b6, none, s);
    const auto g0 = cocg<T>(empty, {}, none, s);
    const auto r0 = cocr<T>(empty, {}, none, s);

    ASSERT_FALSE(g.has_value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(g.error(), TovekError::dimension_mismatch(5, 6));
    EXPECT_EQ(r.error().display(), "dimension mismatch: expected 5, got 6");
    EXPECT_EQ(five.products(), 0u);
    for (const auto* z : {&g0, &r0}) {
        ASSERT_TRUE(z->has_value());
        EXPECT_TRUE((*z)->x.empty());
        EXPECT_EQ((*z)->iters, 0u);
        EXPECT_EQ((*z)->final_res, 0.0);
        EXPECT_EQ((*z)->stop, StopReason::Converged);
        EXPECT_TRUE((*z)->converged);
    }
}

}  // namespace
}  // namespace tovek::numeric::krylov
