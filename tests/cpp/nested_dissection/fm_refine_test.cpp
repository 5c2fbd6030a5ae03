#include "nested_dissection/fm_refine.hpp"

#include <algorithm>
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

// The pass rules followed literally: gains counted afresh from the labels before every move,
// the unmoved vertex of largest gain (smaller index on ties) moved, the moves after the best
// balanced state undone. For graphs whose gains fit 32 bits.
std::int32_t refine_by_rules(const Graph& g, Labels& labels, std::uint32_t passes,
                             double imbalance) {
    const std::int64_t total = g.total_weight();
    const auto maxside =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(total) * (imbalance + 1.0) * 0.5));
    const auto gain_of = [&](std::int32_t v) {
        std::int64_t gain = 0;
        const auto nbrs = g.neighbours(v);
        const auto wts = g.weights_of(v);
        for (std::size_t k = 0; k < nbrs.size(); ++k)
            gain += labels[nbrs[k]] != labels[v] ? wts[k] : -wts[k];
        return gain;
    };
    const auto side0 = [&] {
        std::int64_t w0 = 0;
        for (std::int32_t v = 0; v < g.n; ++v) w0 += labels[v] == 0 ? g.vertex_weights[v] : 0;
        return w0;
    };
    std::int64_t cut = initial_partition::cut_size(g, labels);
    if (g.n < 2 || passes == 0) return static_cast<std::int32_t>(cut);
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        std::vector<bool> moved(static_cast<std::size_t>(g.n), false);
        std::vector<std::int32_t> order;
        std::int64_t current = cut;
        std::int64_t best = cut;
        bool have_best = side0() <= maxside && total - side0() <= maxside;
        std::size_t best_length = 0;
        for (int idle = 0; order.size() < static_cast<std::size_t>(g.n);) {
            std::int32_t pick = -1;
            for (std::int32_t v = 0; v < g.n; ++v) {
                if (!moved[v] && (pick == -1 || gain_of(v) > gain_of(pick))) pick = v;
            }
            current -= gain_of(pick);
            labels[pick] ^= 1;
            moved[pick] = true;
            order.push_back(pick);
            const std::int64_t w0 = side0();
            if (w0 <= maxside && total - w0 <= maxside && (!have_best || current < best)) {
                best = current;
                best_length = order.size();
                have_best = true;
                idle = 0;
            } else if (++idle > 49) {
                break;
            }
        }
        std::int64_t result = current;
        if (have_best) {
            for (std::size_t i = best_length; i < order.size(); ++i) labels[order[i]] ^= 1;
            result = best;
        }
        if (result == cut) break;
        cut = result;
    }
    return static_cast<std::int32_t>(cut);
}

// Random weighted graphs and grids (every gain tied with many), small (the coarsest graphs the
// trials refine) and larger, from grown and from one-sided bisections: the moves, undos and
// cuts of the pass rules.
TEST(FmRefine, FollowsThePassRulesOnRandomGraphsAndGrids) {
    struct Case {
        std::string_view name;
        Graph g;
        double imbalance;
        bool grown;
    };
    const Case cases[] = {
        {"random 40", testing::random_weighted_graph(40, 4.0, 1), 0.2, true},
        {"random 120", testing::random_weighted_graph(120, 6.0, 2), 0.2, true},
        {"random 120, one-sided", testing::random_weighted_graph(120, 3.0, 3), 0.05, false},
        {"random 256", testing::random_weighted_graph(256, 5.0, 4), 0.2, true},
        {"random 257", testing::random_weighted_graph(257, 5.0, 5), 0.02, true},
        {"random 600", testing::random_weighted_graph(600, 4.0, 6), 0.2, true},
        {"random 600, one-sided", testing::random_weighted_graph(600, 6.0, 7), 0.1, false},
        {"grid 10", testing::grid_graph(10), 0.2, true},
        {"grid 10, one-sided", testing::grid_graph(10), 0.05, false},
        {"grid 20", testing::grid_graph(20), 0.2, true},
    };
    for (const auto& c : cases) {
        for (const std::uint64_t seed : {1u, 2u}) {
            SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed);
            Labels start(static_cast<std::size_t>(c.g.n), 0);
            if (c.grown) {
                rng::Rng rng(seed);
                start = initial_partition::initial_bisect_ggp(c.g, rng, c.g.total_weight() / 2);
            }
            Labels refined = start;
            Labels expected = start;

            const std::int32_t cut = refine_bisection(c.g, refined, 10, c.imbalance);
            const std::int32_t expected_cut = refine_by_rules(c.g, expected, 10, c.imbalance);

            EXPECT_EQ(refined, expected);
            EXPECT_EQ(cut, expected_cut);
        }
    }
}

}  // namespace
}  // namespace tovek_metis::fm_refine
