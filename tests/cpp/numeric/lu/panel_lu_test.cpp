// split: real, complex
// The panel factorization of one supernode on hand-built fronts: reconstruction and pivot order
// against an unblocked LU with the same candidate rule, the pivot rules one by one, the floor,
// interrupts, and bit-identical panels for every worker count with every step forked.

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/lu/panel_lu.hpp"
#include "parallel/runner.hpp"
#include "support/dense_lu.hpp"
#include "support/rng.hpp"
#include "support/scalars.hpp"

namespace {

using namespace tovek;
using namespace tovek::numeric::lu;
using tovek::numeric::KernelContext;
using tovek::testing::make_scalar;

/// A node front: L panel (L × c column-major) and U panel (c × U row-major).
template <class T>
struct Front {
    std::size_t c = 0, L = 0, U = 0;
    std::vector<T> l, u;

    NodePanels<T> panels() { return {l.data(), L, u.data(), U, c}; }
    T& a(std::size_t i, std::size_t j) { return l[i + j * L]; }
    T& b(std::size_t i, std::size_t k) { return u[i * U + k]; }
};

template <class T>
T rnd(tovek::testing::Rng& rng) {
    return make_scalar<T>(rng.uniform() * 2 - 1, rng.uniform() * 2 - 1);
}

template <class T>
Front<T> random_front(std::size_t c, std::size_t below, std::size_t right, std::uint64_t seed) {
    tovek::testing::Rng rng(seed);
    Front<T> f{c, c + below, c + right, std::vector<T>((c + below) * c),
               std::vector<T>(c * (c + right))};
    for (auto& v : f.l) v = rnd<T>(rng);
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t k = c; k < f.U; ++k) f.b(i, k) = rnd<T>(rng);
    return f;
}

/// Unblocked elimination with the kernel's candidate rule (rows of the diagonal block, strictly
/// larger squared magnitude, interchange below threshold²·best); returns the row order.
template <class T>
std::vector<std::uint64_t> reference_order(Front<T> f, double threshold) {
    std::vector<std::uint64_t> order(f.L);
    for (std::size_t i = 0; i < f.L; ++i) order[i] = i;
    const auto sq = [](T x) { return std::norm(std::complex<double>(re(x), im(x))); };
    for (std::size_t k = 0; k < f.c; ++k) {
        std::size_t best = k;
        for (std::size_t i = k + 1; i < f.c; ++i)
            if (sq(f.a(i, k)) > sq(f.a(best, k))) best = i;
        if (best != k && sq(f.a(k, k)) < threshold * threshold * sq(f.a(best, k))) {
            for (std::size_t j = 0; j < f.c; ++j) std::swap(f.a(k, j), f.a(best, j));
            for (std::size_t j = f.c; j < f.U; ++j) std::swap(f.b(k, j), f.b(best, j));
            std::swap(order[k], order[best]);
        }
        const T d = f.a(k, k);
        for (std::size_t i = k + 1; i < f.L; ++i) f.a(i, k) = div(f.a(i, k), d);
        for (std::size_t j = k + 1; j < f.c; ++j)
            for (std::size_t i = k + 1; i < f.L; ++i)
                f.a(i, j) = sub(f.a(i, j), mul(f.a(i, k), f.a(k, j)));
        for (std::size_t j = f.c; j < f.U; ++j)
            for (std::size_t i = k + 1; i < f.c; ++i)
                f.b(i, j) = sub(f.b(i, j), mul(f.a(i, k), f.b(k, j)));
    }
    return order;
}

