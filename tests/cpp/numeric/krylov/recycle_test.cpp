/*
 * Runs gmres_recycled on small sparse systems and checks both the returned result and what the
 * call leaves in the RecycleSpace it is handed. That space is the state shared between solves: one
 * call refreshes its vectors u and the next starts from them, so the order of calls matters
 * wherever a test solves more than once. Several tests precondition with the factor of a
 * neighbouring matrix, so that the iteration has real work to do, and set a tolerance of 0 to
 * force an exact number of steps.
 */
#include "numeric/krylov/recycle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <vector>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/recycle_impl.hpp"
#include "support/convection_diffusion.hpp"
#include "support/dense_lu.hpp"
#include "support/helmholtz.hpp"
#include "support/klu_of.hpp"
#include "support/scalars.hpp"
#include "support/triplets.hpp"

namespace tovek::numeric::krylov::recycle {
namespace {

using sparse::GeneralCsc;
using testing::make_scalar;

using testing::klu_of;

/// Tridiagonal, unsymmetric: `diag` (+ i for complex) on the diagonal, −1 below, −2 above.
template <Scalar T>
GeneralCsc<T> tridiagonal(std::size_t n, double diag = 4) {
    // With diag = 4, row 1 is (−1, 4.1, −2), or (−1, 4.1 + i, −2 + 0.5i) for complex types. The
    // diagonal outweighs the rest of its row, which guarantees a nonsingular matrix; for real
    // types a diag below 3 would lose that guarantee.
    std::vector<testing::Triplet<T>> t;
    for (std::size_t i = 0; i < n; ++i) {
        t.push_back({i, i, make_scalar<T>(diag + 0.1 * static_cast<double>(i % 3), 1)});
        if (i > 0) t.push_back({i, i - 1, make_scalar<T>(-1)});
        if (i + 1 < n) t.push_back({i, i + 1, make_scalar<T>(-2, 0.5)});
    }
    return testing::compress_triplets<T>(n, std::move(t));
}

template <Scalar T>
Vec<T> rhs(std::size_t n) {
    Vec<T> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = make_scalar<T>(1 + std::sin(0.7 * static_cast<double>(i)), 0.5);
    return b;
}

/// A preconditioner that fails on every application.
template <Scalar T>
struct Failing {
    // OtherOrderDropsTheVectorsEvenWhenThePreconditionerFails compares this error by value, so the
    // text must stay the same in both places.
    Result<void> apply(std::span<const T>, std::span<T>) const {
        return fail(TovekError::invalid_input("no factor"));
    }
    Result<void> apply_block(std::span<const T>, std::span<T>, std::size_t, std::size_t) const {
        return {};
    }
    auto threads() const { return NoPreconditioner{}.threads(); }
};

/// A space of order n holding `active` unit vectors e_0, e_1, … for a `k` of `k`.
template <Scalar T>
RecycleSpace<T> filled(std::size_t n, std::size_t active, std::size_t k) {
    // Vectors are stored one after another, n entries each: filled(4, 2, 3) has 8 entries with
    // ones at u[0] and u[5]. active must not exceed n, since there is no further unit vector, but
    // it is not tied to k.
    RecycleSpace<T> s;
    s.k = k;
    s.n = n;
    s.active = active;
    s.u.assign(n * active, tovek::zero<T>());
    for (std::size_t j = 0; j < active; ++j) s.u[j * n + j] = tovek::one<T>();
    return s;
}

template <Scalar T>
double reachable_tol() {
    // Rounding in 32 bits is about 1e-7, so a 32-bit solve could not be expected to meet 1e-11.
    return sizeof(real_t<T>) == 4 ? 1e-5 : 1e-11;
}

template <class T>
class Recycled : public ::testing::Test {};
TYPED_TEST_SUITE(Recycled, testing::Scalars, testing::ScalarNames);

TYPED_TEST(Recycled, EntryChecksLeaveTheSpaceUntouched) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(6);
    const GeneralCscOperator<T> op(a);
    const auto m = klu_of(a);
    const Vec<T> b6 = rhs<T>(6), b7 = rhs<T>(7), zero6(6), x5 = rhs<T>(5);
    struct Case {
        const char* name;
        const Vec<T>* b;
        const Vec<T>* x0;
        std::uint64_t got;
    };
    // The checks run in the order b, x0, zero b. Row two has both lengths wrong and must report
    // the 7 of b. In the last row a zero b would otherwise succeed at once and empty the space,
    // hiding the bad x0.
    const std::vector<Case> cases = {
        {"b one too long", &b7, nullptr, 7},
        {"b checked before x0", &b7, &x5, 7},
        {"x0 too short", &b6, &x5, 5},
        {"x0 checked before the zero right-hand side", &zero6, &x5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecycleSpace<T> space = filled<T>(4, 2, 3);  // another order: still untouched
        std::optional<std::span<const T>> x0;
        if (c.x0) x0 = std::span<const T>(*c.x0);

        const auto r = gmres_recycled<T>(op, *c.b, m, standard_settings(), x0, space);

        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TovekError::dimension_mismatch(6, c.got));
        EXPECT_EQ(space.active, 2u);
        EXPECT_EQ(space.n, 4u);
        EXPECT_EQ(space.u.size(), 8u);
    }
}

TYPED_TEST(Recycled, SpaceTable) {
    using T = TypeParam;
    const std::size_t n = 12;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    // Factored with 4.5 on the diagonal instead of 4, because an exact factor would solve the
    // system in about one step and leave little to refresh the space from.
    const auto m = klu_of(tridiagonal<T>(n, 4.5));
    const Vec<T> b = rhs<T>(n), zero(n);
    Vec<T> nan_b = b;
    nan_b[3] = make_scalar<T>(std::numeric_limits<double>::quiet_NaN());
    const double tol = reachable_tol<T>();
    struct Case {
        const char* name;
        RecycleSpace<T> space;
        const Vec<T>* b;
        KrylovSettings settings;
        bool converged;
        std::optional<double> final_res;
        std::optional<std::size_t> iters;
        std::size_t active;
        std::size_t space_n;
        std::size_t u_size;
    };
    // k_eff is min(k, restart / 2). With maxit 0, restart 4, k = 4 and 3 vectors held, min(2, 3) =
    // 2 remain and u shrinks to 2·12 = 24 entries; restart 1 gives 1 / 2 = 0. Without x0 the start
    // is x = 0, so the relative residual before any step is exactly 1. A zero b also resets n to
    // 0, while the other rows end at the operator's order.
    std::vector<Case> cases = {
        {"zero b empties the space", filled<T>(n, 3, 4), &zero, standard_settings(tol), true, 0.0,
         0, 0, 0, 0},
        {"maxit 0 cuts to min(k_eff, active)", filled<T>(n, 3, 4), &b,
         standard_settings(tol, 0, 4), false, 1.0, 0, 2, n, 2 * n},
        {"maxit 0 with another order drops everything", filled<T>(n + 1, 3, 4), &b,
         standard_settings(tol, 0, 4), false, 1.0, 0, 0, n, 0},
        {"restart 1 keeps nothing", filled<T>(n, 0, 4), &b, standard_settings(tol, 60, 1), true,
         {}, {}, 0, n, 0},
        {"recycle(0) keeps nothing", filled<T>(n, 0, 0), &b, standard_settings(tol, 60, 6), true,
         {}, {}, 0, n, 0},
        {"NaN in b runs to maxit", filled<T>(n, 2, 4), &nan_b, standard_settings(tol, 17, 6),
         false, {}, 17, 2, n, 2 * n},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved first because the call changes the space in place. The target count is the
        // caller's choice and must survive even when the vectors are emptied.
        const std::size_t k = c.space.k;

        const auto r = gmres_recycled<T>(op, *c.b, m, c.settings, std::nullopt, c.space);

        ASSERT_TRUE(r);
        EXPECT_EQ(r->converged, c.converged);
        EXPECT_EQ(r->stop, c.converged ? StopReason::Converged : StopReason::MaxIter);
        if (c.final_res) EXPECT_EQ(r->final_res, *c.final_res);
        if (c.iters) EXPECT_EQ(r->iters, *c.iters);
        // NaN is unequal to itself, so this row leaves final_res out of the table and is
        // recognised by the address of its right-hand side.
        if (c.b == &nan_b) EXPECT_TRUE(std::isnan(r->final_res));
        EXPECT_EQ(c.space.active, c.active);
        EXPECT_EQ(c.space.n, c.space_n);
        EXPECT_EQ(c.space.u.size(), c.u_size);
        EXPECT_EQ(c.space.k, k);
    }
}

TYPED_TEST(Recycled, ActiveNeverExceedsHalfTheBasisOrK) {
    using T = TypeParam;
    const std::size_t n = 40;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    const auto m = klu_of(tridiagonal<T>(n, 5));
    const Vec<T> b = rhs<T>(n);
    struct Case {
        std::size_t restart, k, bound;
    };
    // The bound is min(k, restart / 2) in integer division: 10 / 2 = 5 cuts k = 8, k = 3 is
    // already lower, and both 3 / 2 and 2 / 2 give 1.
    for (const Case c : {Case{10, 8, 5}, Case{10, 3, 3}, Case{3, 8, 1}, Case{2, 8, 1}}) {
        SCOPED_TRACE(c.restart * 100 + c.k);
        RecycleSpace<T> space;
        space.k = c.k;
        // The first solve starts with an empty space and the next two with what the one before
        // left. The tolerance of 0 makes each use all 25 steps, which takes several cycles, so the
        // bound is tested after repeated refreshes.
        for (int solve = 0; solve < 3; ++solve) {
            const auto r = gmres_recycled<T>(op, b, m, standard_settings(0.0, 25, c.restart),
                                             std::nullopt, space);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->iters, 25u);
            EXPECT_GE(space.active, 1u);
            EXPECT_LE(space.active, c.bound);
            // u may be longer than the part in use; only its first active·n entries are
            // meaningful.
            EXPECT_GE(space.u.size(), space.active * n);
        }
    }
}

