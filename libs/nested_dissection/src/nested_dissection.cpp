// Entry points of the nested-dissection library.

#include "nested_dissection/nested_dissection.hpp"

#include <chrono>
#include <optional>

namespace tovek_metis {
namespace {

// Both public entry points pass through one routine that checks the pattern's shape, runs the
// ordering and returns the permutation with its statistics and elapsed time; they differ only in
// whether vertex weights are supplied.
OrderingResult<NdOutput> run(const CscPattern& pattern,
                             std::optional<std::span<const std::int32_t>> weights,
                             const NdOptions& options, const Executor& executor) {
    if (pattern.col_ptr().size() != pattern.n() + 1) {
        return std::unexpected(OrderingError::malformed_input());
    }
    const auto t0 = std::chrono::steady_clock::now();
    NdOutput out;
    // Statistics are written straight into `out`; on an error they are dropped with it and the
    // caller gets only the error.
    auto perm = node_nd::nd_order(pattern, weights, options, out.stats, executor);
    if (!perm) return std::unexpected(perm.error());
    out.perm = std::move(*perm);
    const auto t1 = std::chrono::steady_clock::now();
    // The cast truncates, so a run under one microsecond reports 0.
    out.elapsed_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    return out;
}

}  // namespace

OrderingResult<NdOutput> metis_order_full(const CscPattern& pattern, const NdOptions& options,
                                          const Executor& executor) {
    // Without weights every vertex keeps the weight 1 set when the graph is built.
    return run(pattern, std::nullopt, options, executor);
}

OrderingResult<NdOutput> metis_order_weighted(const CscPattern& pattern,
                                              std::span<const std::int32_t> weights,
                                              const NdOptions& options,
                                              const Executor& executor) {
    // The ordering rejects weights as malformed unless there is one per vertex and each is at
    // least 1.
    return run(pattern, weights, options, executor);
}

}  // namespace tovek_metis