/// max |P·[A; B] − L·U| / max |[A; B]| over the diagonal block, the rows below and the U part.
template <class T>
double reconstruction_error(Front<T> orig, Front<T> fac, const std::vector<std::uint64_t>& order) {
    double err = 0, scale = 0;
    const auto at = [](double x, T v) { return std::max(x, magnitude(v)); };
    for (auto v : orig.l) scale = at(scale, v);
    for (auto v : orig.u) scale = at(scale, v);
    for (std::size_t i = 0; i < fac.L; ++i)
        for (std::size_t j = 0; j < fac.c; ++j) {
            T s{};
            for (std::size_t q = 0; q <= std::min(i, j); ++q) {
                const T lq = (q == i) ? one<T>() : fac.a(i, q);
                s = add(s, mul(lq, fac.a(q, j)));
            }
            err = at(err, sub(orig.a(order[i], j), s));
        }
    for (std::size_t i = 0; i < fac.c; ++i)
        for (std::size_t k = fac.c; k < fac.U; ++k) {
            T s{};
            for (std::size_t q = 0; q <= i; ++q)
                s = add(s, mul(q == i ? one<T>() : fac.a(i, q), fac.b(q, k)));
            err = at(err, sub(orig.b(order[i], k), s));
        }
    return err / scale;
}

KernelContext context(double threshold, std::uint64_t nb) {
    KernelContext ctx;
    ctx.pivot_threshold = threshold;
    ctx.kernels.lu_panel_nb = nb;
    return ctx;
}

/// Every gate at its lowest, so that each forked step and parallel product runs.
KernelContext forked(double threshold, std::uint64_t nb) {
    KernelContext ctx = context(threshold, nb);
    ctx.kernels.fork_min_flops = 1;
    ctx.kernels.par_cdiv = 1;
    ctx.kernels.par_gemm = 1;
    ctx.kernels.trsm_rows = 1;
    return ctx;
}

template <class T>
class PanelLu : public ::testing::Test {};
TYPED_TEST_SUITE(PanelLu, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(PanelLu, ReconstructsAndPivotsLikeTheUnblockedLu) {
    using T = TypeParam;
    const double tol = std::is_same_v<real_t<T>, float> ? 1e-5 : 1e-12;
    struct Case {
        std::size_t c, below, right, nb;
        double threshold;
    };
    // Several panels with a short last one, a single panel, no rows below, no columns right,
    // wide panels from 512 columns on, the thresholds 0, 0.1 and 1, and panels wider than a
    // sub-panel (a short last sub-panel, and a panel that ends the node).
    for (const Case k : {Case{13, 7, 5, 4, 1.0}, Case{13, 7, 5, 4, 0.1}, Case{9, 0, 6, 3, 1.0},
                         Case{10, 5, 0, 3, 0.5}, Case{6, 4, 3, 32, 1.0}, Case{7, 3, 2, 2, 0.0},
                         Case{1, 3, 2, 1, 1.0}, Case{150, 20, 10, 70, 1.0},
                         Case{150, 20, 10, 70, 0.1}, Case{100, 0, 0, 100, 1.0}}) {
        Front<T> f = random_front<T>(k.c, k.below, k.right, 7 * k.c + k.below);
        const Front<T> orig = f;
        LuScratch<T> scratch;
        const auto r = lu_factor_panels<T>(f.panels(), scratch, {}, context(k.threshold, k.nb));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->lifted + r->zero, 0u);
        const std::vector<std::uint64_t> order(scratch.row_order.begin(), scratch.row_order.end());
        EXPECT_EQ(order, reference_order(orig, k.threshold)) << "c=" << k.c << " nb=" << k.nb;
        // Rounding grows with the node's order: the bound holds up to 16 columns.
        const double bound = tol * std::max<double>(1.0, k.c / 16.0);
        EXPECT_LT(reconstruction_error(orig, f, order), bound) << "c=" << k.c << " nb=" << k.nb;
        for (std::size_t i = k.c; i < f.L; ++i) EXPECT_EQ(order[i], i);
    }
}

