#pragma once
// The symmetric sparse matrix (stored as its lower triangle), the 64-bit compressed-column
// pattern, and the full symmetric pattern of a lower triangle.

#include <complex>
#include <concepts>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "scalar.hpp"
#include "sparse/pattern.hpp"
#include "vec.hpp"

namespace tovek::sparse {

/// An owned compressed-column pattern without values: `n + 1` column pointers starting at 0,
/// never decreasing and ending at the entry count, and one row index per entry, column by
/// column. The symbolic analyses read it; it is distinct from the ordering libraries' borrowed
/// 32-bit pattern.
struct CscPattern {
    Vec<std::uint64_t> col_ptr;
    Vec<std::uint64_t> row_idx;
    std::uint64_t n = 0;

    /// Number of entries: the length of `row_idx`.
    std::uint64_t nnz() const noexcept { return row_idx.size(); }
};

/// A real symmetric or complex symmetric (not Hermitian) matrix of order `n`, stored as its
/// lower triangle in compressed sparse columns.
///
/// Each stored entry (i, j, v) stands for A[i][j] = A[j][i] = v; for complex scalars the mirror
/// is the same value, not its conjugate. The four fields are a plain record: a caller may fill
/// them one by one and must then pass the matrix through `validate` before any operation that
/// indexes with them; `from_triplets` returns a valid matrix. A valid matrix has `n + 1` column
/// pointers starting at 0, never decreasing and ending at the entry count (the length of both
/// `row_idx` and `values`); every row is below `n` and at least its column, and rows strictly
/// increase within each column, so a stored diagonal entry comes first in its column.
///
/// Every operation only reads the matrix, so any number of threads may use one matrix at once
/// (each product with its own output). None of them uses threads itself.
template <Scalar T>
struct CscMatrix {
    Vec<std::uint64_t> col_ptr;
    Vec<std::uint64_t> row_idx;
    Vec<T> values;
    std::uint64_t n = 0;

    /// Number of stored entries: the length of `row_idx`.
    std::uint64_t nnz() const noexcept { return row_idx.size(); }

    /// Checks the structure and returns the invalid-input error of the first broken rule, in
    /// this order: pointer count, index/value lengths, first pointer, last pointer, pointer
    /// monotonicity over every column; then column by column a first pass over the entries
    /// (row bound, then lower triangle, entry by entry) and a second pass (strictly increasing
    /// rows). Reads only the index arrays and the lengths; allocates only the message.
    [[nodiscard]] Result<void> validate() const;

    /// Builds the matrix of order `n` whose entries are the triplets (rows[k], cols[k],
    /// values[k]); triplets naming one position are summed from zero in input order (so −0.0
    /// alone is stored as +0.0). Fails with "triplet arrays must have equal length", then for
    /// the first bad triplet with its bound error ("triplet {} ({}, {}) out of bounds for n={}")
    /// or, when in bounds, its upper-triangle error. Cost: linear in n plus the triplet count,
    /// plus one sort per column.
    [[nodiscard]] static Result<CscMatrix> from_triplets(std::uint64_t n,
                                                         std::span<const std::uint64_t> rows,
                                                         std::span<const std::uint64_t> cols,
                                                         std::span<const T> values);

    /// y = A·x for the full symmetric matrix. Sets y[0..n) to zero (entries beyond `n` keep
    /// their values), then for each column `j` in ascending order and each stored entry (r, a)
    /// in storage order sets y[r] = a·x[j] + y[r] and, when r ≠ j, y[j] = a·x[r] + y[j]: the
    /// plain unconjugated product rounded before the addition. The fixed order makes the result
    /// bit-reproducible. Requires a valid matrix and `x`, `y` with at least `n` entries (a
    /// shorter vector is an internal fault). One pass, no allocation.
    void symv(std::span<const T> x, std::span<T> y) const;

    /// The matrix as a read-only view over its own arrays (valid while they stay where they are).
    [[nodiscard]] LowerView<T> view() const noexcept { return {col_ptr, row_idx, values, n}; }

    /// A copy in the 32-bit twin scalar: the same index arrays and `n`, every value rounded to
    /// nearest (part by part for complex values). No check is made.
    template <class U = T>
        requires std::same_as<U, T> && Demote<U>
    [[nodiscard]] CscMatrix<tovek::demote_t<U>> demoted() const;
};

TOVEK_EXTERN_SCALARS(struct CscMatrix)

extern template CscMatrix<float> CscMatrix<double>::demoted<double>() const;
extern template CscMatrix<std::complex<float>>
CscMatrix<std::complex<double>>::demoted<std::complex<double>>() const;

/// The pattern of A + Aᵀ for the pattern of A given by `n`, `col_ptr` (at least n + 1 entries)
/// and `row_idx`, which must have valid structure (every row below `n`, pointers from 0 and
/// never decreasing). Diagonal entries stand once.
///
/// For a lower triangle (no row above its column) each result column holds first the mirrors
/// of the off-diagonal entries of its row, in ascending column order, then a copy of the input
/// column; columns whose input rows strictly increase come out strictly increasing. Built in
/// two counting passes without sorting: O(n + nnz) time and memory.
///
/// When some entry lies above the diagonal, every entry and its mirror are placed (an
/// off-diagonal pair stored in both triangles then stands twice) and each column is sorted.
[[nodiscard]] CscPattern symmetric_pattern(std::uint64_t n,
                                           std::span<const std::uint64_t> col_ptr,
                                           std::span<const std::uint64_t> row_idx);

}  // namespace tovek::sparse