TYPED_TEST(Recycled, OtherOrderDropsTheVectorsEvenWhenThePreconditionerFails) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(6);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = rhs<T>(6);
    RecycleSpace<T> other = filled<T>(5, 2, 3);
    RecycleSpace<T> same = filled<T>(6, 2, 3);

    // Vectors of the wrong order are dropped before the first application can fail, whereas a
    // space of the right order must come through the failure with both vectors, 2·6 = 12 entries.
    const auto r1 = gmres_recycled<T>(op, b, Failing<T>{}, standard_settings(), std::nullopt, other);
    const auto r2 = gmres_recycled<T>(op, b, Failing<T>{}, standard_settings(), std::nullopt, same);

    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error(), TovekError::invalid_input("no factor"));
    EXPECT_EQ(other.active, 0u);
    EXPECT_TRUE(other.u.empty());
    // The order is not brought up to 6 when the solve fails, so active, not n, tells whether the
    // space holds anything.
    EXPECT_EQ(other.n, 5u);
    ASSERT_FALSE(r2);
    EXPECT_EQ(same.active, 2u);
    EXPECT_EQ(same.u.size(), 12u);
    EXPECT_EQ(same.n, 6u);
}

TYPED_TEST(Recycled, CounterGrowsByTheCarriedVectorsPerCycleStartAndOnePerStep) {
    using T = TypeParam;
    const std::size_t n = 30;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    const auto m = klu_of(tridiagonal<T>(n, 5));
    const Vec<T> b = rhs<T>(n);
    RecycleSpace<T> space;
    space.k = 4;
    // Fills the space with at most min(4, 10 / 2) = 4 vectors. The number actually held is read
    // back, because fewer may be kept.
    ASSERT_TRUE(gmres_recycled<T>(op, b, m, standard_settings(0.0, 20, 10), std::nullopt, space));
    const std::size_t held = space.active;
    ASSERT_GE(held, 1u);
    const auto before = m.counter().snapshot().calls;

    // One cycle of exactly 5 steps (the budget), then the final test.
    const auto r = gmres_recycled<T>(op, b, m, standard_settings(0.0, 5, 30), std::nullopt, space);

    ASSERT_TRUE(r);
    EXPECT_EQ(r->iters, 5u);
    // With 4 vectors held this would be 4 + 5 = 9. Restart 30 keeps the 5 steps in one cycle, as a
    // second cycle start would add the carried vectors again. Forming x and the final test must
    // not cost an application.
    EXPECT_EQ(m.counter().snapshot().calls - before, held + 5);
}