TYPED_TEST(PanelLu, BitIdenticalForEveryWorkerCountWithEveryStepForked) {
    using T = TypeParam;
    struct Case {
        std::size_t c, below, right, nb;
    };
    // Narrow panels, and panels wider than a sub-panel.
    for (const Case k : {Case{37, 29, 23, 8}, Case{90, 40, 30, 64}}) {
        SCOPED_TRACE(k.nb);
        const Front<T> orig = random_front<T>(k.c, k.below, k.right, 5);
        const auto run = [&](std::size_t workers) {
            Front<T> f = orig;
            LuScratch<T> scratch;
            const auto r = tovek::parallel::in_scoped_pool(workers, 0, [&] {
                return lu_factor_panels<T>(f.panels(), scratch, {}, forked(1.0, k.nb));
            });
            EXPECT_TRUE(r.has_value());
            return f;
        };
        const Front<T> one = run(1);
        for (std::size_t w : {2, 8}) {
            const Front<T> many = run(w);
            EXPECT_EQ(0, std::memcmp(one.l.data(), many.l.data(), one.l.size() * sizeof(T))) << w;
            EXPECT_EQ(0, std::memcmp(one.u.data(), many.u.data(), one.u.size() * sizeof(T))) << w;
        }
        // The forked steps compute what the serial ones do.
        Front<T> serial = orig;
        LuScratch<T> scratch;
        ASSERT_TRUE(
            lu_factor_panels<T>(serial.panels(), scratch, {}, context(1.0, k.nb)).has_value());
        const double tol = std::is_same_v<real_t<T>, float> ? 1e-4 : 1e-12;
        for (std::size_t i = 0; i < one.l.size(); ++i)
            EXPECT_LT(magnitude(sub(one.l[i], serial.l[i])), tol);
    }
}

TYPED_TEST(PanelLu, FloorLiftsKeepSignOrPhaseAndCountOnce) {
    using T = TypeParam;
    // One column per case, a 1 x 1 node: pivot d against floor 1e-3.
    const T tiny = make_scalar<T>(-3e-4, 4e-4);  // modulus 5e-4 (or 3e-4 for reals)
    struct Case {
        T d;
        double floor;
        std::uint64_t lifted, zero;
    };
    for (const Case k : {Case{T{}, 1e-3, 1, 0}, Case{tiny, 1e-3, 1, 0},
                         Case{make_scalar<T>(-0.5), 0.5, 0, 0}, Case{T{}, 0.0, 0, 1},
                         Case{make_scalar<T>(2.0), 1e-3, 0, 0}}) {
        Front<T> f{1, 1, 1, {k.d}, {T{}}};
        LuScratch<T> scratch;
        const auto r = lu_factor_panels<T>(f.panels(), scratch, {k.floor, true}, context(0.1, 32));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, (PivotCounts{k.lifted, k.zero}));
        const T d = f.l[0];
        if (k.lifted == 0) {
            EXPECT_EQ(d, k.d);
        } else if (is_zero(k.d)) {
            EXPECT_EQ(d, make_scalar<T>(k.floor));
        } else {
            EXPECT_NEAR(magnitude(d), k.floor, 1e-3 * k.floor);
            // Same sign or phase: d is a positive multiple of the original.
            EXPECT_GT(re(mul(d, T(re(k.d)) - T(im(k.d)) * make_scalar<T>(0, 1))), 0);
        }
    }
    // A zero pivot accepted under a floor of 0 has a non-finite reciprocal, and it is counted;
    // so is the infinite pivot it leaves in the next column.
    Front<T> f{2, 2, 2, {T{}, make_scalar<T>(1), make_scalar<T>(1), make_scalar<T>(1)},
               std::vector<T>(4)};
    LuScratch<T> scratch;
    const auto r = lu_factor_panels<T>(f.panels(), scratch, {0.0, true}, context(0.0, 32));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->zero, 2u);
    EXPECT_FALSE(is_finite(f.a(1, 0)));
}

