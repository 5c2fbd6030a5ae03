// split: real, complex
// The L D L^T factor handle: residuals of one and eight right-hand sides, the transposed solve,
// the report, the refactorization on the handle's own buffers, the refusal after a failed
// refactorization, the dimension checks and the solve totals.

#include "numeric/ldlt/ldlt_solver.hpp"

#include <atomic>
#include <cstring>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "numeric/krylov/operator.hpp"
#include "parallel/pool.hpp"
#include "support/ldlt_check.hpp"
#include "support/recording_sink.hpp"
#include "support/rng.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::ldlt {
namespace {

using testing::ldlt::kkt;
using testing::ldlt::random_spd;
using testing::ldlt::shifted_laplacian;

// Factors small generated matrices and drives the resulting handles through solves,
// refactorizations and deliberate failures, checking values, report, log lines and solve counts.
// One analysis comes first and then serves both factor, which returns a new handle, and refactor,
// which rewrites an existing one. The helpers throw when a step fails, while tests that expect an
// error call the analysis object directly and read what it returns. Solve counts and captured log
// lines add up within a test, so the order of calls matters. The untyped tests at the end are
// compiled for either the real or the other half of the split.
template <class T>
double residual_tol() {
    return std::is_same_v<real_t<T>, float> ? 1e-5 : 1e-12;
}

// Column-major block: column c starts at c·n. The fixed seed makes a failure repeatable.
template <Scalar T>
std::vector<T> random_block(std::size_t n, std::size_t nrhs, std::uint64_t seed) {
    testing::Rng rng(seed);
    std::vector<T> b(n * nrhs);
    for (T& v : b) v = testing::ldlt::random_value<T>(rng);
    return b;
}

// Throws instead of using ASSERT_TRUE, because GoogleTest's fatal assertions return void and
// cannot stand in a function that returns a value.
template <Scalar T>
LdltSolver<T> factor_or_die(const LdltSymbolic& sym, const sparse::CscMatrix<T>& a,
                            const SolverSettings& s = {}) {
    auto f = sym.factor(a, s);
    if (!f) throw std::runtime_error(f.error().display());
    return std::move(*f);
}

template <Scalar T>
LdltSymbolic analyze_or_die(const sparse::CscMatrix<T>& a, const SolverSettings& s = {}) {
    auto sym = LdltSymbolic::analyze(a, s);
    if (!sym) throw std::runtime_error(sym.error().display());
    return std::move(*sym);
}

// The fixture holds no state; it carries the scalar type, and instantiating it checks the three
// concepts below for that scalar at compile time.
template <class T>
class LdltSolverTest : public ::testing::Test {
    // The handle is a direct factor, a factorization of the Python classes and a preconditioner.
    static_assert(SolveCore<LdltSolver<T>, T>);
    static_assert(krylov::Factorization<LdltSolver<T>, T>);
    static_assert(krylov::Preconditioner<LdltSolver<T>, T>);
};
TYPED_TEST_SUITE(LdltSolverTest, testing::Scalars, testing::ScalarNames);

/// SPD, saddle-point (2x2 pivots), indefinite and (complex) complex-shifted matrices.
template <Scalar T>
std::vector<std::pair<std::string, sparse::CscMatrix<T>>> suite() {
    std::vector<std::pair<std::string, sparse::CscMatrix<T>>> s;
    s.emplace_back("random spd", random_spd<T>(120, 0.05, 7));
    s.emplace_back("kkt", kkt<T>(60, 25, 1e-3, 11));
    s.emplace_back("shifted laplacian", shifted_laplacian<T>(12, 11, T(2.5)));
    // The branch is discarded for real scalars, where T(1.5, 0.25) would not compile. With an
    // imaginary part on the diagonal the matrix is symmetric but not Hermitian, so a solver that
    // conjugated by mistake would miss the residual bound.
    if constexpr (tovek::is_complex_v<T>)
        s.emplace_back("complex shift", shifted_laplacian<T>(10, 9, T(1.5, 0.25)));
    return s;
}

TYPED_TEST(LdltSolverTest, SolvesOneAndEightRightHandSidesToTheResidualBound) {
    using T = TypeParam;
    for (const auto& [name, a] : suite<T>()) {
        SCOPED_TRACE(name);
        const LdltSymbolic sym = analyze_or_die(a);
        const LdltSolver<T> f = factor_or_die(sym, a);

        const std::vector<T> b1 = random_block<T>(a.n, 1, 3);
        const std::vector<T> b8 = random_block<T>(a.n, 8, 5);
        const auto x1 = f.solve(b1);
        const auto xt = f.solve_transpose(b1);
        const auto x8 = f.solve_many(b8, 8);

        ASSERT_TRUE(x1 && xt && x8);
        EXPECT_LE(testing::ldlt::backward_error<T>(a, *x1, b1, 1), residual_tol<T>());
        EXPECT_LE(testing::ldlt::backward_error<T>(a, *x8, b8, 8), residual_tol<T>());
        // A^T = A without conjugation: the transposed solve is the plain one, bit for bit.
        EXPECT_EQ(0, std::memcmp(x1->data(), xt->data(), sizeof(T) * a.n));
        // Column by column, the block agrees with single solves up to the blocked sweeps.
        for (std::size_t c = 0; c < 8; ++c) {
            const auto xc = f.solve(std::span<const T>(b8).subspan(c * a.n, a.n));
            ASSERT_TRUE(xc);
            // The bound is relative for large entries and absolute for small ones: in double an
            // entry of magnitude 3 may differ by 100 · 1e-12 · 4 = 4e-10. Bit equality is not
            // asked for, since the block sweeps may round in another order.
            for (std::size_t i = 0; i < a.n; ++i)
                EXPECT_NEAR(0.0, tovek::magnitude(tovek::sub((*xc)[i], (*x8)[c * a.n + i])),
                            100 * residual_tol<T>() * (1 + tovek::magnitude((*xc)[i])));
        }
        // solve and solve_transpose count one each, solve_many counts one for its whole block, and
        // the loop above adds eight: 11 calls.
        EXPECT_EQ(f.diagnostics().solves.calls, 2u + 1u + 8u);
    }
}

TYPED_TEST(LdltSolverTest, NonFiniteValuesAreRefusedAtTheirColumn) {
    // A NaN or infinite value, on the diagonal or off it, fails as KLU's refusal does: the
    // first such entry in storage order names its column.
    using T = TypeParam;
    using R = real_t<T>;
    // The analysis is made once from the finite values and reused for the spoiled copies, which
    // share its pattern, so a refusal can only come from the numerical phase.
    const auto good = shifted_laplacian<T>(4, 3, T(2.5));
    const LdltSymbolic sym = analyze_or_die(good);
    const T inf = T(std::numeric_limits<R>::infinity());
    const T nan = T(std::numeric_limits<R>::quiet_NaN());
    // The first, the fifth and the last stored value.
    for (const std::uint64_t slot : {std::uint64_t{0}, std::uint64_t{4}, good.values.size() - 1}) {
        for (const T bad : {inf, -inf, nan}) {
            // A fresh copy per case keeps exactly one bad value in the matrix, so the expected
            // column is unambiguous.
            auto a = good;
            a.values[slot] = bad;
            // Finds the column c with col_ptr[c] <= slot < col_ptr[c + 1]. If col_ptr began 0, 3,
            // 6, slot 4 would pass column 0 because 3 <= 4 and stop at column 1 because 6 > 4.
            std::uint64_t column = 0;
            while (good.col_ptr[column + 1] <= slot) ++column;

            const auto f = sym.factor(a, SolverSettings{});

            ASSERT_FALSE(f.has_value()) << slot;
            // Compares the whole error, so the reported column must be right as well as the kind.
            EXPECT_EQ(f.error(), TovekError::numerically_singular(column)) << slot;
        }
    }
}

TYPED_TEST(LdltSolverTest, SubnormalMatricesScaleIntoRangeAndSolve) {
    // Values below the smallest normal number of the scalar: 1/sqrt of the row maxima would
    // overflow the product s_i·s_j. The 1 x 1 matrix and the scaled Laplacian solve to x = 1.
    using T = TypeParam;
    using R = real_t<T>;
    // For float this is 2^-126 / 2^6 = 2^-132. Its plain scale would be 2^66, and the product of
    // two such scales, 2^132, lies beyond the float range, which ends just below 2^128. For double
    // the same steps give 2^-1028, 2^514 and 2^1028 against a limit of 2^1024.
    const R tiny = std::numeric_limits<R>::min() / 64;
    auto grid = shifted_laplacian<T>(4, 3, T(2.5));
    for (T& v : grid.values) v = tovek::mul(v, T(tiny));
    // Members in order: column pointers, row indices, values, order n.
    const sparse::CscMatrix<T> one{{0, 1}, {0}, {T(tiny)}, 1};
    const sparse::CscMatrix<T>* const matrices[] = {&grid, &one};
    for (const sparse::CscMatrix<T>* a : matrices) {
        SCOPED_TRACE(a->n);
        const LdltSymbolic sym = analyze_or_die(*a);
        const LdltSolver<T> f = factor_or_die(sym, *a);
        const std::vector<T> x_true(a->n, T(1));
        std::vector<T> b(a->n);
        // Forms b = A·1 from the lower triangle alone: an entry below the diagonal counts for its
        // own row i and, mirrored, for row j. A diagonal entry must count once, hence the test i
        // != j.
        for (std::size_t j = 0; j < a->n; ++j)
            for (std::uint64_t k = a->col_ptr[j]; k < a->col_ptr[j + 1]; ++k) {
                const std::size_t i = a->row_idx[k];
                b[i] = tovek::add(b[i], a->values[k]);
                if (i != j) b[j] = tovek::add(b[j], a->values[k]);
            }

        const auto x = f.solve(b);

        ASSERT_TRUE(x.has_value());
        // Checks the solution itself rather than a residual. Subnormal numbers carry fewer
        // significant bits than normal ones, so the data is already rounded more coarsely and the
        // bound is far wider than residual_tol.
        for (const T& v : *x) EXPECT_NEAR(tovek::magnitude(tovek::sub(v, T(1))), 0.0, 1e-3);
    }
}

TYPED_TEST(LdltSolverTest, ReportsStagesDecisionsAndCounts) {
    using T = TypeParam;
    const auto a = kkt<T>(40, 15, 1e-3, 2);
    const LdltSymbolic sym = analyze_or_die(a);
    SolverSettings s;
    // The one setting here that this path ignores; it supplies the single warning counted below.
    s.pivoting.threshold = 0.5;
    testing::ScopedRecording log(LogLevel::Warn);

    const LdltSolver<T> f = factor_or_die(sym, a, s);

    const Diagnostics& d = f.report();
    ASSERT_EQ(d.stages.size(), 4u);
    EXPECT_EQ(d.stages[0].name, "analyze");
    // The analysis ran before this factorization, so its recorded time is copied into the report
    // rather than measured again.
    EXPECT_EQ(d.stages[0].wall_ms, sym.analyze_ms());
    EXPECT_EQ(d.stages[1].name, "scale");
    EXPECT_EQ(d.stages[2].name, "factor");
    EXPECT_EQ(d.stages[3].name, "solve-layout");
    // Four bytes for each 32-bit row index plus one scalar for each stored value.
    EXPECT_EQ(d.stages[3].bytes, 4 * f.plan().rows.size() + sizeof(T) * f.plan().values.size());
    EXPECT_EQ(d.decisions.method, "LeftLooking");
    EXPECT_EQ(d.decisions.scaling, "OnePassInfNorm");
    EXPECT_EQ(d.n, a.n);
    EXPECT_EQ(d.nnz_a, a.nnz());
    ASSERT_TRUE(d.inertia && d.two_by_two && d.estimate);
    EXPECT_EQ(d.inertia->n_pos + d.inertia->n_neg + d.inertia->n_zero, a.n);
    // The matrix has 40 leading and 15 constraint unknowns, giving 40 positive and 15 negative
    // eigenvalues. The split by sign is asserted for real scalars only; for complex ones the three
    // counts need only add up to n.
    if constexpr (!tovek::is_complex_v<T>) {
        EXPECT_EQ(d.inertia->n_pos, 40u);
        EXPECT_EQ(d.inertia->n_neg, 15u);
    }
    EXPECT_EQ(*d.estimate, sym.estimate_memory<T>());
    // One ignored setting: its text alone in the report, prefixed in the log. The saddle
    // point's multipliers stay within Bunch-Kaufman's reach: no accuracy warning.
    ASSERT_EQ(d.warnings.size(), 1u);
    EXPECT_NE(d.warnings[0].find("pivoting.threshold"), std::string::npos);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "ldlt settings: " + d.warnings[0]);
    EXPECT_TRUE(f.valid());
    // Nothing has been solved yet, and factoring must not touch the totals.
    EXPECT_EQ(f.diagnostics().solves, SolveTotals{});
}

