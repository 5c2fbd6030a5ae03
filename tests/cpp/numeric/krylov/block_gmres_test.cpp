/*
 * Checks block GMRES on many right-hand sides, stored column after column in one vector, mostly by
 * demanding the same bits as a reference run. Small matrices with known Krylov behaviour
 * (tridiagonal and diagonal) go through gmres_block with a copying, logging, factor-based or
 * mixed-precision preconditioner. The log of batched and single applications shows when columns
 * leave the block and when a cycle ends, which the solution alone would not reveal. Further tests
 * cover step limits, monitors, thread budgets, bad shapes and the rounding of single-precision
 * norms.
 */
#include "numeric/krylov/block_gmres.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/block_gmres_impl.hpp"
#include "support/calling_contexts.hpp"
#include "support/dense_lu.hpp"
#include "support/klu_of.hpp"
#include "support/scalars.hpp"
#include "support/triplets.hpp"

namespace tovek::numeric::krylov::block {
namespace {

using sparse::GeneralCsc;
using testing::make_scalar;

// Compares representations, not values: a NaN equals a NaN with the same payload, while +0 and -0
// differ, the reverse of what == gives.
template <Scalar T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
    // The sizes are compared first, so memcmp cannot read past the shorter span.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// A view of column c, entries c * n up to but not including (c + 1) * n; with n = 6 column 3 is
// entries 18 to 23. It does not own them, so x must outlive the span.
template <Scalar T>
std::span<const T> column(const Vec<T>& x, std::size_t n, std::size_t c) {
    return std::span<const T>(x).subspan(c * n, n);
}

/// Tridiagonal and unsymmetric: `diag` (+ i for complex) on the diagonal, −1 below, −2 above.
template <Scalar T>
GeneralCsc<T> tridiagonal(std::size_t n, double diag = 4) {
    // The off-diagonal magnitudes of a row sum to at most 3, or about 3.06 with the imaginary part
    // 0.5, so the default diagonal of 4 is strictly dominant and the matrix nonsingular. The index
    // checks drop the neighbours outside the matrix; n = 1 leaves the diagonal alone.
    std::vector<testing::Triplet<T>> t;
    for (std::size_t i = 0; i < n; ++i) {
        t.push_back({i, i, make_scalar<T>(diag, 1)});
        if (i > 0) t.push_back({i, i - 1, make_scalar<T>(-1)});
        if (i + 1 < n) t.push_back({i, i + 1, make_scalar<T>(-2, 0.5)});
    }
    return testing::compress_triplets<T>(n, std::move(t));
}

/// diag(1, 2, …, n).
template <Scalar T>
GeneralCsc<T> diagonal(std::size_t n) {
    // The eigenvalues are distinct and the unit vectors are the eigenvectors. In exact arithmetic
    // a residual along one unit vector is therefore solved in one step, and a residual with no
    // zero entry needs n steps.
    std::vector<testing::Triplet<T>> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back({i, i, make_scalar<T>(double(i + 1))});
    return testing::compress_triplets<T>(n, std::move(t));
}

/// A block of nrhs columns with entries depending on row and column.
template <Scalar T>
Vec<T> block_of(std::size_t n, std::size_t nrhs) {
    // The term 7.0 * c shifts the sequence from column to column: row 0 holds sin(1) in column 0
    // and sin(8) in column 1, so the columns pose different problems.
    Vec<T> b(n * nrhs);
    for (std::size_t c = 0; c < nrhs; ++c)
        for (std::size_t r = 0; r < n; ++r)
            b[c * n + r] = make_scalar<T>(std::sin(1.0 + r + 7.0 * c), std::cos(2.0 * r + c));
    return b;
}

using testing::klu_of;

/// A copying preconditioner that logs each application: ('B', columns) for a batched one,
/// ('S', 1) for a single vector; it keeps the inputs of the batched ones when asked.
template <Scalar T>
struct Recording {
    // Not owned. Copies of the preconditioner append to the same log, and the const methods can
    // write through the pointer. There is no lock, so applications must not overlap.
    std::vector<std::pair<char, std::size_t>>* log;
    // Null means that the inputs are not kept.
    std::vector<Vec<T>>* inputs = nullptr;
    // Handed out by threads(); the thread test varies it while the arithmetic of the
    // preconditioner stays the same.
    parallel::Threads budget{parallel::Threads::Ambient, 0};

