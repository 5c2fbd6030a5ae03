/*
 * Grows one side of a bisection from a random start vertex by two methods and checks which
 * vertices end up labelled 0, the grown region, and which stay 1. The tests predict the start by
 * replaying the first draw of a generator with the same seed, so a growing call must draw its
 * start first. Small graphs with known shapes then make the expected region computable by hand.
 * The cut weight of given labels is checked separately.
 */
#include "nested_dissection/initial_partition.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nd_graphs.hpp"

namespace tovek_metis::initial_partition {
namespace {

using Labels = std::vector<std::uint8_t>;
using Grow = Labels (*)(const Graph&, rng::Rng&, std::int64_t);

// Both methods share one signature, so a property common to them is tested in a single loop; the
// name only labels failures.
struct Method {
    std::string_view name;
    Grow grow;
};
const Method kMethods[] = {{"bfs", &initial_bisect_bfs}, {"ggp", &initial_bisect_ggp}};

// The start vertex a growing call draws: one `below(n)` from the same generator state.
std::int32_t start_of(std::uint64_t seed, std::int32_t n) {
    rng::Rng copy(seed);
    return static_cast<std::int32_t>(copy.below(static_cast<std::uint64_t>(n)));
}

// Sums the vertex weights of side 0 in 64 bits, the quantity that the growth target limits.
std::int64_t region_weight(const Graph& g, const Labels& labels) {
    std::int64_t w = 0;
    for (std::int32_t v = 0; v < g.n; ++v) w += labels[v] == 0 ? g.vertex_weights[v] : 0;
    return w;
}

TEST(InitialPartition, ATargetOfZeroPlacesNothingByBfsAndOnlyTheStartByGgp) {
    const auto g = testing::path_graph(9);
    const std::int32_t start = start_of(4, g.n);
    rng::Rng bfs_rng(4);
    rng::Rng ggp_rng(4);

    const Labels bfs = initial_bisect_bfs(g, bfs_rng, 0);
    const Labels ggp = initial_bisect_ggp(g, ggp_rng, 0);

    EXPECT_EQ(bfs, Labels(9, 1));
    // The start joins before the target is compared, so even a target of 0 leaves one vertex in
    // the region.
    Labels only_start(9, 1);
    only_start[start] = 0;
    EXPECT_EQ(ggp, only_start);
}

TEST(InitialPartition, AFullTargetTakesTheReachablePartOfTheStart) {
    // Two components: a path 0-1-2-3 and a triangle 4-5-6.
    const auto g = testing::graph_of(7, {{0, 1}, {1, 2}, {2, 3}, {4, 5}, {5, 6}, {4, 6}});
    for (const auto& m : kMethods) {
        for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
            SCOPED_TRACE(::testing::Message() << m.name << " seed " << seed);
            const std::int32_t start = start_of(seed, g.n);
            rng::Rng rng(seed);

            // The target exceeds the total weight of 7, so growth ends only when no reachable
            // vertex is left.
            const Labels labels = m.grow(g, rng, 1000);

            for (std::int32_t v = 0; v < g.n; ++v) {
                // With start 5, for example, vertices 4 to 6 must be 0 and 0 to 3 must stay 1:
                // growth does not jump to the other component.
                EXPECT_EQ(labels[v] == 0, (v < 4) == (start < 4)) << v;
            }
        }
    }
}

TEST(InitialPartition, OnAPathBothMethodsGrowOneSegmentAroundTheStartAndDrawOnce) {
    const auto g = testing::path_graph(40);
    for (const auto& m : kMethods) {
        for (const std::uint64_t seed : {1u, 2u, 3u, 9u}) {
            SCOPED_TRACE(::testing::Message() << m.name << " seed " << seed);
            const std::int32_t start = start_of(seed, g.n);
            rng::Rng rng(seed);
            rng::Rng after_one_draw(seed);
            (void)after_one_draw.below(40);

            const Labels labels = m.grow(g, rng, 20);

            // Equal states mean that growing consumed exactly one draw, so later draws from the
            // same generator stay reproducible.
            EXPECT_EQ(rng.state(), after_one_draw.state());
            EXPECT_EQ(labels[start], 0);
            // The region is one segment exactly when its size equals the span from its first to
            // its last 0. Vertices 5 to 24 give 24 - 5 + 1 = 20; a gap would make the count
            // smaller than the span.
            const auto first = std::find(labels.begin(), labels.end(), 0) - labels.begin();
            const auto last = labels.rend() - std::find(labels.rbegin(), labels.rend(), 0) - 1;
            EXPECT_EQ(std::count(labels.begin(), labels.end(), 0), last - first + 1);
            // The region reaches the target, exceeding it by at most its last vertex.
            EXPECT_GE(region_weight(g, labels), 20);
            EXPECT_LE(region_weight(g, labels), 21);
        }
    }
}

TEST(InitialPartition, GgpAddsTheFrontierVertexOfLargestGain) {
    // A seed whose start vertex is 0. From 0 the frontier is {1, 2}: 1 has gain
    // 2·1 - 1 = 1 (its only edge goes to 0), 2 has gain 2·1 - 3 = -1 (edges to 0, 3, 4), so
    // 1 joins, and the region then weighs the target.
    const auto g = testing::graph_of(5, {{0, 1}, {0, 2}, {2, 3}, {2, 4}});
    // Searching for a seed keeps the test independent of the numbers the generator yields.
    std::uint64_t seed = 0;
    while (start_of(seed, g.n) != 0) ++seed;
    rng::Rng rng(seed);

    const Labels labels = initial_bisect_ggp(g, rng, 2);

    EXPECT_EQ(labels, (Labels{0, 0, 1, 1, 1}));
}

TEST(InitialPartition, CutSizeCountsEachCutEdgeOnceAndCaps) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::string_view name;
        Graph g;
        Labels labels;
        std::int32_t cut;
    };
    // Adjacency stores an edge from both ends, yet its weight must count once: labels 0, 1, 1 cut
    // only the edge of weight 5. In the capped case both edges are cut, and their sum of twice
    // kMax does not fit the 32-bit result.
    const Case cases[] = {
        {"empty", Graph{}, {}, 0},
        {"path split in the middle", testing::path_graph(4), {0, 0, 1, 1}, 1},
        {"alternating path", testing::path_graph(4), {0, 1, 0, 1}, 3},
        {"edge weights", testing::weighted_graph(3, {{0, 1, 5}, {1, 2, 7}}), {0, 1, 1}, 5},
        {"capped", testing::weighted_graph(3, {{0, 1, kMax}, {1, 2, kMax}}), {0, 1, 0}, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_size(c.g, c.labels), c.cut);
    }
}

}  // namespace
}  // namespace tovek_metis::initial_partition