TYPED_TEST(Recycled, ExactStartWithAnUnreachableTolEnds) {
    // The residual is exactly zero at every cycle start; its projection is zero too, so no cycle
    // takes a step. Those returns count against maxit and the solve ends on the final test.
    using T = TypeParam;
    const std::size_t n = 8;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    const auto m = klu_of(a);
    const Vec<T> x0 = rhs<T>(n);
    Vec<T> b(n);
    // b comes from the operator's own product, so b − A·x0 cancels to exact zeros and not merely
    // to rounding size.
    op.apply(x0, b);
    // Both 0 ≤ −1 and 0 ≤ NaN are false, so even a zero residual cannot count as converged.
    for (const double tol : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
        for (const std::size_t active : {0u, 2u}) {
            SCOPED_TRACE(active);
            RecycleSpace<T> space = filled<T>(n, active, 3);

            const auto r = gmres_recycled<T>(op, b, m, standard_settings(tol, 50, 8),
                                             std::span<const T>(x0), space);

            ASSERT_TRUE(r);
            // Only steps taken are reported here, so the count stays 0 although the stop reason is
            // MaxIter.
            EXPECT_EQ(r->iters, 0u);
            EXPECT_EQ(r->final_res, 0.0);
            EXPECT_FALSE(r->converged);
            EXPECT_EQ(r->stop, StopReason::MaxIter);
            EXPECT_TRUE(std::equal(x0.begin(), x0.end(), r->x.begin()));
        }
    }
}

