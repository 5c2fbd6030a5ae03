#pragma once
// The numeric kernel of the KLU path: row multipliers and the left-looking LU of one diagonal
// block of the block upper triangular form.
//
// Numberings inside a block [first, end): column position k holds column perm_c[k] of A; row i
// of A sits at row position row_pos[i]; local row/column = position − first; a row's step is the
// local column at which it became pivot; its factored position is first + step. The factor is
// stored with factored positions as rows.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"
#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::numeric::klu {

/// Replaces `out` with the n row multipliers of A as 64-bit reals: with `row_scaling`, row r
/// gets 1 / (largest magnitude in row r) when that maximum is a positive normal number, and 1.0
/// otherwise (an empty row, a row of zeros or NaNs, an infinite or subnormal maximum); without
/// it every row gets 1.0. NaN entries never enter the maximum. Returns the lowest column of A
/// holding a NaN or infinite value (a real or imaginary part), nothing when every value is
/// finite; the values are read once in either mode. Serial, O(n + nnz).
template <Scalar T>
[[nodiscard]] std::optional<std::size_t> row_scale_inv_into(const sparse::GeneralView<T>& a,
                                                            bool row_scaling, Vec<double>& out);
template <Scalar T>
[[nodiscard]] std::optional<std::size_t> row_scale_inv_into(const sparse::GeneralCsc<T>& a,
                                                            bool row_scaling, Vec<double>& out) {
    return row_scale_inv_into(a.view(), row_scaling, out);
}

/// Per-worker workspace of `factor_block` for blocks of up to m rows. Allocated once, reused for
/// any number of blocks without clearing: marks are compared with the column's own value, and
/// the work vector is restored to zero entry by entry.
template <Scalar T>
struct KluScratch {
    struct RowState {
        std::uint32_t mark;  ///< local column + 1 of the last column whose reach visited the row
        std::uint32_t step;  ///< step at which the row became pivot, `none` while not pivotal
    };

    Vec<RowState> row_state;           ///< m rows, created (0, none)
    Vec<std::uint32_t> pruned_end;     ///< per L column, end of its scanned part; none if whole
    Vec<T> x;                          ///< dense work vector by local row, zero between columns
    Vec<std::uint32_t> stack;          ///< rows on the current depth-first path
    Vec<std::size_t> stack_pos;        ///< next position in `li` to scan, per path level
    Vec<std::uint32_t> reach;          ///< reached pivotal rows in finishing order
    Vec<std::uint32_t> candidates;     ///< reached non-pivotal rows in discovery order

    /// A scratch for blocks of up to m rows (about (40 + sizeof(T)) × m bytes).
    explicit KluScratch(std::size_t m);

    /// The largest block this scratch serves.
    [[nodiscard]] std::size_t capacity() const noexcept { return row_state.size(); }
};

/// One in-block entry of A: its entry index and the factored position of its row.
struct SlotPair {
    std::uint32_t entry;
    std::uint32_t row;

    friend bool operator==(const SlotPair&, const SlotPair&) = default;
};

/// The factor of one diagonal block as `factor_block` returns it. With B the block's part of the
/// row-scaled matrix, rows by factored position and columns by position: B = L·U, L unit lower
/// triangular (strict part in li/lx), U upper triangular (diagonal `diag`, strict part in ui/ux).
/// Within a U column the entries stand in a topological order (reverse depth-first finish).
template <Scalar T>
struct BlockOut {
    Vec<std::uint32_t> pinv;    ///< factored position of each local row
    Vec<std::size_t> lp;        ///< L column pointers, size + 1
    Vec<std::uint32_t> li;      ///< L rows below the unit diagonal (factored positions)
    Vec<T> lx;                  ///< L values
    Vec<std::size_t> up;        ///< U column pointers without the diagonal, size + 1
    Vec<std::uint32_t> ui;      ///< U rows (factored positions)
    Vec<T> ux;                  ///< U values
    Vec<T> diag;                ///< pivot of each column
    Vec<std::size_t> fp;        ///< F column pointers, size + 1
    Vec<std::uint32_t> fi;      ///< analysis row position (before first) of each F entry
    Vec<T> fx;                  ///< scaled F values
    Vec<std::uint32_t> f_slots; ///< entry index in A of each F entry
    Vec<SlotPair> slot_pairs;   ///< every in-block entry of A, column by column in stored order

    /// Prepares the record for a block of `size` columns holding `nnz` entries of A: `pinv` is
    /// size × none, the pointer lists hold one 0, the rest is emptied, and room is reserved for
    /// 4·nnz L entries, 2·nnz U entries, size pivots and nnz slot pairs.
    void reset(std::size_t size, std::size_t nnz);
};

/// Factors the diagonal block [first, end) of the analysed matrix by a left-looking
/// Gilbert-Peierls LU with diagonal-preference threshold pivoting and symmetric pruning, writing
/// the result to `out` (which it resets). Values are multiplied by their row's multiplier
/// `row_scale[i]`; `row_pos` maps each row of A to its row position.
///
/// Errors: `pattern_mismatch()` for an entry below the block; `NumericallySingular` carrying the
/// column of A (not the position) when a column has no acceptable pivot (a singleton's diagonal
/// missing, zero or not finite; no positive candidate, or an infinite largest candidate). On an
/// error `out` holds a meaningless partial result.
///
/// Cost: proportional to the column's entries plus the L and U entries reached and updated; O(size)
/// at the start and finish only. No allocation inside the column loop beyond the output lists'
/// growth. Reads only `perm_c` of `sym` and `pivot_threshold` of `settings`; the scratch must
/// serve at least end − first rows and is used exclusively. The output depends only on the
/// inputs, never on what the scratch served before.
template <Scalar T>
[[nodiscard]] Result<void> factor_block(const KluSymbolic& sym, const sparse::GeneralView<T>& a,
                                        const KluSettings& settings,
                                        std::span<const double> row_scale,
                                        std::span<const std::uint32_t> row_pos, std::size_t first,
                                        std::size_t end, KluScratch<T>& scratch,
                                        BlockOut<T>& out);
template <Scalar T>
[[nodiscard]] Result<void> factor_block(const KluSymbolic& sym, const sparse::GeneralCsc<T>& a,
                                        const KluSettings& settings,
                                        std::span<const double> row_scale,
                                        std::span<const std::uint32_t> row_pos, std::size_t first,
                                        std::size_t end, KluScratch<T>& scratch,
                                        BlockOut<T>& out) {
    return factor_block(sym, a.view(), settings, row_scale, row_pos, first, end, scratch, out);
}

TOVEK_EXTERN_SCALARS(struct KluScratch)
TOVEK_EXTERN_SCALARS(struct BlockOut)

#define TOVEK_EXTERN(T)                                                                         \
    extern template std::optional<std::size_t> row_scale_inv_into(                              \
        const sparse::GeneralView<T>&, bool, Vec<double>&);                                     \
    extern template Result<void> factor_block(const KluSymbolic&,                               \
        const sparse::GeneralView<T>&, const KluSettings&, std::span<const double>,              \
        std::span<const std::uint32_t>, std::size_t, std::size_t, KluScratch<T>&,               \
        BlockOut<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_EXTERN)
#undef TOVEK_EXTERN

}  // namespace tovek::numeric::klu
