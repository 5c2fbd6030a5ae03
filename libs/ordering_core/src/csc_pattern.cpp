// Validation of the borrowed ordering pattern, and the symmetry check of the quotient-graph
// orderings.

#include "ordering_core/csc_pattern.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace tovek_ordering_core {

std::optional<CscPattern> CscPattern::create(std::size_t n, std::span<const std::int32_t> col_ptr,
                                             std::span<const std::int32_t> row_idx) {
    // Written as size - 1 so that n = SIZE_MAX cannot wrap n + 1 to an empty array.
    if (col_ptr.empty() || col_ptr.size() - 1 != n) return std::nullopt;
    if (col_ptr[0] != 0) return std::nullopt;
    const std::int32_t last = col_ptr[n];
    if (last < 0 || static_cast<std::size_t>(last) != row_idx.size()) return std::nullopt;
    for (std::size_t j = 0; j < n; ++j) {
        if (col_ptr[j + 1] < col_ptr[j]) return std::nullopt;
    }
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    for (std::int32_t r : row_idx) {
        if (static_cast<std::uint32_t>(r) >= n) return std::nullopt;
    }
    // Rows never decrease within a column: every descent between neighbouring entries must lie
    // across a column boundary. Counted over the whole array, minus the descents at the first
    // entry of each non-empty column, without a loop per column (short columns would make its
    // end an unpredictable branch).
    const std::size_t nnz = row_idx.size();
    if (nnz > 1) {
        std::size_t descents = 0;
        for (std::size_t p = 1; p < nnz; ++p) descents += row_idx[p] < row_idx[p - 1];
        for (std::size_t j = 1; j < n; ++j) {
            const auto s = static_cast<std::size_t>(col_ptr[j]);
            const auto e = static_cast<std::size_t>(col_ptr[j + 1]);
            const std::size_t at = s < nnz ? s : nnz - 1;  // a valid index; s < e decides
            descents -= (s > 0) & (s < e) & (row_idx[at] < row_idx[at > 0 ? at - 1 : 0]);
        }
        if (descents != 0) return std::nullopt;
    }
    return CscPattern(n, col_ptr, row_idx);
}

// Columns are visited in increasing order. cursor[i] walks column i from its top: every entry
// (i, j) with j < i must be met, in increasing j, by the upper entry (j, i) of an earlier
// column j, which then advances cursor[i]. When column i is reached, the cursor must therefore
// stand at the first row >= i; anything left above it has no mirror.
OrderingResult<void> check_symmetric(const CscPattern& pattern) {
    const std::size_t n = pattern.n();
    auto cp = pattern.col_ptr();
    auto ri = pattern.row_idx();
    std::vector<std::int32_t> cursor(cp.begin(), cp.end() - (n > 0 ? 1 : 0));
    for (std::size_t jj = 0; jj < n; ++jj) {
        const auto j = static_cast<std::int32_t>(jj);
        const std::int32_t begin = cp[jj];
        const std::int32_t end = cp[jj + 1];
        if (cursor[jj] < end && ri[cursor[jj]] < j) {
            return std::unexpected(OrderingError::non_symmetric());
        }
        for (std::int32_t p = begin; p < end; ++p) {
            const std::int32_t i = ri[p];
            if (p > begin && i == ri[p - 1]) {
                return std::unexpected(OrderingError::malformed_input());
            }
            if (i <= j) continue;
            std::int32_t& c = cursor[static_cast<std::size_t>(i)];
            if (c >= cp[i + 1] || ri[c] != j) {
                return std::unexpected(OrderingError::non_symmetric());
            }
            ++c;
        }
    }
    return {};
}

}  // namespace tovek_ordering_core
