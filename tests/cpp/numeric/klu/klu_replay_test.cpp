#include "numeric/klu/klu_replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "numeric/klu/klu_symbolic.hpp"

namespace tovek::numeric::klu {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

KluSymbolic blocks(std::vector<std::size_t> block_ptr, std::size_t nnz) {
    KluSymbolic sym;
    sym.block_ptr.assign(block_ptr.begin(), block_ptr.end());
    sym.n = block_ptr.back();
    sym.nnz = nnz;
    return sym;
}

TEST(KluParallelGate, FollowsTheModeTheEntryCountAndTheLargestBlock) {
    struct Case {
        std::string_view name;
        std::vector<std::size_t> block_ptr;
        std::size_t nnz;
        KluParallel mode;
        bool expected;
    };
    const Case cases[] = {
        {"forced on, two blocks", {0, 1, 10}, 1, KluParallel::On, true},
        {"forced on, one block", {0, 10}, 100000, KluParallel::On, false},
        {"off", {0, 5, 10}, 100000, KluParallel::Off, false},
        {"auto, enough entries, halves", {0, 5, 10}, 8000, KluParallel::Auto, true},
        {"auto, one entry too few", {0, 5, 10}, 7999, KluParallel::Auto, false},
        {"auto, block over half", {0, 6, 10}, 8000, KluParallel::Auto, false},
        {"auto, single block", {0, 10}, 100000, KluParallel::Auto, false},
        {"auto, no block", {0}, 100000, KluParallel::Auto, false},
        {"auto, many singletons", {0, 1, 2, 3, 4}, 8000, KluParallel::Auto, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KluSymbolic sym = blocks(c.block_ptr, c.nnz);

        EXPECT_EQ(sym.parallel_blocks(KluSettings{.parallel = c.mode}), c.expected);
    }
}

TEST(KluReplayChoice, ThresholdsAndForcingDecideTheMode) {
    struct Case {
        std::string_view name;
        std::size_t size, levels, work;
        bool forced;
        KluSettings settings;
        ReplayMode expected;
    };
    const KluSettings d{};  // par_min_work 200000, par_min_ratio 2.0
    const Case cases[] = {
        {"work at the minimum, ratio exactly met", 1000, 500, 200000, false, d, ReplayMode::Levels},
        {"work at the minimum, ratio just missed", 999, 500, 200000, false, d, ReplayMode::Serial},
        {"work one below the minimum", 1000, 2, 199999, false, d, ReplayMode::Serial},
        {"forced with little work", 4, 2, 10, true, d, ReplayMode::Levels},
        {"forced skips the ratio", 4, 4, 300000, true, d, ReplayMode::Dependency},
        {"one level never runs in parallel", 1000, 1, 1000000, true, d, ReplayMode::Serial},
        {"parallel off", 1000, 2, 1000000, true, KluSettings{.parallel = KluParallel::Off},
         ReplayMode::Serial},
        {"work exactly 512 per column", 1000, 2, 512000, false, d, ReplayMode::Dependency},
        {"work one below 512 per column", 1000, 2, 511999, false, d, ReplayMode::Levels},
        {"NaN ratio fails the test", 1000, 2, 1000000, false, KluSettings{.par_min_ratio = nan},
         ReplayMode::Serial},
        {"NaN ratio is skipped when forced", 1000, 2, 1000000, true,
         KluSettings{.par_min_ratio = nan}, ReplayMode::Dependency},
        {"zero size counts as one column", 0, 2, 600, true, d, ReplayMode::Dependency},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(replay_choice(c.size, c.levels, c.work, c.forced, c.settings), c.expected);
    }
}

TEST(KluReplayLevels, ListsEveryColumnOnceByLevelThenPosition) {
    const std::vector<std::uint32_t> level{2, 0, 1, 0, 2, 1, 0};

    const Replay r = Replay::levels(10, level, 7, 3);

    const auto* lists = r.as_levels();
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(lists->level_ptr, (Vec<std::uint32_t>{0, 3, 5, 7}));
    EXPECT_EQ(lists->order, (Vec<std::uint32_t>{11, 13, 16, 12, 15, 10, 14}));
}

// Factor patterns for the planner: per column, the U rows (factored positions) and |L(:, j)|.
struct Pattern {
    Vec<std::size_t> lp{0};
    Vec<std::size_t> up{0};
    Vec<std::uint32_t> ui;

    void column(std::size_t l_count, std::vector<std::uint32_t> u_rows) {
        lp.push_back(lp.back() + l_count);
        ui.insert(ui.end(), u_rows.begin(), u_rows.end());
        up.push_back(ui.size());
    }
};

TEST(KluReplayPlan, ComputesLevelsAndWorkPerBlock) {
    // Block 0 = [0, 1): one column. Block 1 = [1, 5): U(1,2), U(2,3), U(1,4):
    // levels 0, 1, 2, 1 → 3 levels; work = 32·4 + |L(:,1)| + |L(:,2)| + |L(:,1)| = 128 + 7.
    Pattern p;
    p.column(0, {});
    p.column(3, {});
    p.column(1, {1});
    p.column(0, {2});
    p.column(0, {1});
    const Vec<std::size_t> block_ptr{0, 1, 5};

    const ReplayPlan forced = compute_replay_plan(block_ptr, p.lp, p.up, p.ui, true, KluSettings{});
    const auto unforced = [&](std::size_t min_work, double ratio) {
        return compute_replay_plan(block_ptr, p.lp, p.up, p.ui, false,
                                   KluSettings{.par_min_work = min_work, .par_min_ratio = ratio});
    };

    ASSERT_EQ(forced.records.size(), 1u);  // the one-column block is never recorded
    EXPECT_EQ(forced.records[0].block, 1u);
    const auto* lists = forced.records[0].replay.as_levels();
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(lists->level_ptr, (Vec<std::uint32_t>{0, 1, 3, 4}));
    EXPECT_EQ(lists->order, (Vec<std::uint32_t>{1, 2, 4, 3}));
    // Unforced, the work of 135 must reach the minimum and 4 columns on 3 levels the ratio.
    EXPECT_EQ(unforced(135, 4.0 / 3.0).records.size(), 1u);
    EXPECT_TRUE(unforced(136, 4.0 / 3.0).records.empty());
    EXPECT_TRUE(unforced(135, 2.0).records.empty());
}

TEST(KluReplayPlan, BlocksWithoutUEntriesAreNeverRecorded) {
    Pattern p;
    for (int k = 0; k < 4; ++k) p.column(1, {});

    const ReplayPlan plan =
        compute_replay_plan(Vec<std::size_t>{0, 4}, p.lp, p.up, p.ui, true, KluSettings{});

    EXPECT_TRUE(plan.records.empty());
}

TEST(KluReplayPlan, HeavyBlocksAreDependencyDriven) {
    // Column 1 depends on column 0, whose L column has 1000 entries: work 64 + 1000 ≥ 512 × 2.
    Pattern p;
    p.column(1000, {});
    p.column(0, {0});

    const ReplayPlan plan =
        compute_replay_plan(Vec<std::size_t>{0, 2}, p.lp, p.up, p.ui, true, KluSettings{});

    ASSERT_EQ(plan.records.size(), 1u);
    EXPECT_TRUE(plan.records[0].replay.is_dependency());
}

TEST(KluReplayPlan, DependencyBlocksKeepTheirLevelOrder) {
    // Block [1, 5): columns 2 and 4 depend on the heavy columns 1 and 3, so the claim order is
    // level 0 (1, 3) then level 1 (2, 4); work 4 × 32 + 2 × 1000 ≥ 512 × 4.
    Pattern p;
    p.column(0, {});
    p.column(1000, {});
    p.column(0, {1});
    p.column(1000, {});
    p.column(0, {3});

    const ReplayPlan plan =
        compute_replay_plan(Vec<std::size_t>{0, 1, 5}, p.lp, p.up, p.ui, true, KluSettings{});

    ASSERT_EQ(plan.records.size(), 1u);
    const auto* record = std::get_if<ReplayDependency>(&plan.records[0].replay.kind);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->order, (Vec<std::uint32_t>{1, 3, 2, 4}));
}

TEST(KluReplayPlan, AcrossBlocksNeedsSpreadWorkAndEnoughOfIt) {
    // Two equal blocks [0, 2) and [2, 4), each with one U entry on an L column of 5 entries:
    // work 64 + 5 = 69 each, sum 138, max 69.
    Pattern two;
    two.column(5, {});
    two.column(0, {0});
    two.column(5, {});
    two.column(0, {2});
    Pattern one;
    one.column(5, {});
    one.column(0, {0});
    struct Case {
        std::string_view name;
        const Pattern& pattern;
        Vec<std::size_t> block_ptr;
        bool forced;
        KluSettings settings;
        bool expected;
    };
    const Case cases[] = {
        {"two equal blocks, forced", two, {0, 2, 4}, true, KluSettings{}, true},
        {"two equal blocks, too little work", two, {0, 2, 4}, false, KluSettings{}, false},
        {"two equal blocks, work exactly enough",
         two,
         {0, 2, 4},
         false,
         KluSettings{.par_min_work = 138},
         true},
        {"ratio above two", two, {0, 2, 4}, true, KluSettings{.par_min_ratio = 2.01}, false},
        {"NaN ratio", two, {0, 2, 4}, true, KluSettings{.par_min_ratio = nan}, false},
        {"one block, forced", one, {0, 2}, true, KluSettings{}, false},
        {"one block, nothing required",
         one,
         {0, 2},
         false,
         KluSettings{.par_min_work = 0, .par_min_ratio = 1.0},
         true},
        {"no block, forced", one, {0}, true, KluSettings{}, true},
        {"no block, unforced", one, {0}, false, KluSettings{}, false},
        {"no block, no minimum work", one, {0}, false, KluSettings{.par_min_work = 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const ReplayPlan plan = compute_replay_plan(c.block_ptr, c.pattern.lp, c.pattern.up,
                                                    c.pattern.ui, c.forced, c.settings);

        EXPECT_EQ(plan.across_blocks, c.expected);
    }
}

TEST(KluReady, NextAdvancesTheEpochAndKeepsOlderFlags) {
    Ready ready;

    ready.next(3);

    EXPECT_EQ(ready.epoch, 1u);
    EXPECT_EQ(ready.flags, (Vec<std::uint32_t>{0, 0, 0}));

    ready.flags = {1, 0, 1};
    ready.next(5);

    EXPECT_EQ(ready.epoch, 2u);
    EXPECT_EQ(ready.flags, (Vec<std::uint32_t>{1, 0, 1, 0, 0}));

    ready.next(2);

    EXPECT_EQ(ready.epoch, 3u);
    EXPECT_EQ(ready.flags, (Vec<std::uint32_t>{1, 0}));
}

TEST(KluReady, WrapAroundForgetsEveryFlag) {
    Ready ready;
    ready.flags = {7, Ready::largest_epoch, 1};
    ready.epoch = Ready::largest_epoch;

    ready.next(4);

    EXPECT_EQ(ready.epoch, 1u);
    EXPECT_EQ(ready.flags, (Vec<std::uint32_t>{0, 0, 0, 0}));

    ready.epoch = Ready::largest_epoch - 1;
    ready.next(1);

    EXPECT_EQ(ready.epoch, Ready::largest_epoch);  // the largest epoch is an ordinary one
    EXPECT_EQ(ready.flags, Vec<std::uint32_t>{0});
}

// A stall costs its own call: the next call runs in parallel again, on half the workers, down
// to a serial replay; after four clean calls the count that stalled is tried again, and once
// such a probe has stalled, one worker more at a time, kept when it runs clean.
TEST(KluReady, AStallHalvesTheWorkersAndCleanCallsProbeOneMore) {
    Ready ready;
    const auto calls_at = [&](std::size_t w) {
        std::size_t calls = 0;
        for (;; ++calls) {
            const std::size_t got = ready.begin_call(8);
            if (got != w) return std::pair{calls, got};
            ready.end_call(got, false);
        }
    };
    using Run = std::pair<std::size_t, std::size_t>;

    EXPECT_EQ(ready.begin_call(8), 8u);
    ready.end_call(8, false);
    EXPECT_EQ(ready.begin_call(8), 8u);
    EXPECT_EQ(ready.begin_call(0), 1u);
    ready.end_call(8, true);
    EXPECT_EQ(ready.begin_call(8), 4u);
    ready.end_call(4, false);
    EXPECT_EQ(calls_at(4), (Run{3, 8}));
    ready.end_call(8, true);  // the probe stalls: back to four, the clean run restarts
    EXPECT_EQ(calls_at(4), (Run{4, 5}));
    ready.end_call(5, true);  // so does the next one
    EXPECT_EQ(calls_at(4), (Run{4, 5}));
    ready.end_call(5, false);  // a clean probe keeps its worker
    EXPECT_EQ(calls_at(5), (Run{4, 6}));
    EXPECT_EQ(ready.begin_call(4), 4u);  // never more than the pool

    ready.end_call(5, true);
    ready.end_call(2, true);
    EXPECT_EQ(ready.begin_call(8), 1u);  // serial, with a probe every fifth call
    EXPECT_EQ(calls_at(1), (Run{4, 2}));
    ready.end_call(2, true);
    EXPECT_EQ(calls_at(1), (Run{4, 2}));
    ready.end_call(2, false);
    EXPECT_EQ(ready.begin_call(8), 2u);
}

// A brief replay goes serial at its first stall, and every stalled probe doubles the clean
// calls before the next one (up to 64); a clean probe brings the wait back to four.
TEST(KluReady, ABriefReplayGoesSerialAndBacksOffItsProbes) {
    Ready ready;
    const auto serial_calls = [&] {
        std::size_t calls = 0;
        while (ready.begin_call(8) == 1) {
            ready.end_call(1, false, true);
            ++calls;
        }
        return calls;
    };

    ready.end_call(8, true, true);
    EXPECT_EQ(ready.begin_call(8), 1u);
    EXPECT_EQ(serial_calls(), 4u);
    EXPECT_EQ(ready.begin_call(8), 8u);  // the count that stalled, once
    ready.end_call(8, true, true);
    for (const std::size_t wait : {8u, 16u, 32u, 64u, 64u}) {
        EXPECT_EQ(serial_calls(), wait);
        EXPECT_EQ(ready.begin_call(8), 2u);
        ready.end_call(2, true, true);  // the probe stalls
    }
    EXPECT_EQ(serial_calls(), 64u);
    ready.end_call(2, false, true);  // a clean probe keeps its worker and the wait is four again
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ready.begin_call(8), 2u);
        ready.end_call(2, false, true);
    }
    EXPECT_EQ(ready.begin_call(8), 3u);
    ready.end_call(3, false, true);
    ready.end_call(3, true, true);  // a stall that is no probe: serial again
    EXPECT_EQ(ready.begin_call(8), 1u);
}

// A stall whose late workers are known leaves the workers that found a free core; a brief
// replay with more than half of them late goes serial, and a stalled probe keeps its count. A
// replay that lost to one worker leaves no more than half its workers (a brief one none), even
// when most of them started in time.
TEST(KluReady, AStallKeepsTheWorkersThatStartedInTime) {
    const struct {
        std::size_t workers;
        std::size_t late;
        bool brief;
        bool lost;
        std::size_t next;
    } cases[] = {
        {8, 2, false, false, 6}, {8, 7, false, false, 1}, {3, 3, false, false, 1},
        {8, 1, false, false, 7}, {8, 4, true, false, 4},  {8, 5, true, false, 1},
        {2, 1, true, false, 1},  {6, 2, true, false, 4},  {8, 0, true, true, 1},
        {8, 1, true, true, 1},   {8, 0, false, true, 4},  {8, 1, false, true, 4},
        {8, 6, false, true, 2},  {3, 3, false, true, 1},  {1, 0, false, true, 1},
    };
    for (const auto& c : cases) {
        Ready ready;
        ready.end_call(c.workers, true, c.brief, c.late, c.lost);
        EXPECT_EQ(ready.begin_call(8), c.next)
            << c.workers << " " << c.late << " " << c.brief << " " << c.lost;
    }
    // A lost probe keeps the count it probed from.
    Ready probed;
    probed.end_call(8, true, false, 4);
    for (std::size_t i = 0; i < Ready::probe_after; ++i) probed.end_call(4, false);
    ASSERT_EQ(probed.begin_call(8), 8u);
    probed.end_call(8, true, false, 1, true);
    EXPECT_EQ(probed.begin_call(8), 4u);

    Ready ready;
    ready.end_call(8, true, false, 2);
    for (std::size_t i = 0; i < Ready::probe_after; ++i) {
        EXPECT_EQ(ready.begin_call(8), 6u);
        ready.end_call(6, false);
    }
    EXPECT_EQ(ready.begin_call(8), 8u);
    ready.end_call(8, true, false, 1);  // the probe's late worker: back to six
    for (std::size_t i = 0; i < Ready::probe_after; ++i) {
        EXPECT_EQ(ready.begin_call(8), 6u);
        ready.end_call(6, false);
    }
    EXPECT_EQ(ready.begin_call(8), 7u);
}

// One stall on free cores costs its call and the clean calls before the next probe, which
// goes straight back to the count that stalled; a probe never asks for more than the pool.
TEST(KluReady, AFirstProbeGoesBackToTheCountThatStalled) {
    const struct {
        std::size_t workers;
        std::size_t late;
        bool brief;
        std::size_t threads;
        std::size_t probe;
    } cases[] = {
        {8, 1, false, 8, 8}, {8, 0, false, 8, 8}, {8, 0, true, 8, 8},
        {6, 2, true, 8, 6},  {8, 3, false, 6, 6}, {3, 3, false, 8, 3},
    };
    for (const auto& c : cases) {
        Ready ready;
        ready.end_call(c.workers, true, c.brief, c.late);
        for (std::size_t i = 0; i < Ready::probe_after; ++i) {
            const std::size_t w = ready.begin_call(c.threads);
            EXPECT_LT(w, c.probe) << c.workers << " " << c.late;
            ready.end_call(w, false, c.brief);
        }
        const std::size_t probe = ready.begin_call(c.threads);
        EXPECT_EQ(probe, c.probe) << c.workers << " " << c.late << " " << c.threads;
        ready.end_call(probe, false, c.brief);  // a clean probe keeps its workers
        EXPECT_EQ(ready.begin_call(c.threads), c.probe) << c.workers << " " << c.late;
    }
}

// Brief below 3 · 2^21 of work plus 128 per column, whatever the column count.
TEST(KluReady, BriefReplaysLieBelowTheBar) {
    constexpr std::size_t bar = std::size_t{3} << 21;
    const struct {
        std::size_t work;
        std::size_t n;
        bool brief;
    } cases[] = {
        {0, 0, true},
        {bar - 129, 1, true},
        {bar - 128, 1, false},
        {bar, 0, false},
        {0, bar / 128 - 1, true},
        {0, bar / 128, false},
        {0, static_cast<std::size_t>(-1), false},
        {static_cast<std::size_t>(-1), 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brief_replay(c.work, c.n), c.brief) << c.work << " " << c.n;
    }
}

// A replay is slow below half the speed of its workers; at exactly half, on one worker, in no
// time or with a NaN figure it is not.
TEST(KluSlowReplay, RunsBelowHalfItsWorkersSpeed) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double serial;
        double wall;
        std::size_t workers;
        bool slow;
    } cases[] = {
        {9.9, 2.8, 6, false}, {9.9, 2.8, 8, true},  {10.0, 5.0, 4, false}, {10.0, 5.01, 4, true},
        {10.0, 10.0, 2, false}, {10.0, 10.5, 2, true}, {10.0, 100.0, 1, false},
        {10.0, 0.0, 8, false}, {nan, 5.0, 8, false},   {10.0, nan, 8, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slow_replay(c.serial, c.wall, c.workers), c.slow)
            << c.serial << " " << c.wall << " " << c.workers;
    }
}

TEST(KluDiagnosticsFlops, ComeFromTheEstimateOrAreZero) {
    Diagnostics d;

    EXPECT_EQ(diagnostics_flops(d), 0u);

    d.estimate = MemoryEstimate{.factor_flops = 1234};

    EXPECT_EQ(diagnostics_flops(d), 1234u);
}

}  // namespace
}  // namespace tovek::numeric::klu
