#include "nested_dissection/node_nd.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nd_graphs.hpp"
#include "nested_dissection/nested_dissection.hpp"
#include "ordering_core/amd.hpp"
#include "support/ordering_patterns.hpp"

namespace tovek_metis {
namespace {

using tovek::testing::OwnedPattern;
using Perm = std::vector<std::int32_t>;

NdOptions seeded(std::uint64_t seed) {
    NdOptions o;
    o.seed = seed;
    return o;
}

NdOutput order(const OwnedPattern& p, const NdOptions& o,
               const Executor& executor = serial_executor()) {
    auto out = metis_order_full(p.view(), o, executor);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out ? std::move(*out) : NdOutput{};
}

Perm amd(const OwnedPattern& p) { return tovek_amd::amd_order(p.view()).value(); }

OwnedPattern path(int n) {
    std::vector<std::pair<int, int>> e;
    for (int v = 0; v + 1 < n; ++v) e.emplace_back(v, v + 1);
    return tovek::testing::from_edges(n, e, true);
}

void add_clique(int first, int count, std::vector<std::pair<int, int>>& edges) {
    for (int a = first; a < first + count; ++a)
        for (int b = a + 1; b < first + count; ++b) edges.emplace_back(a, b);
}

TEST(NestedDissection, SetStopOrAbandonFlagEndsTheRunWithCancelled) {
    const OwnedPattern p = tovek::testing::grid(30, 2);
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandon" : "stop");
        std::atomic<bool> flag{true};
        NdOptions o = seeded(3);
        (abandon ? o.abandon : o.stop) = &flag;

        const auto stopped = metis_order_full(p.view(), o, serial_executor());
        flag = false;
        const auto clear = metis_order_full(p.view(), o, serial_executor());

        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), tovek_ordering_core::OrderingError::cancelled());
        ASSERT_TRUE(clear);
        EXPECT_EQ(clear->perm, order(p, seeded(3)).perm);
    }
}

TEST(NestedDissection, SmallAndTrivialPatterns) {
    const OwnedPattern empty = tovek::testing::from_edges(0, {});
    const OwnedPattern isolated = tovek::testing::from_edges(50, {}, true);
    const OwnedPattern leaf = tovek::testing::grid(12, 2);  // 144 <= nd_leaf_size

    const NdOutput e = order(empty, seeded(1));
    const NdOutput i = order(isolated, seeded(1));
    const NdOutput l = order(leaf, seeded(1));

    EXPECT_TRUE(e.perm.empty());
    EXPECT_EQ(e.stats.components, 0u);
    Perm identity(50);
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(i.perm, identity);
    EXPECT_EQ(i.stats.components, 50u);
    EXPECT_EQ(l.perm, amd(leaf));  // one leaf, its positions from 0
    EXPECT_EQ(l.stats.leaves, 1u);
    EXPECT_EQ(l.stats.levels, 0u);
}

TEST(NestedDissection, ComponentsAreLaidOutInTheOrderOfTheirSmallestVertex) {
    // Component A = {1, 3, 5, ...} (a path through the odd vertices), B = {0, 2, 4, ...}:
    // B holds vertex 0, so its vertices take the first positions.
    std::vector<std::pair<int, int>> e;
    for (int v = 0; v + 2 < 600; ++v) e.emplace_back(v, v + 2);
    const OwnedPattern p = tovek::testing::from_edges(600, e, true);

    const NdOutput out = order(p, seeded(3));

    EXPECT_EQ(out.stats.components, 2u);
    for (int k = 0; k < 600; ++k) EXPECT_EQ(out.perm[k] % 2, k < 300 ? 0 : 1) << k;
}

// A path of 1000 vertices: the last position holds the first separator, the positions before
// it hold one side and then the other, and each side (above the leaf size) ends with its own
// separator vertex.
TEST(NestedDissection, APathIsCutRecursivelyWithSeparatorsLast) {
    const NdOutput out = order(path(1000), seeded(1));

    const int s = out.perm[999];
    const std::set<int> first(out.perm.begin(), out.perm.begin() + std::min(s, 999 - s));
    const bool low_first = first.count(0) == 1;
    const int a = low_first ? s : 999 - s;  // size of the half numbered first
    ASSERT_GT(a, 0);
    for (int k = 0; k < a; ++k) EXPECT_EQ(out.perm[k] < s, low_first) << k;
    // The half of `a` vertices is a segment; if it was dissected, its separator is last.
    if (a > 200) {
        const int lo = low_first ? 0 : s + 1;
        const int t = out.perm[a - 1];
        EXPECT_GT(t, lo);
        EXPECT_LT(t, lo + a - 1);  // an inner vertex of the segment, which it cuts
    }
    EXPECT_GE(out.stats.separator_vertices, 3u);
}