    Result<void> apply(std::span<const T> r, std::span<T> z) const {
        log->emplace_back('S', 1);
        return NoPreconditioner{}.apply(r, z);
    }
    // The blocks hold k columns of n entries each. The kept input is a copy of the first k * n
    // entries, so it stays valid after the solver reuses its buffer.
    Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k,
                             std::size_t n) const {
        log->emplace_back('B', k);
        if (inputs) inputs->emplace_back(r.begin(), r.begin() + k * n);
        return NoPreconditioner{}.apply_block(r, z, k, n);
    }
    parallel::Threads threads() const { return budget; }
};

// Holds no state; it only carries the scalar type, so each test builds its own matrix, right-hand
// sides and settings.
template <class T>
class BlockGmres : public ::testing::Test {};
TYPED_TEST_SUITE(BlockGmres, testing::Scalars, testing::ScalarNames);

// Every column carries its own arithmetic: whatever the other columns do (finish early, hold
// NaN, leave the block), a column's solution is the bits of solving it alone.
TYPED_TEST(BlockGmres, ColumnsMatchTheirSingleSolvesThroughCompaction) {
    using T = TypeParam;
    const std::size_t n = 6, nrhs = 8;
    const GeneralCsc<T> a = diagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    // Zero columns 0, 2, 5, 6; column 3 = e_0 finishes at step 0; 1, 4, 7 need n steps.
    Vec<T> b = block_of<T>(n, nrhs);
    // A zero right-hand side has the solution zero, so these columns take no slot and four of the
    // eight remain: 1, 3, 4 and 7.
    for (std::size_t c : {0, 2, 5, 6}) std::fill_n(b.begin() + c * n, n, tovek::zero<T>());
    std::fill_n(b.begin() + 3 * n, n, tovek::zero<T>());
    b[3 * n] = make_scalar<T>(1);
    Vec<T> x0(n * nrhs, make_scalar<T>(5));  // ignored in the zero columns
    // With a zero start the residual of column 3 is e_0 itself, an eigenvector of the diagonal
    // matrix. A start of 5 would mix in the other eigenvectors and the column would not finish at
    // step 0.
    std::fill_n(x0.begin() + 3 * n, n, tovek::zero<T>());
    // The basis length 10 exceeds n = 6, which leaves room for the n steps of the slow columns
    // within one cycle.
    const KrylovSettings s = standard_settings(1e-5, 50, 10);

    std::vector<std::pair<char, std::size_t>> log;
    const auto r = gmres_block<T>(op, b, nrhs, Recording<T>{&log}, s, std::span<const T>(x0));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->stop, StopReason::Converged);
    // Step 0 on four slots; column 3 completes alone (one single application) and the other
    // three go on together.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], std::pair('B', std::size_t{4}));
    EXPECT_EQ(log[1], std::pair('S', std::size_t{1}));
    EXPECT_EQ(log[2], std::pair('B', std::size_t{3}));
    for (std::size_t c : {0, 2, 5, 6}) {
        // The temporary vector lives until the end of the full expression, so the span into it is
        // valid during the comparison.
        EXPECT_TRUE(same_bits(column(r->x, n, c), std::span<const T>(Vec<T>(n))));
        EXPECT_EQ(r->final_res[c], 0.0);
    }
    // Exact equality is possible because the entry of the matrix, the norm of the residual and the
    // right-hand side are all 1.
    EXPECT_EQ(r->x[3 * n], make_scalar<T>(1));
    for (std::size_t c : {1, 3, 4, 7}) {
        const Vec<T> bc(b.begin() + c * n, b.begin() + (c + 1) * n);
        const Vec<T> xc(x0.begin() + c * n, x0.begin() + (c + 1) * n);
        // A log of its own keeps the single solves out of the log of the block run.
        std::vector<std::pair<char, std::size_t>> alone_log;
        const auto alone = gmres_block<T>(op, bc, 1, Recording<T>{&alone_log}, s,
                                          std::span<const T>(xc));
        ASSERT_TRUE(alone);
        EXPECT_TRUE(same_bits(column(r->x, n, c), std::span<const T>(alone->x))) << c;
        EXPECT_EQ(r->final_res[c], alone->final_res[0]) << c;
    }
}

