#pragma once
// A square compressed-column pattern that passed the structure checks, shared read-only by
// everything built on it (an analysis, the factors made on that analysis, the matrix a factor
// keeps), and the read-only view of a general matrix that the kernels take.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "error.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::sparse {

/// A general square matrix as spans over arrays owned elsewhere: the fields of `GeneralCsc`
/// with the same meaning. A view does not check anything; it is as valid as what it refers to,
/// which must outlive it and stay where it is.
template <Scalar T>
struct GeneralView {
    std::span<const std::uint64_t> col_ptr;
    std::span<const std::uint64_t> row_idx;
    std::span<const T> values;
    std::uint64_t n = 0;

    /// Number of stored entries: the length of `row_idx`.
    [[nodiscard]] std::uint64_t nnz() const noexcept { return row_idx.size(); }

    /// y = A·x, exactly as `GeneralCsc::matvec` (the same order of operations, so the same
    /// bits). Requires a valid matrix and `x`, `y` with at least `n` entries.
    void matvec(std::span<const T> x, std::span<T> y) const;
};

/// The pattern of a general matrix of order `n`: `n + 1` column pointers starting at 0, never
/// decreasing and ending at the entry count, every row below `n` and rows strictly increasing
/// within each column. Only `validate` makes one, so holding one is the proof that these checks
/// passed; it never changes afterwards, so any number of holders on any threads share it
/// through `std::shared_ptr<const ValidatedPattern>` without copying its index arrays.
class ValidatedPattern {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    /// Checks the pattern with the rules, order and texts of `GeneralCsc::validate` (as for a
    /// matrix with one value per row index) and takes the arrays over; the invalid-input error
    /// of the first broken rule otherwise. One pass over each array; counted by
    /// `structure_checks`.
    [[nodiscard]] static Result<std::shared_ptr<const ValidatedPattern>> validate(
        std::uint64_t n, Vec<std::uint64_t> col_ptr, Vec<std::uint64_t> row_idx);

    /// For `validate` only (through the passkey), so that the arrays are moved, never copied.
    ValidatedPattern(Passkey, std::uint64_t n, Vec<std::uint64_t> col_ptr,
                     Vec<std::uint64_t> row_idx) noexcept;

    [[nodiscard]] std::uint64_t n() const noexcept { return n_; }
    [[nodiscard]] std::uint64_t nnz() const noexcept { return row_idx_.size(); }
    [[nodiscard]] std::span<const std::uint64_t> col_ptr() const noexcept { return col_ptr_; }
    [[nodiscard]] std::span<const std::uint64_t> row_idx() const noexcept { return row_idx_; }

    /// Whether `col_ptr` and `row_idx` are exactly this pattern. One pass; never fails.
    [[nodiscard]] bool same(std::span<const std::uint64_t> col_ptr,
                            std::span<const std::uint64_t> row_idx) const noexcept;

    /// Bytes of the two index arrays, by capacity (8 per entry).
    [[nodiscard]] std::size_t heap_bytes() const noexcept {
        return 8 * (col_ptr_.capacity() + row_idx_.capacity());
    }

    /// The matrix of this pattern with `values`, which must hold one value per entry (else an
    /// internal fault).
    template <Scalar T>
    [[nodiscard]] GeneralView<T> view(std::span<const T> values) const;

private:
    Vec<std::uint64_t> col_ptr_;
    Vec<std::uint64_t> row_idx_;
    std::uint64_t n_ = 0;
};

template <Scalar T>
GeneralView<T> ValidatedPattern::view(std::span<const T> values) const {
    TOVEK_CHECK(values.size() == row_idx_.size(), "one value per entry of the pattern");
    return GeneralView<T>{col_ptr_, row_idx_, values, n_};
}

/// A general matrix on a shared validated pattern: the pattern shared, the values its own. A
/// valid one has a pattern and exactly one value per entry (`valid`); the values may be
/// overwritten in place at any time, the pattern never.
template <Scalar T>
struct SharedGeneral {
    std::shared_ptr<const ValidatedPattern> pattern;
    Vec<T> values;

    /// Whether there is a pattern and one value per entry of it.
    [[nodiscard]] bool valid() const noexcept {
        return pattern && pattern->nnz() == values.size();
    }
    /// What the structure check has left to say of a matrix on a proven pattern: `valid()`, or
    /// the check's own error for another value count.
    [[nodiscard]] Result<void> check() const {
        if (valid()) return {};
        return fail(TovekError::invalid_input("GeneralCsc: row_idx/values length mismatch"));
    }
    [[nodiscard]] std::uint64_t n() const noexcept { return pattern->n(); }
    [[nodiscard]] std::uint64_t nnz() const noexcept { return pattern->nnz(); }
    /// The matrix as a view (requires `valid()`).
    [[nodiscard]] GeneralView<T> view() const { return pattern->view<T>(values); }
};