TEST(NestedDissection, WithoutInitialTrialsEverySubgraphFallsBackToMinimumDegree) {
    NdOptions o = seeded(1);
    o.nd_init_trials = 0;
    const OwnedPattern grid = tovek::testing::grid(20, 2);

    const NdOutput out = order(grid, o);

    EXPECT_EQ(out.perm, amd(grid));
    EXPECT_EQ(out.stats.leaves, 1u);
    EXPECT_EQ(out.stats.separator_vertices, 0u);
    EXPECT_GT(out.stats.levels, 0u);
    EXPECT_EQ(out.stats.refine_passes, 10u * (0u + out.stats.levels + 1u));
}

// Two cliques of 240 and 20 vertices joined by one edge, with a balance loose enough to
// accept the cut at that edge: the bigger half holds more than 90 % of the vertices, so the
// dissection is discarded and minimum degree orders the whole graph.
TEST(NestedDissection, ADissectionWithAHalfOfNinetyPercentIsDiscarded) {
    std::vector<std::pair<int, int>> e;
    add_clique(0, 240, e);
    add_clique(240, 20, e);
    e.emplace_back(239, 240);
    const OwnedPattern p = tovek::testing::from_edges(260, e, true);
    NdOptions o = seeded(1);
    o.nd_max_imbalance = 0.9;

    const NdOutput out = order(p, o);

    EXPECT_EQ(out.perm, amd(p));
    EXPECT_EQ(out.stats.leaves, 1u);
    EXPECT_EQ(out.stats.separator_vertices, 0u);
}

TEST(NestedDissection, CountersOfOneDissection) {
    // 300 vertices: one cut, two halves below the leaf size.
    const NdOutput out = order(path(300), seeded(2));

    EXPECT_EQ(out.stats.components, 1u);
    EXPECT_EQ(out.stats.leaves, 2u);
    EXPECT_EQ(out.stats.separator_vertices, 1u);
    EXPECT_EQ(out.stats.refine_passes, 10u * (7u + out.stats.levels + 1u));
    EXPECT_EQ(out.stats.two_hop_levels, 0u);
}

TEST(NestedDissection, WeightsMustBeOnePerVertexAndPositive) {
    const OwnedPattern p = path(5);
    struct Case {
        std::string_view name;
        std::vector<std::int32_t> weights;
        bool ok;
    };
    const Case cases[] = {
        {"one per vertex", {1, 2, 3, 1, 1}, true},
        {"one short", {1, 1, 1, 1}, false},
        {"one too many", {1, 1, 1, 1, 1, 1}, false},
        {"a zero weight", {1, 1, 0, 1, 1}, false},
        {"a negative weight", {1, 1, 1, -4, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto out = metis_order_weighted(p.view(), c.weights, seeded(1));

        ASSERT_EQ(out.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out.error().kind(), tovek_ordering_core::OrderingErrorKind::MalformedInput);
            EXPECT_EQ(out.error().display(), "ordering input failed structural validation");
        }
    }
}

// Grids, random graphs and disconnected graphs, with and without weights: a permutation every
// time, the same whether the halves and chunks run in order or backwards.
TEST(NestedDissection, GivesTheSamePermutationWhateverTheExecutorDoes) {
    struct Case {
        std::string_view name;
        OwnedPattern pattern;
    };
    std::vector<std::pair<int, int>> islands;
    for (int v = 0; v + 1 < 3000; ++v) {
        if (v % 700 != 699) islands.emplace_back(v, v + 1);
    }
    const Case cases[] = {
        {"grid 2-d", tovek::testing::grid(70, 2)},
        {"grid 3-d", tovek::testing::grid(16, 3)},
        {"random", tovek::testing::random_symmetric(2500, 0.002, 7)},
        {"disconnected", tovek::testing::from_edges(3000, islands, true)},
    };
    NdOptions o = seeded(17);
    o.nd_parallel_min_vertices = 300;  // fork at every level above the leaves
    o.nd_parallel_min_edges = 0;       // contract in chunks at every level
    const testing::BackwardsExecutor backwards;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int32_t> weights(c.pattern.n);
        for (std::size_t v = 0; v < weights.size(); ++v) weights[v] = 1 + v % 3;

        const NdOutput serial = order(c.pattern, o);
        const NdOutput reordered = order(c.pattern, o, backwards);
        const auto weighted = metis_order_weighted(c.pattern.view(), weights, o);
        const auto weighted_backwards =
            metis_order_weighted(c.pattern.view(), weights, o, backwards);

        EXPECT_TRUE(tovek::testing::is_permutation(serial.perm, c.pattern.n));
        EXPECT_EQ(serial.perm, reordered.perm);
        ASSERT_TRUE(weighted.has_value() && weighted_backwards.has_value());
        EXPECT_TRUE(tovek::testing::is_permutation(weighted->perm, c.pattern.n));
        EXPECT_EQ(weighted->perm, weighted_backwards->perm);
        EXPECT_EQ(serial.stats.separator_vertices, reordered.stats.separator_vertices);
    }
}

