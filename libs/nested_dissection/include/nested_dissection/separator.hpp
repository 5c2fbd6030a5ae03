#pragma once
// A vertex separator from an edge bisection: a minimum vertex cover of the cut edges.

#include <cstdint>
#include <vector>

#include "nested_dissection/graph.hpp"

namespace tovek_metis::separator {

using graph::Graph;

/// Turns the bisection `labels` (0, 1; vertices already labelled 2 are ignored) into a vertex
/// separator: relabels to 2 a minimum set of boundary vertices that touches every edge
/// between side 0 and side 1, and returns how many it relabelled. The boundary vertices form
/// a bipartite graph (left: side 0, right: side 1, in ascending order); a maximum matching by
/// augmenting paths and König's construction give the cover: the left vertices not reached
/// and the right vertices reached by alternating paths from unmatched left vertices. Vertex
/// weights play no part. Without cut edges nothing changes and 0 is returned. Never fails.
/// Cost: one augmenting search per left vertex, each bounded by the bipartite edges; no
/// recursion.
std::int32_t construct_separator(const Graph& g, std::vector<std::uint8_t>& labels);

}  // namespace tovek_metis::separator
