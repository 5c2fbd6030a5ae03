// Supernodal analysis: empty analysis, tree levels, thread recommendation, worker stacks,
// decisions, heap bytes and the once-built slots under concurrent callers.

#include "numeric/supernodal/analysis.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "support/supernodal_forests.hpp"

namespace tovek::numeric::supernodal {
namespace {

using symbolic::OrderingMethod;
using symbolic::supernode::Supernode;

// An analysis over bare supernodes (no pattern): enough for levels and the recommendation.
SupernodalAnalysis over(std::vector<Supernode> sns) {
    symbolic::SymbolicFactorization sym;
    for (const auto& s : sns) sym.n += s.ncols;
    // An empty supernode list would otherwise leave the order at 0.
    sym.n = std::max<std::uint64_t>(sym.n, 1);
    sym.supernodes.assign(sns.begin(), sns.end());
    return SupernodalAnalysis::from_symbolic(std::move(sym), 0);
}

// `leaves` one-column leaves under one root whose front has `root_rows` rows.
std::vector<Supernode> star(std::uint64_t leaves, std::uint64_t root_rows, std::uint64_t root_cols) {
    // Leaves take indices 0 to leaves - 1 and the root comes last, so children precede their
    // parent. The columns are contiguous too: leaf s owns column s, and the root starts at column
    // `leaves`.
    std::vector<Supernode> sns(leaves + 1);
    for (std::uint64_t s = 0; s < leaves; ++s) sns[s] = {{}, s, 1, 2};
    sns[leaves].first = leaves;
    sns[leaves].ncols = root_cols;
    sns[leaves].nrows = root_rows;
    for (std::uint64_t s = 0; s < leaves; ++s) sns[leaves].children.push_back(s);
    return sns;
}

TEST(SupernodalAnalysis, EmptyPatternGivesTheEmptyAnalysis) {
    const std::vector<std::uint64_t> col_ptr{0};
    const numeric::SolverSettings settings;

    const Result<SupernodalAnalysis> a = SupernodalAnalysis::analyze_with(0, col_ptr, {}, settings);

    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body(), nullptr);
    EXPECT_EQ(a->heap_bytes(), 0u);
    // Success with a null schedule means there is nothing to schedule, unlike a refused schedule,
    // which holds no value at all.
    ASSERT_TRUE(a->ll_schedule().has_value());
    EXPECT_EQ(*a->ll_schedule(), nullptr);
    const Decisions d = a->decisions(OrderingMethod::Amd);
    EXPECT_EQ(d.ordering_requested, "Amd");
    EXPECT_EQ(d.ordering_used, "Amd");
    EXPECT_EQ(d.amalgamation, "");
    EXPECT_EQ(d.n_supernodes + d.max_front + d.tree_levels + d.btf_blocks, 0u);
    // Requests of 0 and 1 give one thread; 2 and 7 both give two, the ceiling for an analysis this
    // small.
    for (std::uint64_t r : {0, 1, 2, 7}) EXPECT_EQ(recommend_threads_for_sym(*a, r), r < 2 ? 1 : 2);
}

// Levels count upwards from the leaves: in a chain of four, supernode k sits alone on level k,
// while a star has its three leaves on level 0 and the root on level 1.
TEST(SupernodalAnalysis, LevelsOfChainsAndStars) {
    const SupernodalAnalysis chain =
        SupernodalAnalysis::from_symbolic(testing::chain_symbolic(4), 0);
    const SupernodalAnalysis s = over(star(3, 4, 1));

    const auto& cl = chain.body()->levels;
    ASSERT_EQ(cl.size(), 4u);
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(std::vector<std::uint64_t>(cl[k].begin(), cl[k].end()), std::vector<std::uint64_t>{k});
    const auto& sl = s.body()->levels;
    ASSERT_EQ(sl.size(), 2u);
    EXPECT_EQ(sl[0].size(), 3u);
    EXPECT_EQ(sl[1].size(), 1u);
    EXPECT_EQ(s.decisions(OrderingMethod::Auto).tree_levels, 2u);
    EXPECT_EQ(s.decisions(OrderingMethod::Auto).max_front, 4u);
}

TEST(SupernodalAnalysis, RecommendsThreadsByWidthFrontAndWork) {
    struct Case {
        std::string_view name;
        std::vector<Supernode> sns;
        std::uint64_t requested, expected;
    };
    // The first row stays just under both limits, 128 supernodes on a level and 512 front rows,
    // and gets 2 threads; reaching either limit gives 4. With work as columns times rows squared,
    // a root of 3 columns and 10000 rows reaches 3 * 10000^2 = 3e8 and gets all 16 requested,
    // while 9999 rows give 299940003 and fall back to 4. The request caps the result, hence 3 in
    // the last row.
    const std::vector<Case> cases = {
        {"narrow and small", star(127, 511, 1), 16, 2},
        {"requested 0 counts as 1", star(127, 511, 1), 0, 1},
        {"a front of exactly 512 rows", star(3, 512, 1), 16, 4},
        {"a level of exactly 128 supernodes", star(128, 4, 1), 16, 4},
        {"work of exactly 3e8", star(3, 10000, 3), 16, 16},
        {"work just below 3e8", star(0, 9999, 3), 16, 4},
        {"fewer requested than four", star(3, 512, 1), 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recommend_threads_for_sym(over(c.sns), c.requested), c.expected);
    }
}

// The size grows by 32768 bytes per unit of the argument: 512 units make exactly 16 MiB, so 513 is
// the first value above the lower bound, and 262144 units make exactly 8 GiB.
TEST(SupernodalAnalysis, WorkerStackIsClampedBetweenSixteenMebibytesAndEightGibibytes) {
    EXPECT_EQ(SupernodalAnalysis::worker_stack_bytes(0), 16u << 20);
    EXPECT_EQ(SupernodalAnalysis::worker_stack_bytes(512), 16u << 20);
    EXPECT_EQ(SupernodalAnalysis::worker_stack_bytes(513), 513u * 32768);
    EXPECT_EQ(SupernodalAnalysis::worker_stack_bytes(262143), 262143ull * 32768);
    EXPECT_EQ(SupernodalAnalysis::worker_stack_bytes(262144), 8ull << 30);
    EXPECT_EQ(SupernodalAnalysis::worker_stack_bytes(~0ull), 8ull << 30);
}

TEST(SupernodalAnalysis, AnalysesAPatternAndPassesOrderingErrorsThrough) {
    const auto pattern = testing::chain_symbolic(30).pattern;
    numeric::SolverSettings settings;

    const Result<SupernodalAnalysis> a =
        SupernodalAnalysis::analyze_with(30, pattern.col_ptr, pattern.row_idx, settings);
    // Thirty zeros have the right length but are not a permutation, so the ordering step must
    // reject them. The valid analysis has to run before this line because both calls use the same
    // settings object.
    settings.race.given_ordering = std::make_shared<const std::vector<std::uint64_t>>(30, 0);
    const Result<SupernodalAnalysis> bad =
        SupernodalAnalysis::analyze_with(30, pattern.col_ptr, pattern.row_idx, settings);

    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->n(), 30u);
    EXPECT_EQ(a->nnz(), pattern.row_idx.size());
    EXPECT_GT(a->decisions(OrderingMethod::Auto).n_supernodes, 0u);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
}