TYPED_TEST(LdltSolverTest, PivotsTheRowsBelowWouldDisplaceAreReported) {
    using T = TypeParam;
    // A 3x3 arrow in its own order, no amalgamation: supernodes {0} and {1, 2}. Leaf 0's pivot
    // faces the hub's entry 1 below its supernode; a small one fails the threshold there.
    SolverSettings s;
    s.race.given_ordering = std::make_shared<std::vector<std::uint64_t>>(
        std::vector<std::uint64_t>{0, 1, 2});
    s.amalgamation.nemin = 1;
    const std::string text =
        "1 of 3 pivots fail the pivot threshold against rows below their supernode; the factor "
        "may be inaccurate";
    // The default scaling divides by square roots of row maxima. For leaf 1e-6 the maxima are 1,
    // 1, 4, so pivot 0 stays 1e-6 against 1 · 0.5 = 0.5 below it. For leaf 2 they are 2, 2, 4,
    // which gives a pivot of 1 against about 0.35. Leaf 1 is just as small, but its hub entry lies
    // inside its own supernode, where pivoting can reach it, so the count is 1 and not 2.
    for (const double leaf : {1e-6, 2.0}) {
        const auto a = testing::ldlt::lower_of<T>(
            3, {{0, 0, T(leaf)}, {1, 1, T(leaf)}, {2, 2, T(4)}, {2, 0, T(1)}, {2, 1, T(1)}});
        const LdltSymbolic sym = analyze_or_die(a, s);
        // The rest of the test depends on this split: in a single supernode the hub row would be
        // within reach of the pivoting and nothing would be reported.
        ASSERT_EQ(sym.front_dims().size(), 2u);
        testing::ScopedRecording log(LogLevel::Warn);

        const LdltSolver<T> f = factor_or_die(sym, a, s);

        const auto lines = log.messages();
        if (leaf < 1) {
            EXPECT_EQ(f.report().warnings, std::vector<std::string>{text});
            ASSERT_EQ(lines.size(), 1u);
            // Warnings found while factoring carry this prefix; those about ignored settings carry
            // "ldlt settings: ".
            EXPECT_EQ(lines[0].second, "ldlt factor: " + text);
        } else {
            EXPECT_TRUE(f.report().warnings.empty());
            EXPECT_TRUE(lines.empty());
        }
    }
}

