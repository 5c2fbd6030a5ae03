// The L D L^T memory plan and estimate: the figures of a tiny tree checked by hand, the
// schedule built by the first plan, the input-program terms gone after a factorization, the
// estimate cache per scalar kind, the empty analysis and an uncapped worker budget.

#include <complex>
#include <limits>

#include <gtest/gtest.h>

#include "memory.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/ldlt/node_scratch.hpp"
#include "numeric/supernodal/layout_size.hpp"
#include "parallel/pool.hpp"
#include "support/ldlt_check.hpp"

namespace tovek::numeric::ldlt {
namespace {

LdltSymbolic analyze_or_die(const sparse::CscMatrix<double>& a, const SolverSettings& s = {}) {
    auto sym = LdltSymbolic::analyze(a, s);
    if (!sym) throw std::runtime_error(sym.error().display());
    return std::move(*sym);
}

/// A diagonal matrix of order 3 without amalgamation: whatever the order, three supernodes of
/// one column, no rows below, no updates.
TEST(LdltMemoryPlan, TinyDiagonalTreeFieldByField) {
    auto a = sparse::CscMatrix<double>::from_triplets(3, std::vector<std::uint64_t>{0, 1, 2},
                                                      std::vector<std::uint64_t>{0, 1, 2},
                                                      std::vector<double>{1.0, 2.0, 3.0});
    ASSERT_TRUE(a);
    SolverSettings s;
    s.race.ordering = symbolic::OrderingMethod::Amd;
    s.amalgamation.nemin = 1;
    s.threads = {parallel::Threads::Fixed, 1};
    const LdltSymbolic sym = analyze_or_die(*a, s);
    ASSERT_EQ(sym.front_dims().size(), 3u);

    const MemoryPlan plan = sym.memory_plan<double>(s, 2);

    // n = 3, nnz = 3, N = 3, c_i = h_i = 1: E = R = K = 3, O = 0; s = 8.
    const supernodal::LayoutSize layout = supernodal::layout_size(
        std::vector<std::uint64_t>(3, ~std::uint64_t{0}), std::vector<std::uint64_t>(3, 1),
        std::vector<std::uint64_t>(3, 0), std::vector<std::uint64_t>(3, ~std::uint64_t{0}),
        s.solve, parallel::all_cores());
    const std::uint64_t F = (2 * 8 + 17) * 3 + 8 * 3 + 8 * 3 + layout.plan_bytes;
    const std::uint64_t G = 16 * 3 + 12 * 3 + 16;
    const std::uint64_t Q = 32 * 3 + 28 * 3;
    EXPECT_EQ(plan.threads, 1u);
    EXPECT_EQ(plan.nrhs, 2u);
    EXPECT_EQ(plan.analysis_bytes, sym.heap_bytes());
    EXPECT_EQ(plan.analysis_growth_bytes, G);
    EXPECT_EQ(plan.factor_bytes, F);
    EXPECT_EQ(plan.solve_bytes, 2 * (2 * 3 + layout.work_entries) * 8);
    // Per node one column and no update: the column division's scratch u alone, no planes.
    // Three independent leaves on one worker: at most two run at once (C = 2u).
    const dense::KernelSettings kernels = s.kernel().kernels;
    const std::uint64_t u =
        ll_node_scratch<double>(1, 0, 1, {}, false, false, 1, kernels, 1).node_bytes;
    const std::vector<ScratchDemand> demands(3, ScratchDemand{0, 1});
    const WorkerBytes w = worker_bytes<double>(3, 1, 1, demands);
    const std::uint64_t P = 4 * 1 * std::min<std::uint64_t>(u, 262144) * 2;
    const std::uint64_t A = 2 * u + P + w.working + (2 * 8 + 1) * 3 + 8 * 3 + 176 * 3 +
                            (2 * 8 + 17) * 3 + 8 * 3 + 8 * 3 + 8 * 3;
    const std::uint64_t B = F + layout.build_bytes + 24 * 3;
    EXPECT_EQ(plan.factor_peak_bytes, std::max(std::max(A, B) + G, Q) + 524288);
    EXPECT_EQ(plan.kept_bytes, w.kept + P);

    // The factorization builds the input program: its terms leave the plan.
    ASSERT_TRUE(sym.factor(*a, s));
    const MemoryPlan after = sym.memory_plan<double>(s, 2);
    EXPECT_EQ(after.analysis_growth_bytes, 0u);
    EXPECT_EQ(after.factor_bytes, F);
    EXPECT_EQ(plan.factor_peak_bytes - after.factor_peak_bytes, G);
}

TEST(LdltMemoryPlan, FirstPlanBuildsTheScheduleAndNrhsZeroSolvesNothing) {
    const auto a = testing::ldlt::random_spd<double>(150, 0.04, 3);
    const LdltSymbolic sym = analyze_or_die(a);
    const std::uint64_t before = sym.heap_bytes();

    const MemoryPlan first = sym.memory_plan<double>(SolverSettings{}, 0);
    const MemoryPlan second = sym.memory_plan<double>(SolverSettings{}, 0);

    EXPECT_GT(first.analysis_bytes, before);
    EXPECT_EQ(second.analysis_bytes, first.analysis_bytes);
    EXPECT_EQ(first.solve_bytes, 0u);
    EXPECT_GE(first.factor_peak_bytes, 524288u);
}

TEST(LdltMemoryPlan, UncappedBudgetPlansTheWorkersThatCanRun) {
    const auto a = testing::ldlt::random_spd<double>(150, 0.04, 3);
    const LdltSymbolic sym = analyze_or_die(a);
    SolverSettings limit;
    limit.threads = {parallel::Threads::Fixed, parallel::worker_limit()};
    SolverSettings uncapped;
    uncapped.threads = parallel::Threads::unbounded();

    const MemoryPlan expected = sym.memory_plan<std::complex<double>>(limit, 1);
    const MemoryPlan huge = sym.memory_plan<std::complex<double>>(uncapped, 1);

    EXPECT_EQ(huge.threads, parallel::worker_limit());
    EXPECT_EQ(huge, expected);
}

TEST(LdltMemoryEstimate, CachedPerScalarKind) {
    const auto a = testing::ldlt::random_spd<double>(100, 0.05, 8);
    const LdltSymbolic sym = analyze_or_die(a);

    const MemoryEstimate d = sym.estimate_memory<double>();
    const MemoryEstimate c = sym.estimate_memory<std::complex<float>>();
    const std::size_t entries = sym.estimate_cache().entries.size();
    const MemoryEstimate f = sym.estimate_memory<float>();

    EXPECT_EQ(entries, 2u);  // same value size, separate entries
    EXPECT_EQ(sym.estimate_cache().entries.size(), 3u);
    EXPECT_EQ(d.value_bytes, 8u);
    EXPECT_EQ(c.value_bytes, 8u);
    EXPECT_EQ(f.value_bytes, 4u);
    EXPECT_EQ(d.factor_nnz, c.factor_nnz);
    EXPECT_EQ(sym.estimate_memory<double>(), d);
    std::uint64_t e = 0, flops = 0;
    for (const auto& [cols, rows] : sym.front_dims()) {
        e += cols * rows;
        flops += cols * rows * rows;
    }
    EXPECT_EQ(d.factor_nnz, e);
    EXPECT_EQ(d.factor_flops, flops);
    EXPECT_GT(d.critical_path_flops, 0u);
    EXPECT_LE(d.critical_path_flops, d.factor_flops);
    // The default plan's figures, whatever the analysis adopted.
    SolverSettings defaults;
    defaults.threads = {parallel::Threads::Fixed, 0};
    const MemoryPlan plan = sym.memory_plan<double>(defaults, 1);
    EXPECT_EQ(d.factor_bytes, plan.factor_bytes);
    EXPECT_EQ(d.transient_peak_bytes, plan.peak_bytes());
}

TEST(LdltMemoryEstimate, EmptyAnalysis) {
    sparse::CscMatrix<double> a;
    a.col_ptr = {0};
    const LdltSymbolic sym = analyze_or_die(a);
    SolverSettings s;
    s.threads = {parallel::Threads::Fixed, 3};

    const MemoryPlan plan = sym.memory_plan<double>(s, 5);
    const MemoryEstimate est = sym.estimate_memory<std::complex<double>>();

    MemoryPlan expected;
    expected.threads = std::min<std::uint64_t>(3, parallel::worker_limit());
    expected.nrhs = 5;
    EXPECT_EQ(plan, expected);
    EXPECT_EQ(est, MemoryEstimate{.value_bytes = 16});
    EXPECT_EQ(sym.estimate_cache().entries.size(), 1u);
}

}  // namespace
}  // namespace tovek::numeric::ldlt
