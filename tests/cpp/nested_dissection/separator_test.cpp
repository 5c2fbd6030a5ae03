#include "nested_dissection/separator.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nd_graphs.hpp"

namespace tovek_metis::separator {
namespace {

using Labels = std::vector<std::uint8_t>;

TEST(Separator, CoversTheCutEdgesWithFewestBoundaryVertices) {
    struct Case {
        std::string_view name;
        Graph g;
        Labels labels;
        Labels expected;
        std::int32_t count;
    };
    const Case cases[] = {
        // The edge 1-2 is matched; no left vertex is unmatched, so the cover is the unreached
        // left end.
        {"path", testing::path_graph(4), {0, 0, 1, 1}, {0, 2, 1, 1}, 1},
        {"star with its centre on side 0", testing::star_graph(4), {0, 1, 1, 1, 1},
         {2, 1, 1, 1, 1}, 1},
        // K2,3 between {0, 1} and {2, 3, 4}: the two left vertices.
        {"complete bipartite 2 x 3",
         testing::graph_of(5, {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}}),
         {0, 0, 1, 1, 1},
         {2, 2, 1, 1, 1},
         2},
        // K3,2 the other way round: the two right vertices (reached from the unmatched left
        // vertex) are cheaper.
        {"complete bipartite 3 x 2",
         testing::graph_of(5, {{0, 3}, {0, 4}, {1, 3}, {1, 4}, {2, 3}, {2, 4}}),
         {0, 0, 0, 1, 1},
         {0, 0, 0, 2, 2},
         2},
        {"no vertex on side 1", testing::path_graph(4), {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
        {"sides not adjacent", testing::path_graph(3), {0, 2, 1}, {0, 2, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Labels labels = c.labels;

        const std::int32_t count = construct_separator(c.g, labels);

        EXPECT_EQ(labels, c.expected);
        EXPECT_EQ(count, c.count);
    }
}

// An even cycle L0 R0 L1 R1 ... cut into its left and right halves: every left vertex but the
// last takes its first right neighbour at once, and the last one's augmenting path runs back
// through all of them. The search keeps its own stack, so the length is no concern.
TEST(Separator, LongAugmentingPathsNeedNoCallStack) {
    const int k = 200000;  // left vertices 0..k, right vertices k+1..2k+1
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i <= k; ++i) {
        edges.emplace_back(i, k + 1 + i);
        if (i < k) edges.emplace_back(i, k + 2 + i);
    }
    edges.emplace_back(k, k + 1);
    const auto g = testing::graph_of(2 * (k + 1), edges);
    Labels labels(g.n, 1);
    for (int i = 0; i <= k; ++i) labels[i] = 0;

    const std::int32_t count = construct_separator(g, labels);

    EXPECT_EQ(count, k + 1);  // a perfect matching: the cover has one end of each pair
    for (std::int32_t v = 0; v < g.n; ++v) {
        for (const std::int32_t u : g.neighbours(v)) {
            EXPECT_FALSE(labels[v] != 2 && labels[u] != 2 && labels[v] != labels[u]);
        }
    }
}

}  // namespace
}  // namespace tovek_metis::separator
