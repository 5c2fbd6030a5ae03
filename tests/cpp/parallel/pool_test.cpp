/*
 * Exercises PoolCache, ScopedPool and the helpers that size stacks. A cache lookup returns a
 * stored pool that fits the request, or else calls the factory and stores what it builds; the
 * PoolCache cases pass in a RecordingFactory to observe those calls. Entries are kept from least
 * to most recently used, four at the most. The sizing helpers form a chain: supernode_tree_depth
 * gives a depth, stack_for_depth turns a depth into bytes, and adjust_stack rounds bytes up as the
 * cache does.
 */
#include "parallel/pool.hpp"

#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/enter.hpp"
#include "parallel/frame.hpp"

namespace tovek::parallel {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// A factory that records what it was asked to build and hands out cheap real pools, or
// refuses while `refuse` is set.
struct RecordingFactory {
    std::vector<std::pair<std::size_t, std::size_t>> built;
    bool refuse = false;

    // The returned function holds a pointer to this object, so the object must stay in place and
    // outlive the cache. The tests declare it before the cache, which means it is destroyed after
    // it.
    PoolFactory factory() {
        return [this](std::size_t threads, std::size_t stack) -> PoolHandle {
            if (refuse) return nullptr;
            built.emplace_back(threads, stack);
            // The pool has one worker whatever was requested, so the keys seen in the cache must
            // come from the request and not from the pool.
            return ScopedPool::build(1, 0);
        };
    }
};

std::vector<std::pair<std::size_t, std::size_t>> keys(const PoolCache& cache) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& e : cache.entries()) out.emplace_back(e.threads, e.stack);
    return out;
}