TYPED_TEST(Recycled, HugeTargetCountAndRestartAllocateOnlyWhatRuns) {
    using T = TypeParam;
    const std::size_t n = 10;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    const auto m = klu_of(tridiagonal<T>(n, 5));
    const Vec<T> b = rhs<T>(n);
    RecycleSpace<T> space;
    // Sizing arrays from the requests would overflow: with the restart below, 2^62 entries of 8
    // bytes are 2^65 bytes. Half that restart, 2^61, is still above this k, so only the budget of
    // 8 steps limits the space.
    space.k = std::size_t{1} << 60;

    const auto r = gmres_recycled<T>(op, b, m, standard_settings(0.0, 8, std::size_t{1} << 62),
                                     std::nullopt, space);

    ASSERT_TRUE(r);
    EXPECT_EQ(r->iters, 8u);
    EXPECT_GE(space.active, 1u);
    EXPECT_LE(space.active, 8u);  // at most one vector per step taken
}

TYPED_TEST(Recycled, ArraysGrownWithTheStepsGiveTheBitsOfArraysAllocatedAtOnce) {
    // A zero memory budget makes a cycle's arrays start at 16 steps and double; the solves and
    // the refreshed spaces are those of arrays that held every step from the start.
    using T = TypeParam;
    const std::size_t n = 60;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    const auto m = klu_of(tridiagonal<T>(n, 5));
    const Vec<T> b = rhs<T>(n);
    // A restart of 40 lies beyond both 16 and 32, so a long cycle has to grow its arrays more than
    // once.
    KrylovSettings grown = standard_settings(0.0, 100, 40);
    grown.memory_budget = 0;
    // Each variant needs its own space because a call rewrites it. With a shared one, the second
    // call would start from different vectors and the comparison would mean nothing.
    RecycleSpace<T> grown_space, at_once_space;
    grown_space.k = at_once_space.k = 3;
    for (int solve = 0; solve < 2; ++solve) {
        SCOPED_TRACE(solve);

        const auto r = gmres_recycled<T>(op, b, m, grown, std::nullopt, grown_space);
        const auto at_once = gmres_recycled<T>(op, b, m, standard_settings(0.0, 100, 40),
                                               std::nullopt, at_once_space);

        ASSERT_TRUE(r && at_once);
        // Compared for equality, without a tolerance: growing may move the data but must not
        // change the order of any sum.
        EXPECT_EQ(r->x, at_once->x);
        EXPECT_EQ(r->final_res, at_once->final_res);
        EXPECT_EQ(grown_space.u, at_once_space.u);
    }
}

