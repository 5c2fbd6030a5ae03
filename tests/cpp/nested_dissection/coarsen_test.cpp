#include "nested_dissection/coarsen.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nd_graphs.hpp"

namespace tovek_metis::coarsen {
namespace {

using testing::graph_of;
using testing::weighted_graph;
using Ints = std::vector<std::int32_t>;

NdOptions with_floor(std::uint32_t floor) {
    NdOptions o;
    o.nd_coarsen_floor = floor;
    return o;
}

TEST(Coarsen, StopsAtTheFloorAndAtLevelsThatShrinkTooLittle) {
    std::vector<std::pair<int, int>> four_pairs;
    std::vector<std::pair<int, int>> five_pairs;
    for (int v = 0; v < 8; v += 2) four_pairs.emplace_back(v, v + 1);
    for (int v = 0; v < 10; v += 2) five_pairs.emplace_back(v, v + 1);
    struct Case {
        std::string_view name;
        graph::Graph g;
        std::uint32_t floor;
        Ints level_sizes;
        std::uint32_t two_hop;
    };
    const Case cases[] = {
        {"at the floor: no level", graph_of(10, five_pairs), 10, {}, 0},
        {"one above the floor", graph_of(10, five_pairs), 9, {5}, 0},
        // No edges: nothing pairs, even by two hops; the level is dropped.
        {"a level that does not shrink", graph_of(200, {}), 120, {}, 1},
        // 196 of 200 left (over 95 %): kept as the last level.
        {"a level that shrinks by less than 5 %", graph_of(200, four_pairs), 120, {196}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rng::Rng rng(1);
        std::uint32_t two_hop = 0;

        const auto levels = coarsen(c.g, with_floor(c.floor), rng, two_hop, serial_executor());

        Ints sizes;
        for (const auto& l : levels) sizes.push_back(l.graph.n);
        EXPECT_EQ(sizes, c.level_sizes);
        EXPECT_EQ(two_hop, c.two_hop);
    }
}

TEST(Coarsen, EveryKeptLevelButTheLastShrinksByAtLeastFivePercent) {
    const auto g = testing::grid_graph(40);
    rng::Rng rng(3);
    std::uint32_t two_hop = 0;

    const auto levels = coarsen(g, with_floor(120), rng, two_hop, serial_executor());

    ASSERT_FALSE(levels.empty());
    std::int32_t finer = g.n;
    for (const auto& level : levels) {
        EXPECT_LE(level.graph.n, 0.95 * finer);
        EXPECT_EQ(level.fine_to_coarse.size(), static_cast<std::size_t>(finer));
        std::int64_t weight = 0;
        for (const auto w : level.graph.vertex_weights) weight += w;
        EXPECT_EQ(weight, g.n);
        finer = level.graph.n;
    }
    EXPECT_LE(levels.back().graph.n, 120);
    EXPECT_GT(levels[levels.size() - 2].graph.n, 120);
}

// The hierarchy is its levels built one after the other, each from the generator as the one
// before left it: the same graphs, maps and generator state afterwards (which the separator's
// random choices go on from), also when the executor runs the contraction's companions first.
// The hierarchies end at the floor, at a level kept although it shrinks too little, and at a
// level dropped because it does not shrink.
TEST(Coarsen, HierarchyEqualsItsLevelsBuiltOneByOne) {
    std::vector<std::pair<int, int>> four_pairs;
    for (int v = 0; v < 8; v += 2) four_pairs.emplace_back(v, v + 1);
    struct Case {
        std::string_view name;
        graph::Graph g;
        std::uint32_t floor;
    };
    const Case cases[] = {
        {"down to the floor", testing::grid_graph(40), 120},
        {"random, weighted", testing::random_weighted_graph(3000, 6.0, 4), 50},
        {"last level shrinks too little", graph_of(200, four_pairs), 120},
        {"a level that does not shrink", graph_of(200, {}), 120},
    };
    const testing::BackwardsExecutor backwards;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CoarseGraph> one_by_one;
        rng::Rng level_rng(9);
        std::uint32_t level_hops = 0;
        for (const graph::Graph* at = &c.g; at->n > static_cast<std::int32_t>(c.floor);) {
            auto level = coarsen_level(*at, level_rng, 0, level_hops, 0.85, serial_executor());
            const std::int32_t n = at->n;
            const std::int32_t kept = level.graph.n;
            if (kept > 0 && kept < n) one_by_one.push_back(std::move(level));
            if (kept == 0 || 0.95 * n < kept) break;
            at = &one_by_one.back().graph;
        }
        const Executor* const executors[] = {&serial_executor(), &backwards};
        for (const Executor* executor : executors) {
            NdOptions o = with_floor(c.floor);
            o.nd_parallel_min_edges = 0;
            rng::Rng rng(9);
            std::uint32_t hops = 0;

            const auto levels = coarsen(c.g, o, rng, hops, *executor);

            ASSERT_EQ(levels.size(), one_by_one.size());
            for (std::size_t k = 0; k < levels.size(); ++k) {
                EXPECT_TRUE(testing::same_graph(levels[k].graph, one_by_one[k].graph));
                EXPECT_EQ(levels[k].fine_to_coarse, one_by_one[k].fine_to_coarse);
            }
            EXPECT_EQ(rng.state(), level_rng.state());
            EXPECT_EQ(hops, level_hops);

            // Each level is handed over once, finest first, whole, before the call returns.
            rng::Rng handed_rng(9);
            std::uint32_t handed_hops = 0;
            std::vector<Ints> handed;
            const auto handed_levels =
                coarsen(c.g, o, handed_rng, handed_hops, *executor,
                        [&](const CoarseGraph& level) {
                            handed.push_back(level.fine_to_coarse);
                            EXPECT_EQ(static_cast<std::size_t>(level.graph.offsets.size()),
                                      static_cast<std::size_t>(level.graph.n) + 1);
                        });
            ASSERT_EQ(handed.size(), one_by_one.size());
            for (std::size_t k = 0; k < handed.size(); ++k) {
                EXPECT_EQ(handed[k], one_by_one[k].fine_to_coarse);
                EXPECT_TRUE(testing::same_graph(handed_levels[k].graph, one_by_one[k].graph));
            }
            EXPECT_EQ(handed_rng.state(), level_rng.state());
        }
    }
}

// A star: the leaves (degree 1) come first in the visit order and the first of them takes
// the centre; the others stay alone, more than 85 % of the vertices remain, and two-hop
// matching pairs the lone leaves two by two in ascending order through the centre.
TEST(Coarsen, TwoHopMatchingPairsTheLoneLeavesOfAStar) {
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        rng::Rng rng(seed);
        std::uint32_t two_hop = 0;

        const auto level = coarsen_level(testing::star_graph(6), rng, 0, two_hop, 0.85,
                                         serial_executor());

        ASSERT_EQ(two_hop, 1u);
        ASSERT_EQ(level.graph.n, 4);
        // The centre's pair comes first; then the lone leaves l0..l4 (ascending) pair as
        // {l0, l1} and {l2, l3}, and l4 stays alone: numbered by smallest member.
        const Ints& map = level.fine_to_coarse;
        EXPECT_EQ(map[0], 0);
        Ints lone;
        for (int v = 1; v <= 6; ++v) {
            if (map[v] != 0) lone.push_back(v);
        }
        ASSERT_EQ(lone.size(), 5u);
        EXPECT_EQ((Ints{map[lone[0]], map[lone[1]], map[lone[2]], map[lone[3]], map[lone[4]]}),
                  (Ints{1, 1, 2, 2, 3}));
        EXPECT_EQ(level.graph.vertex_weights, (Ints{2, 2, 2, 1}));
    }
}

TEST(Coarsen, FiveLeavesAreFewEnoughForHeavyEdgeMatchingAlone) {
    rng::Rng rng(1);
    std::uint32_t two_hop = 0;

    const auto level =
        coarsen_level(testing::star_graph(5), rng, 0, two_hop, 0.85, serial_executor());

    EXPECT_EQ(two_hop, 0u);    // 5 of 6 vertices remain: 0.833 is not above 0.85
    EXPECT_EQ(level.graph.n, 5);
}

// Heavy edges 0-1 and 2-3 pair those vertices whichever comes first; the three light edges
// between the pairs merge into one coarse edge of weight 3, and weights saturate.
TEST(Coarsen, ContractionMergesEdgesAndSumsWeights) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::string_view name;
        Ints vertex_weights;
        int light;
        Ints coarse_vertex_weights;  // of the pair {0, 1}, then {2, 3}
        std::int32_t coarse_edge;
    };
    const Case cases[] = {
        {"plain sums", {1, 2, 3, 4}, 1, {3, 7}, 3},
        {"saturating sums", {kMax, 5, 3, 4}, kMax / 2, {kMax, 7}, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int heavy = c.light == 1 ? 5 : kMax;
        const auto g = weighted_graph(
            4, {{0, 1, heavy}, {2, 3, heavy}, {1, 2, c.light}, {0, 3, c.light}, {0, 2, c.light}},
            c.vertex_weights);
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            rng::Rng rng(seed);
            std::uint32_t two_hop = 0;

            const auto level = coarsen_level(g, rng, 0, two_hop, 0.85, serial_executor());

            const Ints& map = level.fine_to_coarse;
            ASSERT_EQ(level.graph.n, 2);
            EXPECT_EQ(map[0], map[1]);
            EXPECT_EQ(map[2], map[3]);
            EXPECT_NE(map[0], map[2]);
            EXPECT_EQ(level.graph.vertex_weights[map[0]], c.coarse_vertex_weights[0]);
            EXPECT_EQ(level.graph.vertex_weights[map[2]], c.coarse_vertex_weights[1]);
            EXPECT_EQ(level.graph.offsets, (Ints{0, 1, 2}));
            EXPECT_EQ(level.graph.targets, (Ints{1, 0}));
            EXPECT_EQ(level.graph.edge_weights, (Ints{c.coarse_edge, c.coarse_edge}));
        }
    }
}

