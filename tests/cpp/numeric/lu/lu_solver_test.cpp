// split: real, complex
// The LU factor handle: plain, transposed (unconjugated) and blocked solves reach the working
// precision, bits do not depend on the worker count, concurrent solves agree, the report and
// its warnings, refactorization in place and the refusal after a failed one, the refined solve's
// record, and the preconditioner's block contract.

#include "numeric/lu/lu_solver.hpp"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/lu/lu_fixtures.hpp"
#include "parallel/runner.hpp"
#include "support/convection_diffusion.hpp"
#include "support/dense_lu.hpp"
#include "support/matrix_market.hpp"
#include "support/random_sparse.hpp"
#include "support/recording_sink.hpp"
#include "support/scalars.hpp"
#include "support/triplets.hpp"

namespace {

using namespace tovek;
using namespace tovek::numeric::lu;
using tovek::numeric::PivotPolicy;
using tovek::numeric::SolverSettings;
using tovek::testing::arrow;
using tovek::testing::make_scalar;
using tovek::testing::zero_diagonal;

// The full display() text, error kind included, that each solving entry point must give while the
// handle is in the RefactorFailed state.
const std::string refused =
    "invalid input: the last refactorization failed; refactor before solving";

// Chosen by the real type beneath T, so complex<float> gets the single-precision bound and
// complex<double> the double one.
template <class T>
double tolerance() {
    return std::is_same_v<real_t<T>, float> ? 1e-5 : 1e-12;
}

/// max_i |b − op(A) x|_i / (‖A‖∞ ‖x‖∞ + ‖b‖∞), op(A) = A or the plain Aᵀ, column by column of
/// a column-major block.
template <class T>
double backward_error(const sparse::GeneralCsc<T>& a, std::span<const T> x, std::span<const T> b,
                      std::size_t nrhs, bool transpose) {
    const std::size_t n = a.n;
    std::vector<double> row_sum(n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k)
            row_sum[transpose ? j : a.row_idx[k]] += magnitude(a.values[k]);
    double norm_a = 0.0;
    for (double r : row_sum) norm_a = std::max(norm_a, r);
    double worst = 0.0;
    for (std::size_t c = 0; c < nrhs; ++c) {
        const T* xc = x.data() + c * n;
        const T* bc = b.data() + c * n;
        // The residual starts as a copy of b and loses op(A) x entry by entry, so A is walked once
        // per right-hand side and never formed densely.
        std::vector<T> r(bc, bc + n);
        for (std::size_t j = 0; j < n; ++j)
            for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
                const std::size_t i = a.row_idx[k];
                // An entry at (i, j) acts on row j with x_i when transposed. The value is used
                // unconjugated, which is what tells Aᵀ from the conjugate transpose for complex T.
                if (transpose) r[j] = sub(r[j], mul(a.values[k], xc[i]));
                else r[i] = sub(r[i], mul(a.values[k], xc[j]));
            }
        double rn = 0, xn = 0, bn = 0;
        for (std::size_t i = 0; i < n; ++i) {
            rn = std::max(rn, magnitude(r[i]));
            xn = std::max(xn, magnitude(xc[i]));
            bn = std::max(bn, magnitude(bc[i]));
        }
        // The worst column decides, so one bad column in a block cannot hide behind good ones. The
        // tests pass random right-hand sides, which keep the divisor above zero.
        worst = std::max(worst, rn / (norm_a * xn + bn));
    }
    return worst;
}

// The analysis that comes back carries no scalar type. That is why the tests name T again when
// they call factor on it.
template <class T>
std::shared_ptr<const LuSymbolic> analyze(const sparse::GeneralCsc<T>& a,
                                          const SolverSettings& s = {}) {
    auto sym = LuSymbolic::analyze(a, s);
    EXPECT_TRUE(sym.has_value());
    return *sym;
}

