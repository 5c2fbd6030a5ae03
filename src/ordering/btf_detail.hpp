#pragma once
// Pieces of the transversal search shared by `matching_candidates` and its tests.

#include <cstddef>
#include <optional>
#include <span>

#include "vec.hpp"

namespace tovek::ordering::detail {

/// The work budget of the depth-first candidate: min(128 (nnz + n), 50 000 000) row visits.
[[nodiscard]] std::size_t transversal_budget(std::size_t n, std::size_t nnz);

/// The depth-first transversal (first-fit pass, then one stamped search per unmatched column
/// with look-ahead positions kept across searches). Returns it when it matches every column
/// without `work` exceeding `budget`; nothing otherwise.
[[nodiscard]] std::optional<Vec<std::size_t>> budgeted_transversal(
    std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
    std::size_t budget);

}  // namespace tovek::ordering::detail