TYPED_TEST(LdltSolverTest, IdentityScalingGivesOnesAndExternalScalingIsChecked) {
    using T = TypeParam;
    const auto a = random_spd<T>(30, 0.1, 4);
    const LdltSymbolic sym = analyze_or_die(a);
    SolverSettings identity;
    identity.scaling = scaling::ScalingStrategy::Identity;
    SolverSettings external;
    // One entry too many for the matrix of order 30.
    external.scaling = scaling::ScalingStrategy::external(std::vector<double>(31, 1.0));
    // Gives the refused call a warning to log. The identity run has none, so the single line
    // counted at the end belongs to this call.
    external.pivoting.threshold = 0.5;
    testing::ScopedRecording log(LogLevel::Warn);

    const LdltSolver<T> f = factor_or_die(sym, a, identity);
    const auto bad = sym.factor(a, external);

    EXPECT_EQ(f.report().decisions.scaling, "Identity");
    for (double v : f.scale()) EXPECT_EQ(v, 1.0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "invalid input: external scaling has length 31 but matrix has n=30");
    EXPECT_EQ(log.messages().size(), 1u);  // the warning came before the refusal
}

TYPED_TEST(LdltSolverTest, RefactorWithTheSameValuesRefillsThePlanInPlace) {
    using T = TypeParam;
    const auto a = kkt<T>(50, 20, 1e-3, 9);
    const LdltSymbolic sym = analyze_or_die(a);
    LdltSolver<T> f = factor_or_die(sym, a);
    const std::vector<T> b = random_block<T>(a.n, 1, 1);
    const auto x0 = f.solve(b);
    // Pivots, scale and values are copied because refactor writes into the handle's own buffers,
    // and a view would end up compared with itself. Of the row array only the address is kept,
    // since the question there is whether it moved.
    const LdltPivots<T> pivots = f.pivots();
    const std::vector<double> scale(f.scale().begin(), f.scale().end());
    const std::vector<T> values(f.plan().values.begin(), f.plan().values.end());
    const std::uint32_t* rows = f.plan().rows.data();
    const std::uint64_t layout_bytes = f.report().stages[3].bytes;

    ASSERT_TRUE(sym.refactor(a, SolverSettings{}, f));
    const auto x1 = f.solve(b);

    EXPECT_TRUE(f.valid());
    EXPECT_EQ(f.pivots().perm, pivots.perm);
    // Floating-point results are compared as bytes: the same input on the same analysis must
    // repeat every rounding, and a tolerance would hide a leftover from the previous
    // factorization.
    EXPECT_EQ(0, std::memcmp(f.pivots().diag.data(), pivots.diag.data(), sizeof(T) * a.n));
    EXPECT_TRUE(std::equal(scale.begin(), scale.end(), f.scale().begin()));
    ASSERT_EQ(f.plan().values.size(), values.size());
    EXPECT_EQ(0, std::memcmp(f.plan().values.data(), values.data(), sizeof(T) * values.size()));
    EXPECT_EQ(f.plan().rows.data(), rows);  // the layout stayed: refilled, not rebuilt
    EXPECT_EQ(f.report().stages[3].bytes, layout_bytes);
    ASSERT_TRUE(x0 && x1);
    EXPECT_EQ(0, std::memcmp(x0->data(), x1->data(), sizeof(T) * a.n));
    EXPECT_EQ(f.diagnostics().solves.calls, 2u);  // totals run on across the refactorization
}

