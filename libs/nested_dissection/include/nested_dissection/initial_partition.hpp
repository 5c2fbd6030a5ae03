#pragma once
// The two ways of growing an initial bisection of a coarsest graph, and the cut measure.
//
// A bisection is one label per vertex, 0 or 1; side 0 is the grown region. Both growing
// methods draw exactly one start vertex, `Rng::below(n)`.

#include <cstdint>
#include <vector>

#include "nested_dissection/graph.hpp"
#include "nested_dissection/rng.hpp"

namespace tovek_metis::initial_partition {

using graph::Graph;

/// Breadth-first growing: every label 1, then vertices are taken from a queue started at a
/// random vertex and labelled 0 until the region's weight has reached `target` (checked before
/// each vertex is placed, so a target of 0 places nothing). The region may exceed the target
/// by the weight of its last vertex; a queue that runs dry leaves the reachable part.
[[nodiscard]] std::vector<std::uint8_t> initial_bisect_bfs(const Graph& g, rng::Rng& rng,
                                                           std::int64_t target);

/// Greedy graph growing: the random start vertex is labelled 0, then while the region weighs
/// less than `target`, the frontier vertex with the largest gain 2·connection − degree weight
/// (first in the frontier on ties) joins it. The gain is the cut change of the move: the
/// vertex's edges into the region leave the cut, its other edges enter it. Stops early when
/// the frontier is empty. Cost: a scan of the frontier per added vertex.
[[nodiscard]] std::vector<std::uint8_t> initial_bisect_ggp(const Graph& g, rng::Rng& rng,
                                                           std::int64_t target);

/// The summed weight of the edges between vertices of different labels, each edge counted
/// once, capped at 2147483647.
[[nodiscard]] std::int32_t cut_size(const Graph& g, const std::vector<std::uint8_t>& labels);

}  // namespace tovek_metis::initial_partition