// Nested dissection's purpose: on a 3-d grid its factor is far smaller than minimum degree's.
TEST(NestedDissection, ThreeDimensionalGridFillIsBelowMinimumDegree) {
    const OwnedPattern grid = tovek::testing::grid(20, 3);

    const NdOutput out = order(grid, seeded(1));

    const auto nd_fill = tovek::testing::figures(tovek::testing::symbolic_counts(grid, out.perm));
    const auto amd_fill = tovek::testing::figures(tovek::testing::symbolic_counts(grid, amd(grid)));
    EXPECT_LT(nd_fill.nnz_l, 0.75 * amd_fill.nnz_l);
}

TEST(NestedDissection, ExtractionKeepsListOrderAndDropsOutsideEdges) {
    const auto g = testing::weighted_graph(5, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}},
                                           {1, 2, 3, 4, 5});

    const node_nd::Extracted by_list = node_nd::extract_by_list(g, {3, 1, 2});
    const node_nd::Components comps = node_nd::connected_components(g);

    EXPECT_EQ(by_list.list, (std::vector<std::int32_t>{3, 1, 2}));
    EXPECT_EQ(by_list.graph.vertex_weights, (std::vector<std::int32_t>{4, 2, 3}));
    EXPECT_EQ(by_list.graph.offsets, (std::vector<std::int32_t>{0, 1, 2, 4}));
    EXPECT_EQ(by_list.graph.targets, (std::vector<std::int32_t>{2, 2, 1, 0}));
    EXPECT_EQ(by_list.graph.edge_weights, (std::vector<std::int32_t>{4, 3, 3, 4}));
    EXPECT_EQ(comps.count, 1);
}

// Union-find in pieces numbers the components as the search does (by their smallest vertex),
// whatever order the pieces run in: paths whose smallest vertex lies at the far end, many
// islands, isolated vertices among random edges, one grid.
TEST(NestedDissection, ComponentsInPiecesMatchTheSearch) {
    std::vector<std::pair<int, int>> descending;  // 0 - 999 - 1 - 998 - ...: roots move often
    for (int v = 0; v + 1 < 1000; ++v) {
        const int a = v % 2 == 0 ? v / 2 : 999 - v / 2;
        const int b = v % 2 == 0 ? 999 - v / 2 : v / 2 + 1;
        descending.emplace_back(a, b);
    }
    std::vector<std::pair<int, int>> islands;
    for (int v = 0; v + 1 < 3000; ++v) {
        if (v % 7 != 6) islands.emplace_back(3000 - 1 - v, 3000 - 2 - v);
    }
    const struct {
        std::string_view name;
        graph::Graph graph;
    } cases[] = {
        {"zigzag path", testing::graph_of(1000, descending)},
        {"islands", testing::graph_of(3000, islands)},
        {"random, isolated vertices", testing::random_weighted_graph(4000, 0.7, 11)},
        {"grid", testing::grid_graph(60)},
        {"no edges", testing::graph_of(50, {})},
    };
    const testing::BackwardsExecutor backwards;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const node_nd::Components searched = node_nd::connected_components(c.graph);

        const node_nd::Components pieces = node_nd::connected_components(c.graph, backwards);

        EXPECT_EQ(pieces.count, searched.count);
        EXPECT_EQ(pieces.labels, searched.labels);
    }
}

}  // namespace
}  // namespace tovek_metis