TYPED_TEST(LdltSolverTest, RefactorWithAnotherStructureRebuildsThePlan) {
    using T = TypeParam;
    const auto a = shifted_laplacian<T>(14, 13, T(0.5));
    const LdltSymbolic sym = analyze_or_die(a);
    LdltSolver<T> f = factor_or_die(sym, a);
    const std::uint32_t* rows = f.plan().rows.data();
    const std::size_t stored = f.plan().rows.size();
    SolverSettings dropping;
    dropping.drop_tol = 0.2;  // clears many small fill entries, so rows disappear
    auto b = random_block<T>(a.n, 1, 8);

    ASSERT_TRUE(sym.refactor(a, dropping, f));
    const auto x = f.solve(b);

    EXPECT_NE(f.plan().rows.data(), rows);
    // Fewer row indices are stored than before, so the old layout no longer fits the factor and
    // cannot simply be refilled.
    EXPECT_LT(f.plan().rows.size(), stored);
    ASSERT_TRUE(x);
    // A sparsified factor is an approximation that refinement improves; the exact factor is
    // back with the next refactorization, on a plan rebuilt once more.
    CscMatrixRefineOperator<T> op(a);
    const auto refined = f.solve_refined(op, b, RefinePolicy{.steps = 3});
    ASSERT_TRUE(refined);
    EXPECT_LT(testing::ldlt::backward_error<T>(a, refined->first, b, 1), testing::ldlt::backward_error<T>(a, *x, b, 1));
    // The analysis was not changed by the dropping, so default settings bring back the full row
    // count from the same sym.
    ASSERT_TRUE(sym.refactor(a, SolverSettings{}, f));
    EXPECT_EQ(f.plan().rows.size(), stored);
    const auto exact = f.solve(b);
    ASSERT_TRUE(exact);
    EXPECT_LE(testing::ldlt::backward_error<T>(a, *exact, b, 1), residual_tol<T>());
}

