#pragma once
// The weighted undirected graph that every step of nested dissection works on.

#include <cstdint>
#include <span>
#include <vector>

#include "nested_dissection/executor.hpp"
#include "ordering_core/csc_pattern.hpp"
#include "ordering_core/ordering_error.hpp"

namespace tovek_metis::graph {

using tovek_ordering_core::CscPattern;
using tovek_ordering_core::OrderingError;
using tovek_ordering_core::OrderingResult;

/// An undirected graph with vertex and edge weights in compressed adjacency form. Every edge
/// is stored twice, once in the list of each end; there are no self-loops. The neighbours of
/// v are targets[offsets[v] .. offsets[v+1]-1], with the weights edge_weights[same range].
struct Graph {
    std::vector<std::int32_t> offsets{0};      ///< n + 1 entries, offsets[0] = 0
    std::vector<std::int32_t> targets;         ///< neighbour indices
    std::vector<std::int32_t> vertex_weights;  ///< one per vertex, at least 1
    std::vector<std::int32_t> edge_weights;    ///< one per entry of targets
    std::int32_t n = 0;                        ///< number of vertices

    /// Reads a pattern as a graph with all weights 1: column j lists the neighbours of j.
    /// Diagonal entries are skipped, and so is an entry equal to the neighbour appended last
    /// for its column (a repeat, possibly across the diagonal entry); symmetry is not tested.
    /// Errors: `IndexOverflow` for more than 2147483647 vertices or kept entries;
    /// `MalformedInput` for a column range outside the row indices or a row outside 0..n-1.
    [[nodiscard]] static OrderingResult<Graph> from_csc_pattern(const CscPattern& pattern);
    /// The same graph (or error), read in pieces on the executor: the kept entries of each
    /// column counted and checked, then copied to their offsets. A pattern with a fault
    /// anywhere is read again by the serial pass, which names the first fault.
    [[nodiscard]] static OrderingResult<Graph> from_csc_pattern(const CscPattern& pattern,
                                                                const Executor& executor);

    /// The neighbours of v in adjacency order.
    std::span<const std::int32_t> neighbours(std::int32_t v) const noexcept {
        return {targets.data() + offsets[v], static_cast<std::size_t>(offsets[v + 1] - offsets[v])};
    }
    /// The weights of v's edges, in the order of `neighbours(v)`.
    std::span<const std::int32_t> weights_of(std::int32_t v) const noexcept {
        return {edge_weights.data() + offsets[v],
                static_cast<std::size_t>(offsets[v + 1] - offsets[v])};
    }
    /// Number of stored neighbours of v (unweighted).
    std::int32_t degree(std::int32_t v) const noexcept { return offsets[v + 1] - offsets[v]; }
    /// Sum of the vertex weights, in 64 bits.
    [[nodiscard]] std::int64_t total_weight() const noexcept;
};

/// a + b clamped to the signed 32-bit range: the weight sums of the library never wrap.
[[nodiscard]] constexpr std::int32_t saturating_add(std::int32_t a, std::int32_t b) noexcept {
    const std::int64_t s = std::int64_t{a} + b;
    if (s > INT32_MAX) return INT32_MAX;
    if (s < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(s);
}

/// A 64-bit float converted to signed 64 bits as the balance bounds need it: NaN gives 0,
/// values beyond the range the nearest bound, others are truncated toward zero.
[[nodiscard]] std::int64_t saturating_i64(double x) noexcept;

}  // namespace tovek_metis::graph