template <class T>
bool same_bits(const Vec<T>& x, const Vec<T>& y) {
    // Sizes are compared first because memcmp reads x.size() entries from both. The comparison is
    // stricter than ==, since 0.0 and −0.0 differ here.
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

/// Every gate low enough that the factorization forks and the sweeps run on the pool.
SolverSettings forced_parallel(std::uint64_t workers) {
    SolverSettings s = tovek::testing::with_threads(workers);
    // The kernel gates steer the factorization and the solve gates the triangular sweeps. Both
    // groups are lowered, because a test that forced just one would leave the other serial on
    // small matrices.
    s.kernels.scalar_gate = 0;
    s.kernels.par_gemm = 1;
    s.kernels.fork_min_flops = 1;
    s.kernels.par_cdiv = 1;
    s.solve.solve_par_min_work = 1;
    s.solve.solve_apex_min_work = 1;
    s.solve.solve_leaf_subtrees = 2;
    return s;
}

template <class T>
class LuSolverTest : public ::testing::Test {};
// Each TYPED_TEST below runs once for each scalar type in this list, with TypeParam as that type.
TYPED_TEST_SUITE(LuSolverTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

// The five matrices cover different ways through the analysis: scattered entries, full last row
// and column, a grid problem, a diagonal that needs row matching, and a full matrix.
TYPED_TEST(LuSolverTest, SolvesPlainTransposedAndBlocks) {
    using T = TypeParam;
    tovek::testing::SparseOptions opt;
    opt.density = 0.04;
    tovek::testing::SparseOptions dense;
    dense.density = 1.0;
    struct Case {
        std::string name;
        sparse::GeneralCsc<T> a;
    };
    std::vector<Case> cases;
    cases.push_back({"random", tovek::testing::random_general<T>(90, 11, opt)});
    cases.push_back({"arrow", arrow<T>(40)});
    cases.push_back({"convection-diffusion", tovek::testing::convection_diffusion<T>(13, 40.0)});
    cases.push_back({"zero diagonal (matched)", zero_diagonal<T>(70)});
    cases.push_back({"dense", tovek::testing::random_general<T>(24, 5, dense)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sym = analyze(c.a);
        const auto h = sym->template factor<T>(c.a, {});
        ASSERT_TRUE(h.has_value());
        const std::size_t n = c.a.n;
        // One block of three columns serves all the calls. b1 is its first column, so single and
        // block solves share data.
        const auto b = tovek::testing::random_vector<T>(3 * n, 17);
        const std::span<const T> b1(b.data(), n);

        const auto x = h->solve(b1);
        const auto xt = h->solve_transpose(b1);
        const auto xm = h->solve_many(b, 3);
        const auto xmt = h->solve_transpose_many(b, 3);

        ASSERT_TRUE(x && xt && xm && xmt);
        EXPECT_LT(backward_error<T>(c.a, *x, b1, 1, false), tolerance<T>());
        EXPECT_LT(backward_error<T>(c.a, *xt, b1, 1, true), tolerance<T>());
        EXPECT_LT(backward_error<T>(c.a, *xm, b, 3, false), tolerance<T>());
        EXPECT_LT(backward_error<T>(c.a, *xmt, b, 3, true), tolerance<T>());
        // A block solves each column as a single solve would.
        for (std::size_t col = 0; col < 3; ++col) {
            const auto one = h->solve(std::span<const T>(b.data() + col * n, n));
            ASSERT_TRUE(one.has_value());
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_NEAR(magnitude(sub((*one)[i], (*xm)[col * n + i])), 0.0,
                            tolerance<T>() * (1.0 + magnitude((*one)[i])));
        }
        // Four calls before the loop and three inside it make 7. Their right-hand sides are 1 + 1
        // + 3 + 3 + 3 = 11, as a block counts each of its columns.
        const auto totals = h->diagnostics().solves;
        EXPECT_EQ(totals.calls, 7u);
        EXPECT_EQ(totals.rhs, 11u);
    }
}

TYPED_TEST(LuSolverTest, BitIdenticalOnEveryWorkerCount) {
    using T = TypeParam;
    const auto a = tovek::testing::convection_diffusion<T>(24, 25.0);
    const auto sym = analyze(a);
    const auto b = tovek::testing::random_vector<T>(2 * a.n, 5);
    std::vector<Vec<T>> plain, transposed;
    // One analysis serves the three factorizations, so the worker count is the one thing that
    // differs between the handles.
    for (std::uint64_t w : {1, 2, 8}) {
        const auto h = sym->template factor<T>(a, forced_parallel(w));
        ASSERT_TRUE(h.has_value());
        // Asking for more workers than the process may run is no error. The report shows the count
        // after the cap.
        EXPECT_EQ(h->report().threads, std::min<std::uint64_t>(w, parallel::worker_limit()));
        const auto x = h->solve_many(b, 2);
        const auto xt = h->solve_transpose(std::span<const T>(b.data(), a.n));
        ASSERT_TRUE(x && xt);
        plain.push_back(*x);
        transposed.push_back(*xt);
    }
    // The handle with one worker is the reference for the others. Comparing bits, not values, is
    // what shows that splitting work does not change the order of the arithmetic.
    for (std::size_t k = 1; k < plain.size(); ++k) {
        EXPECT_TRUE(same_bits(plain[0], plain[k])) << k;
        EXPECT_TRUE(same_bits(transposed[0], transposed[k])) << k;
    }
}

TYPED_TEST(LuSolverTest, ConcurrentSolvesOnOneHandleAgree) {
    using T = TypeParam;
    const auto a = tovek::testing::convection_diffusion<T>(20, 10.0);
    const auto sym = analyze(a);
    const auto h = sym->template factor<T>(a, forced_parallel(2));
    ASSERT_TRUE(h.has_value());
    const auto b = tovek::testing::random_vector<T>(a.n, 9);
    // This solve runs alone before the threads start. It provides the reference and accounts for
    // the extra call in the total below.
    const auto expected = h->solve(b);
    ASSERT_TRUE(expected.has_value());
    std::vector<Vec<T>> got(6);

    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread writes to its own slot and keeps its last successful result. If no solve
            // succeeds the slot stays empty, and the size check in same_bits reports it.
            for (int rep = 0; rep < 5; ++rep) {
                auto x = h->solve(b);
                if (x) got[t] = std::move(*x);
            }
        });
    for (auto& t : threads) t.join();

    for (const auto& x : got) EXPECT_TRUE(same_bits(x, *expected));
    // One reference solve and 5 repetitions on 6 threads make 31. A lost update in the shared
    // totals would show up as a smaller number.
    EXPECT_EQ(h->diagnostics().solves.calls, 1u + 5u * got.size());
}

TYPED_TEST(LuSolverTest, RefactorRefillsInPlaceAndRefusesAfterAFailure) {
    using T = TypeParam;
    const auto a = tovek::testing::convection_diffusion<T>(12, 15.0);
    const auto sym = analyze(a);
    auto h = sym->template factor<T>(a, {});
    ASSERT_TRUE(h.has_value());
    const auto b = tovek::testing::random_vector<T>(a.n, 3);
    const auto before = h->solve(b);
    ASSERT_TRUE(before.has_value());
    // The addresses of the slot arrays are kept to compare later: if a refactorization rebuilt a
    // plan into new storage, they would change.
    const std::uint32_t* l_slots = h->l_plan().slot.data();
    const std::uint32_t* u_slots = h->u_plan().slot.data();

    // Same values: identical solutions, both plans refilled without a rebuild.
    ASSERT_TRUE(sym->refactor(a, {}, *h).has_value());
    const auto again = h->solve(b);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(same_bits(*before, *again));
    EXPECT_EQ(h->l_plan().slot.data(), l_slots);
    EXPECT_EQ(h->u_plan().slot.data(), u_slots);
    // The report after a refactorization still has three stages, so the new timings replace the
    // old ones and are not appended.
    std::vector<std::string> stages;
    for (const auto& st : h->report().stages) stages.emplace_back(st.name);
    EXPECT_EQ(stages, (std::vector<std::string>{"analyze", "factor", "solve-layout"}));

    // Three failures: another pattern, a raised flag, an exact zero pivot.
    auto other = a;
    // Dropping the last entry of the last column and lowering the final pointer leaves a
    // well-formed matrix with one entry less. It can fail only on the comparison with the analysed
    // pattern.
    other.row_idx.pop_back();
    other.values.pop_back();
    --other.col_ptr.back();
    SolverSettings flagged;
    // The flag is already set when the call begins, so the interruption does not depend on timing.
    flagged.interrupt = std::make_shared<std::atomic<bool>>(true);
    // Column 7 keeps its positions and loses its values. The pattern therefore matches and the
    // failure comes from the numeric work, where an empty column leaves no usable pivot.
    auto singular = a;
    for (std::size_t j = 0; j < a.n; ++j)
        for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k)
            if (j == 7) singular.values[k] = T{};
    struct Case {
        const char* name;
        const sparse::GeneralCsc<T>& m;
        SolverSettings s;
        ErrorKind kind;
    };
    // The cases run on one handle without a repair in between, so the second and third also show
    // that a refactorization may be tried again on a handle that has already failed.
    const Case cases[] = {{"pattern", other, {}, ErrorKind::InvalidInput},
                          {"interrupt", a, flagged, ErrorKind::Interrupted},
                          {"zero pivot", singular, {}, ErrorKind::RankDeficient}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = sym->refactor(c.m, c.s, *h);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(h->state(), LuSolver<T>::State::RefactorFailed);

        // The operator wraps the good matrix and has the right order, so a refused refined solve
        // can be blamed on the state of the handle alone.
        const numeric::GeneralCscRefineOperator<T> op(a);
        std::vector<T> z(a.n), z2(2 * a.n);
        const auto b2 = tovek::testing::random_vector<T>(2 * a.n, 4);
        std::vector<std::string> errors;
        // A call that succeeds is stored as "ok", which then fails the comparison with the refusal
        // text. This way the seven calls with their different result types share one check.
        const auto text = [&](const auto& res) {
            errors.push_back(res.has_value() ? "ok" : res.error().display());
        };
        text(h->solve(b));
        text(h->solve_many(b2, 2));
        text(h->solve_transpose(b));
        text(h->solve_raw(b, 1, false));
        text(h->apply(b, z));
        text(h->apply_block(b2, z2, 2, a.n));
        text(h->solve_refined(op, b, {}));
        for (const auto& e : errors) EXPECT_EQ(e, refused);
        // The size check comes first.
        const auto short_b = h->solve(std::span<const T>(b.data(), a.n - 1));
        ASSERT_FALSE(short_b.has_value());
        EXPECT_EQ(short_b.error().kind(), ErrorKind::DimensionMismatch);
    }

    // A success makes it usable again; the totals survived every refactorization.
    ASSERT_TRUE(sym->refactor(a, {}, *h).has_value());
    const auto last = h->solve(b);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(same_bits(*before, *last));
    // The three successful solves are before, again and last. Refused calls add nothing, and
    // neither a failed nor a successful refactorization resets the count.
    EXPECT_EQ(h->diagnostics().solves.calls, 3u);
}

