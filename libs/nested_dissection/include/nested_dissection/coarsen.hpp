#pragma once
// Coarsening: a sequence of ever smaller graphs, each obtained by matching vertices in pairs
// (heavy-edge matching, then two-hop matching when that leaves too many vertices alone) and
// contracting each pair into one vertex.

#include <cstdint>
#include <vector>

#include "nested_dissection/executor.hpp"
#include "nested_dissection/graph.hpp"
#include "nested_dissection/options.hpp"
#include "nested_dissection/rng.hpp"

namespace tovek_metis::coarsen {

using graph::Graph;

/// One level of the hierarchy: the contracted graph and, per vertex of the finer graph, the
/// coarse vertex it went into. A coarse vertex stands for one or two fine vertices; its weight
/// is theirs summed, its neighbours are the coarse vertices of their neighbours (not itself),
/// and a coarse edge weighs the sum of the fine edges between the two groups. Sums saturate.
struct CoarseGraph {
    Graph graph;
    std::vector<std::int32_t> fine_to_coarse;
};

/// Coarsens `g` while the current graph has more than `nd_coarsen_floor` vertices (compared
/// as signed 32-bit values): a level that keeps at most 95 % of the vertices is appended and
/// coarsening continues from it; a level that shrinks less is appended and ends it; a level
/// that does not shrink is dropped and ends it. Returns the levels, finest first, possibly
/// none. `two_hop` counts the levels on which two-hop matching ran. Never fails.
[[nodiscard]] std::vector<CoarseGraph> coarsen(const Graph& g, const NdOptions& options,
                                               rng::Rng& rng, std::uint32_t& two_hop,
                                               const Executor& executor);

/// The same levels, with `each_level` called once for every appended level, finest first:
/// on a graph of at least `nd_parallel_min_edges` stored entries and a pool of two or more
/// threads, beside the building of the next level (which only reads the level handed over),
/// otherwise after it. The call for the last level comes before the return. `each_level` must
/// not touch `rng`.
[[nodiscard]] std::vector<CoarseGraph> coarsen(const Graph& g, const NdOptions& options,
                                               rng::Rng& rng, std::uint32_t& two_hop,
                                               const Executor& executor,
                                               FunctionRef<void(const CoarseGraph&)> each_level);

/// One level. Visit order: the vertices shuffled by `rng` (when more than one), then sorted
/// stably by ascending degree. Heavy-edge matching pairs each unmatched vertex, in that order,
/// with its unmatched neighbour of largest edge weight (smaller index on ties); coarse
/// vertices are numbered in visit order. When n > 3 and the coarse vertices exceed
/// `two_hop_ratio` · n, two-hop matching pairs each lone vertex (ascending) with the first
/// lone vertex found at distance two, `two_hop` grows by 1, and coarse vertices are renumbered
/// by their smallest member. The contraction runs in chunks on the executor when the graph has
/// at least `parallel_min_edges` stored entries and the pool at least two threads; the result
/// is the same either way. Cost: linear in the stored entries.
[[nodiscard]] CoarseGraph coarsen_level(const Graph& g, rng::Rng& rng,
                                        std::uint64_t parallel_min_edges,
                                        std::uint32_t& two_hop, double two_hop_ratio,
                                        const Executor& executor);

}  // namespace tovek_metis::coarsen
