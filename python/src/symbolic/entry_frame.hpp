#pragma once
// The frame shared by the module functions that analyse or factor a matrix given as NumPy
// arrays: binding, the conversion of `n` and of the index arrays, the pattern copy and the
// matrix built from the values. Each step either completes or raises its Python exception, so
// the first failing check in the order of the steps decides what the caller sees:
//
//   binding -> n -> indptr -> indices -> settings argument -> keywords -> pattern -> value type
//   -> value count and matrix validation -> core work (GIL released) -> collect -> result.
//
// The settings steps belong to each path (its settings class); everything else is here.

#include <cstdint>
#include <memory>
#include <utility>

#include "common/args.hpp"
#include "common/buffer.hpp"
#include "common/extract.hpp"
#include "common/pattern.hpp"
#include "common/python.hpp"
#include "parallel/runner.hpp"
#include "sparse/csc.hpp"
#include "sparse/fault_search.hpp"
#include "sparse/general.hpp"
#include "sparse/pattern.hpp"
#include "vec.hpp"

namespace tovek::py::symbolic {

/// The named parameters of `analyze_klu`, `klu_factor` and the LU and L D L^T entry points.
inline constexpr const char* entry_params[] = {"n", "indptr", "indices", "data", "settings"};

/// The arguments of an entry point after binding and the conversion of the order and the index
/// arrays. The index arrays stay held (a read borrow of each) until this record is dropped at
/// the end of the call; `data` and `settings` are still unexamined.
struct EntryArgs {
    Bound<5> bound;
    std::uint64_t n = 0;
    BufferView indptr;
    BufferView indices;