TYPED_TEST(BlockGmres, BuffersGrownWithTheStepsGiveTheBitsOfBuffersAllocatedAtOnce) {
    // A zero memory budget makes the buffers start at 16 steps and double, through compaction
    // and cycle ends alike; the run is the one whose buffers held the whole basis at once.
    using T = TypeParam;
    const std::size_t n = 60, nrhs = 3;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = block_of<T>(n, nrhs);
    // With 1e-4 columns can converge and leave the block while the buffers grow. No residual norm
    // can meet -1, so that run takes all 90 steps: two full cycles of 40 and one of 10.
    for (const double tol : {1e-4, -1.0}) {
        SCOPED_TRACE(tol);
        KrylovSettings grown = standard_settings(tol, 90, 40);
        // The basis of 40 exceeds the first size of 16 and its double 32, so a full cycle has to
        // grow the buffers twice.
        grown.memory_budget = 0;

        const auto r = gmres_block<T>(op, b, nrhs, NoPreconditioner{}, grown);
        const auto at_once =
            gmres_block<T>(op, b, nrhs, NoPreconditioner{}, standard_settings(tol, 90, 40));

        ASSERT_TRUE(r && at_once);
        EXPECT_TRUE(same_bits(std::span<const T>(r->x), std::span<const T>(at_once->x)));
        EXPECT_EQ(r->final_res, at_once->final_res);
        EXPECT_EQ(r->iters, at_once->iters);
    }
}

TYPED_TEST(BlockGmres, NanColumnIteratesToMaxitWithoutDisturbingTheOthers) {
    using T = TypeParam;
    const std::size_t n = 30, nrhs = 3;
    const GeneralCsc<T> a = tridiagonal<T>(n, 6);
    const GeneralCscOperator<T> op(a);
    Vec<T> b = block_of<T>(n, nrhs);
    // Row 4 of column 1, entry 34 of the block; one NaN is enough to make the norm of that column
    // NaN.
    b[1 * n + 4] = make_scalar<T>(std::numeric_limits<double>::quiet_NaN());
    const KrylovSettings s = standard_settings(testing::tol<T>() * 100, 60, 5);
    const auto r = gmres_block<T>(op, b, nrhs, NoPreconditioner{}, s);
    ASSERT_TRUE(r);
    // The flag and the step count describe the whole block: a NaN residual never compares as below
    // the tolerance, so column 1 alone keeps the run going to step 60.
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->stop, StopReason::MaxIter);
    EXPECT_EQ(r->iters, 60u);
    EXPECT_TRUE(std::isnan(r->final_res[1]));
    // The neighbours on both sides of the NaN column must converge to the bits of their single
    // solves, although the block run goes on after them.
    for (std::size_t c : {0, 2}) {
        const Vec<T> bc(b.begin() + c * n, b.begin() + (c + 1) * n);
        const auto alone = gmres_block<T>(op, bc, 1, NoPreconditioner{}, s);
        ASSERT_TRUE(alone);
        EXPECT_TRUE(alone->converged);
        EXPECT_TRUE(same_bits(column(r->x, n, c), std::span<const T>(alone->x))) << c;
        EXPECT_EQ(r->final_res[c], alone->final_res[0]);
    }
}

