#pragma once
// The panel arena of a supernodal factorization and the packed panel factor it produces.
//
// One dense column-major panel per supernode, all in one value buffer and one row buffer,
// addressed through prefix offsets. Node tasks write their own panel; the finish task of a
// supernode (the last access to its panel) sorts its rows below, clears 2x2 sub-diagonals,
// drops small entries and removes rows that are zero in every column; `finish` packs the
// panels into a `PanelFactor`. A refactorization builds its arena on the previous factor's
// buffers (`PanelStorage`) so that repeated refactorizations reuse the factor storage.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "numeric/supernodal/scratch_pool.hpp"
#include "scalar.hpp"
#include "symbolic/supernode/supernodes.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// The finished factor of one triangle: one panel per supernode with at least one column.
/// Panel k owns columns col_ptr[k] .. col_ptr[k+1]; its rows below are rows[row_off[k] ..
/// row_off[k+1]] (strictly ascending); its values are values[val_off[k] .. val_off[k+1]],
/// column-major with leading dimension ncols + nrows, diagonal block on top.
template <Scalar T>
struct PanelFactor {
    Vec<std::uint32_t> col_ptr;
    Vec<std::uint32_t> rows;
    Vec<std::uint64_t> row_off;
    Vec<std::uint64_t> val_off;
    Vec<T> values;
    std::uint64_t n = 0;

    /// The factor of a 0 x 0 matrix.
    [[nodiscard]] static PanelFactor empty() { return {{0}, {}, {0}, {0}, {}, 0}; }
};

/// The recyclable value and row buffers of a previous factor; only their capacity matters.
template <Scalar T>
struct PanelStorage {
    Vec<T> values;
    Vec<std::uint32_t> rows;
};

/// Scratch of finishing one panel.
template <Scalar T>
struct PanelScratch {
    Vec<std::uint32_t> order;    ///< positions of the rows below, sorted by row
    Vec<std::uint32_t> perm;     ///< row permutation of the whole panel
    Vec<std::uint32_t> row_tmp;  ///< sorted rows before they are copied back
    Vec<T> col_tmp;              ///< one panel column during the permutation
    Vec<std::uint8_t> keep_row;  ///< 1 for a row below that holds a nonzero (or NaN)
};

/// Counted size: 4 × the three index capacities + sizeof(T) × col_tmp + keep_row.
template <Scalar T>
[[nodiscard]] std::size_t scratch_bytes(const PanelScratch<T>& s) noexcept {
    return 4 * (s.order.capacity() + s.perm.capacity() + s.row_tmp.capacity()) +
           sizeof(T) * s.col_tmp.capacity() + s.keep_row.capacity();
}

/// The result of finishing one slot.
struct SlotCounts {
    std::uint64_t kept_rows = 0;      ///< rows below that survive
    std::uint64_t stored_values = 0;  ///< (ncols + kept_rows) × ncols
    std::uint64_t stored_zeros = 0;   ///< exact zeros strictly below the diagonal
};

/// The panels of one factorization, slot i for supernode i.
template <Scalar T>
class PanelArena {
public:
    /// Builds the arena for sizes[i] = (ncols_i, rows below nb_i) on the given storage: values
    /// and rows zero-filled on the current pool in pieces of 2 MiB; a recycled buffer grows
    /// when too small (into a fresh buffer, huge pages asked for, the old one released first)
    /// and never shrinks. A supernode with ncols 0 gets an empty slot.
    [[nodiscard]] static PanelArena new_in(PanelStorage<T> storage,
                                           std::span<const std::pair<std::uint64_t, std::uint64_t>>
                                               sizes,
                                           bool keep_capacity);

    PanelArena(PanelArena&&) noexcept = default;
    PanelArena& operator=(PanelArena&&) noexcept = default;

    /// Panel i: ld × ncols values from `panel(i)`; its rows below from `rows(i)`. Each task
    /// writes only the panel it owns at that moment (no locks).
    [[nodiscard]] T* panel(std::size_t i) const noexcept { return values_base_ + val_off_[i]; }
    [[nodiscard]] std::uint32_t* rows(std::size_t i) const noexcept { return rows_base_ + row_off_[i]; }
    [[nodiscard]] std::uint64_t rows_below(std::size_t i) const noexcept {
        return row_off_[i + 1] - row_off_[i];
    }

    /// Finishes panel `slot` of `ncols` columns: sorts the rows below (when out of order),
    /// clears value(c + 1, c) for every c with flag c nonzero (c + 1 < ncols), drops entries below
    /// the diagonal whose magnitude is under drop_tol × the column's largest (NaN never drops),
    /// and removes rows below that are exactly zero in every column. Safe to call concurrently
    /// for different slots.
    [[nodiscard]] SlotCounts finish_slot(std::size_t slot, std::uint64_t ncols,
                                         std::optional<std::span<const std::uint8_t>> two_by_two,
                                         std::optional<double> drop_tol) const;

    /// Packs the finished panels (supernodes with ncols 0 skipped) into a factor of order n and
    /// returns it with the sum of stored zeros; takes the elements of `slots`, leaving zeros.
    [[nodiscard]] std::pair<PanelFactor<T>, std::uint64_t> finish(
        std::uint64_t n, std::span<const symbolic::supernode::Supernode> supernodes,
        std::span<SlotCounts> slots) &&;

private:
    PanelArena() = default;

    Vec<std::uint64_t> val_off_;
    Vec<T> values_;
    Vec<std::uint64_t> row_off_;
    Vec<std::uint32_t> rows_;
    T* values_base_ = nullptr;
    std::uint32_t* rows_base_ = nullptr;
    mutable std::unique_ptr<ScratchPool<PanelScratch<T>>> scratch_;
    bool keep_capacity_ = false;
};

TOVEK_EXTERN_SCALARS(struct PanelFactor)
TOVEK_EXTERN_SCALARS(class PanelArena)

}  // namespace tovek::numeric::supernodal
