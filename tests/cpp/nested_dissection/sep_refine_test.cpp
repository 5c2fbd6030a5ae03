#include "nested_dissection/sep_refine.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nd_graphs.hpp"
#include "nested_dissection/fm_refine.hpp"
#include "nested_dissection/initial_partition.hpp"
#include "nested_dissection/separator.hpp"

namespace tovek_metis::sep_refine {
namespace {

using Labels = std::vector<std::uint8_t>;

NdOptions passes(std::uint32_t p) {
    NdOptions o;
    o.nd_fm_passes = p;
    return o;
}

// True when no edge joins side 0 and side 1.
bool separates(const Graph& g, const Labels& labels) {
    for (std::int32_t v = 0; v < g.n; ++v) {
        for (const std::int32_t u : g.neighbours(v)) {
            if (labels[v] + labels[u] == 1) return false;
        }
    }
    return true;
}

// The same operations on the heap form and on the list form (keys bounded to -10..10).
TEST(GainHeap, TakesLargestKeyThenMostRecentlySet) {
    for (const bool lists : {false, true}) {
        SCOPED_TRACE(lists ? "lists" : "heap");
        GainHeap heap = lists ? GainHeap(6, -10, 10) : GainHeap(6);
        heap.push(0, 5);
        heap.push(1, 7);
        heap.push(2, 5);  // equal to 0's key, set later
        heap.push(3, 1);
        heap.push_unordered(4, 5);  // a batch, set later still
        heap.push_unordered(5, 0);
        heap.restore();
        heap.raise(3, 4);  // 1 + 4 = 5, the most recent setting of all

        std::vector<std::int32_t> order;
        while (!heap.empty()) order.push_back(heap.take_top());
        heap.push(2, -10);
        heap.push(0, 10);

        EXPECT_EQ(order, (std::vector<std::int32_t>{1, 3, 4, 2, 0, 5}));
        EXPECT_FALSE(heap.contains(3));
        EXPECT_EQ(heap.take_top(), 0);
        heap.clear();
        EXPECT_TRUE(heap.empty());
        EXPECT_FALSE(heap.contains(2));
    }
}

// Long runs of pushes, raises and takes on few key values, so that lists hold many vertices
// and a raised or taken vertex leads, ends or sits inside its list: both forms take the same
// vertices in the same order.
TEST(GainHeap, ListsAndHeapAgreeOnCrowdedKeys) {
    constexpr std::int32_t n = 40;
    GainHeap lists(n, -3, 12);
    GainHeap heap(n);
    rng::Rng rng(5);
    std::vector<std::int64_t> key(n, 0);
    for (std::int32_t step = 0; step < 2000; ++step) {
        const auto v = static_cast<std::int32_t>(rng.below(n));
        if (!lists.contains(v)) {
            key[v] = static_cast<std::int64_t>(rng.below(4)) - 3;
            lists.push(v, key[v]);
            heap.push(v, key[v]);
        } else if (key[v] < 12 && rng.below(3) != 0) {
            const auto delta = static_cast<std::int64_t>(rng.below(
                static_cast<std::uint64_t>(std::min<std::int64_t>(12 - key[v], 3)) + 1));
            key[v] += delta;
            lists.raise(v, delta);
            heap.raise(v, delta);
        } else {
            ASSERT_EQ(lists.take_top(), heap.take_top()) << "step " << step;
        }
        ASSERT_EQ(lists.size(), heap.size());
    }
    while (!heap.empty()) ASSERT_EQ(lists.take_top(), heap.take_top());
    EXPECT_TRUE(lists.empty());
}

// One queue reset from lists to a heap and back, each time with more vertices, takes its
// vertices in the same order as a fresh queue of that form.
TEST(GainHeap, ResetServesAnotherFormAndSizeLikeAFreshQueue) {
    const auto drain = [](GainHeap& heap, std::int32_t n) {
        for (std::int32_t v = 0; v < n; ++v) heap.push(v, (v * 7) % 5 - 2);
        heap.raise(0, 3);
        std::vector<std::int32_t> order;
        while (!heap.empty()) order.push_back(heap.take_top());
        return order;
    };
    struct Case {
        std::string_view name;
        std::int32_t n;
        std::int64_t key_min, key_max;
    };
    const Case cases[] = {{"lists", 4, -10, 10},
                          {"heap", 9, -10, 1 << 20},
                          {"lists again, more vertices", 12, -4, 4}};
    GainHeap reused(2, -1, 1);
    reused.push(1, 0);  // left in the queue: reset empties it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GainHeap fresh(static_cast<std::size_t>(c.n), c.key_min, c.key_max);

        reused.reset(static_cast<std::size_t>(c.n), c.key_min, c.key_max);

        EXPECT_TRUE(reused.empty());
        EXPECT_EQ(drain(reused, c.n), drain(fresh, c.n));
    }
}

// One workspace carried through graphs of growing size, weighted and not, refines and balances
// exactly as a fresh workspace per call does.
TEST(SepRefine, AReusedWorkspaceGivesTheResultsOfFreshOnes) {
    const Graph graphs[] = {testing::random_weighted_graph(80, 4.0, 3), testing::grid_graph(12),
                            testing::random_weighted_graph(400, 6.0, 5), testing::grid_graph(30)};
    Workspace ws;
    for (std::size_t i = 0; i < std::size(graphs); ++i) {
        SCOPED_TRACE(i);
        const Graph& g = graphs[i];
        Labels start(g.n);
        {
            rng::Rng rng(i + 1);
            start = initial_partition::initial_bisect_bfs(g, rng, g.total_weight() / 2);
            (void)separator::construct_separator(g, start);
        }
        Labels fresh = start;
        Labels reused = start;
        rng::Rng rf(7);
        rng::Rng rr(7);

        balance_node_separator(g, fresh, rf, 0.05);
        const std::int64_t wf = refine_node_separator(g, fresh, NdOptions{}, rf);
        balance_node_separator(g, reused, rr, 0.05, ws);
        const std::int64_t wr = refine_node_separator(g, reused, NdOptions{}, rr, ws);

        EXPECT_EQ(reused, fresh);
        EXPECT_EQ(wr, wf);
        EXPECT_EQ(rr.state(), rf.state());
    }
}

// The passes of one refinement, which carry the side weights from pass to pass, end where as
// many one-pass refinements end, each weighing the labels afresh and stopping as the passes
// do, at the first that finds no lighter separator: the same labels, weight and generator
// state, on weighted and unit graphs, with a tight and a loose balance.
TEST(SepRefine, PassesEndWhereOnePassRefinementsEnd) {
    const auto unit = [](Graph g) {
        g.vertex_weights.assign(g.vertex_weights.size(), 1);
        return g;
    };
    struct Case {
        std::string_view name;
        Graph g;
        double imbalance;
    };
    const Case cases[] = {
        {"weighted, tight", testing::random_weighted_graph(500, 5.0, 21), 0.02},
        {"weighted, loose", testing::random_weighted_graph(500, 5.0, 22), 0.3},
        {"unit weights, tight", unit(testing::random_weighted_graph(500, 5.0, 23)), 0.02},
        {"unit weights, loose", unit(testing::random_weighted_graph(2000, 5.0, 24)), 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Labels start(c.g.n);
        {
            rng::Rng rng(4);
            start = initial_partition::initial_bisect_bfs(c.g, rng, c.g.total_weight() / 2);
            (void)separator::construct_separator(c.g, start);
        }
        NdOptions many = passes(10);
        many.nd_max_imbalance = c.imbalance;
        NdOptions one = many;
        one.nd_fm_passes = 1;
        Labels together = start;
        Labels apart = start;
        rng::Rng rt(3);
        rng::Rng ra(3);
        std::int64_t best = 0;
        for (std::int32_t v = 0; v < c.g.n; ++v) best += start[v] == 2 ? c.g.vertex_weights[v] : 0;
        std::uint32_t improving = 0;

        const std::int64_t wt = refine_node_separator(c.g, together, many, rt);
        std::int64_t wa = best;
        for (std::uint32_t p = 0; p < many.nd_fm_passes; ++p) {
            wa = refine_node_separator(c.g, apart, one, ra);
            if (wa >= best) break;
            best = wa;
            ++improving;
        }

        EXPECT_GE(improving, 2u);  // the weights are carried at least once into a useful pass
        EXPECT_EQ(together, apart);
        EXPECT_EQ(wt, wa);
        EXPECT_EQ(rt.state(), ra.state());
    }
}

// Refinement reads vertex numbers only through the seeding order: a renumbered copy seeded in
// the original's order ends in the original's labels, renumbered.
TEST(SepRefine, ARenumberedCopySeededInTheOriginalOrderEndsInTheSameLabels) {
    const Graph g = testing::random_weighted_graph(500, 6.0, 9);
    std::vector<std::int32_t> order(static_cast<std::size_t>(g.n));  // copy vertex p is order[p]
    for (std::int32_t p = 0; p < g.n; ++p) order[p] = (p * 211 + 17) % g.n;
    std::vector<std::int32_t> inv(order.size());
    for (std::int32_t p = 0; p < g.n; ++p) inv[order[p]] = p;
    Graph copy;
    copy.n = g.n;
    for (const std::int32_t v : order) {
        for (const std::int32_t u : g.neighbours(v)) copy.targets.push_back(inv[u]);
        copy.offsets.push_back(static_cast<std::int32_t>(copy.targets.size()));
        copy.vertex_weights.push_back(g.vertex_weights[v]);
    }
    copy.edge_weights.assign(copy.targets.size(), 1);  // not read by the refinement
    Labels original(g.n);
    {
        rng::Rng rng(4);
        original = initial_partition::initial_bisect_ggp(g, rng, g.total_weight() / 3);
        (void)separator::construct_separator(g, original);
    }
    Labels renumbered(original.size());
    for (std::int32_t p = 0; p < g.n; ++p) renumbered[p] = original[order[p]];
    rng::Rng ro(8);
    rng::Rng rc(8);
    Workspace ws;

    balance_node_separator(g, original, ro, 0.05);
    const std::int64_t wo = refine_node_separator(g, original, NdOptions{}, ro);
    ws.seed_rank = order;
    balance_node_separator(copy, renumbered, rc, 0.05, ws);
    const std::int64_t wc = refine_node_separator(copy, renumbered, NdOptions{}, rc, ws);

    for (std::int32_t p = 0; p < g.n; ++p) EXPECT_EQ(renumbered[p], original[order[p]]) << p;
    EXPECT_EQ(wc, wo);
    EXPECT_EQ(rc.state(), ro.state());
}

// Worked by hand from the side-pass rules.
TEST(SepRefine, RefinesSmallSeparatorsExactly) {
    struct Case {
        std::string_view name;
        Graph g;
        Labels labels;
        std::uint32_t passes;
        Labels expected;
        std::int64_t weight;
    };
    const Case cases[] = {
        // Moving 1 into side 0 drops it from the separator; moving 2 next pulls 3 in (no
        // gain), and 3 itself would overfill side 0 (maxside 3): undone back to one vertex.
        {"two vertices to one", testing::path_graph(5), {0, 2, 2, 1, 1}, 10, {0, 0, 2, 1, 1},
         1},
        // Every move pulls a neighbour in: nothing is lighter, everything is undone.
        {"already minimal", testing::path_graph(3), {0, 2, 1}, 10, {0, 2, 1}, 1},
        {"no separator", testing::path_graph(3), {0, 0, 1}, 10, {0, 0, 1}, 0},
        {"no passes", testing::path_graph(5), {0, 2, 2, 1, 1}, 0, {0, 2, 2, 1, 1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Labels labels = c.labels;
        rng::Rng rng(1);

        const std::int64_t weight = refine_node_separator(c.g, labels, passes(c.passes), rng);

        EXPECT_EQ(labels, c.expected);
        EXPECT_EQ(weight, c.weight);
    }
}

TEST(SepRefine, BalancingMovesTowardTheLighterSideUntilWithinTolerance) {
    struct Case {
        std::string_view name;
        Labels labels;
        Labels expected;
    };
    const Case cases[] = {
        // W0 = 7, W1 = 2, tolerance ceil(0.2 · 9 / 2) = 1: 7 and then 6 move into side 1,
        // each pulling its side-0 neighbour into the separator, until 5 against 4.
        {"unbalanced", {0, 0, 0, 0, 0, 0, 0, 2, 1, 1}, {0, 0, 0, 0, 0, 2, 1, 1, 1, 1}},
        // 5 against 4 is within the tolerance of 1: nothing moves.
        {"within tolerance", {0, 0, 0, 0, 0, 2, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 2, 1, 1, 1, 1}},
        // Nothing to move.
        {"no separator", {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
    };
    const auto g = testing::path_graph(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Labels labels = c.labels;
        rng::Rng rng(1);

        balance_node_separator(g, labels, rng, 0.2);

        EXPECT_EQ(labels, c.expected);
    }
}

// A separator of a random weighted graph refined per seed: the same seed and labels give the
// same result, the result is still a separator, and it is never heavier.
TEST(SepRefine, RefinementIsDeterministicPerSeedAndKeepsASeparator) {
    const auto g = testing::random_weighted_graph(600, 5.0, 11);
    Labels start(g.n);
    {
        rng::Rng rng(5);
        start = initial_partition::initial_bisect_ggp(g, rng, g.total_weight() / 2);
        (void)fm_refine::refine_bisection(g, start, 10, 0.2);
        (void)separator::construct_separator(g, start);
    }
    ASSERT_TRUE(separates(g, start));
    std::int64_t w2 = 0;
    for (std::int32_t v = 0; v < g.n; ++v) w2 += start[v] == 2 ? g.vertex_weights[v] : 0;
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Labels a = start;
        Labels b = start;
        rng::Rng ra(seed);
        rng::Rng rb(seed);

        const std::int64_t wa = refine_node_separator(g, a, NdOptions{}, ra);
        const std::int64_t wb = refine_node_separator(g, b, NdOptions{}, rb);
        balance_node_separator(g, a, ra, 0.2);
        balance_node_separator(g, b, rb, 0.2);

        EXPECT_EQ(a, b);
        EXPECT_EQ(wa, wb);
        EXPECT_LE(wa, w2);
        EXPECT_TRUE(separates(g, a));
    }
}

}  // namespace
}  // namespace tovek_metis::sep_refine