TYPED_TEST(LuSolverTest, RefinedSolveRecordsOneCall) {
    using T = TypeParam;
    const auto a = zero_diagonal<T>(50);
    const auto sym = analyze(a);
    const auto h = sym->template factor<T>(a, {});
    ASSERT_TRUE(h.has_value());
    const auto b = tovek::testing::random_vector<T>(a.n, 8);
    const numeric::GeneralCscRefineOperator<T> op(a);
    const auto other = tovek::testing::convection_diffusion<T>(3, 1.0);
    // An operator of a different order from the factor must be turned down before any solving
    // takes place.
    const numeric::GeneralCscRefineOperator<T> wrong(other);

    const auto bad = h->solve_refined(wrong, b, {3, 0.0, false});
    const auto r = h->solve_refined(op, b, {3, 0.0, false});

    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::DimensionMismatch);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second.steps, 3u);
    EXPECT_LT(backward_error<T>(a, r->first, b, 1, false), tolerance<T>());
    // The rejected call leaves no trace in the totals. The three corrections of the accepted one
    // go to refine_steps and do not count as further calls or right-hand sides.
    const auto totals = h->diagnostics().solves;
    EXPECT_EQ(totals.calls, 1u);
    EXPECT_EQ(totals.rhs, 1u);
    EXPECT_EQ(totals.refine_steps, 3u);
}

