#pragma once
// The borrowed, validated 32-bit symmetric pattern that every ordering of this library reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ordering_core/ordering_error.hpp"

namespace tovek_ordering_core {

/// A compressed-column pattern with signed 32-bit indices, borrowed from the caller (it never
/// owns its arrays, which must outlive it). The orderings read it as an undirected graph:
/// column j lists the neighbours of vertex j, and a diagonal entry is skipped wherever they
/// count or visit neighbours.
///
/// The orderings expect a structurally symmetric pattern (both triangles stored) without
/// repeated entries in a column; `create` checks neither.
class CscPattern {
public:
    /// The checked constructor: returns the view when every check passes, otherwise nothing
    /// (the caller chooses its error). The checks, in order: exactly n + 1 column pointers;
    /// the first is 0; the last is not negative and equals the number of row indices; the
    /// pointers never decrease; n is at most 2147483647; every row index, taken as an unsigned
    /// 32-bit value, is below n; within every column the rows never decrease (equal
    /// neighbouring rows pass). Cost: one pass over both arrays.
    [[nodiscard]] static std::optional<CscPattern> create(std::size_t n,
                                                          std::span<const std::int32_t> col_ptr,
                                                          std::span<const std::int32_t> row_idx);

    /// Number of vertices (columns).
    std::size_t n() const noexcept { return n_; }
    /// The n + 1 column pointers.
    std::span<const std::int32_t> col_ptr() const noexcept { return col_ptr_; }
    /// The row index of every stored entry.
    std::span<const std::int32_t> row_idx() const noexcept { return row_idx_; }
    /// The stored rows of column j, diagonal entry included. Precondition: j < n.
    std::span<const std::int32_t> column(std::size_t j) const noexcept {
        return row_idx_.subspan(static_cast<std::size_t>(col_ptr_[j]),
                                static_cast<std::size_t>(col_ptr_[j + 1] - col_ptr_[j]));
    }

private:
    CscPattern(std::size_t n, std::span<const std::int32_t> col_ptr,
               std::span<const std::int32_t> row_idx)
        : n_(n), col_ptr_(col_ptr), row_idx_(row_idx) {}

    std::size_t n_;
    std::span<const std::int32_t> col_ptr_;
    std::span<const std::int32_t> row_idx_;
};

/// Checks the limits that the quotient-graph orderings rely on and `CscPattern::create` leaves
/// to the caller: fails with `NonSymmetric` when some entry (i, j) has no mirror (j, i), and
/// with `MalformedInput` when a column repeats a row. Diagonal entries are allowed. Cost: one
/// pass over the entries and one array of n cursors.
[[nodiscard]] OrderingResult<void> check_symmetric(const CscPattern& pattern);

}  // namespace tovek_ordering_core