TYPED_TEST(PanelLu, PivotRules) {
    using T = TypeParam;
    const T nan = make_scalar<T>(std::numeric_limits<double>::quiet_NaN());
    struct Case {
        const char* what;
        double threshold;
        std::vector<double> column;  // column 0 of the 3 x 3 diagonal block
        std::size_t below;           // value 100 in that many rows below the block
        std::uint64_t pivot;  // row chosen for position 0; 9 RankDeficient, 8 and 7 below
    };
    const std::vector<Case> cases = {
        {"threshold 0: the diagonal even when zero", 0.0, {0, 5, 1}, 0, 9},
        {"threshold 0: a small diagonal stays", 0.0, {1e-3, 5, 1}, 0, 0},
        {"threshold 1: a tie keeps the diagonal", 1.0, {-2, 2, 1}, 0, 0},
        {"threshold 1: a larger later row wins", 1.0, {2, 2.5, 1}, 0, 1},
        {"ties among later rows keep the earlier", 1.0, {0, 3, -3}, 0, 1},
        {"threshold 0.1: just above a tenth stays", 0.1, {1, 9.99, 1}, 0, 0},
        {"threshold 0.1: just below a tenth moves", 0.1, {1, 10.01, 1}, 0, 1},
        {"a NaN candidate never wins, and spreads into the next pivot", 1.0, {1, NAN, 0.5}, 0, 7},
        {"a NaN diagonal stays, and is refused", 1.0, {NAN, 4, 1}, 0, 8},
        {"rows below are never candidates", 1.0, {0, 0, 0}, 2, 9},
    };
    for (const Case& k : cases) {
        Front<T> f{3, 3 + k.below, 3, std::vector<T>((3 + k.below) * 3), std::vector<T>(9)};
        for (std::size_t i = 0; i < 3; ++i) {
            f.a(i, 0) = std::isnan(k.column[i]) ? nan : make_scalar<T>(k.column[i]);
            f.a(i, 1) = make_scalar<T>(i == 1 ? 4.0 : 0.5);
            f.a(i, 2) = make_scalar<T>(i == 2 ? 4.0 : 0.25);
        }
        for (std::size_t i = 3; i < f.L; ++i) f.a(i, 0) = make_scalar<T>(100);
        LuScratch<T> scratch;
        const auto r = lu_factor_panels<T>(f.panels(), scratch, {}, context(k.threshold, 32));
        if (k.pivot == 9) {
            ASSERT_FALSE(r.has_value()) << k.what;
            EXPECT_EQ(r.error().kind(), ErrorKind::RankDeficient) << k.what;
            continue;
        }
        if (k.pivot == 8 || k.pivot == 7) {
            // 8: the pivot of column 0 is refused; 7: row 0 is chosen, then column 1 refused.
            ASSERT_FALSE(r.has_value()) << k.what;
            EXPECT_EQ(r.error(), TovekError::numerically_singular(k.pivot == 8 ? 0 : 1)) << k.what;
            if (k.pivot == 7) EXPECT_EQ(scratch.row_order[0], 0u) << k.what;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << k.what;
        EXPECT_EQ(scratch.row_order[0], k.pivot) << k.what;
    }
}

TYPED_TEST(PanelLu, UnusablePivotsFailAtTheirNodeColumn) {
    // A NaN or infinite pivot, or one whose reciprocal overflows, fails without a floor and
    // counts as a zero pivot under a floor (every solve then refuses). The error names the
    // node's column.
    using T = TypeParam;
    using R = real_t<T>;
    const T nan = make_scalar<T>(std::numeric_limits<double>::quiet_NaN());
    const T inf = make_scalar<T>(std::numeric_limits<double>::infinity());
    const T sub = make_scalar<T>(std::numeric_limits<R>::min() / 4);  // 1 / sub overflows
    const T big = make_scalar<T>(2 * std::sqrt(static_cast<double>(std::numeric_limits<R>::max())));
    const T one = make_scalar<T>(1.0);
    struct Case {
        const char* what;
        std::size_t c;
        std::vector<T> l;  // c × c, column-major
        std::optional<PivotFloor> floor;
        std::optional<std::uint64_t> column;  // failing node column, none when accepted
        std::uint64_t zero;
    };
    const std::vector<Case> cases = {
        {"NaN, exact", 1, {nan}, std::nullopt, 0, 0},
        {"infinity, exact", 1, {inf}, std::nullopt, 0, 0},
        {"NaN, floor", 1, {nan}, PivotFloor{1e-3, true}, std::nullopt, 1},
        {"infinity, floor", 1, {inf}, PivotFloor{1e-3, true}, std::nullopt, 1},
        {"subnormal, exact", 1, {sub}, std::nullopt, 0, 0},
        {"subnormal, floor 0", 1, {sub}, PivotFloor{0.0, true}, std::nullopt, 1},
        {"overflow in the update of column 1", 2, {one, big, big, one}, std::nullopt, 1, 0},
        {"the same under a floor", 2, {one, big, big, one}, PivotFloor{1e-3, true}, std::nullopt,
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Front<T> f{k.c, k.c, k.c, k.l, std::vector<T>(k.c * k.c)};
        LuScratch<T> scratch;

        const auto r = lu_factor_panels<T>(f.panels(), scratch, k.floor.value_or(PivotFloor{}),
                                           context(0.0, 32));

        ASSERT_EQ(r.has_value(), !k.column.has_value());
        if (k.column) {
            EXPECT_EQ(r.error(), TovekError::numerically_singular(*k.column));
        } else {
            EXPECT_EQ(r->zero, k.zero);
        }
    }
}

TYPED_TEST(PanelLu, CountsColumnsWhosePivotARowBelowWouldDisplace) {
    // One column, one row below: the multiplier below is a / d. Beyond 1 / threshold the pivot
    // fails the threshold test against the whole column; threshold 0 tests nothing.
    using T = TypeParam;
    struct Case {
        double d, below, threshold;
        std::uint64_t restricted;
    };
    for (const Case k : {Case{1e-3, 1.0, 0.1, 1}, Case{0.5, 1.0, 0.1, 0}, Case{0.11, 1.0, 0.1, 0},
                         Case{0.09, -1.0, 0.1, 1}, Case{1e-3, 1.0, 0.0, 0},
                         Case{0.9, 1.0, 1.0, 1}}) {
        SCOPED_TRACE(::testing::Message() << k.d << " over " << k.below << ", " << k.threshold);
        Front<T> f{1, 2, 1, {make_scalar<T>(k.d), make_scalar<T>(k.below)}, {T{}}};
        LuScratch<T> scratch;

        const auto r = lu_factor_panels<T>(f.panels(), scratch, {}, context(k.threshold, 32));

        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->restricted, k.restricted);
        EXPECT_EQ(r->lifted + r->zero, 0u);
    }
}

TYPED_TEST(PanelLu, LaterInterchangeMovesEarlierPanelsRows) {
    using T = TypeParam;
    // Panels of one column; column 1 forces rows 1 and 2 to trade places after column 0 is done.
    Front<T> f{3, 4, 4, std::vector<T>(12), std::vector<T>(12)};
    const double a[4][3] = {{4, 1, 1}, {1, 0.5, 2}, {2, 5, 3}, {1, 1, 1}};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 3; ++j) f.a(i, j) = make_scalar<T>(a[i][j]);
    for (std::size_t i = 0; i < 3; ++i) f.b(i, 3) = make_scalar<T>(double(i + 1));
    const Front<T> orig = f;
    LuScratch<T> scratch;
    ASSERT_TRUE(lu_factor_panels<T>(f.panels(), scratch, {}, context(1.0, 1)).has_value());
    const std::vector<std::uint64_t> order(scratch.row_order.begin(), scratch.row_order.end());
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 2, 1, 3}));
    EXPECT_EQ(f.a(1, 0), div(make_scalar<T>(2), make_scalar<T>(4)));  // row 2's multiplier
    EXPECT_LT(reconstruction_error(orig, f, order), 1e-6);
}

TYPED_TEST(PanelLu, InterruptFlagStopsBeforeTheFirstPanel) {
    using T = TypeParam;
    Front<T> f = random_front<T>(5, 2, 2, 3);
    const Front<T> orig = f;
    std::atomic<bool> flag{true};
    KernelContext ctx = context(0.1, 32);
    ctx.interrupt = &flag;
    LuScratch<T> scratch;
    const auto r = lu_factor_panels<T>(f.panels(), scratch, {}, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(f.l, orig.l);
}

}  // namespace
