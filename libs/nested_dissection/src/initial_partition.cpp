// Breadth-first and greedy growing of an initial bisection; the cut measure.

#include "nested_dissection/initial_partition.hpp"

#include <cstddef>
#include <limits>

namespace tovek_metis::initial_partition {

using graph::saturating_add;

// Grows side 0 of a bisection from one random vertex, everything else staying on side 1, until the
// region's vertex weight reaches `target`. The first grower takes vertices in breadth-first order,
// the second the frontier vertex that lowers the cut most. Either may overshoot by part of its
// last vertex, or stop short when the start's component runs out. The last function sums the
// weight of edges between differently labelled vertices.
std::vector<std::uint8_t> initial_bisect_bfs(const Graph& g, rng::Rng& rng, std::int64_t target) {
    const auto n = static_cast<std::size_t>(g.n);
    if (n == 0) return {};
    std::vector<std::uint8_t> labels(n, 1);
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<std::int32_t> queue;
    queue.reserve(n);
    const auto start = static_cast<std::int32_t>(rng.below(n));
    queue.push_back(start);
    visited[start] = 1;
    std::int64_t reached = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::int32_t v = queue[head];
        // Tested before labelling, so a target of 0 leaves every vertex on side 1. With weights of
        // 3 and a target of 4, two vertices are taken, weighing 6.
        if (reached >= target) break;
        labels[v] = 0;
        for (const std::int32_t u : g.neighbours(v)) {
            if (visited[u]) continue;
            // Marked on entry rather than on removal, so a vertex is queued once and the queue
            // stays within its reserved n.
            visited[u] = 1;
            queue.push_back(u);
        }
        reached += g.vertex_weights[v];
    }
    return labels;
}

std::vector<std::uint8_t> initial_bisect_ggp(const Graph& g, rng::Rng& rng, std::int64_t target) {
    const auto n = static_cast<std::size_t>(g.n);
    if (n == 0) return {};
    std::vector<std::uint8_t> labels(n, 1);
    std::vector<std::int32_t> connection(n, 0);
    std::vector<std::int32_t> degree_weight(n, 0);
    std::vector<std::uint8_t> in_frontier(n, 0);
    std::vector<std::int32_t> frontier;

    const auto start = static_cast<std::int32_t>(rng.below(n));
    // The start joins side 0 whatever the target is, unlike in the breadth-first version.
    labels[start] = 0;
    std::int64_t reached = g.vertex_weights[start];
    for (std::int32_t v = 0; v < g.n; ++v) {
        std::int32_t s = 0;
        for (const std::int32_t w : g.weights_of(v)) s = saturating_add(s, w);
        degree_weight[v] = s;
    }
    // Absorbing v: its neighbours outside the region gain the edge's weight of connection and
    // enter the frontier.
    const auto absorb = [&](std::int32_t v) {
        const auto nbrs = g.neighbours(v);
        const auto wts = g.weights_of(v);
        for (std::size_t k = 0; k < nbrs.size(); ++k) {
            const std::int32_t u = nbrs[k];
            if (labels[u] != 1) continue;
            // Runs for vertices already in the frontier too, which keeps their gains current.
            connection[u] = saturating_add(connection[u], wts[k]);
            if (!in_frontier[u]) {
                in_frontier[u] = 1;
                frontier.push_back(u);
            }
        }
    };
    absorb(start);
    while (reached < target) {
        if (frontier.empty()) break;
        std::size_t best = 0;
        // Below every possible gain, so the first entry is always taken and `best` is valid.
        std::int64_t best_gain = std::numeric_limits<std::int64_t>::min();
        // The first largest gain, taken by selection rather than a jump per entry.
        for (std::size_t i = 0; i < frontier.size(); ++i) {
            const std::int32_t u = frontier[i];
            // Moving u uncuts its edges into the region and cuts the rest: total 5 with connection
            // 3 gives 6 - 5 = 1. Widened first, since doubling could overflow 32 bits.
            const std::int64_t gain = 2 * std::int64_t{connection[u]} - degree_weight[u];
            const bool better = gain > best_gain;
            best_gain = better ? gain : best_gain;
            best = better ? i : best;
        }
        const std::int32_t u = frontier[best];
        // Removal without shifting; it reorders the frontier, and so affects which of later equal
        // gains comes first.
        frontier[best] = frontier.back();
        frontier.pop_back();
        labels[u] = 0;
        in_frontier[u] = 0;
        absorb(u);
        reached += g.vertex_weights[u];
    }
    return labels;
}

std::int32_t cut_size(const Graph& g, const std::vector<std::uint8_t>& labels) {
    std::int64_t cut = 0;
    for (std::int32_t v = 0; v < g.n; ++v) {
        const auto nbrs = g.neighbours(v);
        const auto wts = g.weights_of(v);
        // Whether an edge is cut follows no pattern: its weight is added under a mask.
        for (std::size_t k = 0; k < nbrs.size(); ++k) {
            // An edge is stored from both ends, and the test against v counts it from the lower
            // one only.
            const bool counted = (nbrs[k] > v) & (labels[nbrs[k]] != labels[v]);
            // The mask is -1 (all bits set) or 0, so a weight of 7 adds 7 or nothing.
            cut += std::int64_t{wts[k]} & -static_cast<std::int64_t>(counted);
        }
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // Summed in 64 bits and capped, so a huge cut reads as the largest 32-bit value instead of
    // wrapping.
    return static_cast<std::int32_t>(cut < kMax ? cut : kMax);
}

}  // namespace tovek_metis::initial_partition
