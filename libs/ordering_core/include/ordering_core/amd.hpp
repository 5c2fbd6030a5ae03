#pragma once
// Approximate minimum degree ordering of a symmetric pattern.

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "ordering_core/csc_pattern.hpp"
#include "ordering_core/ordering_error.hpp"
#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"

namespace tovek_amd {

using tovek_ordering_core::CscPattern;
using tovek_ordering_core::OrderingError;
using tovek_ordering_core::OrderingResult;

/// Options of the minimum-degree ordering; the defaults are those of `amd_order`.
struct AmdOptions {
    /// Parameter of the dense threshold: a vertex with more than
    /// min(n, max(16, dense_alpha * sqrt(n))) neighbours is ordered last (a negative value
    /// sets the threshold to n - 2).
    double dense_alpha = 10.0;
    /// Absorb every element whose variables all lie in the new pivot element.
    bool aggressive = true;
    /// The caller's stop flag (none by default), polled before every pivot: once it is seen
    /// set the ordering ends with `Cancelled`. Borrowed; it must outlive the call.
    const std::atomic<bool>* stop = nullptr;
};

/// An ordering with the statistics of its elimination. The predictions count the elimination
/// as performed, each pivot before the variables eliminated with it, and dense vertices as
/// adjacent to every pivot; the returned numbering, which places those variables just before
/// their pivot, never has more.
struct AmdOutput {
    /// Elimination order: entry k is the input index of the vertex in position k.
    std::vector<std::int32_t> perm;
    /// Predicted entries of the factor below the diagonal.
    std::uint64_t nnz_l = 0;
    /// Predicted multiply-subtract pairs of an LU factorization (sum of squared column counts
    /// below the diagonal).
    std::uint64_t mul_sub_lu = 0;
    /// Predicted multiply-subtract pairs of an `L D L^T` factorization.
    std::uint64_t mul_sub_ldl = 0;
    /// How often the list store was compacted.
    std::uint32_t compactions = 0;
    /// Variables eliminated together with a pivot.
    std::uint32_t mass_eliminations = 0;
    /// Variables merged as indistinguishable.
    std::uint32_t merges = 0;
    /// Dense vertices (ordered last, in increasing index order).
    std::uint32_t dense_count = 0;
};

/// `AmdOutput` with the wall time of the call.
struct AmdTimedOutput {
    AmdOutput output;
    /// Wall time of the whole call in microseconds (steady clock, truncated).
    std::uint64_t elapsed_us = 0;
};

/// Orders a structurally symmetric pattern (diagonal entries allowed and ignored) by
/// approximate minimum degree with the default options; returns the elimination order.
/// Errors: `IndexOverflow` when the workspace exceeds the 31-bit index range;
/// `NonSymmetric`/`MalformedInput` for a pattern that is not symmetric or repeats a row.
/// Cost: near-linear in practice, memory about 8n + 1.2 nnz words. Runs on the calling
/// thread; concurrent calls on one pattern are safe.
[[nodiscard]] OrderingResult<std::vector<std::int32_t>> amd_order(const CscPattern& pattern);

/// The arrays of `amd_order` kept between calls: ordering a sequence of patterns (the diagonal
/// blocks of a block triangular form, most of them tiny) on one scratch allocates only when a
/// pattern outgrows every earlier one, where a fresh ordering allocates about twenty arrays.
/// One scratch serves one call at a time.
class AmdScratch {
private:
    friend OrderingResult<std::span<const std::int32_t>> amd_order(const CscPattern&, AmdScratch&,
                                                                   const std::atomic<bool>*);
    tovek_ordering_core::quotient_graph::Workspace ws_;
    tovek_ordering_core::quotient_graph::algo::NumberingScratch numbering_;
    std::vector<std::int32_t> perm_;
};

/// `amd_order` on the arrays of `scratch`: the same permutation and errors, returned as a view
/// into the scratch that stays valid until its next use; `Cancelled` when `stop` (as
/// `AmdOptions::stop`) is seen set.
[[nodiscard]] OrderingResult<std::span<const std::int32_t>> amd_order(
    const CscPattern& pattern, AmdScratch& scratch, const std::atomic<bool>* stop = nullptr);

/// `amd_order` with options and statistics.
[[nodiscard]] OrderingResult<AmdOutput> amd_order_opts(const CscPattern& pattern,
                                                       const AmdOptions& options);

/// `amd_order_opts` with the wall time of the call.
[[nodiscard]] OrderingResult<AmdTimedOutput> amd_order_full(const CscPattern& pattern,
                                                            const AmdOptions& options);

}  // namespace tovek_amd