TYPED_TEST(LuSolverTest, RealMatricesReachTheWorkingPrecision) {
    using T = TypeParam;
    const auto dir = tovek::testing::test_data_dir();
    // Without the data directory the test is skipped, and a file that cannot be read is passed
    // over in the loop, so a run with few matrices can still succeed.
    if (!dir) GTEST_SKIP() << "no shared matrices";
    // The unsymmetric files (nnc666 aside: pivoting restricted to the diagonal blocks meets an
    // exact zero pivot there, which the exact policy reports as rank deficiency), with and
    // without a row matching, solved plainly and transposed without refinement.
    const double bound = std::is_same_v<real_t<T>, float> ? 1e-5 : 1e-14;
    for (const char* file : {"rajat11.mtx", "qh882.mtx", "bp_200.mtx", "fs_183_1.mtx",
                             "e05r0200.mtx", "e05r0000.mtx", "cage8.mtx", "fidapex6.mtx",
                             "sherman5.mtx"}) {
        auto a = tovek::testing::read_matrix_market<T>(*dir / file);
        if (!a) continue;
        SCOPED_TRACE(file);
        const auto sym = analyze(*a);
        const auto h = sym->template factor<T>(*a, {});
        // The error text is streamed out because these matrices can fail for numeric reasons, such
        // as an exact zero pivot, that the bare assertion would not show.
        ASSERT_TRUE(h.has_value()) << h.error().display();
        const auto b = tovek::testing::random_vector<T>(a->n, 21);

        const auto x = h->solve(b);
        const auto xt = h->solve_transpose(b);

        ASSERT_TRUE(x && xt);
        EXPECT_LT(backward_error<T>(*a, *x, b, 1, false), bound);
        EXPECT_LT(backward_error<T>(*a, *xt, b, 1, true), bound);
    }
}