TYPED_TEST(Recycled, SequenceConvergesToTheTrueResidual) {
    using T = TypeParam;
    const std::size_t g = 14;
    const GeneralCsc<T> a0 = testing::convection_diffusion<T>(g, 60);
    const auto m = klu_of(a0);
    const double tol = reachable_tol<T>();
    RecycleSpace<T> space;
    space.k = 6;
    // The matrix parameter runs through 75, 90, 105 and 120 while the factor stays at 60. Each
    // solve thus meets an older preconditioner and, after the first, vectors refreshed on the
    // previous matrix.
    for (int i = 1; i < 5; ++i) {
        SCOPED_TRACE(i);
        const GeneralCsc<T> a = testing::convection_diffusion<T>(g, 60 + 15.0 * i);
        const GeneralCscOperator<T> op(a);
        const Vec<T> b = testing::helmholtz_rhs<T>(g);

        const auto r = gmres_recycled<T>(op, b, m, standard_settings(tol, 300, 12), std::nullopt,
                                         space);

        ASSERT_TRUE(r);
        EXPECT_TRUE(r->converged);
        EXPECT_LE(r->final_res, tol);
        // Recomputed from x outside the solver, with a factor of 10 left for rounding: 1e-10 for
        // 64-bit types and 1e-4 for 32-bit ones.
        EXPECT_LE(testing::true_residual<T>(a, b, r->x), 10 * tol);
        EXPECT_GE(space.active, 1u);
    }
}