TYPED_TEST(LdltSolverTest, AnInterruptedRefactorIsRefusedUntilTheNextSuccess) {
    using T = TypeParam;
    const auto a = random_spd<T>(80, 0.05, 12);
    const LdltSymbolic sym = analyze_or_die(a);
    LdltSolver<T> f = factor_or_die(sym, a);
    const std::vector<T> b = random_block<T>(a.n, 2, 4);
    // Three successful solves before the failure; they are part of the total checked at the end.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(f.solve(std::span<const T>(b).first(a.n)));
    SolverSettings stop;
    // The flag is already set when refactor starts, so the interruption does not depend on timing.
    stop.interrupt = std::make_shared<std::atomic<bool>>(true);
    // Copies of the state from the last success, to be compared after the failed call.
    const LdltPivots<T> before = f.pivots();
    const Diagnostics report = f.report();

    const auto failed = sym.refactor(a, stop, f);

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Interrupted);
    EXPECT_FALSE(f.valid());
    // A failed refactor leaves the permutation and the report of the last success in place but
    // empties the plan's values. Reading report() therefore says nothing about whether the handle
    // can solve; valid() does.
    EXPECT_EQ(f.pivots().perm, before.perm);
    EXPECT_EQ(f.report(), report);
    EXPECT_TRUE(f.plan().values.empty());
    const std::string refusal =
        "invalid input: the last refactorization failed; refactor before solving";
    // Filled with 7 so that a write by a refused call would show. It holds two columns for the
    // block call below.
    std::vector<T> out(2 * a.n, T(7));
    SolveWork<T> work;
    const auto raw = f.solve_raw_into(b, 1, false, out, work);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().display(), refusal);
    EXPECT_EQ(out[0], T(7));
    // The same refusal must come from each way into the solver: the raw solve, the
    // preconditioner's single and block application, and the refined solve.
    const auto applied = f.apply(std::span<const T>(b).first(a.n), std::span<T>(out).first(a.n));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(), refusal);
    const auto block = f.apply_block(b, out, 2, a.n);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().display(), refusal);
    CscMatrixRefineOperator<T> op(a);
    const auto refined = f.solve_refined(op, std::span<const T>(b).first(a.n), RefinePolicy{});
    ASSERT_FALSE(refined);
    EXPECT_EQ(refined.error().display(), refusal);

    // One success on the same handle is enough to lift the refusal; no new handle is needed.
    ASSERT_TRUE(sym.refactor(a, SolverSettings{}, f));
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(f.solve(std::span<const T>(b).first(a.n)));

    EXPECT_TRUE(f.valid());
    EXPECT_EQ(f.diagnostics().solves.calls, 5u);  // 3 before, 2 after; failures not counted
}

