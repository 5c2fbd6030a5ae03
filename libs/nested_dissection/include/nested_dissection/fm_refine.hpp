#pragma once
// Fiduccia-Mattheyses refinement of an edge bisection.

#include <cstdint>
#include <vector>

#include "nested_dissection/graph.hpp"

namespace tovek_metis::fm_refine {

using graph::Graph;

/// Improves the bisection `labels` (0 or 1 per vertex) in place and returns its cut weight
/// (capped at 2147483647). A side is within balance when it weighs at most
/// maxside = ceil(W · (imbalance + 1) / 2), W the total vertex weight.
///
/// Each of at most `passes` passes starts from gains (external minus internal edge weight)
/// of every vertex and moves the vertex of largest gain (smaller index on ties) to the other
/// side, each vertex at most once, updating its neighbours' gains; it ends after 50
/// consecutive moves without a new best balanced cut. The moves after the best balanced state
/// are undone; a pass that met no balanced state keeps all its moves. Refinement stops at the
/// first pass whose result equals its starting cut. Graphs of fewer than 2 vertices and
/// `passes` = 0 leave the labels alone. Draws nothing from any generator; never fails.
[[nodiscard]] std::int32_t refine_bisection(const Graph& g, std::vector<std::uint8_t>& labels,
                                            std::uint32_t passes, double imbalance);

}  // namespace tovek_metis::fm_refine
