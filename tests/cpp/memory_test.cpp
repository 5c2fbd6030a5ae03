/*
 * Checks the arithmetic that predicts memory use: the peak of a plan, buffer growth, bytes per
 * worker, and the largest sum of bytes that tree nodes can hold at once. Expected values are
 * worked out by hand or come from brute_force_peak, which tries every subset of small random
 * forests. Trees reach concurrent_peak through the helper peak, except in the test that passes its
 * own callbacks. Results too large for 64 bits must stop at max64 instead of wrapping.
 */
#include "memory.hpp"

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tovek {
namespace {

constexpr std::uint64_t max64 = saturated;

TEST(MemoryPlan, PeakIsTheLargerOfDuringAndAfterTheFactorization) {
    // The analysis bytes count in both phases: 100 + max(50, 10 + 20 + 5 + 1) = 150. With a factor
    // peak of 30 the sum 36 wins and gives 136; the huge kept_bytes then overflows the sum, which
    // saturates.
    MemoryPlan plan{.analysis_bytes = 100,
                    .analysis_growth_bytes = 10,
                    .factor_bytes = 20,
                    .factor_peak_bytes = 50,
                    .solve_bytes = 5,
                    .kept_bytes = 1};
    EXPECT_EQ(plan.peak_bytes(), 150u);
    plan.factor_peak_bytes = 30;
    EXPECT_EQ(plan.peak_bytes(), 136u);
    plan.kept_bytes = max64 - 50;
    EXPECT_EQ(plan.peak_bytes(), max64);
}

TEST(GrowthModel, GrownAndPushedFollowTheDoublingRule) {
    struct Grown {
        std::uint64_t capacity, needed, result;
    };
    // A sufficient capacity stays; otherwise the larger of its double and the need is taken, so 10
    // becomes 20 for 15 but 25 for 25. Doubling 2^63 overflows and gives max64.
    const Grown grown_cases[] = {
        {10, 5, 10},  {10, 10, 10},   {10, 15, 20},
        {10, 25, 25}, {0, 0, 0},      {0, 3, 3},
        {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1, max64},
    };
    for (const auto& c : grown_cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " " << c.needed);
        EXPECT_EQ(grown(c.capacity, c.needed), c.result);
    }

    struct Pushed {
        std::uint64_t count, capacity;
    };
    // Nonzero counts get at least 4, then the next power of two: 5 gives 8 and 9 gives 16. Above
    // 2^63 no power of two fits in 64 bits.
    const Pushed pushed_cases[] = {
        {0, 0},   {1, 4},    {3, 4},    {4, 4},
        {5, 8},   {8, 8},    {9, 16},   {1000, 1024},
        {std::uint64_t{1} << 63, std::uint64_t{1} << 63},
        {(std::uint64_t{1} << 63) + 1, max64},
        {max64, max64},
    };
    for (const auto& c : pushed_cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(pushed(c.count), c.capacity);
    }
}

TEST(WorkerBytes, TakesTheLargestDemandsUpToTwoBuffersPerWorker) {
    constexpr std::uint64_t stack = 1048576;
    struct Case {
        std::string_view name;
        std::uint64_t element, span, planes, workers;
        std::vector<ScratchDemand> demands;
        WorkerBytes expected;
    };
    // In "greedy" two workers share four buffers: one of 100 entries and three of 50, so 250
    // entries of 16 bytes. Each worker adds its stack and 10 * 16 / 2 = 80 span bytes. The second
    // figure takes, per worker, the largest buffer, 16 * 100 = 1600 but at most 262144, plus half
    // the span bytes, 40.
    const Case cases[] = {
        {"no workers", 16, 100, 2, 0, {{100, 1}, {50, 10}}, {0, 0}},
        {"no demands", 16, 100, 2, 3, {}, {3 * (1600 + stack), 3 * 800}},
        {"greedy", 16, 10, 1, 2, {{100, 1}, {50, 10}},
         {2 * (80 + stack) + 16 * 250, 2 * (1600 + 40)}},
        {"greedy, other order", 16, 10, 1, 2, {{50, 10}, {100, 1}},
         {2 * (80 + stack) + 16 * 250, 2 * (1600 + 40)}},
        {"zero entries stop", 8, 0, 1, 4, {{0, 5}, {7, 2}}, {4 * stack + 8 * 14, 4 * 56}},
        {"kept scratch capped", 16, 0, 1, 1, {{1'000'000, 1}},
         {stack + 16'000'000, 262144}},
        {"budget spent", 16, 0, 1, 1, {{9, 1}, {8, 1}, {7, 5}}, {stack + 16 * 17, 144}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(worker_bytes(c.element, c.span, c.planes, c.workers, c.demands), c.expected);
    }
}

TEST(WorkerBytes, ElementSizeIsTwiceTheRealPart) {
    const std::vector<ScratchDemand> demands = {{10, 1}};
    // Element size 0 leaves only the fixed part, so the differences below are one buffer of 10
    // entries: 160 bytes at 16 each, 80 at 8. Real types are charged like their complex ones.
    const auto base = worker_bytes(0, 0, 1, 1, demands).working;

    EXPECT_EQ(worker_bytes<double>(0, 1, 1, demands).working - base, 160u);
    EXPECT_EQ(worker_bytes<std::complex<double>>(0, 1, 1, demands).working - base, 160u);
    EXPECT_EQ(worker_bytes<float>(0, 1, 1, demands).working - base, 80u);
    EXPECT_EQ(worker_bytes<std::complex<float>>(0, 1, 1, demands).working - base, 80u);
}

TEST(WorkerBytes, HugeWorkerCountsSaturate) {
    const std::vector<ScratchDemand> demands = {{max64, max64}, {5, max64}};

    EXPECT_EQ(worker_bytes(16, 1, 1, max64, demands), (WorkerBytes{max64, max64}));
    EXPECT_EQ(worker_bytes(16, max64, 2, 1, {}), (WorkerBytes{max64, max64}));
    EXPECT_EQ(pooled_bytes(3, max64, 100), max64);
}

// The values follow 2 * workers buffers: 4 * 2 * 262144 = 2097152 with the capped scratch, and 3 *
// 4 * 1000 = 12000 without the cap.
TEST(PooledBytes, CountsZeroWorkersAsOneAndCapsTheScratch) {
    EXPECT_EQ(pooled_bytes(4, 0, 1'000'000'000), 2097152u);
    EXPECT_EQ(pooled_bytes(3, 2, 1000), 12000u);
    EXPECT_EQ(pooled_bytes(0, 8, 1000), 0u);
}

// ---- concurrent_peak ----------------------------------------------------------------------

using Tree = std::vector<std::vector<std::size_t>>;

std::uint64_t peak(const Tree& tree, std::uint64_t workers, const std::vector<std::uint64_t>& e) {
    return concurrent_peak(
        tree.size(), [&](std::size_t i) -> const auto& { return tree[i]; }, workers,
        [&](std::size_t i) { return e[i]; });
}

TEST(ConcurrentPeak, SmallTreesByHand) {
    struct Case {
        std::string_view name;
        Tree tree;
        std::uint64_t workers;
        std::vector<std::uint64_t> bytes;
        std::uint64_t peak;
    };
    // Each worker gives two slots, and a node never counts together with its ancestor. Leaves 30 +
    // 40 = 70 beat a root of 50 but not one of 90. In the star two slots hold 5 + 4 = 9, four hold
    // 5 + 4 + 3 + 2 = 14.
    const Case cases[] = {
        {"empty", {}, 4, {}, 0},
        {"single node", {{}}, 4, {42}, 42},
        {"chain", {{}, {0}, {1}, {2}}, 4, {5, 9, 3, 7}, 9},
        {"two leaves, light root", {{}, {}, {0, 1}}, 1, {30, 40, 50}, 70},
        {"two leaves, heavy root", {{}, {}, {0, 1}}, 1, {30, 40, 90}, 90},
        {"zero workers act as one", {{}, {}, {0, 1}}, 0, {30, 40, 50}, 70},
        {"star, one worker takes two leaves", {{}, {}, {}, {}, {}, {0, 1, 2, 3, 4}}, 1,
         {1, 5, 3, 4, 2, 6}, 9},
        {"star, two workers take four leaves", {{}, {}, {}, {}, {}, {0, 1, 2, 3, 4}}, 2,
         {1, 5, 3, 4, 2, 6}, 14},
        {"two roots", {{}, {}, {1}}, 1, {10, 3, 4}, 14},
        {"huge demands saturate", {{}, {}, {0, 1}}, 4, {max64 - 1, 7, 1}, max64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peak(c.tree, c.workers, c.bytes), c.peak);
    }
}

// The heaviest set of at most 2 × max(workers, 1) nodes none of which is an ancestor of
// another, by trying every subset.
std::uint64_t brute_force_peak(const Tree& tree, std::uint64_t workers,
                               const std::vector<std::uint64_t>& e) {
    const std::size_t n = tree.size();
    // Children must have smaller indices than their parents, so that a child's mask is complete
    // when the parent reads it. The 32-bit masks need n below 32.
    std::vector<std::uint32_t> descendants(n, 0);  // bit mask per node, itself excluded
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c : tree[i]) descendants[i] |= descendants[c] | (1u << c);
    // Cutting workers to 64 first keeps the doubling from wrapping for max64; 128 slots are
    // already more than a 32-bit set can fill.
    const std::uint64_t slots =
        2 * std::max<std::uint64_t>(std::min<std::uint64_t>(workers, 64), 1);
    std::uint64_t best = 0;
    for (std::uint32_t set = 0; set < (1u << n); ++set) {
        if (static_cast<std::uint64_t>(std::popcount(set)) > slots) continue;
        std::uint64_t sum = 0;
        bool antichain = true;
        for (std::size_t i = 0; i < n && antichain; ++i) {
            if (!(set >> i & 1)) continue;
            // Looking downwards is enough: of two related nodes in the set, the upper one finds
            // the lower.
            antichain = (descendants[i] & set) == 0;
            sum += e[i];
        }
        if (antichain) best = std::max(best, sum);
    }
    return best;
}

TEST(ConcurrentPeak, MatchesBruteForceOnRandomForests) {
    std::mt19937_64 rng(20240611);
    for (int trial = 0; trial < 400; ++trial) {
        // At most 12 nodes keeps the search to 4096 subsets per call.
        const std::size_t n = 1 + rng() % 12;
        Tree tree(n);
        // The parent is drawn from i + 1 to n - 1, which puts children first; the last node is
        // always a root.
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (rng() % 5 != 0) tree[i + 1 + rng() % (n - i - 1)].push_back(i);  // else a root
        std::vector<std::uint64_t> e(n);
        for (auto& v : e) v = rng() % 100;

        for (const std::uint64_t workers : {0ul, 1ul, 2ul, 3ul, 7ul, 1ul << 40, max64}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " workers " << workers);
            ASSERT_EQ(peak(tree, workers, e), brute_force_peak(tree, workers, e));
        }
    }
}

TEST(ConcurrentPeak, UnboundedWorkerCountOnALargeTreeGivesTheWholeFrontier) {
    // 100000 leaves under one root: every leaf can be live at once.
    constexpr std::size_t leaves = 100000;
    Tree tree(leaves + 1);
    for (std::size_t i = 0; i < leaves; ++i) tree[leaves].push_back(i);
    std::vector<std::uint64_t> e(leaves + 1, 3);

    // Doubling max64 workers into slots must not wrap, or fewer leaves would count. Four workers
    // have eight slots of 3 bytes each.
    EXPECT_EQ(peak(tree, max64, e), 3 * leaves);
    EXPECT_EQ(peak(tree, 4, e), 3 * 8);
}

// Both leaves fit the two slots of one worker, and 4 + 6 = 10 exceeds the root's 5.
TEST(ConcurrentPeak, ReadsChildrenOfAnyIndexType) {
    struct Node {
        std::vector<std::uint32_t> children;
        std::uint64_t bytes;
    };
    const std::vector<Node> nodes = {{{}, 4}, {{}, 6}, {{0, 1}, 5}};

    const auto p = concurrent_peak(
        nodes.size(), [&](std::size_t i) -> const auto& { return nodes[i].children; }, 1,
        [&](std::size_t i) { return nodes[i].bytes; });

    EXPECT_EQ(p, 10u);
}

}  // namespace
}  // namespace tovek
