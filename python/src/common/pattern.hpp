#pragma once
// The binding's copy of a compressed-column pattern taken from Python, and the values that go
// with it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buffer.hpp"
#include "common/errors.hpp"
#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::py {

/// A pattern copied from `indptr` and `indices`: n + 1 column pointers and one row index per
/// stored entry, none negative. Nothing else is checked here; order, bounds and the pointer
/// rules are the core's validation when a matrix is built. An analysis object keeps one to
/// check later value sets against.
struct Pattern {
    Vec<std::uint64_t> indptr;
    Vec<std::uint64_t> indices;
    std::uint64_t n = 0;

    /// The number of stored entries.
    std::uint64_t nnz() const noexcept { return indices.size(); }

    /// Heap bytes of the copy: 8 per reserved index.
    std::uint64_t heap_bytes() const noexcept {
        return 8 * (indptr.capacity() + indices.capacity());
    }

    /// Copies a pattern from two one-dimensional int64 arrays. Checks, in this order: `indptr`
    /// contiguous, `indices` contiguous (`TypeError` "The given array is not contiguous"),
    /// `indptr` of length n + 1 (`ValueError` "indptr has length {}, expected n + 1 = {}", n + 1
    /// computed without wrapping), then no negative entry in `indptr`, then in `indices`
    /// (`ValueError` "negative index in the CSC pattern"). One pass over each array; a large
    /// array is copied on the calling thread's pool of `workers` when that is more than one.
    static Pattern from_py(std::uint64_t n, const BufferView& indptr, const BufferView& indices,
                           std::size_t workers = 1);

    /// Raises `ValueError` "data length {} does not match the pattern nnz {}" unless `values`
    /// equals `nnz`.
    static void check_values(std::uint64_t nnz, std::uint64_t values);

    /// The lower-triangle symmetric matrix of the `L D L^T` path on this pattern: checks the
    /// value count (`ValueError`), builds the matrix from copies of the pattern and `values`,
    /// and validates it; a broken rule raises `RuntimeError` with the core's text.
    template <Scalar T>
    sparse::CscMatrix<T> csc(Vec<T> values) const {
        check_values(nnz(), values.size());
        sparse::CscMatrix<T> m{indptr, indices, std::move(values), n};
        if (auto ok = m.validate(); !ok) raise_core(ok.error());
        return m;
    }

    /// The general square matrix of every other path on this pattern: checks the value count
    /// (`ValueError`) and builds the matrix from copies of the pattern and `values`. The
    /// structure is not checked here: the caller checks it once (`sparse::CheckedGeneral`).
    template <Scalar T>
    sparse::GeneralCsc<T> general(Vec<T> values) const& {
        check_values(nnz(), values.size());
        return sparse::GeneralCsc<T>{indptr, indices, std::move(values), n};
    }
    /// `general` of a pattern given up: its arrays are moved into the matrix, not copied.
    template <Scalar T>
    sparse::GeneralCsc<T> general(Vec<T> values) && {
        check_values(nnz(), values.size());
        return sparse::GeneralCsc<T>{std::move(indptr), std::move(indices), std::move(values), n};
    }

    /// The object to read new values from. A value array (anything without an `indptr`
    /// attribute) is returned as it is. A SciPy sparse matrix is brought into canonical form by
    /// the package's `_full_csc` (or `_lower_csc` when `lower`), checked against this pattern
    /// (`ValueError` for another shape or another pattern, `TypeError` for non-contiguous
    /// canonical index arrays), and its `data` is returned. Exceptions of the package's
    /// helpers and of SciPy pass through. Returns a new reference.
    PyRef values_of(ModuleState& state, PyObject* data, bool lower) const {
        return values_of(state, data, lower, n, indptr, indices);
    }

    /// `values_of` against the pattern given by `n`, `indptr` and `indices`, for callers that
    /// keep the pattern elsewhere (a factor's kept matrix).
    static PyRef values_of(ModuleState& state, PyObject* data, bool lower, std::uint64_t n,
                           std::span<const std::uint64_t> indptr,
                           std::span<const std::uint64_t> indices);
};

}  // namespace tovek::py