TYPED_TEST(LdltSolverTest, RefactorFollowsTheNewBudgetAndRefusesAnotherOrder) {
    using T = TypeParam;
    const auto a = random_spd<T>(60, 0.08, 21);
    const auto other = random_spd<T>(61, 0.08, 21);
    const LdltSymbolic sym = analyze_or_die(a);
    SolverSettings one;
    one.threads = {parallel::Threads::Fixed, 1};
    SolverSettings three;
    three.threads = {parallel::Threads::Fixed, 3};
    LdltSolver<T> f = factor_or_die(sym, a, one);

    // The worker count is taken from the settings of this call, not from the one-thread
    // factorization that created the handle.
    ASSERT_TRUE(sym.refactor(a, three, f));
    // Three workers, or as many as the process may run on.
    const std::uint64_t ran = std::min<std::uint64_t>(3, parallel::worker_limit());
    EXPECT_EQ(f.threads(), (parallel::Threads{parallel::Threads::Fixed, ran}));
    EXPECT_EQ(f.report().threads, ran);
    const auto wrong = sym.refactor(other, three, f);

    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(),
              "invalid input: factor_numeric: matrix does not match the analyzed pattern");
    // A mismatched matrix invalidates the handle just as an interruption does, even though the
    // earlier factor was good. A caller must refactor successfully before solving again.
    EXPECT_FALSE(f.valid());
    EXPECT_FALSE(f.solve(random_block<T>(a.n, 1, 1)));
}

TYPED_TEST(LdltSolverTest, DimensionErrorsRecordNothing) {
    using T = TypeParam;
    const auto a = random_spd<T>(20, 0.2, 6);
    const LdltSymbolic sym = analyze_or_die(a);
    const LdltSolver<T> f = factor_or_die(sym, a);
    const std::vector<T> b = random_block<T>(a.n, 1, 2);
    const auto other = random_spd<T>(21, 0.2, 6);
    CscMatrixRefineOperator<T> wrong(other);
    // Room for three columns of 20, filled with 5, while the valid call below asks for one. That
    // call may write entries 0 to 19 and must leave entry 20 at 5.
    std::vector<T> z(3 * a.n, T(5));

    const auto short_solve = f.solve(std::span<const T>(b).first(19));
    // Zero columns is an error here, not an empty success.
    const auto no_columns = f.apply_block(b, z, 0, a.n);
    const auto wrong_op = f.solve_refined(wrong, b, RefinePolicy{});
    const auto surplus = f.apply_block(b, z, 1, a.n);

    ASSERT_FALSE(short_solve);
    EXPECT_EQ(short_solve.error().display(), "dimension mismatch: expected 20, got 19");
    ASSERT_FALSE(no_columns);
    EXPECT_EQ(no_columns.error().display(), "dimension mismatch: expected 20, got 0");
    ASSERT_FALSE(wrong_op);
    EXPECT_EQ(wrong_op.error().display(), "dimension mismatch: expected 20, got 21");
    ASSERT_TRUE(surplus);
    EXPECT_EQ(z[a.n], T(5));  // beyond n·nrhs untouched
    // Three of the four calls were refused before solving; only the one with surplus space is
    // counted.
    EXPECT_EQ(f.diagnostics().solves.calls, 1u);
}

TYPED_TEST(LdltSolverTest, EmptyMatrixFactorsAndSolves) {
    using T = TypeParam;
    sparse::CscMatrix<T> a;
    // Compressed columns need n + 1 pointers, so even the matrix of order 0 has one, the leading
    // 0.
    a.col_ptr = {0};
    const LdltSymbolic sym = analyze_or_die(a);

    LdltSolver<T> f = factor_or_die(sym, a);
    const auto x = f.solve(std::span<const T>());

    EXPECT_EQ(f.n(), 0u);
    EXPECT_EQ(f.report().factor_nnz, 0u);
    EXPECT_EQ(f.report().decisions.n_supernodes, 0u);
    // The stages are recorded even with nothing to do, so code that reads stages[3] needs no
    // special case for an empty matrix.
    ASSERT_EQ(f.report().stages.size(), 4u);
    EXPECT_EQ(f.report().stages[3].name, "solve-layout");
    ASSERT_TRUE(x);
    EXPECT_TRUE(x->empty());
    EXPECT_TRUE(sym.refactor(a, SolverSettings{}, f));
}

#if defined(TOVEK_TEST_SCALARS_REAL)

TEST(LdltSolverBudget, RecordsTheResolvedWorkerCount) {
    const auto a = random_spd<double>(200, 0.03, 5);
    const LdltSymbolic sym = analyze_or_die(a);
    SolverSettings all;
    // Fixed with 0 means all cores, Auto with 3 chooses a count up to 3, and Ambient takes the
    // count the pool currently reports.
    all.threads = {parallel::Threads::Fixed, 0};
    SolverSettings capped;
    capped.threads = {parallel::Threads::Auto, 3};
    SolverSettings ambient;
    ambient.threads = {parallel::Threads::Ambient, 0};

    const auto f_all = factor_or_die(sym, a, all);
    const auto f_capped = factor_or_die(sym, a, capped);
    const auto f_ambient = factor_or_die(sym, a, ambient);

    EXPECT_EQ(f_all.report().threads, parallel::all_cores());
    // The handle stores the resolved count in place of the 0 that was asked for.
    EXPECT_EQ(f_all.threads(),
              (parallel::Threads{parallel::Threads::Fixed, parallel::all_cores()}));
    EXPECT_GE(f_capped.report().threads, 1u);
    EXPECT_LE(f_capped.report().threads, 3u);
    // An Auto budget is settled during factorization and kept as Fixed, whereas an Ambient one
    // stays Ambient below. The chosen number is only checked to lie in 1 to 3.
    EXPECT_EQ(f_capped.threads().kind, parallel::Threads::Fixed);
    EXPECT_EQ(f_ambient.report().threads, parallel::threads());
    EXPECT_EQ(f_ambient.threads().kind, parallel::Threads::Ambient);
    // Every budget factors the same bits.
    EXPECT_EQ(f_all.plan().values, f_ambient.plan().values);
    EXPECT_EQ(f_capped.plan().values, f_ambient.plan().values);
}

