/*
 * Checks how a quotient-graph workspace is laid out from a symmetric sparsity pattern before
 * elimination starts. Small patterns with known degrees are built by hand and turned into a
 * workspace, whose lists, degree buckets and counters are compared with values worked out in
 * advance. The dense threshold is tested on its own and then through its effect on a hub vertex.
 * The reuse test puts one workspace through an elimination and a refused reset, then compares it
 * with a newly built one. Construction yields a value or an error, so the tests assert the outcome
 * before they read either.
 */
#include "ordering_core/quotient_graph/workspace.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ordering_core/quotient_graph/algo.hpp"
#include "support/ordering_patterns.hpp"

namespace tovek_ordering_core::quotient_graph {
namespace {

using tovek::testing::from_edges;
using tovek::testing::grid;
using tovek::testing::OwnedPattern;

// A hub vertex 0 joined to vertices 1..hub_degree of n vertices, and a path through the
// remaining vertices so that none of them is isolated.
OwnedPattern hub(std::size_t n, int hub_degree) {
    // Vertex 0 stays out of the path, so its degree is exactly hub_degree, while every other
    // vertex has at most two path neighbours plus the hub. hub(102, 101) thus has degree 101 at
    // vertex 0 and at most 3 elsewhere, which leaves the hub as the one candidate for dense
    // treatment.
    std::vector<std::pair<int, int>> edges;
    for (int v = 1; v <= hub_degree; ++v) edges.emplace_back(0, v);
    for (int v = 1; v + 1 < static_cast<int>(n); ++v) edges.emplace_back(v, v + 1);
    return from_edges(n, edges);
}

TEST(DenseThreshold, FollowsTheThresholdRule) {
    struct Case {
        std::string_view name;
        std::size_t n;
        double alpha;
        std::size_t threshold;
    };
    // The expected values fit alpha * sqrt(n) cut to an integer, raised to at least 16 and then
    // capped at n. For n = 102 the product is about 100.995 and gives 100; for n = 50 and alpha
    // 0.5 it is about 3.5, so the floor gives 16; for n = 12 the cap brings 16 down to 12. A
    // negative alpha starts from n - 2 instead.
    const Case cases[] = {
        {"n = 10000, alpha 10", 10000, 10.0, 1000},
        {"n = 101: 10 sqrt(101) truncates to 100", 101, 10.0, 100},
        {"n = 102: still 100", 102, 10.0, 100},
        {"at most 16 vertices: never below n", 12, 0.0, 12},
        {"floor of 16", 50, 0.5, 16},
        {"negative alpha: n - 2", 20, -1.0, 18},
        {"negative alpha, n = 1", 1, -1.0, 1},
        {"NaN alpha gives base 0", 40, std::numeric_limits<double>::quiet_NaN(), 16},
        {"infinite alpha saturates at n", 40, std::numeric_limits<double>::infinity(), 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dense_threshold(c.n, c.alpha), c.threshold);
    }
}

TEST(Workspace, SetsDenseVerticesAsideAboveTheThreshold) {
    struct Case {
        std::string_view name;
        std::size_t n;
        int hub_degree;
        double alpha;
        int dense;
    };
    // Neighbouring cases straddle the threshold by one to pin a strict comparison: with T = 1000 a
    // degree of 1000 stays in the graph and 1001 is set aside. With alpha -1 and n = 20, T is 18,
    // so it takes all 19 neighbours to be dense.
    const Case cases[] = {
        {"n = 10000, 1001 neighbours", 10000, 1001, 10.0, 1},
        {"n = 10000, 1000 neighbours", 10000, 1000, 10.0, 0},
        {"n = 101, hub adjacent to all: T = 100 = degree", 101, 100, 10.0, 0},
        {"n = 102, hub adjacent to all: degree 101 > T = 100", 102, 101, 10.0, 1},
        {"alpha -1, n = 20, hub adjacent to all 19", 20, 19, -1.0, 1},
        {"alpha -1, n = 20, hub adjacent to 18", 20, 18, -1.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnedPattern p = hub(c.n, c.hub_degree);

        auto ws = Workspace::new_with_n_buckets(p.view(), c.alpha, c.n);

        ASSERT_TRUE(ws);
        EXPECT_EQ(ws->dense_count, c.dense);
        // The hub pattern has no isolated vertex, so dense vertices alone account for the
        // eliminated count here.
        EXPECT_EQ(ws->eliminated, static_cast<std::size_t>(c.dense));
        if (c.dense == 1) {
            EXPECT_EQ(ws->weight[0], 0);
            EXPECT_EQ(ws->elem_count[0], -1);
            EXPECT_EQ(ws->list_start[0], -1);
        } else {
            // The other vertices have degree 3 at most, so the hub must be the head of its own
            // bucket.
            EXPECT_EQ(ws->bucket_head[c.hub_degree], 0);
        }
    }
}

TEST(Workspace, BuildsListsBucketsAndIsolatedVertices) {
    // Vertex 4 holds only its diagonal; 4 and 7 have degree 2 like 1..3, 5, 6.
    OwnedPattern p = from_edges(9, {{0, 1}, {1, 2}, {2, 3}, {3, 7}, {7, 6}, {6, 5}, {5, 8}},
                                /*diagonal=*/true);

    auto ws = Workspace::new_with_n_buckets(p.view(), 10.0, 9);

    ASSERT_TRUE(ws);
    const std::size_t m = 14;
    // Seven undirected edges give 14 entries once the diagonal is left out. The store adds a fifth
    // of that and one slot per vertex: 14 + 2 + 9 = 25. The free space begins right behind the
    // lists.
    EXPECT_EQ(ws->store_len, m + m / 5 + 9);
    EXPECT_EQ(ws->free_pos, m);
    // Vertex 0 has one neighbour and fills slot 0, so the list of vertex 1 starts at slot 1.
    EXPECT_EQ(ws->list_start[1], 1);
    EXPECT_EQ(ws->list_len[1], 2);
    EXPECT_EQ(ws->store[1], 0);  // diagonal skipped, rows in pattern order
    EXPECT_EQ(ws->store[2], 2);
    // An isolated vertex counts as eliminated from the start. Its -3 differs from the -1 of a
    // dense vertex, which keeps the two cases apart.
    EXPECT_EQ(ws->elem_count[4], -3);
    EXPECT_EQ(ws->list_start[4], -1);
    EXPECT_EQ(ws->mark[4], 0);
    EXPECT_EQ(ws->eliminated, 1u);
    EXPECT_EQ(ws->mark_limit, 2147483647 - 9);
    // Bucket 2 reads in decreasing vertex order: 7, 6, 5, 3, 2, 1.
    std::vector<std::int32_t> bucket;
    // Vertices 0 and 8 have one neighbour and vertex 4 has none, so they must not turn up in this
    // chain, which ends at -1.
    for (std::int32_t v = ws->bucket_head[2]; v != -1; v = ws->bucket_next[v]) bucket.push_back(v);
    EXPECT_EQ(bucket, (std::vector<std::int32_t>{7, 6, 5, 3, 2, 1}));
    EXPECT_EQ(ws->bucket_prev[7], -1);
    EXPECT_EQ(ws->bucket_prev[6], 7);
    EXPECT_EQ(ws->score[7], 2);
}

TEST(Workspace, EmptyPatternGivesAnEmptyWorkspace) {
    const OwnedPattern p;

    auto ws = Workspace::new_with_n_buckets(p.view(), 10.0, 0);

    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->n, 0u);
    EXPECT_EQ(ws->store_len, 0u);
}

// A workspace reused after a larger elimination (and after a refused pattern) is rebuilt
// field for field as a fresh one, with either bucket count.
TEST(Workspace, ResetRebuildsAsFreshAfterAnElimination) {
    const OwnedPattern big = grid(9, 2);
    const OwnedPattern small = hub(40, 30);
    const std::vector<std::int32_t> cp{0, 1, 1}, ri{1};  // no mirror of (1, 0)
    for (const std::size_t buckets : {small.n, 2 * small.n + 2}) {
        SCOPED_TRACE(buckets);
        auto ws = Workspace::new_with_n_buckets(big.view(), 10.0, big.n);
        ASSERT_TRUE(ws);
        (void)algo::run_elimination(*ws, true);  // leaves every array changed
        // The refused reset sits between the elimination and the good reset, so whatever it leaves
        // half done must not show in the rebuilt workspace.
        ASSERT_FALSE(ws->reset(*CscPattern::create(2, cp, ri), 10.0, 2));

        const auto reset = ws->reset(small.view(), 1.0, buckets);
        const auto fresh = Workspace::new_with_n_buckets(small.view(), 1.0, buckets);

        ASSERT_TRUE(reset && fresh);
        EXPECT_EQ(ws->store, fresh->store);
        EXPECT_EQ(ws->list_start, fresh->list_start);
        EXPECT_EQ(ws->list_len, fresh->list_len);
        EXPECT_EQ(ws->elem_count, fresh->elem_count);
        EXPECT_EQ(ws->weight, fresh->weight);
        EXPECT_EQ(ws->degree, fresh->degree);
        EXPECT_EQ(ws->mark, fresh->mark);
        EXPECT_EQ(ws->bucket_head, fresh->bucket_head);
        EXPECT_EQ(ws->bucket_next, fresh->bucket_next);
        EXPECT_EQ(ws->bucket_prev, fresh->bucket_prev);
        EXPECT_EQ(ws->score, fresh->score);
        EXPECT_EQ(ws->n, fresh->n);
        EXPECT_EQ(ws->store_len, fresh->store_len);
        EXPECT_EQ(ws->free_pos, fresh->free_pos);
        EXPECT_EQ(ws->min_bucket, fresh->min_bucket);
        EXPECT_EQ(ws->eliminated, fresh->eliminated);
        EXPECT_EQ(ws->mark_base, fresh->mark_base);
        EXPECT_EQ(ws->mark_limit, fresh->mark_limit);
        EXPECT_EQ(ws->max_degree, fresh->max_degree);
        EXPECT_EQ(ws->compactions, fresh->compactions);
        EXPECT_EQ(ws->mass_eliminations, fresh->mass_eliminations);
        EXPECT_EQ(ws->merges, fresh->merges);
        EXPECT_EQ(ws->dense_count, 1);  // the hub: 30 neighbours > max(16, sqrt(40))
    }
}

TEST(Workspace, RefusesPatternsTheEliminationCannotHandle) {
    // Both accepted by the pattern check; the first lacks the mirror of (1, 0), the second
    // repeats row 1 in column 0 and row 0 in column 1.
    const std::vector<std::int32_t> cp1{0, 1, 1}, ri1{1};
    const std::vector<std::int32_t> cp2{0, 2, 4}, ri2{1, 1, 0, 0};

    auto a = Workspace::new_with_n_buckets(*CscPattern::create(2, cp1, ri1), 10.0, 2);
    auto b = Workspace::new_with_n_buckets(*CscPattern::create(2, cp2, ri2), 10.0, 2);

    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), OrderingErrorKind::NonSymmetric);
    ASSERT_FALSE(b);
    // Both columns repeat their entry equally often, so every entry has its mirror and the
    // repetition itself has to be the ground for refusal.
    EXPECT_EQ(b.error().kind(), OrderingErrorKind::MalformedInput);
}

}  // namespace
}  // namespace tovek_ordering_core::quotient_graph