TYPED_TEST(BlockGmres, AllSlotsFinishingInOneStepNeedNoCycleEnd) {
    using T = TypeParam;
    const std::size_t n = 4, nrhs = 3;
    const GeneralCsc<T> a = diagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    Vec<T> b(n * nrhs);
    // Column c is 2 e_c, with eigenvalue c + 1, so the solutions hold 2, 1 and 2/3 on their one
    // nonzero entry.
    for (std::size_t c = 0; c < nrhs; ++c) b[c * n + c] = make_scalar<T>(2);  // eigenvectors
    std::vector<std::pair<char, std::size_t>> log;
    const auto r = gmres_block<T>(op, b, nrhs, Recording<T>{&log}, standard_settings(1e-12, 9));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->iters, 1u);
    using Log = std::vector<std::pair<char, std::size_t>>;
    // One batched application for the step, then one single application for each finishing column.
    // A cycle end would have shown as a second batched entry.
    EXPECT_EQ(log, (Log{{'B', 3}, {'S', 1}, {'S', 1}, {'S', 1}}));
    for (std::size_t c = 0; c < nrhs; ++c)
        EXPECT_EQ(r->x[c * n + c], make_scalar<T>(2.0 / double(c + 1)));
}

TYPED_TEST(BlockGmres, StepBudgetsMonitorAndStops) {
    using T = TypeParam;
    const std::size_t n = 20, nrhs = 2;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = block_of<T>(n, nrhs);

    // maxit below the basis length: one cycle of maxit steps whose corrections still count.
    std::vector<std::pair<char, std::size_t>> log;
    // The tolerance 1e-30 is out of reach, so the step limit of 3 ends the run before the basis of
    // 10 is full.
    const auto short_run =
        gmres_block<T>(op, b, nrhs, Recording<T>{&log}, standard_settings(1e-30, 3, 10));
    ASSERT_TRUE(short_run);
    EXPECT_EQ(short_run->iters, 3u);
    EXPECT_EQ(short_run->stop, StopReason::MaxIter);
    using Log = std::vector<std::pair<char, std::size_t>>;
    EXPECT_EQ(log, (Log{{'B', 2}, {'B', 2}, {'B', 2}, {'B', 2}}));  // 3 steps + the cycle end
    // A zero start has the relative residual 1, so a smaller value shows that the correction of
    // the shortened cycle reached x.
    for (double f : short_run->final_res) EXPECT_LT(f, 1.0);

    // maxit 0: the residuals of the start; the monitor is not called.
    std::size_t calls = 0;
    // The comma operator counts the call and then returns true, so this monitor would let the run
    // go on.
    const BlockMonitor count = [&](double, std::size_t, std::size_t) { return ++calls, true; };
    const auto none = gmres_block<T>(op, b, nrhs, NoPreconditioner{}, standard_settings(1e-8, 0),
                                     std::nullopt, count);
    ASSERT_TRUE(none);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(none->iters, 0u);
    EXPECT_EQ(none->stop, StopReason::MaxIter);
    EXPECT_EQ(none->final_res, (std::vector<double>{1.0, 1.0}));

    // A monitor refusing at its first call: no step, x the start, "stalled".
    Vec<T> x0(n * nrhs, make_scalar<T>(0.25));
    Vec<T> b0 = b;
    // Column 1 becomes a zero column, so the monitor must report one working column, not two.
    std::fill_n(b0.begin() + n, n, tovek::zero<T>());
    std::vector<std::tuple<double, std::size_t, std::size_t>> seen;
    const BlockMonitor refuse = [&](double res, std::size_t it, std::size_t nw) {
        seen.emplace_back(res, it, nw);
        return false;
    };
    const auto stalled = gmres_block<T>(op, b0, nrhs, NoPreconditioner{},
                                        standard_settings(1e-8, 50), std::span<const T>(x0), refuse);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->iters, 0u);
    EXPECT_EQ(stalled->stop, StopReason::Stalled);
    EXPECT_EQ(stop_text(stalled->stop), "stalled");
    ASSERT_EQ(seen.size(), 1u);
    // No step has changed x, so the residual shown to the monitor is also the final one.
    EXPECT_EQ(std::get<0>(seen[0]), stalled->final_res[0]);
    EXPECT_EQ(std::get<1>(seen[0]), 0u);
    EXPECT_EQ(std::get<2>(seen[0]), 1u);
    EXPECT_TRUE(same_bits(column(stalled->x, n, 0), column(x0, n, 0)));
    // The zero column ends at zero, not at its start of 0.25, even though the run was stopped
    // before the first step.
    EXPECT_TRUE(same_bits(column(stalled->x, n, 1), std::span<const T>(Vec<T>(n))));
    EXPECT_EQ(stalled->final_res[1], 0.0);
}