using Keys = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(PoolCache, ReusesAMatchingPoolAndBuildsOnAMiss) {
    struct Case {
        std::string_view name;
        std::pair<std::size_t, std::size_t> cached;
        std::pair<std::size_t, std::size_t> request;
        bool builds;
    };
    // The worker count must match exactly. An explicit stack is served by an equal or larger
    // explicit one, so 32 MiB covers 16 MiB but not 64 MiB; stack 0 matches only stack 0.
    const Case cases[] = {
        {"same default-stack pool", {4, 0}, {4, 0}, false},
        {"smaller stack served by larger", {4, 32 * MiB}, {4, 16 * MiB}, false},
        {"larger stack needs a new pool", {4, 32 * MiB}, {4, 64 * MiB}, true},
        {"default stack never served by an explicit one", {4, 32 * MiB}, {4, 0}, true},
        {"other worker count", {4, 32 * MiB}, {2, 16 * MiB}, true},
        {"explicit stack never served by a default one", {4, 0}, {4, 16 * MiB}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFactory made;
        PoolCache cache(made.factory());
        const PoolHandle first = cache.lookup(c.cached.first, c.cached.second);

        const PoolHandle second = cache.lookup(c.request.first, c.request.second);

        ASSERT_TRUE(first && second);
        EXPECT_EQ(made.built.size(), c.builds ? 2u : 1u);
        EXPECT_EQ(second == first, !c.builds);
    }
}

TEST(PoolCache, RaisesStacksToAPowerOfTwo) {
    struct Case {
        std::size_t asked, stored;
    };
    // Zero stays zero, because it asks for the default stack. 513 * 32768 is 16809984, just above
    // 16 MiB, and becomes 32 MiB. Above 2^63 no larger power of two fits in 64 bits, so the value
    // is kept.
    const Case cases[] = {{0, 0},
                          {1, 1},
                          {2, 2},
                          {16 * MiB, 16 * MiB},
                          {16 * MiB + 1, 32 * MiB},
                          {513 * 32768, 32 * MiB},
                          {(std::size_t{1} << 63) + 1, (std::size_t{1} << 63) + 1},
                          {std::numeric_limits<std::size_t>::max(),
                           std::numeric_limits<std::size_t>::max()}};
    for (const Case c : cases) {
        SCOPED_TRACE(c.asked);
        RecordingFactory made;
        PoolCache cache(made.factory());

        (void)cache.lookup(3, c.asked);

        EXPECT_EQ(made.built, (Keys{{3, c.stored}}));
        EXPECT_EQ(keys(cache), (Keys{{3, c.stored}}));
    }
}

TEST(PoolCache, KeepsLeastRecentlyUsedFirst) {
    RecordingFactory made;
    PoolCache cache(made.factory());
    const PoolHandle small = cache.lookup(4, 32 * MiB);
    (void)cache.lookup(4, 64 * MiB);
    (void)cache.lookup(1, 0);
    (void)cache.lookup(2, 0);

    // Both stacked pools match; the one nearer the front wins and moves to the end.
    const PoolHandle hit = cache.lookup(4, 16 * MiB);

    EXPECT_EQ(hit, small);
    EXPECT_EQ(keys(cache), (Keys{{4, 64 * MiB}, {1, 0}, {2, 0}, {4, 32 * MiB}}));
    EXPECT_EQ(made.built.size(), 4u);
}

TEST(PoolCache, EvictsTheLeastRecentlyUsedPoolWhichStaysUsableByItsHolder) {
    RecordingFactory made;
    PoolCache cache(made.factory());
    const PoolHandle oldest = cache.lookup(1, 0);
    (void)cache.lookup(2, 0);
    (void)cache.lookup(3, 0);
    (void)cache.lookup(4, 0);
    (void)cache.lookup(2, 0);  // a hit: (1, 0) stays first, (3, 0) becomes second

    (void)cache.lookup(5, 0);
    (void)cache.lookup(6, 0);

    // After the hit the order is 1, 3, 4, 2. Looking up 5 drops 1 and leaves 3, 4, 2, 5; looking
    // up 6 then drops 3.
    EXPECT_EQ(keys(cache), (Keys{{4, 0}, {2, 0}, {5, 0}, {6, 0}}));
    EXPECT_EQ(enter(*oldest, [] { return parallel::threads(); }), 1u);
}

TEST(PoolCache, ARefusedBuildReturnsNoPoolAndChangesNothing) {
    RecordingFactory made;
    PoolCache cache(made.factory());
    // Four pools fill the cache, so a miss would normally evict; the refused build must leave even
    // the oldest entry in place.
    for (std::size_t t = 1; t <= 4; ++t) (void)cache.lookup(t, 0);
    const Keys before = keys(cache);
    made.refuse = true;

    const PoolHandle none = cache.lookup(9, 0);

    EXPECT_FALSE(none);
    EXPECT_EQ(keys(cache), before);
}

TEST(ScopedPool, ClampsHugeWorkerCountsBeforeBuildingTheArena) {
    const std::size_t huge = std::numeric_limits<std::size_t>::max();

    const PoolHandle pool = ScopedPool::build(huge, 0);

    ASSERT_TRUE(pool);
    // threads() reports the count as requested, while concurrency() reports the clamped one that
    // jobs inside the pool see.
    EXPECT_EQ(pool->threads(), huge);
    EXPECT_EQ(pool->concurrency(), worker_limit());
    EXPECT_EQ(enter(*pool, [] { return parallel::threads(); }), pool->concurrency());
}

// No address space can hold stacks of these sizes. The build must answer with an empty handle; an
// exception would fail the test.
TEST(ScopedPool, AStackTheSystemCannotGiveRefusesTheBuild) {
    for (const std::size_t stack :
         {std::size_t{1} << 62, (std::size_t{1} << 63) + 1, ~std::size_t{0}}) {
        SCOPED_TRACE(stack);
        EXPECT_FALSE(ScopedPool::build(2, stack));
    }
}

TEST(ScopedPool, TheThreadCacheRefusesSilentlyAndStaysUnchanged) {
    PoolCache& cache = thread_pool_cache();
    // This is the thread's real cache, which earlier tests may have filled, so the contents are
    // compared with a snapshot and not with an empty list.
    const Keys before = keys(cache);

    const PoolHandle none = scoped_pool(2, std::size_t{1} << 62);

    EXPECT_FALSE(none);
    EXPECT_EQ(keys(cache), before);
}

TEST(StackForDepth, ClampsThirtyTwoKibPerLevel) {
    struct Case {
        std::size_t depth, bytes;
    };
    // The bounds are met exactly at 512 levels (512 * 32 KiB = 16 MiB) and at 262144 levels
    // (262144 * 32 KiB = 8 GiB); the neighbours 513 and 262143 show plain multiplication in
    // between.
    const Case cases[] = {{0, 16 * MiB},
                          {1, 16 * MiB},
                          {512, 16 * MiB},
                          {513, 513 * 32768},
                          {1000, 1000 * 32768},
                          {262143, 262143 * std::size_t{32768}},
                          {262144, std::size_t{8} << 30},
                          {std::numeric_limits<std::size_t>::max(), std::size_t{8} << 30}};
    for (const Case c : cases) {
        SCOPED_TRACE(c.depth);
        EXPECT_EQ(stack_for_depth(c.depth), c.bytes);
    }
    // 513 and 1000 levels ask for 16809984 and 32768000 bytes; both round up to 33554432, so trees
    // of either depth can share one pool.
    EXPECT_EQ(adjust_stack(stack_for_depth(513)), 32 * MiB);
    EXPECT_EQ(adjust_stack(stack_for_depth(1000)), 32 * MiB);
}

TEST(SupernodeTreeDepth, CountsTheTallestRootInSupernodes) {
    using Children = std::vector<std::vector<std::size_t>>;
    struct Case {
        std::string_view name;
        Children children;
        std::size_t depth;
    };
    // Each inner list holds the child indices of that supernode. In the bushy tree 5 has child 3
    // and 3 has child 0, which gives 3 levels. Parents may stand before or after their children in
    // the array.
    const Case cases[] = {
        {"no supernodes", {}, 0},
        {"one supernode", {{}}, 1},
        {"chain of four, parents last", {{}, {0}, {1}, {2}}, 4},
        {"chain of three, parents first", {{1}, {2}, {}}, 3},
        {"chain of three and a lone node", {{}, {0}, {1}, {}}, 3},
        {"bushy tree", {{}, {}, {}, {0, 1, 2}, {}, {3, 4}}, 3},
        {"uneven children", {{}, {0}, {}, {1, 2}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(supernode_tree_depth(c.children), c.depth);
    }
}

TEST(SupernodeTreeDepth, WalksDeepChainsWithoutRecursion) {
    struct Node {
        std::vector<unsigned> kids;
    };
    constexpr std::size_t n = 200000;  // recursion this deep would overflow the stack
    std::vector<Node> nodes(n);
    // Each node has its predecessor as only child, so the root is the last node and the chain is n
    // levels tall.
    for (std::size_t s = 1; s < n; ++s) nodes[s].kids.push_back(static_cast<unsigned>(s - 1));

    const std::size_t depth =
        supernode_tree_depth(nodes, [](const Node& node) -> const auto& { return node.kids; });

    EXPECT_EQ(depth, n);
}

// A requested count of zero stands for all cores, so this answer must not be zero itself.
TEST(AllCores, IsAtLeastOne) { EXPECT_GE(all_cores(), 1u); }

}  // namespace
}  // namespace tovek::parallel
