#pragma once
// The square unsymmetric sparse matrix, stored whole in compressed sparse columns.

#include <complex>
#include <concepts>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "scalar.hpp"
#include "sparse/pattern.hpp"
#include "vec.hpp"

namespace tovek::sparse {

/// A square unsymmetric matrix of order `n` in compressed sparse columns.
///
/// The entries of column `j` occupy positions `col_ptr[j]` up to but excluding `col_ptr[j + 1]`
/// of `row_idx` and `values`; absent entries are zero and entries may lie anywhere in the square.
/// The four fields are a plain record: a caller may fill them one by one (or overwrite `values`
/// in place on a fixed pattern) and must then pass the matrix through `validate` before any
/// operation that indexes with them. A valid matrix has `n + 1` column pointers starting at 0,
/// never decreasing and ending at the entry count, which is the length of both `row_idx` and
/// `values`; every row is below `n` and rows strictly increase within each column.
///
/// Every operation only reads the matrix, so any number of threads may use one matrix at once
/// (each product with its own output). None of them uses threads itself.
template <Scalar T>
struct GeneralCsc {
    Vec<std::uint64_t> col_ptr;
    Vec<std::uint64_t> row_idx;
    Vec<T> values;
    std::uint64_t n = 0;

    /// Number of stored entries: the length of `row_idx`.
    std::uint64_t nnz() const noexcept { return row_idx.size(); }

    /// Checks the structure and returns the invalid-input error of the first broken rule, in
    /// this order: pointer count, index/value lengths, first pointer, last pointer, pointer
    /// monotonicity (over every column), then per entry in storage order its row bound and its
    /// strict increase over the previous row of the column. Every text begins "GeneralCsc: ".
    /// Reads only the index arrays and the lengths, one pass each; allocates only the message.
    [[nodiscard]] Result<void> validate() const;

    /// y = A·x. Zeroes every entry of `y` (also those beyond `n`), then for each column `j` in
    /// ascending order and each stored entry (r, a) in storage order sets y[r] = a·x[j] + y[r],
    /// the plain unconjugated product rounded before the addition. The fixed order makes the
    /// result bit-reproducible. Requires a valid matrix, `x` with at least `n` entries and `y`
    /// with at least `n` entries (a shorter vector is an internal fault). One pass, no
    /// allocation.
    void matvec(std::span<const T> x, std::span<T> y) const;

    /// The matrix as a read-only view over its own arrays (valid while they stay where they are).
    [[nodiscard]] GeneralView<T> view() const noexcept { return {col_ptr, row_idx, values, n}; }

    /// A copy in the 32-bit twin scalar: the same index arrays and `n`, every value rounded to
    /// nearest (part by part for complex values). No check is made.
    template <class U = T>
        requires std::same_as<U, T> && Demote<U>
    [[nodiscard]] GeneralCsc<tovek::demote_t<U>> demoted() const;
};

/// A general matrix whose structure passed `validate`. Only `check` makes one, so holding one
/// is the proof that the check ran, and entry points that take it do not check again. It refers
/// to the matrix it checked, which must outlive it and keep its index arrays and `n` unchanged
/// while it is held (its values may change).
template <Scalar T>
class CheckedGeneral {
public:
    /// The proof for `a`, or the invalid-input error of `a.validate()`.
    [[nodiscard]] static Result<CheckedGeneral> check(const GeneralCsc<T>& a) {
        if (auto ok = a.validate(); !ok) return fail(std::move(ok.error()));
        return CheckedGeneral(a);
    }

    [[nodiscard]] const GeneralCsc<T>& operator*() const noexcept { return *a_; }
    [[nodiscard]] const GeneralCsc<T>* operator->() const noexcept { return a_; }

private:
    explicit CheckedGeneral(const GeneralCsc<T>& a) noexcept : a_(&a) {}
    const GeneralCsc<T>* a_;
};

/// The number of structure checks run in this process so far (every `validate` of a general
/// matrix, a lower triangle or a validated pattern), for tests that count the checks one public
/// call makes. Relaxed; never fails.
[[nodiscard]] std::uint64_t structure_checks() noexcept;

TOVEK_EXTERN_SCALARS(struct GeneralCsc)

extern template GeneralCsc<float> GeneralCsc<double>::demoted<double>() const;
extern template GeneralCsc<std::complex<float>>
GeneralCsc<std::complex<double>>::demoted<std::complex<double>>() const;

}  // namespace tovek::sparse