TYPED_TEST(BlockGmres, KluCountersGrowByOneCallPerStepAndCycleEnd) {
    using T = TypeParam;
    const std::size_t n = 25, w = 3, steps = 4;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    // The factor belongs to a matrix with diagonal 4.5 instead of 4, so it preconditions well
    // without solving the system outright, and the run uses all its steps.
    const klu::KluSolver<T> nearby = klu_of(tridiagonal<T>(n, 4.5));
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = block_of<T>(n, w);
    // A copy taken before the run, so the differences below count this run alone, whatever the
    // counters held.
    const auto before = nearby.diagnostics().solves;
    const auto r = gmres_block<T>(op, b, w, nearby, standard_settings(1e-30, steps, 10));
    ASSERT_TRUE(r);
    const auto after = nearby.diagnostics().solves;
    // Four steps and one cycle end make 5 calls, and with 3 columns each 15 right-hand sides.
    EXPECT_EQ(after.calls - before.calls, steps + 1);
    EXPECT_EQ(after.rhs - before.rhs, (steps + 1) * w);

    // Converged with the factor; a factor of another order fails at the first batched call.
    const auto solved = gmres_block<T>(op, b, w, nearby, standard_settings(testing::tol<T>(), 200));
    ASSERT_TRUE(solved);
    EXPECT_TRUE(solved->converged);
    const GeneralCsc<T> a5 = tridiagonal<T>(5);
    const GeneralCscOperator<T> op5(a5);
    // The factor has order 4 and the system order 5: for two columns it expects 4 * 2 = 8 entries
    // and is handed 5 * 2 = 10.
    const klu::KluSolver<T> f4 = klu_of(tridiagonal<T>(4));
    const auto wrong = gmres_block<T>(op5, block_of<T>(5, 2), 2, f4, standard_settings());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "dimension mismatch: expected 8, got 10");
    // The same mismatched factor raises no error here: with every column zero there is nothing to
    // precondition, so the mismatch is not noticed.
    const auto zero = gmres_block<T>(op5, Vec<T>(10), 2, f4, standard_settings());
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->converged);
}

TYPED_TEST(BlockGmres, SameBitsWithEveryPoolFromEveryThread) {
    using T = TypeParam;
    const std::size_t n = 300, nrhs = 3;
    // A diagonal of 3 only just balances the off-diagonal entries in the real case, which slows
    // convergence enough to need several cycles.
    const GeneralCsc<T> a = tridiagonal<T>(n, 3);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = block_of<T>(n, nrhs);
    KrylovSettings s = standard_settings(testing::tol<T>(), 60, 8);
    s.row_chunk = 64;  // five row chunks per column
    std::vector<std::pair<char, std::size_t>> log;
    const auto ref = gmres_block<T>(op, b, nrhs, Recording<T>{&log}, s);
    ASSERT_TRUE(ref);
    // More steps than the basis length of 8 proves that the reference run restarted, so the
    // comparisons below cover cycle ends too.
    EXPECT_GT(ref->iters, 8u);
    const std::vector<parallel::Threads> budgets = {
        {parallel::Threads::Ambient, 0}, {parallel::Threads::Fixed, 1},
        {parallel::Threads::Fixed, 2}, {parallel::Threads::Fixed, 8}};
    for (const auto& budget : budgets)
        for (const auto& ctx : testing::calling_contexts) {
            // Each budget is combined with each calling context. The shared log just grows across
            // these runs; only solution, residuals and step count are compared.
            const auto r = testing::run_in(ctx, [&] {
                return gmres_block<T>(op, b, nrhs, Recording<T>{&log, nullptr, budget}, s);
            });
            ASSERT_TRUE(r);
            EXPECT_TRUE(same_bits(std::span<const T>(r->x), std::span<const T>(ref->x)))
                << int(budget.kind) << "/" << budget.n << ", " << ctx.name;
            EXPECT_EQ(r->final_res, ref->final_res);
            EXPECT_EQ(r->iters, ref->iters);
        }
}