TYPED_TEST(Recycled, CarriedSlowEigenvectorsShortenTheNextSolve) {
    // diag(1, 2, 3, 50, …, 90): the two smallest eigenvalues are what slows GMRES down, so the
    // space refreshed from the smallest harmonic Ritz values ends up holding e_0 and e_1, and a
    // solve that starts with them deflated needs fewer steps than one that starts empty.
    using T = TypeParam;
    std::vector<testing::Triplet<T>> t;
    // t.size() is read before the entry is added, so it is the next free diagonal index. These 3
    // entries and the 41 from 50 to 90 give n = 44.
    for (const double d : {1.0, 2.0, 3.0}) t.push_back({t.size(), t.size(), make_scalar<T>(d)});
    for (int d = 50; d <= 90; ++d) t.push_back({t.size(), t.size(), make_scalar<T>(d)});
    // Must be read before t is moved from in the next statement.
    const std::size_t n = t.size();
    const GeneralCsc<T> a = testing::compress_triplets<T>(n, std::move(t));
    const GeneralCscOperator<T> op(a);
    // Without a preconditioner the iteration sees the diagonal matrix itself, whose eigenvectors
    // are unit vectors, so the carried space can be checked by index.
    const NoPreconditioner none;
    const KrylovSettings s = standard_settings(reachable_tol<T>(), 300, 10);
    RecycleSpace<T> carried;
    carried.k = 2;
    ASSERT_TRUE(gmres_recycled<T>(op, rhs<T>(n), none, s, std::nullopt, carried));
    ASSERT_EQ(carried.active, 2u);
    // A carried vector may be any mix of e_0 and e_1, so only the entries from index 2 on are
    // measured. std::norm returns the squared magnitude, hence the root below.
    for (std::size_t j = 0; j < 2; ++j) {
        const std::span<const T> u(carried.u.data() + j * n, n);
        double outside = 0;
        for (std::size_t i = 2; i < n; ++i) outside += std::norm(std::complex<double>(u[i]));
        EXPECT_LT(std::sqrt(outside), 1e-3) << "vector " << j;
    }
    RecycleSpace<T> fresh;
    fresh.k = 2;
    // Differs from the first right-hand side, so fewer steps must come from the carried space and
    // not from repeating a solved problem.
    const Vec<T> b2(n, make_scalar<T>(1, -0.5));

    const auto with_space = gmres_recycled<T>(op, b2, none, s, std::nullopt, carried);
    const auto without = gmres_recycled<T>(op, b2, none, s, std::nullopt, fresh);

    ASSERT_TRUE(with_space && without);
    // Step counts are comparable only if both runs converged; a run that stopped at the limit
    // would say nothing about the gain.
    EXPECT_TRUE(with_space->converged && without->converged);
    EXPECT_LT(with_space->iters, without->iters);
}

TEST(RecycledMixed, ThirtyTwoBitKluFactorReachesSixtyFourBitTolerance) {
    const std::size_t g = 14;
    const GeneralCsc<double> a = testing::convection_diffusion<double>(g, 60);
    const GeneralCsc<std::complex<double>> ac = testing::convection_diffusion<std::complex<double>>(g, 60);
    const GeneralCscOperator<double> op(a);
    const GeneralCscOperator<std::complex<double>> opc(ac);
    // The factor belongs to the same matrix but carries only about seven digits, so one
    // application cannot reach 1e-11. The outer iteration works in 64 bits and closes the gap over
    // several steps.
    const MixedPrecision<klu::KluSolver<float>> m(klu_of(testing::convection_diffusion<float>(g, 60)));
    const MixedPrecision<klu::KluSolver<std::complex<float>>> mc(
        klu_of(testing::convection_diffusion<std::complex<float>>(g, 60)));
    const Vec<double> b = testing::helmholtz_rhs<double>(g);
    const Vec<std::complex<double>> bc = testing::helmholtz_rhs<std::complex<double>>(g);
    RecycleSpace<double> space;
    space.k = 4;
    RecycleSpace<std::complex<double>> spacec;
    spacec.k = 4;

    // The first pass starts with empty spaces; the second starts from up to min(4, 10 / 2) = 4
    // vectors that were built through the 32-bit factor.
    for (int i = 0; i < 2; ++i) {
        const auto r = gmres_recycled<double>(op, b, m, standard_settings(1e-11, 100, 10),
                                              std::nullopt, space);
        const auto rc = gmres_recycled<std::complex<double>>(
            opc, bc, mc, standard_settings(1e-11, 100, 10), std::nullopt, spacec);

        ASSERT_TRUE(r);
        ASSERT_TRUE(rc);
        EXPECT_TRUE(r->converged);
        EXPECT_TRUE(rc->converged);
        EXPECT_LE(testing::true_residual<double>(a, b, r->x), 1e-10);
        EXPECT_LE(testing::true_residual<std::complex<double>>(ac, bc, rc->x), 1e-10);
    }
}

}  // namespace
}  // namespace tovek::numeric::krylov::recycle