TEST(Coarsen, VisitsLowDegreesFirstAndPicksTheSmallestOfEqualNeighbours) {
    // Vertex 3 (degree 3) comes first in the visit order; its neighbours 0, 1 and 2 are
    // unmatched with equal edge weights, so it takes 0 and becomes coarse vertex 0.
    const auto g = graph_of(6, {{0, 1}, {0, 2}, {0, 4}, {0, 5}, {1, 2}, {1, 4}, {1, 5}, {2, 4},
                                {2, 5}, {4, 5}, {3, 0}, {3, 1}, {3, 2}});
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        rng::Rng rng(seed);
        std::uint32_t two_hop = 0;

        const auto level = coarsen_level(g, rng, 0, two_hop, 0.85, serial_executor());

        EXPECT_EQ(level.fine_to_coarse[3], 0);
        EXPECT_EQ(level.fine_to_coarse[0], 0);
    }
}

// The parallel contraction cuts the coarse vertices into chunks whose results are
// concatenated; it must build the very graph of the serial one, whatever order the chunks
// run in. The hubs give adjacency lists long enough to leave the short-list scan.
TEST(Coarsen, ChunkedContractionEqualsTheSerialOne) {
    const testing::BackwardsExecutor backwards;
    for (const std::uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        const auto g = testing::random_weighted_graph(3000, 6.0, seed);
        rng::Rng serial_rng(seed);
        rng::Rng chunked_rng(seed);
        std::uint32_t hops_serial = 0;
        std::uint32_t hops_chunked = 0;

        const auto serial = coarsen_level(g, serial_rng, 0, hops_serial, 0.85, serial_executor());
        const auto chunked = coarsen_level(g, chunked_rng, 0, hops_chunked, 0.85, backwards);

        EXPECT_TRUE(testing::same_graph(serial.graph, chunked.graph));
        EXPECT_EQ(serial.fine_to_coarse, chunked.fine_to_coarse);
        EXPECT_EQ(serial_rng.state(), chunked_rng.state());
        EXPECT_GT(g.degree(0), 64);  // a hub: its coarse list outgrows the short scan
    }
}

}  // namespace
}  // namespace tovek_metis::coarsen