TYPED_TEST(BlockGmres, BadShapesAndZeroColumns) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(4);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = block_of<T>(4, 2);
    // The right-hand side must hold n * nrhs entries: 4 * 0 = 0 here and 4 * 3 = 12 in the next
    // case, against the 8 given.
    const auto none = gmres_block<T>(op, b, 0, NoPreconditioner{}, standard_settings());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "dimension mismatch: expected 0, got 8");
    const auto wrong_b = gmres_block<T>(op, b, 3, NoPreconditioner{}, standard_settings());
    ASSERT_FALSE(wrong_b);
    EXPECT_EQ(wrong_b.error().display(), "dimension mismatch: expected 12, got 8");
    // One entry short of the 4 * 2 = 8 that a start for two columns needs.
    const Vec<T> x0(7);
    const auto wrong_x0 = gmres_block<T>(op, b, 2, NoPreconditioner{}, standard_settings(),
                                         std::span<const T>(x0));
    ASSERT_FALSE(wrong_x0);
    EXPECT_EQ(wrong_x0.error().display(), "dimension mismatch: expected 8, got 7");

    // n = 0: every column is zero.
    const GeneralCsc<T> empty = testing::compress_triplets<T>(0, {});
    const GeneralCscOperator<T> op0(empty);
    const auto nothing = gmres_block<T>(op0, {}, 3, NoPreconditioner{}, standard_settings());
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->converged);
    EXPECT_EQ(nothing->final_res, (std::vector<double>{0, 0, 0}));

    // A warm start already exact, with a negative tol: the column iterates from β = 0 and
    // keeps its exact x instead of picking up NaN.
    const Vec<T> e1 = {make_scalar<T>(1), make_scalar<T>(0), make_scalar<T>(0), make_scalar<T>(0)};
    // The product is the first column of the matrix, (4, -1, 0, 0) in the real case. These numbers
    // are exact in either precision, so the residual of the start is exactly zero.
    Vec<T> b1(4);
    a.matvec(std::span<const T>(e1), std::span<T>(b1));
    // A residual of 0 is still not below -1, so the column is not converged and goes on; dividing
    // by its zero norm would give NaN.
    const auto exact = gmres_block<T>(op, b1, 1, NoPreconditioner{}, standard_settings(-1.0, 5),
                                      std::span<const T>(e1));
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->converged);
    EXPECT_TRUE(same_bits(std::span<const T>(exact->x), std::span<const T>(e1)));
    EXPECT_EQ(exact->final_res[0], 0.0);
}

template <class T>
class BlockGmresMixed : public ::testing::Test {};
using DoubleScalars = ::testing::Types<double, std::complex<double>>;
// Only the 64-bit scalars take part, since each test also needs a narrower counterpart for the
// factor.
TYPED_TEST_SUITE(BlockGmresMixed, DoubleScalars, testing::ScalarNames);

// A 32-bit factor preconditions a 64-bit solve: every preconditioned entry is a widened 32-bit
// value, yet the solve reaches a 64-bit tolerance; the counters are the low factor's.
TYPED_TEST(BlockGmresMixed, ThirtyTwoBitFactorReachesSixtyFourBitTolerance) {
    using T = TypeParam;
    using L = tovek::demote_t<T>;
    const std::size_t n = 40, nrhs = 3;
    const GeneralCsc<T> a = tridiagonal<T>(n);
    const GeneralCscOperator<T> op(a);
    // The entries 4, 1, -1, -2 and 0.5 are exact in 32 bits, so the low factor belongs to the same
    // matrix and differs only by its rounded arithmetic.
    const MixedPrecision<klu::KluSolver<L>> m(klu_of(tridiagonal<L>(n)));
    const Vec<T> b = block_of<T>(n, nrhs);
    const auto r = gmres_block<T>(op, b, nrhs, m, standard_settings(1e-13, 100));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->converged);
    // Far below the 32-bit rounding unit of about 6e-8: the factor limits the speed of
    // convergence, not the accuracy reached.
    for (double f : r->final_res) EXPECT_LE(f, 1e-13);
    EXPECT_GT(m.low().diagnostics().solves.calls, 0u);

    // Applies the preconditioner directly, outside the solver, to look at the entries it returns.
    Vec<T> z(n * nrhs);
    ASSERT_TRUE(m.apply_block(std::span<const T>(b), std::span<T>(z), nrhs, n));
    for (const T& e : z) {
        if constexpr (tovek::is_complex_v<T>) {
            EXPECT_EQ(e.real(), static_cast<double>(static_cast<float>(e.real())));
        } else {
            // A finite double survives the round trip through float only if it is already a float
            // value, which is what a widened result must be.
            EXPECT_EQ(e, static_cast<double>(static_cast<float>(e)));
        }
    }
}