TYPED_TEST(LuSolverTest, ApplyBlockLeavesTheTailAlone) {
    using T = TypeParam;
    const auto a = arrow<T>(10);
    const auto sym = analyze(a);
    const auto h = sym->template factor<T>(a, {});
    ASSERT_TRUE(h.has_value());
    const auto r = tovek::testing::random_vector<T>(2 * a.n + 3, 2);
    // Both buffers are three entries longer than two columns need. The value 7 marks those entries
    // so that a write past the block becomes visible.
    std::vector<T> z(2 * a.n + 3, make_scalar<T>(7.0));

    ASSERT_TRUE(h->apply_block(r, z, 2, a.n).has_value());

    const auto x = h->solve_many(std::span<const T>(r.data(), 2 * a.n), 2);
    ASSERT_TRUE(x.has_value());
    // Exact equality is expected: applying the block and solve_many on the same two columns must
    // give the same numbers.
    EXPECT_TRUE(std::equal(x->begin(), x->end(), z.begin()));
    for (std::size_t i = 2 * a.n; i < z.size(); ++i) EXPECT_EQ(z[i], make_scalar<T>(7.0));
    // With n = 10 a stride of 11 would still fit, as 2 · 11 = 22 is within the 23 entries. The
    // call is therefore refused for the stride itself, not for a short buffer.
    const auto wrong = h->apply_block(r, z, 2, a.n + 1);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::DimensionMismatch);
}

#if defined(TOVEK_TEST_SCALARS_REAL)

TEST(LuSolverReport, StagesDecisionsWarningsAndLogLines) {
    using tovek::testing::ScopedRecording;
    const auto strong = tovek::testing::convection_diffusion<double>(6, 1.0);
    const auto matched = zero_diagonal<double>(30);
    SolverSettings s;
    // Three settings that the LU path does not use. Each has to produce its own warning, and the
    // factorization has to succeed in spite of them.
    s.scaling = scaling::ScalingStrategy::Identity;
    s.kernels.panel_nb = 32;
    s.kernels.use_gemm_schur = false;
    const std::vector<std::string> warnings = {
        "scaling = Identity is ignored by the LU path (it equilibrates rows and columns with its "
        "own two-sided scaling)",
        "kernels.panel_nb = 32 is ignored by the LU path (an LDL^T kernel knob)",
        "kernels.use_gemm_schur is ignored by the LU path (an LDL^T kernel knob)"};
    struct Case {
        const char* name;
        const sparse::GeneralCsc<double>& a;
        const char* scaling;
    };
    // The two matrices differ in the scaling decision they lead to: a strong diagonal gets along
    // without a row matching, while the shifted one needs it.
    for (const Case& c : {Case{"strong diagonal", strong, "TwoSidedRowCol"},
                          Case{"matched", matched, "Mc64RowMatching"}}) {
        SCOPED_TRACE(c.name);
        const auto sym = analyze(c.a);
        // Recording begins after the analysis, so the four lines counted below come from the
        // factorization alone.
        ScopedRecording rec(LogLevel::Info);

        const auto h = sym->factor<double>(c.a, s);

        ASSERT_TRUE(h.has_value());
        const Diagnostics& d = h->report();
        EXPECT_EQ(d.decisions.scaling, c.scaling);
        EXPECT_EQ(d.decisions.method, "LeftLooking");
        EXPECT_EQ(d.warnings, warnings);
        EXPECT_EQ(d.n, c.a.n);
        EXPECT_EQ(d.nnz_a, c.a.nnz());
        EXPECT_EQ(d.factor_nnz, h->factor_nnz());
        ASSERT_TRUE(d.estimate.has_value());
        // Two-by-two pivots and inertia are left unset in an LU report, so a reader can tell that
        // they do not apply from a count of zero.
        EXPECT_FALSE(d.two_by_two.has_value() || d.inertia.has_value());
        ASSERT_EQ(d.stages.size(), 3u);
        EXPECT_EQ(d.stages[0].name, "analyze");
        // The first stage repeats the time stored in the analysis instead of measuring again,
        // hence the exact comparison of two floating-point values.
        EXPECT_EQ(d.stages[0].wall_ms, sym->analyze_ms());
        EXPECT_EQ(d.stages[1].name, "factor");
        EXPECT_EQ(d.stages[1].flops, d.estimate->factor_flops);
        EXPECT_EQ(d.stages[2].name, "solve-layout");
        // 4 bytes for each row index and 8 for each double, summed over the L and U plans. The
        // slot arrays are not part of this figure.
        EXPECT_EQ(d.stages[2].bytes, 4 * (h->l_plan().rows.size() + h->u_plan().rows.size()) +
                                         8 * (h->l_plan().values.size() +
                                              h->u_plan().values.size()));
        // The three warnings in order, then the summary, which never shows "solve-layout".
        const auto lines = rec.messages();
        ASSERT_EQ(lines.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(lines[i].first, LogLevel::Warn);
            EXPECT_EQ(lines[i].second, "lu settings: " + warnings[i]);
        }
        EXPECT_EQ(lines[3].first, LogLevel::Info);
        EXPECT_TRUE(lines[3].second.starts_with("lu factor: ")) << lines[3].second;
        EXPECT_EQ(lines[3].second.find("solve-layout"), std::string::npos);
        EXPECT_NE(lines[3].second.find("factor"), std::string::npos);
    }
}