TEST(SupernodalAnalysis, SlotsAreBuiltOnceForConcurrentCallersAndCountedAfterwards) {
    const auto sym = testing::chain_symbolic(200);
    const auto pattern = sym.pattern;
    const SupernodalAnalysis a = SupernodalAnalysis::from_symbolic(sym, pattern.row_idx.size());
    // Taken before either slot is filled, so the later difference is exactly what the slots add.
    const std::uint64_t before = a.heap_bytes();
    constexpr int callers = 8;
    // Sized before the threads start, so that each thread writes its own element and no lock is
    // needed.
    std::vector<const LlSchedule*> schedules(callers);
    std::vector<const InputProgram*> inputs(callers);
    std::latch start(callers);

    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            // Holds the threads until all eight have arrived, which makes them likely to reach the
            // empty slots together.
            start.arrive_and_wait();
            schedules[t] = *a.ll_schedule();
            inputs[t] = &a.body()->symmetric_input(pattern.col_ptr, pattern.row_idx);
        });
    // Destroying a jthread joins it, so the results are complete and can be read without
    // synchronization below.
    threads.clear();

    for (int t = 1; t < callers; ++t) {
        // Equal addresses show that the callers received one shared object, not equal copies.
        EXPECT_EQ(schedules[t], schedules[0]);
        EXPECT_EQ(inputs[t], inputs[0]);
    }
    // Each slot is counted once, however many callers asked for it.
    EXPECT_EQ(a.heap_bytes(), before + schedules[0]->heap_bytes() + inputs[0]->heap_bytes());
}

TEST(SupernodalAnalysis, ARefusedScheduleIsRefusedForEveryCaller) {
    symbolic::SymbolicFactorization sym;
    // One more than the largest 32-bit unsigned value. Setting the order alone is enough to have
    // the schedule refused, with no large arrays allocated.
    sym.n = std::uint64_t{1} << 32;
    const SupernodalAnalysis a = SupernodalAnalysis::from_symbolic(std::move(sym), 0);
    const std::uint64_t before = a.heap_bytes();

    EXPECT_FALSE(a.ll_schedule().has_value());
    // The second call must report the refusal again rather than hand out an empty or partly built
    // slot.
    EXPECT_FALSE(a.ll_schedule().has_value());
    EXPECT_EQ(a.heap_bytes(), before);
}

}  // namespace
}  // namespace tovek::numeric::supernodal