// ---- Single-precision rounding points ------------------------------------------------------

template <class T>
class BlockGmresSingle : public ::testing::Test {};
using SingleScalars = ::testing::Types<float, std::complex<float>>;
TYPED_TEST_SUITE(BlockGmresSingle, SingleScalars, testing::ScalarNames);

TYPED_TEST(BlockGmresSingle, NormsAndScalesAreFormedInDoubles) {
    using T = TypeParam;
    const GeneralCsc<T> a = diagonal<T>(4);
    const GeneralCscOperator<T> op(a);
    std::vector<std::tuple<double, std::size_t, std::size_t>> seen;
    // Returns true at the first call and false at the second, so exactly two entries are expected
    // in seen.
    const BlockMonitor first_only = [&](double res, std::size_t it, std::size_t nw) {
        seen.emplace_back(res, it, nw);
        return seen.size() < 2;
    };

    // Tiny entries: the squares would underflow in single precision; the ratio is exactly 1.
    // Huge entries: β ≈ 6e38 is finite in doubles but g_0 would overflow when rounded, so the
    // column is solved scaled by a power of two and solves like any other.
    Vec<T> b(8);
    // Squared, 1e-30 gives 1e-60, far below the smallest float of about 1e-45. The entry 3.0e38
    // still fits below the float maximum of about 3.4e38, but the norm of four of them is twice as
    // large.
    for (std::size_t r = 0; r < 4; ++r) {
        b[r] = make_scalar<T>(1e-30);
        b[4 + r] = make_scalar<T>(3.0e38);
    }
    const auto r = gmres_block<T>(op, b, 2, NoPreconditioner{}, standard_settings(1e-6, 40, 4),
                                  std::nullopt, first_only);
    ASSERT_TRUE(r);
    ASSERT_EQ(seen.size(), 2u);
    // The first call comes before any step, with both columns at work and a relative residual of
    // exactly 1 despite the extreme scales.
    EXPECT_EQ(seen[0], std::tuple(1.0, std::size_t{0}, std::size_t{2}));
    EXPECT_LT(r->final_res[0], 1e-3);  // the tiny column solves like any other
    EXPECT_LT(r->final_res[1], 1e-3);

    // (1, 1, 2): v_0 = (q, q, 2q) with q the double 1/√6 rounded once, not 1/float(√6).
    const GeneralCsc<T> a3 = diagonal<T>(3);
    const GeneralCscOperator<T> op3(a3);
    const Vec<T> b3 = {make_scalar<T>(1), make_scalar<T>(1), make_scalar<T>(2)};
    std::vector<std::pair<char, std::size_t>> log;
    std::vector<Vec<T>> inputs;
    // One step is enough, because the first batched input is the normalised start vector v_0.
    ASSERT_TRUE(gmres_block<T>(op3, b3, 1, Recording<T>{&log, &inputs},
                               standard_settings(1e-6, 1)));
    ASSERT_FALSE(inputs.empty());
    const float q = static_cast<float>(1.0 / std::sqrt(6.0));
    // Guards the test itself: if both ways of rounding gave the same float, the comparison below
    // could not tell them apart.
    EXPECT_NE(q, 1.0f / static_cast<float>(std::sqrt(6.0)));
    // Doubling a float is exact here, so 2 * q is also the correctly rounded third entry.
    EXPECT_EQ(inputs[0], (Vec<T>{make_scalar<T>(q), make_scalar<T>(q), make_scalar<T>(2 * q)}));
}

}  // namespace
}  // namespace tovek::numeric::krylov::block
