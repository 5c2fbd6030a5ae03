#pragma once
// The nested-dissection driver: components, the recursion over separators with its leaf rule
// and acceptance test, the numbering of positions and the seeds of the subproblems.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nested_dissection/executor.hpp"
#include "nested_dissection/graph.hpp"
#include "nested_dissection/options.hpp"
#include "ordering_core/csc_pattern.hpp"
#include "ordering_core/ordering_error.hpp"

namespace tovek_metis {

/// Counters of one run.
struct NdStats {
    /// Coarsening levels built, summed over every subgraph that went through the dissection
    /// steps (whether its dissection was used or not).
    std::uint32_t levels = 0;
    /// Connected components of the whole graph.
    std::uint32_t components = 0;
    /// Vertices numbered as separator vertices.
    std::uint32_t separator_vertices = 0;
    /// nd_fm_passes · (nd_init_trials + levels + 1), summed over the dissected subgraphs.
    std::uint32_t refine_passes = 0;
    /// Levels on which two-hop matching ran.
    std::uint32_t two_hop_levels = 0;
    /// Subgraphs ordered by minimum degree.
    std::uint32_t leaves = 0;
};

}  // namespace tovek_metis

namespace tovek_metis::node_nd {

using graph::Graph;
using tovek_ordering_core::CscPattern;
using tovek_ordering_core::OrderingResult;

/// Orders a symmetric pattern by nested dissection; returns the elimination order (entry k is
/// the vertex at position k) and adds the run's counters to `stats`.
///
/// The graph's components are laid out one after the other in the order of their smallest
/// vertex and solved concurrently on the executor. A connected subgraph of at most
/// `nd_leaf_size` vertices is ordered by minimum degree; a larger one is coarsened, bisected,
/// given a vertex separator that is refined on every level, and split: its first half, then
/// its second half, then the separator take its range of positions, and the halves recurse
/// (concurrently for subgraphs of at least `nd_parallel_min_vertices` vertices when the
/// executor has two or more threads). A dissection that leaves a half empty or a half of at
/// least 90 % of the vertices is discarded, and the subgraph is ordered by minimum degree.
/// Every subproblem draws from its own generator seeded from its parent's seed, so the result
/// depends only on the pattern, the weights and the options.
///
/// Errors: those of `Graph::from_csc_pattern`; `MalformedInput` for weights of the wrong
/// number or below 1, or a leaf the ordering core refuses; a minimum-degree error of a leaf;
/// `Internal` when the positions are not a permutation ("metis nd produced invalid
/// permutation", "metis nd produced duplicate position"). Among several failures the first
/// in component order (half 0 before half 1) is returned.
///
/// Recursion depth: a dissected subgraph's halves hold less than 90 % of its vertices, and a
/// component split is followed by a dissection or a leaf, so the depth is at most about
/// 2·log_{10/9}(n / nd_leaf_size) frames of a few hundred bytes.
[[nodiscard]] OrderingResult<std::vector<std::int32_t>> nd_order(
    const CscPattern& pattern, std::optional<std::span<const std::int32_t>> weights,
    const NdOptions& options, NdStats& stats, const Executor& executor);

/// The connected components of a graph: a label per vertex and their number. Components are
/// numbered by their smallest vertex (a depth-first search from each unlabelled vertex in
/// ascending order, with an explicit stack).
struct Components {
    std::vector<std::int32_t> labels;
    std::int32_t count = 0;
};
[[nodiscard]] Components connected_components(const Graph& g);
/// The same labels, found by union-find in pieces on the executor (by the search when it has
/// one thread). Linear in the stored entries, up to the near-constant cost of the finds.
[[nodiscard]] Components connected_components(const Graph& g, const Executor& executor);

/// A subgraph and the vertices of its parent graph it was built from (local vertex i is
/// parent vertex list[i]).
struct Extracted {
    Graph graph;
    std::vector<std::int32_t> list;
};

/// The subgraph of the vertices labelled `label`, listed in ascending order.
[[nodiscard]] Extracted extract_by_label(const Graph& g, const std::vector<std::int32_t>& labels,
                                         std::int32_t label);

/// The subgraph of the listed vertices, numbered in list order.
[[nodiscard]] Extracted extract_by_list(const Graph& g, std::vector<std::int32_t> list);

/// The induced subgraph of `list`: for each listed vertex, in list order, its weight and its
/// neighbours (adjacency order) whose `local` index is not -1, renamed to it, with their edge
/// weights. `local` has one entry per vertex of `g`.
[[nodiscard]] Graph build_induced(const Graph& g, std::span<const std::int32_t> list,
                                  std::span<const std::int32_t> local);

}  // namespace tovek_metis::node_nd
