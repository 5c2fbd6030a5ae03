#pragma once
// The coordinate layout: the compressed-column pattern of a list of coordinates, and for every
// input entry the stored position it lands in, so that value sets in input order can be
// assembled again and again without sorting.

#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::sparse {


/// The pattern of a square sparse matrix of order `n` together with the slot of every input
/// entry.
///
/// `col_ptr` and `row_idx` form a compressed-column pattern that satisfies every structural
/// rule of a valid `GeneralCsc` (rows below `n`, strictly increasing within each column).
/// `slots[k]` is the stored position (index into `row_idx`, and into the values of an assembled
/// matrix) that input entry `k` lands in; every slot is below the number of stored positions and
/// every stored position is the slot of at least one input entry. A layout is immutable once
/// built, so any number of threads may use one at once; no operation uses threads itself
/// except `of`, which copies a large pattern on the current pool.
class CscLayout {
public:
    /// Builds the layout of the coordinates (rows[k], cols[k]) of a matrix of order `n`.
    /// Fails with "CscLayout: {} rows but {} cols" when the two lengths differ, then with
    /// "CscLayout: index ({}, {}) out of bounds for {}x{}" for the first entry outside the
    /// square. Each column lists its distinct rows in increasing order; entries naming one
    /// position share its slot. Cost: linear in n plus the entry count, plus one sort per
    /// column; memory n + 1 pointers and up to one stored position and one slot per entry.
    /// An order whose n + 1 column pointers cannot be allocated throws `std::bad_alloc`.
    [[nodiscard]] static Result<CscLayout> create(std::uint64_t n,
                                                  std::span<const std::uint64_t> rows,
                                                  std::span<const std::uint64_t> cols);

    /// The layout of a general matrix: validates it (its error is returned unchanged), then
    /// copies its pattern and `n`; slot k is k, every stored entry being its own input entry.
    /// The values are not read.
    template <Scalar T>
    [[nodiscard]] static Result<CscLayout> of(const GeneralCsc<T>& a) {
        if (auto ok = a.validate(); !ok) return fail(ok.error());
        return of_valid_pattern(a.n, a.col_ptr, a.row_idx);
    }
    /// `of` for a matrix checked before: its pattern and `n` are copied without a second check.
    template <Scalar T>
    [[nodiscard]] static CscLayout of(const CheckedGeneral<T>& a) {
        return of_valid_pattern(a->n, a->col_ptr, a->row_idx);
    }

    /// A new matrix on this pattern whose value at each stored position is the sum of the input
    /// values in that slot, added to zero in input order: ((0 + v1) + v2) + ..., so the same
    /// values always give the same bits and −0.0 alone is stored as +0.0. The caller passes one
    /// value per input entry; from a shorter or longer sequence only the first min(slots,
    /// values) are added and the other positions keep zero. One pass, no search, no sort.
    template <Scalar T>
    [[nodiscard]] GeneralCsc<T> assemble(std::span<const T> values) const;

    /// A new matrix on this pattern that takes `values` (one per stored position, in storage
    /// order) as its values. Nothing is summed or checked: a caller passing another count gets
    /// a matrix that fails `validate`.
    template <Scalar T>
    [[nodiscard]] GeneralCsc<T> matrix(Vec<T> values) const;

    /// For each stored position p, at row r of column c, the stored position of row c in column
    /// r (a diagonal entry maps to itself); nothing when some stored entry has no stored
    /// transpose. One pass over the entries with a cursor per column, O(nnz + n).
    [[nodiscard]] std::optional<Vec<std::uint64_t>> transpose_slots() const;

    /// Column pointers of the stored pattern, n + 1 entries.
    std::span<const std::uint64_t> col_ptr() const noexcept { return col_ptr_; }
    /// Row of each stored position, strictly increasing within each column.
    std::span<const std::uint64_t> row_idx() const noexcept { return row_idx_; }
    /// Stored position of each input entry, in input order.
    std::span<const std::uint64_t> slots() const noexcept { return slots_; }
    /// Order of the square matrix.
    std::uint64_t n() const noexcept { return n_; }
    /// Number of stored positions.
    std::uint64_t nnz() const noexcept { return row_idx_.size(); }

private:
    CscLayout() = default;
    static CscLayout of_valid_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                      std::span<const std::uint64_t> row_idx);

    Vec<std::uint64_t> col_ptr_;
    Vec<std::uint64_t> row_idx_;
    Vec<std::uint64_t> slots_;
    std::uint64_t n_ = 0;
};

}  // namespace tovek::sparse
