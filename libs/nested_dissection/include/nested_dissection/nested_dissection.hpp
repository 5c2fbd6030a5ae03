#pragma once
// Multilevel nested dissection of a symmetric pattern: the library's entry points.

#include <cstdint>
#include <span>
#include <vector>

#include "nested_dissection/executor.hpp"
#include "nested_dissection/node_nd.hpp"
#include "nested_dissection/options.hpp"
#include "ordering_core/csc_pattern.hpp"
#include "ordering_core/ordering_error.hpp"

namespace tovek_metis {

using tovek_ordering_core::CscPattern;
using tovek_ordering_core::OrderingError;
using tovek_ordering_core::OrderingResult;

/// The result of a run.
struct NdOutput {
    /// The elimination order: entry k is the vertex placed at position k.
    std::vector<std::int32_t> perm;
    NdStats stats;
    /// Wall time of the run in microseconds (steady clock, truncated).
    std::uint64_t elapsed_us = 0;
};

/// Orders a symmetric pattern (both triangles; diagonal entries allowed and skipped) by
/// multilevel nested dissection with unit vertex weights, running its parallel work on
/// `executor`. The permutation depends only on the pattern and the options, never on the
/// executor. Errors as `node_nd::nd_order`, and `MalformedInput` when the column pointers are
/// not n + 1. Memory: a few copies of the graph; time near-linear in the entries per level of
/// the dissection.
[[nodiscard]] OrderingResult<NdOutput> metis_order_full(
    const CscPattern& pattern, const NdOptions& options,
    const Executor& executor = serial_executor());

/// As `metis_order_full` with a weight per vertex (the sizes of the groups of a compressed
/// graph): `MalformedInput` unless there are exactly n weights, each at least 1.
[[nodiscard]] OrderingResult<NdOutput> metis_order_weighted(
    const CscPattern& pattern, std::span<const std::int32_t> weights, const NdOptions& options,
    const Executor& executor = serial_executor());

}  // namespace tovek_metis