    /// The `data` argument, borrowed.
    PyObject* data() const noexcept { return bound[3]; }
    /// The `settings` argument, borrowed; null when omitted or None.
    PyObject* settings() const noexcept { return bound.given(4); }
    /// The extra keywords in call order, or null when there were none.
    PyObject* kwargs() const noexcept { return bound.kwargs.get(); }
};

/// Binds the call to `sig` (TypeError in the interpreter's wording) and converts `n` through
/// the index protocol (the interpreter's OverflowError for a negative or too large value,
/// TypeError "argument 'n': ..." for a non-integer), then `indptr` and `indices` (TypeError
/// "argument '<name>': ..." unless a one-dimensional int64 array).
EntryArgs bind_entry(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);

/// Runs the value steps on `data`: the first of float64, complex128, float32 and complex64 that
/// `data` is a one-dimensional array of fixes the scalar type (else ValueError "unsupported
/// dtype: ..."; a matching array that is not contiguous is TypeError "The given array is not
/// contiguous"); its length must be nnz (ValueError, checked before anything is copied); its
/// values are then copied once and, with copies of the pattern, become a validated
/// `GeneralCsc<T>` (RuntimeError with the core's text for a malformed matrix). Returns
/// `work(matrix, checked)`: `checked` is the proof of that one structure check, for the core
/// calls, valid while `matrix` stays where it is; `work` may move `matrix` away once it no longer
/// uses `checked`.
template <class Work>
decltype(auto) with_general_matrix(const Pattern& pattern, PyObject* data, Work&& work) {
    return visit_values(data, [&]<class T>(const VectorArg<T>& values) -> decltype(auto) {
        Pattern::check_values(pattern.nnz(), values.size());
        sparse::GeneralCsc<T> matrix = pattern.general<T>(values.copy());
        auto checked = sparse::CheckedGeneral<T>::check(matrix);
        if (!checked) raise_core(checked.error());
        return std::forward<Work>(work)(matrix, *checked);
    });
}

/// `with_general_matrix` on a pattern the caller gives up: the same steps, errors and order, the
/// pattern's arrays moved into the matrix instead of copied. With more than one of `workers`
/// the values of a large matrix are copied and its structure is checked on the calling thread's
/// pool of that many.
template <class Work>
decltype(auto) with_general_matrix(Pattern&& pattern, PyObject* data, Work&& work,
                                   std::size_t workers = 1) {
    return visit_values(data, [&]<class T>(const VectorArg<T>& values) -> decltype(auto) {
        Pattern::check_values(pattern.nnz(), values.size());
        sparse::GeneralCsc<T> matrix =
            std::move(pattern).template general<T>(values.copy(workers));
        // Below the size the check searches on a pool, entering one would buy nothing.
        const bool on_pool = workers > 1 && matrix.nnz() >= sparse::kSearchOnPoolEntries;
        const auto check = [&] { return sparse::CheckedGeneral<T>::check(matrix); };
        auto checked = on_pool ? parallel::run_with_caller(workers, check) : check();
        if (!checked) raise_core(checked.error());
        return std::forward<Work>(work)(matrix, *checked);
    });
}

/// `with_general_matrix` for the paths that keep the pattern: the same steps, errors and order,
/// but the pattern's arrays are moved (not copied) into one `sparse::ValidatedPattern`, which is
/// the one structure check of the call, and the values are copied once after it. Returns
/// `work(matrix)` with the `sparse::SharedGeneral<T>` on that pattern; `work` may keep it. With
/// more than one of `workers` the check and the copy run on the calling thread's pool of that
/// many.
template <class Work>
decltype(auto) with_shared_matrix(Pattern&& pattern, PyObject* data, Work&& work,
                                  std::size_t workers = 1) {
    return visit_values(data, [&]<class T>(const VectorArg<T>& values) -> decltype(auto) {
        Pattern::check_values(pattern.nnz(), values.size());
        const auto check = [&] {
            return sparse::ValidatedPattern::validate(pattern.n, std::move(pattern.indptr),
                                                      std::move(pattern.indices));
        };
        auto valid = workers > 1 ? parallel::run_with_caller(workers, check) : check();
        if (!valid) raise_core(valid.error());
        sparse::SharedGeneral<T> matrix{std::move(*valid), values.copy(workers)};
        return std::forward<Work>(work)(matrix);
    });
}

/// `with_shared_matrix` for the lower triangle of a symmetric matrix: the same steps, errors and
/// order, the pattern's arrays moved into one `sparse::ValidatedLower` (the one structure check
/// of the call; an entry above the diagonal is `RuntimeError` with the core's text), the values
/// copied once after it. Returns
/// `work(matrix)` with the `sparse::SharedLower<T>` on that pattern; `work` may keep it. With
/// more than one of `workers` the check and the copy run on the calling thread's pool of that
/// many.
template <class Work>
decltype(auto) with_shared_lower(Pattern&& pattern, PyObject* data, Work&& work,
                                 std::size_t workers = 1) {
    return visit_values(data, [&]<class T>(const VectorArg<T>& values) -> decltype(auto) {
        Pattern::check_values(pattern.nnz(), values.size());
        const auto check = [&] {
            return sparse::ValidatedLower::validate(pattern.n, std::move(pattern.indptr),
                                                    std::move(pattern.indices));
        };
        auto valid = workers > 1 ? parallel::run_with_caller(workers, check) : check();
        if (!valid) raise_core(valid.error());
        sparse::SharedLower<T> matrix{std::move(*valid), values.copy(workers)};
        return std::forward<Work>(work)(matrix);
    });
}

/// The value steps of `with_general_matrix` on a pattern validated before (an analysis'): the
/// scalar type, the value count (ValueError, before anything is copied), one copy of the values,
/// no structure check. Returns `work(matrix)` with the `sparse::SharedGeneral<T>` sharing
/// `pattern`.
template <class Work>
decltype(auto) with_shared_values(const std::shared_ptr<const sparse::ValidatedPattern>& pattern,
                                  PyObject* data, Work&& work) {
    return visit_values(data, [&]<class T>(const VectorArg<T>& values) -> decltype(auto) {
        Pattern::check_values(pattern->nnz(), values.size());
        sparse::SharedGeneral<T> matrix{pattern, values.copy()};
        return std::forward<Work>(work)(matrix);
    });
}

/// `with_shared_values` on a validated lower triangle: the `sparse::SharedLower<T>` sharing it.
template <class Work>
decltype(auto) with_shared_values(const std::shared_ptr<const sparse::ValidatedLower>& pattern,
                                  PyObject* data, Work&& work) {
    return visit_values(data, [&]<class T>(const VectorArg<T>& values) -> decltype(auto) {
        Pattern::check_values(pattern->nnz(), values.size());
        sparse::SharedLower<T> matrix{pattern, values.copy()};
        return std::forward<Work>(work)(matrix);
    });
}

}  // namespace tovek::py::symbolic
