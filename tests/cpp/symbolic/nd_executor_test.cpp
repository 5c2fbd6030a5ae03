/*
 * Checks that the pool-backed executor runs what it is given, and that nested dissection yields
 * the same permutation with it as without it. Both tests repeat their work in each calling context
 * and create the executor inside that context; the second compares every result with one serial
 * run made beforehand.
 */
#include "symbolic/nd_executor.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nested_dissection/nested_dissection.hpp"
#include "support/calling_contexts.hpp"
#include "support/ordering_patterns.hpp"

namespace tovek::symbolic {
namespace {

using testing::OwnedPattern;

TEST(PoolExecutor, RunsEveryClosureOnceAndReportsThePoolSize) {
    for (const auto& c : testing::calling_contexts) {
        SCOPED_TRACE(c.name);
        testing::run_in(c, [&] {
            const PoolExecutor executor;
            // Closures may run on several threads at once, hence the atomic counters. The checks
            // below also rely on for_each and join returning after their closures have finished.
            std::vector<std::atomic<int>> hits(100);
            std::atomic<int> a{0};
            std::atomic<int> b{0};

            executor.for_each(hits.size(), [&](std::size_t i) { hits[i] += 1; });
            executor.join([&] { a += 1; }, [&] { b += 1; });

            for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
            EXPECT_EQ(a.load() + b.load(), 2);
            // The size is compared just for contexts that state a positive pool_threads.
            if (c.pool_threads > 0) {
                EXPECT_EQ(executor.threads(), tovek::testing::pool_size(c));
            }
        });
    }
}

// The permutation of nested dissection is the same on every pool size and from outside every
// pool; the small gates make every subgraph above the leaf size fork and every level contract
// in chunks.
TEST(PoolExecutor, NestedDissectionIsIdenticalOnOneAndManyWorkers) {
    std::vector<std::pair<int, int>> islands;
    for (int v = 0; v + 1 < 20000; ++v) {
        // Leaving out the edges after 3999, 7999, 11999 and 15999 cuts the 20000 vertices into
        // five separate paths of 4000.
        if (v % 4000 != 3999) islands.emplace_back(v, v + 1);
    }
    struct Case {
        std::string_view name;
        OwnedPattern pattern;
        bool small_gates;
    };
    const Case cases[] = {
        {"grid 2-d", testing::grid(120, 2), true},
        {"grid 3-d, default gates", testing::grid(28, 3), false},
        {"random", testing::random_symmetric(6000, 0.0008, 3), true},
        {"disconnected", testing::from_edges(20000, islands, true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tovek_metis::NdOptions options;
        options.seed = 5;
        if (c.small_gates) {
            options.nd_parallel_min_vertices = 300;
            options.nd_parallel_min_edges = 0;
        }
        // The reference run is given no executor. Its options, seed included, are reused unchanged
        // for the pooled runs, so a different permutation would point to the scheduling.
        const auto serial = tovek_metis::metis_order_full(c.pattern.view(), options);
        ASSERT_TRUE(serial.has_value());
        ASSERT_TRUE(testing::is_permutation(serial->perm, c.pattern.n));
        for (const auto& context : testing::calling_contexts) {
            SCOPED_TRACE(context.name);

            const auto pooled = testing::run_in(context, [&] {
                const PoolExecutor executor;
                return tovek_metis::metis_order_full(c.pattern.view(), options, executor);
            });

            ASSERT_TRUE(pooled.has_value());
            EXPECT_EQ(pooled->perm, serial->perm);
        }
    }
}

}  // namespace
}  // namespace tovek::symbolic