TEST(LdltSolverWarnings, EachIgnoredSettingIsReportedAndLoggedInOrder) {
    const auto a = random_spd<double>(40, 0.1, 3);
    const LdltSymbolic sym = analyze_or_die(a);
    SolverSettings s;
    // Three settings this path does not use, one warning each. The texts for the threshold and the
    // panel width quote the value given, so 0.5 and 7 return in the strings below.
    s.pivoting.threshold = 0.5;
    s.matching.enabled = false;
    s.kernels.lu_panel_nb = 7;
    testing::ScopedRecording log(LogLevel::Warn);

    const auto f = factor_or_die(sym, a, s);

    const std::vector<std::string>& w = f.report().warnings;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0],
              "pivoting.threshold = 0.5 is ignored by the LDL^T path (Bunch-Kaufman pivots the "
              "fully-summed block)");
    EXPECT_EQ(w[1], "matching is ignored by the LDL^T path (an LU setting)");
    EXPECT_EQ(w[2], "kernels.lu_panel_nb = 7 is ignored by the LDL^T path (an LU kernel knob)");
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(lines[k].first, LogLevel::Warn);
        EXPECT_EQ(lines[k].second, "ldlt settings: " + w[k]);
    }
}

TEST(LdltSolverLog, OneSummaryLinePerSuccessfulFactorization) {
    const auto a = random_spd<double>(40, 0.1, 3);
    const LdltSymbolic sym = analyze_or_die(a);
    SolverSettings bad;
    // Three factors for a matrix of order 40, which makes the last refactorization fail.
    bad.scaling = scaling::ScalingStrategy::external(std::vector<double>(3, 1.0));
    testing::ScopedRecording log(LogLevel::Info);

    auto f = factor_or_die(sym, a);
    ASSERT_TRUE(sym.refactor(a, SolverSettings{}, f));
    ASSERT_FALSE(sym.refactor(a, bad, f));

    // The line carries the report as `numeric` finished it, before the solve layout.
    Diagnostics d = f.report();
    d.stages.pop_back();
    const auto lines = log.messages();
    // Three attempts and two lines: the refused one writes no summary.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, LogLevel::Info);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(lines[0].second.rfind("ldlt factor: ", 0), 0u);
    // The report still describes the second factorization, because the refused third left it
    // alone. The first one's timings have been overwritten, so of its line only the prefix can be
    // checked.
    EXPECT_EQ(lines[1].second, "ldlt factor: " + d.summary());
}

TEST(LdltSolverScale, OnePassScaleTakesRowMaximaOfTheWholeMatrix) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rows: 0 {4, 16 mirrored from (2, 0)}, 1 empty, 2 {16, NaN}, 3 {NaN}, 4 {inf}, 5 {0}.
    auto a = sparse::CscMatrix<double>::from_triplets(
        6, std::vector<std::uint64_t>{0, 2, 2, 3, 4, 5},
        std::vector<std::uint64_t>{0, 0, 2, 3, 4, 5},
        std::vector<double>{4.0, -16.0, nan, nan, inf, 0.0});
    ASSERT_TRUE(a);

    const Vec<double> s = onepass_scale(*a);

    // The scale is 1/sqrt of the largest finite magnitude in the row. Row 0's own 4 would give
    // 0.5; the mirrored 16 makes it 1/sqrt(16) = 0.25. Row 2 ignores its NaN and also uses 16.
    // Rows with no finite nonzero entry keep the scale 1.
    const std::vector<double> expected{0.25, 1.0, 0.25, 1.0, 1.0, 1.0};
    EXPECT_EQ(std::vector<double>(s.begin(), s.end()), expected);
}

