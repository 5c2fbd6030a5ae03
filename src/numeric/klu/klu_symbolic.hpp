#pragma once
// The KLU analysis: block upper triangular form with a fill-reducing order inside each block.

#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "numeric/klu/klu_fill.hpp"
#include "numeric/klu/klu_settings.hpp"
#include "vec.hpp"

namespace tovek::numeric::klu {

/// "None" for every 32-bit row, step, position and entry index of the KLU path.
inline constexpr std::uint32_t none = 0xFFFFFFFFu;

/// Largest order and entry count the KLU path admits (2^31 − 1): every row, position, step and
/// entry index fits a 32-bit unsigned integer with bit 31 free.
inline constexpr std::size_t max_index = 2147483647u;

/// The error every KLU numeric phase returns when a matrix does not fit the analysed or stored
/// pattern: invalid input "klu: matrix pattern does not match the symbolic analysis / stored
/// factorization".
[[nodiscard]] TovekError pattern_mismatch();

/// The symbolic analysis of one square unsymmetric pattern: the row and column permutations to
/// block upper triangular form, the block boundaries, the permuted pattern and the predicted
/// factor entries and flops. Immutable after the analysis; any number of factorizations may read
/// it at once.
class KluSymbolic {
public:
    /// Row k of the permuted matrix is row `perm_r[k]` of A.
    Vec<std::size_t> perm_r;
    /// Column k of the permuted matrix is column `perm_c[k]` of A.
    Vec<std::size_t> perm_c;
    /// Block boundaries, one more than the number of blocks: block b holds the positions
    /// `block_ptr[b]` to `block_ptr[b + 1] - 1`. A single 0 when n = 0.
    Vec<std::size_t> block_ptr;
    /// n + 1 column offsets of the permuted pattern.
    Vec<std::size_t> col_ptr;
    /// Permuted row of every entry, column by column in A's stored order (not re-sorted).
    Vec<std::size_t> row_idx;
    /// Order of A.
    std::size_t n = 0;
    /// Stored entries of A.
    std::size_t nnz = 0;
    /// Predicted entries of L and U over the diagonal blocks (diagonal once) plus the off-block
    /// entries.
    std::size_t predicted_nnz = 0;
    /// Predicted flops of the block factorizations.
    std::size_t predicted_flops = 0;

    /// Largest block size, 0 without blocks. Sizes the per-worker scratch of the factorization.
    [[nodiscard]] std::size_t max_block_size() const noexcept;

    /// Number of diagonal blocks.
    [[nodiscard]] std::size_t n_blocks() const noexcept {
        return block_ptr.empty() ? 0 : block_ptr.size() - 1;
    }

    /// The structural gate: whether the blocks of this analysis are factored in parallel under
    /// `settings` (forced on needs two blocks; automatic also needs `par_min_nnz` entries and a
    /// largest block of at most half the order). Pure; never fails.
    [[nodiscard]] bool parallel_blocks(const KluSettings& settings) const noexcept;

    /// Computes the symbolic fill afresh: a symbolic left-looking LU of every block with diagonal
    /// pivots and no pruning, one reach per column over the symbolic L built so far. Reads only
    /// the analysis; O(n) working arrays plus the symbolic L. Requires a consistent analysis.
    [[nodiscard]] KluFill symbolic_fill_uncached() const;
};

}  // namespace tovek::numeric::klu
