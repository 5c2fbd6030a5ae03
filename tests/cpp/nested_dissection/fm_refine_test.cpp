#include "nested_dissection/fm_refine.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nd_graphs.hpp"
#include "nested_dissection/initial_partition.hpp"

namespace tovek_metis::fm_refine {
namespace {

using Labels = std::vector<std::uint8_t>;

// Worked by hand from the pass rules: gains, the smaller vertex on equal gains, the undo back
// to the best balanced state, and the stop at a pass that ends where it began.
TEST(FmRefine, RefinesSmallBisectionsExactly) {
    struct Case {
        std::string_view name;
        Graph g;
        Labels labels;
        std::uint32_t passes;
        double imbalance;
        Labels expected;
        std::int32_t cut;
    };
    const Case cases[] = {
        // maxside 3: vertex 1 (gain 2, tied with 2) moves first and gives cut 1; the later
        // moves are undone; the second pass finds nothing better.
        {"alternating path", testing::path_graph(4), {0, 1, 0, 1}, 10, 0.2, {0, 0, 0, 1}, 1},
        // maxside 2: the first balanced state (cut 1) comes after two moves and is kept.
        {"all on one side", testing::path_graph(4), {0, 0, 0, 0}, 10, 0.0, {1, 1, 0, 0}, 1},
        // Vertex 0 alone is heavier than maxside 4: no state is balanced, so the pass keeps
        // every move and ends with cut 0.
        {"never balanced", testing::weighted_graph(3, {{0, 1, 1}, {1, 2, 1}}, {5, 1, 1}),
         {0, 0, 0}, 10, 0.0, {1, 1, 1}, 0},
        {"no passes", testing::path_graph(4), {0, 1, 0, 1}, 0, 0.2, {0, 1, 0, 1}, 3},
        {"one vertex", testing::path_graph(1), {1}, 10, 0.2, {1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Labels labels = c.labels;

        const std::int32_t cut = refine_bisection(c.g, labels, c.passes, c.imbalance);

        EXPECT_EQ(labels, c.expected);
        EXPECT_EQ(cut, c.cut);
    }
}

// Grown and refined bisections of a grid, per seed: the same seed gives the same labels, the
// returned cut is the labels' cut, and the result is balanced.
TEST(FmRefine, GrownBisectionsRefineDeterministicallyToABalancedCut) {
    const auto g = testing::grid_graph(12);
    const std::int64_t maxside = static_cast<std::int64_t>(std::ceil(144 * 1.2 * 0.5));
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        for (const bool bfs : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << (bfs ? " bfs" : " ggp"));
            Labels runs[2];
            std::int32_t cuts[2];
            for (int r = 0; r < 2; ++r) {
                rng::Rng rng(seed);
                runs[r] = bfs ? initial_partition::initial_bisect_bfs(g, rng, 72)
                              : initial_partition::initial_bisect_ggp(g, rng, 72);
                cuts[r] = refine_bisection(g, runs[r], 10, 0.2);
            }

            EXPECT_EQ(runs[0], runs[1]);
            EXPECT_EQ(cuts[0], cuts[1]);
            EXPECT_EQ(cuts[0], initial_partition::cut_size(g, runs[0]));
            const auto w0 = std::count(runs[0].begin(), runs[0].end(), 0);
            EXPECT_LE(w0, maxside);
            EXPECT_LE(144 - w0, maxside);
            EXPECT_LE(cuts[0], 24);  // a straight cut across the grid costs 12
        }
    }
}

}  // namespace
}  // namespace tovek_metis::fm_refine