TEST(LdltSolverScale, EveryRowMaximumGivesItsScaleInAnyPosition) {
    // A diagonal matrix of nine rows: each maximum's scale, whatever row it sits in (rows are
    // scaled in groups of four and one by one after the last whole group).
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double least = std::numeric_limits<double>::min();
    struct Case {
        double diagonal, scale;
    };
    // Signs do not matter: -0.25 gives 1/sqrt(0.25) = 2. The smallest normal number 2^-1022 gives
    // 2^511, and an eighth of it gives the same instead of 2^512.5, so the product of two scales
    // stays at or below 2^1022 and finite. The last case has no exact root and is written as the
    // formula itself because the comparison is exact.
    const Case cases[] = {{4.0, 0.5},           {-0.25, 2.0},         {0.0, 1.0},
                          {-0.0, 1.0},          {inf, 1.0},           {-inf, 1.0},
                          {nan, 1.0},           {least, 0x1p511},     {least / 8, 0x1p511},
                          {0x1p1020, 0x1p-510}, {3.0, 1.0 / std::sqrt(3.0)}};
    // Two whole groups of four and one row left over, so both ways of scaling run in each pass.
    const std::size_t n = 9;
    for (std::size_t shift = 0; shift < n; ++shift) {
        std::vector<std::uint64_t> idx(n);
        std::vector<double> diagonal(n);
        std::vector<double> expected(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Each shift moves the cases up by one row, wrapping after the eleventh: at shift 3,
            // row 8 takes case 11 % 11 = 0.
            const Case& c = cases[(i + shift) % std::size(cases)];
            idx[i] = i;
            diagonal[i] = c.diagonal;
            expected[i] = c.scale;
        }
        auto a = sparse::CscMatrix<double>::from_triplets(n, idx, idx, diagonal);
        ASSERT_TRUE(a);

        const Vec<double> s = onepass_scale(*a);

        SCOPED_TRACE(shift);
        EXPECT_EQ(std::vector<double>(s.begin(), s.end()), expected);
    }
}

#else

TEST(LdltSolverReciprocal, PivotsBeyondTheSquaredModulusRangeKeepTheirReciprocal) {
    using C = std::complex<float>;
    struct Case {
        const char* name;
        C d;
    };
    // In float the squares leave the normal range both ways: 1e20 squared is 1e40, above the
    // maximum of about 3.4e38, and 1e-20 squared is 1e-40, a subnormal with few bits left.
    const Case cases[] = {{"huge", C(1e20f, 1e20f)}, {"tiny", C(1e-20f, -1e-20f)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference is computed in double, where 1e40 and 1e-40 are ordinary numbers.
        const std::complex<double> exact = 1.0 / std::complex<double>(c.d);

        const C r = tovek::reciprocal(c.d);

        // The tolerance scales with the result. For the huge pivot the reciprocal is about 7e-21,
        // so a fixed 1e-6 would accept even 0.
        EXPECT_NEAR(r.real(), exact.real(), 1e-6 * std::abs(exact));
        EXPECT_NEAR(r.imag(), exact.imag(), 1e-6 * std::abs(exact));
    }
    // In the normal range the bits are the bare formula's.
    const C d(3.0f, -4.0f);
    // Here s = 9 + 16 = 25 and the reciprocal is 0.12 + 0.16i. Equality is exact, so the
    // protection against extreme values must not change ordinary results.
    const float s = d.real() * d.real() + d.imag() * d.imag();
    EXPECT_EQ(tovek::reciprocal(d), C(d.real() / s, -d.imag() / s));
}

TEST(LdltSolverReciprocal, HugeComplex64PivotSolvesCorrectly) {
    // [[d, 1], [1, 2]] x = A·(1, 1) with |d| ~ 1.4e20: the pivot's squared modulus overflows
    // single precision, so the bare reciprocal would be 0 and x_1 wrong.
    using C = std::complex<float>;
    const C d(1e20f, 1e20f);
    auto a = sparse::CscMatrix<C>::from_triplets(2, std::vector<std::uint64_t>{0, 1, 1},
                                                 std::vector<std::uint64_t>{0, 0, 1},
                                                 std::vector<C>{d, C(1), C(2)});
    ASSERT_TRUE(a);
    SolverSettings s;
    // Row scaling would bring the pivot to a magnitude near 1 and the overflow would never arise,
    // so it is switched off.
    s.scaling = scaling::ScalingStrategy::Identity;
    const LdltSymbolic sym = analyze_or_die(*a, s);
    const LdltSolver<C> f = factor_or_die(sym, *a, s);
    // The row sums d + 1 and 1 + 2, which makes the solution (1, 1).
    const std::vector<C> b{tovek::add(d, C(1)), C(3)};

    const auto x = f.solve(b);

    ASSERT_TRUE(x);
    EXPECT_NEAR(std::abs((*x)[0] - C(1)), 0.0, 1e-5);
    // With d as first pivot the second unknown is (3 - (d + 1)/d) / (2 - 1/d), about (3 - 1)/2 =
    // 1. A reciprocal flushed to 0 would leave 3/2 instead.
    EXPECT_NEAR(std::abs((*x)[1] - C(1)), 0.0, 1e-5);
}

#endif

}  // namespace
}  // namespace tovek::numeric::ldlt
