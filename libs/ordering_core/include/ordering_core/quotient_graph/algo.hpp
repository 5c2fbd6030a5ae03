#pragma once
// The elimination steps of minimum degree and minimum fill on the quotient graph, and the
// numbering they share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ordering_core/quotient_graph/workspace.hpp"

namespace tovek_ordering_core::quotient_graph::algo {

/// Predicted work of an elimination (or of one pivot step), in 64-bit floating point: entries
/// of the factor below the diagonal, multiply-subtract pairs of an LU and of an `L D L^T`
/// factorization. A block of f pivots with r entries below it contributes
/// L = f r + (f - 1) f / 2, S = f r^2 + r (f - 1) f + (f - 1) f (2f - 1) / 6 and (S + L) / 2.
struct EliminationStats {
    double nnz_l = 0.0;
    double mul_sub_lu = 0.0;
    double mul_sub_ldl = 0.0;
};

/// The element a pivot step built: its run `store[start, end)`, the pivot's weight (grown later
/// by mass eliminations) and the element degree (the weights of its variables summed).
struct NewElement {
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t pivot_weight = 0;
    std::int32_t elem_degree = 0;
};

// ---- Minimum degree -------------------------------------------------------------------------

/// Eliminates until every vertex is eliminated, always taking the head (the variable inserted
/// last) of the lowest non-empty degree bucket, with aggressive absorption when asked; then
/// adds the dense vertices as one final block. Returns the summed statistics.
EliminationStats run_elimination(Workspace& ws, bool aggressive);

/// Turns `pivot` (already unlinked from its bucket) into an element: the union of its own
/// variables and those of the elements it is adjacent to, which it absorbs. The element is
/// written in place when the pivot's run holds variables only, otherwise appended at
/// `free_pos`, compacting `store` whenever it runs out of room. Cannot fail.
NewElement create_element(Workspace& ws, std::int32_t pivot);

/// The update after `create_element`: external sizes of adjacent elements, pruning and
/// approximate degrees (with aggressive absorption when asked), mass elimination,
/// indistinguishable variables found by hashing and merged, new degree lists, and the pivot's
/// statistics (returned). `elem_count_before` is the pivot's element count before the step.
EliminationStats finalize_step(Workspace& ws, std::int32_t pivot, NewElement element,
                               std::int32_t elem_count_before, bool aggressive);

// ---- Minimum fill ---------------------------------------------------------------------------

/// The bucket of a minimum-fill score s among 2n + 2 buckets: 0 for s <= 0, s for
/// 1 <= s <= n, and min(2n, n + (s - n) / max(1, n / 8)) above n.
std::size_t amf_bucket(std::int64_t score, std::size_t n) noexcept;

/// The score of a fill ratio (fill estimate / (weight + 1)): the ratio rounded half away from
/// zero while below 2147483646; otherwise the ratio divided by n (1 when n is 0), rounded
/// the same way while below that limit, else 2147483646. Rounded values below 2 become 1.
std::int64_t amf_score(double ratio, std::size_t n) noexcept;

/// The minimum-fill elimination loop, always with aggressive absorption.
EliminationStats run_elimination_amf(Workspace& ws);

/// The next pivot: the head of the first non-empty bucket from `min_bucket` when that bucket
/// is at most n, else its variable of smallest score (the one nearest the head among equal
/// scores); unlinked from its list. Nothing when every bucket from `min_bucket` up is empty.
std::optional<std::int32_t> select_pivot_amf(Workspace& ws);

/// `create_element` for minimum fill (bucket lists keyed by score).
NewElement create_element_amf(Workspace& ws, std::int32_t pivot);

/// `finalize_step` for minimum fill: the same steps with fill scores as bucket keys.
EliminationStats finalize_step_amf(Workspace& ws, std::int32_t pivot, NewElement element,
                                   std::int32_t elem_count_before);

// ---- Numbering ------------------------------------------------------------------------------

/// Numbers a finished elimination by a postorder of its assembly tree (the largest front of
/// each family last; variables merged into or mass-eliminated with an element just before it,
/// dense vertices last, both in increasing index order). Returns the permutation in
/// elimination order: entry k is the vertex placed at position k. Iterative; O(n) time.
std::vector<std::int32_t> finalize_permutation(Workspace& ws);

/// The working arrays of the numbering, for callers that number many eliminations in a row.
struct NumberingScratch {
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> next;
    std::vector<std::int32_t> tail;
    std::vector<std::int32_t> best;
    std::vector<std::int32_t> best_prev;
    std::vector<std::int32_t> order;
    std::vector<std::int32_t> stack;
    std::vector<std::int32_t> start;
};

/// `finalize_permutation` writing the permutation into `perm` (resized to n) and working in
/// `scratch`, whose storage is reused between calls.
void finalize_permutation(Workspace& ws, NumberingScratch& scratch,
                          std::vector<std::int32_t>& perm);

}  // namespace tovek_ordering_core::quotient_graph::algo