TEST(LuSolverReport, ThreadsOfEveryBudget) {
    const auto a = tovek::testing::convection_diffusion<double>(8, 1.0);
    const auto sym = analyze(a);
    // Returns two views of one budget: the worker count in the report and the setting the handle
    // keeps for later solves.
    const auto threads_of = [&](parallel::Threads t) {
        SolverSettings s;
        s.threads = t;
        auto h = sym->factor<double>(a, s);
        EXPECT_TRUE(h.has_value());
        return std::pair{h->report().threads, h->threads()};
    };

    const auto fixed0 = threads_of({parallel::Threads::Fixed, 0});
    const auto auto3 = threads_of({parallel::Threads::Auto, 3});
    const auto auto0 = threads_of({parallel::Threads::Auto, 0});
    // The ambient budget takes its count from the pool around the call, so the factorization has
    // to run inside the scoped pool of three.
    const auto ambient = tovek::parallel::in_scoped_pool(3, 0, [&] {
        return threads_of({parallel::Threads::Ambient, 0});
    });

    const std::uint64_t cores = std::min<std::uint64_t>(parallel::all_cores(),
                                                        parallel::worker_limit());
    // A fixed 0 resolves to all cores within the worker limit, and the handle stores the resolved
    // number instead of the 0.
    EXPECT_EQ(fixed0.first, cores);
    EXPECT_EQ(fixed0.second, (parallel::Threads{parallel::Threads::Fixed, cores}));
    // An automatic budget may choose fewer workers than its cap, so the test checks a range and
    // then that the handle holds the very count that was reported.
    EXPECT_GE(auto3.first, 1u);
    EXPECT_LE(auto3.first, 3u);
    EXPECT_EQ(auto3.second, (parallel::Threads{parallel::Threads::Fixed, auto3.first}));
    EXPECT_LE(auto0.first, parallel::all_cores());
    EXPECT_EQ(ambient.first, std::min<std::uint64_t>(3, parallel::worker_limit()));
    // An ambient handle keeps its kind and is not turned into a fixed count, unlike the fixed and
    // automatic budgets above.
    EXPECT_EQ(ambient.second.kind, parallel::Threads::Ambient);
}

TEST(LuSolverReport, OrderZeroHandle) {
    // Order zero is a valid input with a single column pointer. Analysis and factorization must
    // both succeed and report no supernodes and no tree levels.
    const sparse::GeneralCsc<double> a{{0}, {}, {}, 0};
    const auto sym = analyze(a);

    const auto h = sym->factor<double>(a, {});

    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->n(), 0u);
    EXPECT_EQ(h->report().decisions.n_supernodes, 0u);
    EXPECT_EQ(h->report().decisions.tree_levels, 0u);
    // An empty right-hand side has the right length here, so the solve succeeds with an empty
    // result.
    const auto x = h->solve(std::span<const double>());
    ASSERT_TRUE(x.has_value());
    EXPECT_TRUE(x->empty());
    // Zero right-hand sides are refused although the empty block has the matching size 0 · 0. The
    // memory plan, by contrast, accepts a count of zero.
    const auto none = h->solve_many(std::span<const double>(), 0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), ErrorKind::DimensionMismatch);
}

#endif

}  // namespace
