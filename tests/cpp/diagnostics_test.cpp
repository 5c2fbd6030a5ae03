/*
 * Checks the text and numbers derived from a Diagnostics report, and the consistency of a
 * SolveCounter used from several threads. Most tests start from the same small ldlt report, change
 * a few fields, and compare the result with literal values worked out by hand. The rates and
 * summary tests are tables: each row gets a fresh report, so no row depends on an earlier one. The
 * last test runs real threads that write to one shared counter while the main thread reads it.
 */
#include "diagnostics.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovek {
namespace {

// A supernodal report with every optional part off.
Diagnostics ldlt_report() {
    // These values fix the numbers expected below: fill is 10000 / 4000 = 2.50, and n = 1000 makes
    // a 1 ms stage equal 1 MDOF/s.
    Diagnostics d;
    d.n = 1000;
    d.nnz_a = 4000;
    d.factor_nnz = 10000;
    d.threads = 2;
    d.decisions.method = "ldlt";
    d.decisions.ordering_used = "Amd";
    return d;
}

TEST(Diagnostics, SetLatestReplacesInPlaceOrAppends) {
    Diagnostics d;
    d.push("klu-factor", 1.0, 10, 100);
    d.push("klu-refactor", 2.0, 20, 200);
    d.push("solve", 3.0, 30, 300);

    // The name already exists, so the entry keeps its middle position and takes the new values; an
    // unknown name goes to the end.
    d.set_latest("klu-refactor", 5.0, 50, 500);
    d.set_latest("new", 7.0, 70, 700);

    const std::vector<StageReport> expected = {{"klu-factor", 1.0, 10, 100},
                                               {"klu-refactor", 5.0, 50, 500},
                                               {"solve", 3.0, 30, 300},
                                               {"new", 7.0, 70, 700}};
    EXPECT_EQ(d.stages, expected);
    // The replaced 2.0 no longer counts: 1 + 5 + 3 + 7 = 16.
    EXPECT_EQ(d.total_ms(), 16.0);
}

TEST(Diagnostics, RatesComeFromTheirStages) {
    struct Case {
        std::string_view name;
        std::vector<StageReport> stages;
        SolveTotals solves;
        // Order is analyze, factor, gflops, mnnz, total, solve. For analyze 2 ms and factor 8 ms:
        // 1000 / 2 ms = 0.5, 1000 / 8 ms = 0.125, 4e9 / 8 ms = 500 GF/s, 10000 / 8 ms = 1.25, and
        // 1000 / 10 ms = 0.1. The solve rate comes from the solve totals, not from a "solve"
        // stage: 2 right-hand sides in 4 ms give 0.5. A zero time yields a rate of 0 instead of a
        // division by zero.
        Rates rates;
    };
    // n = 1000, factor_nnz = 10000.
    const Case cases[] = {
        {"no stages, no solves", {}, {}, {}},
        {"no stages, one solve", {}, {2, 1, 4.0, 0}, {0, 0, 0, 0, 0, 0.5}},
        {"solve of zero time", {}, {2, 1, 0.0, 0}, {}},
        {"analyze and factor",
         {{"analyze", 2.0, 0, 0}, {"factor", 8.0, 4'000'000'000, 0}},
         {},
         {0.5, 0.125, 500.0, 1.25, 0.1, 0.0}},
        {"factor of zero time",
         {{"analyze", 0.0, 0, 0}, {"factor", 0.0, 100, 0}},
         {},
         {0, 0, 0, 0, 0, 0}},
        {"refactor after factor",
         {{"klu-factor", 1.0, 0, 0}, {"klu-refactor", 4.0, 8'000'000, 0}},
         {},
         {0, 0.25, 2.0, 2.5, 0.2, 0}},
        {"later of two factors",
         {{"factor", 1.0, 0, 0}, {"factor", 2.0, 2'000'000, 0}, {"solve", 2.0, 0, 0}},
         {},
         {0, 0.5, 1.0, 5.0, 0.2, 0}},
        {"first analyze counts",
         {{"analyze", 4.0, 0, 0}, {"analyze", 1.0, 0, 0}},
         {},
         {0.25, 0, 0, 0, 0.2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Diagnostics d = ldlt_report();
        d.stages = c.stages;
        d.solves = c.solves;

        const Rates r = d.rates();

        EXPECT_DOUBLE_EQ(r.analyze_mdof_s, c.rates.analyze_mdof_s);
        EXPECT_DOUBLE_EQ(r.factor_mdof_s, c.rates.factor_mdof_s);
        EXPECT_DOUBLE_EQ(r.factor_gflops, c.rates.factor_gflops);
        EXPECT_DOUBLE_EQ(r.factor_mnnz_s, c.rates.factor_mnnz_s);
        EXPECT_DOUBLE_EQ(r.total_mdof_s, c.rates.total_mdof_s);
        EXPECT_DOUBLE_EQ(r.solve_mdof_s, c.rates.solve_mdof_s);
    }
}

TEST(Diagnostics, SummaryAppendsItsOptionalPartsInOrder) {
    struct Case {
        std::string_view name;
        void (*edit)(Diagnostics&);
        std::string_view summary;
    };
    // Expected strings pin the order and the spacing of the parts. The empty matrix row expects
    // fill=0.00, so 0 / 0 must not reach the output.
    const Case cases[] = {
        {"bare", [](Diagnostics&) {},
         "ldlt n=1000 nnz(A)=4000 nnz(L)=10000 fill=2.50 threads=2 ordering=Amd"},
        {"empty matrix",
         [](Diagnostics& d) { d = {}, d.decisions.method = "klu"; },
         "klu n=0 nnz(A)=0 nnz(L)=0 fill=0.00 threads=0 ordering="},
        {"requested differs",
         [](Diagnostics& d) { d.decisions.ordering_requested = "Auto"; },
         "ldlt n=1000 nnz(A)=4000 nnz(L)=10000 fill=2.50 threads=2 ordering=Amd (requested Auto)"},
        {"requested equal",
         [](Diagnostics& d) { d.decisions.ordering_requested = "Amd"; },
         "ldlt n=1000 nnz(A)=4000 nnz(L)=10000 fill=2.50 threads=2 ordering=Amd"},
        {"every optional part",
         [](Diagnostics& d) {
             d.decisions.n_supernodes = 12;
             d.decisions.max_front = 30;
             d.decisions.tree_levels = 5;
             d.decisions.btf_blocks = 3;
             d.perturbed = 1;
             // Zero is still printed as pivots2x2=0, whereas the bare report omits the part: being
             // set matters, not being nonzero.
             d.two_by_two = 0;
             // 1.25 is exact in binary, so one decimal rounds the tie to even and prints 1.2; the
             // factor rate 0.125 likewise prints as 0.12.
             d.push("analyze", 1.25, 0, 0);
             d.push("factor", 8.0, 4'000'000'000, 0);
             d.estimate = MemoryEstimate{.transient_peak_bytes = 1'499'999};
             d.inertia = Inertia{1, 2, 3};        // never printed
             d.warnings = {"ignored"};            // never printed
             d.solves = {1, 1, 1.0, 0};           // never printed
         },
         "ldlt n=1000 nnz(A)=4000 nnz(L)=10000 fill=2.50 threads=2 ordering=Amd supernodes=12 "
         "max_front=30 levels=5 btf_blocks=3 perturbed=1 pivots2x2=0 analyze=1.2ms factor=8.0ms "
         "factor=0.12MDOF/s 500.0GF/s est_peak=1MB"},
        {"zero-time factor, zero estimate",
         [](Diagnostics& d) {
             // With no elapsed time the stage itself is printed but the MDOF/s and GF/s part is
             // left out.
             d.push("factor", 0.0, 5, 0);
             d.estimate = MemoryEstimate{};
         },
         "ldlt n=1000 nnz(A)=4000 nnz(L)=10000 fill=2.50 threads=2 ordering=Amd factor=0.0ms "
         "est_peak=0MB"},
        {"every stage printed",
         [](Diagnostics& d) {
             d.push("klu-factor", 0.05, 0, 0);
             d.push("klu-refactor", 0.25, 0, 0);
             // push keeps both entries of the same name, and the rate uses the last one: 1000 / 2
             // ms = 0.50.
             d.push("klu-refactor", 2.0, 0, 0);
         },
         "ldlt n=1000 nnz(A)=4000 nnz(L)=10000 fill=2.50 threads=2 ordering=Amd "
         "klu-factor=0.1ms klu-refactor=0.2ms klu-refactor=2.0ms factor=0.50MDOF/s 0.0GF/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Diagnostics d = ldlt_report();
        c.edit(d);

        EXPECT_EQ(d.summary(), c.summary);
    }
}

TEST(Diagnostics, CopyIsIndependent) {
    Diagnostics d = ldlt_report();
    d.warnings = {"a"};
    d.push("factor", 1.0, 0, 0);

    Diagnostics copy = d;
    copy.warnings.push_back("b");
    copy.decisions.method = "lu";
    // Replaces an existing stage, so storage shared with the original would show up as 2.0 in its
    // first stage.
    copy.set_latest("factor", 2.0, 0, 0);

    EXPECT_EQ(d.warnings.size(), 1u);
    EXPECT_EQ(d.decisions.method, "ldlt");
    EXPECT_EQ(d.stages[0].wall_ms, 1.0);
}

TEST(SolveCounter, SnapshotsNeverShowHalfASolve) {
    SolveCounter counter;
    EXPECT_EQ(counter.snapshot(), SolveTotals{});
    constexpr int threads = 4, solves = 2000;

    std::vector<std::thread> solvers;
    for (int t = 0; t < threads; ++t)
        solvers.emplace_back([&] {
            // 0.5 and its multiples here are exact in binary, so the sums can be compared with ==
            // in whatever order the threads add them.
            for (int i = 0; i < solves; ++i) counter.record(3, 2, 0.5);
        });
    bool consistent = true;
    for (int i = 0; i < 2000; ++i) {
        const SolveTotals s = counter.snapshot();
        // Each record adds 3, 1, 0.5 and 2, so these ratios hold after any number of whole records
        // and break if a snapshot catches only some of the fields updated.
        consistent = consistent && s.rhs == 3 * s.calls && s.refine_steps == 2 * s.calls &&
                     s.wall_ms == 0.5 * static_cast<double>(s.calls);
    }
    // Joining must come before the final totals are read, and before the vector is destroyed,
    // since destroying a joinable thread terminates the program.
    for (auto& t : solvers) t.join();

    EXPECT_TRUE(consistent);
    // 4 threads of 2000 records make 8000 calls, 24000 right-hand sides, 4000 ms and 16000
    // refinement steps; a lost update would lower them.
    EXPECT_EQ(counter.snapshot(), (SolveTotals{3 * threads * solves, threads * solves,
                                               0.5 * threads * solves, 2 * threads * solves}));
}

}  // namespace
}  // namespace tovek