/// The symmetric matrix stored as its lower triangle, as spans over arrays owned elsewhere: the
/// fields of `CscMatrix` with the same meaning. Checks nothing, as `GeneralView`.
template <Scalar T>
struct LowerView {
    std::span<const std::uint64_t> col_ptr;
    std::span<const std::uint64_t> row_idx;
    std::span<const T> values;
    std::uint64_t n = 0;

    /// Number of stored entries: the length of `row_idx`.
    [[nodiscard]] std::uint64_t nnz() const noexcept { return row_idx.size(); }

    /// y = A·x for the full symmetric matrix, exactly as `CscMatrix::symv` (the same order of
    /// operations, so the same bits). Requires a valid matrix and `x`, `y` with at least `n`
    /// entries.
    void symv(std::span<const T> x, std::span<T> y) const;
};

/// The lower-triangle twin of `ValidatedPattern`: the pattern of a `CscMatrix` of order `n` that
/// passed its structure checks (those of a general pattern, and no row above its column). Only
/// `validate` makes one; shared read-only through `std::shared_ptr<const ValidatedLower>`.
class ValidatedLower {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    /// Checks the pattern with the rules, order and texts of `CscMatrix::validate` (as for a
    /// matrix with one value per row index) and takes the arrays over; the invalid-input error
    /// of the first broken rule otherwise. Counted by `structure_checks`.
    [[nodiscard]] static Result<std::shared_ptr<const ValidatedLower>> validate(
        std::uint64_t n, Vec<std::uint64_t> col_ptr, Vec<std::uint64_t> row_idx);

    /// For `validate` only (through the passkey), so that the arrays are moved, never copied.
    ValidatedLower(Passkey, std::uint64_t n, Vec<std::uint64_t> col_ptr,
                   Vec<std::uint64_t> row_idx) noexcept
        : col_ptr_(std::move(col_ptr)), row_idx_(std::move(row_idx)), n_(n) {}

    [[nodiscard]] std::uint64_t n() const noexcept { return n_; }
    [[nodiscard]] std::uint64_t nnz() const noexcept { return row_idx_.size(); }
    [[nodiscard]] std::span<const std::uint64_t> col_ptr() const noexcept { return col_ptr_; }
    [[nodiscard]] std::span<const std::uint64_t> row_idx() const noexcept { return row_idx_; }

    /// Bytes of the two index arrays, by capacity (8 per entry).
    [[nodiscard]] std::size_t heap_bytes() const noexcept {
        return 8 * (col_ptr_.capacity() + row_idx_.capacity());
    }

    /// The matrix of this pattern with `values`, one per entry (else an internal fault).
    template <Scalar T>
    [[nodiscard]] LowerView<T> view(std::span<const T> values) const {
        TOVEK_CHECK(values.size() == row_idx_.size(), "one value per entry of the pattern");
        return LowerView<T>{col_ptr_, row_idx_, values, n_};
    }

private:
    Vec<std::uint64_t> col_ptr_;
    Vec<std::uint64_t> row_idx_;
    std::uint64_t n_ = 0;
};

/// A lower triangle on a shared validated pattern, as `SharedGeneral`.
template <Scalar T>
struct SharedLower {
    std::shared_ptr<const ValidatedLower> pattern;
    Vec<T> values;

    /// Whether there is a pattern and one value per entry of it.
    [[nodiscard]] bool valid() const noexcept {
        return pattern && pattern->nnz() == values.size();
    }
    /// What the structure check has left to say of a matrix on a proven pattern: `valid()`, or
    /// the check's own error for another value count.
    [[nodiscard]] Result<void> check() const {
        if (valid()) return {};
        return fail(TovekError::invalid_input("row_idx and values length mismatch"));
    }
    [[nodiscard]] std::uint64_t n() const noexcept { return pattern->n(); }
    [[nodiscard]] std::uint64_t nnz() const noexcept { return pattern->nnz(); }
    /// The matrix as a view (requires `valid()`).
    [[nodiscard]] LowerView<T> view() const { return pattern->view<T>(values); }
};

/// Counts one structure check (for `structure_checks`); called by every structure validation.
void count_structure_check() noexcept;

TOVEK_EXTERN_SCALARS(struct GeneralView)
TOVEK_EXTERN_SCALARS(struct LowerView)

}  // namespace tovek::sparse
