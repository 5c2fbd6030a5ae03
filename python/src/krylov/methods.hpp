#pragma once
// The Krylov methods of the factor classes: `gmres`, `gmres_block`, `cocg` and `cocr`, with the
// factor as the preconditioner and, as the operator, the class's default or the matrix given
// as `operator=`.
//
// A method converts its keywords in the order tol, maxit, restart, x0, recycle, operator (the
// first failing conversion decides the error), builds the `operator=` matrix if one was given
// (all its errors come before anything about `b`), then runs the binding. The caller holds the
// factor object shared for the whole call, so its preconditioner and kept matrix stay valid
// and unchanged while the GIL is released.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/args.hpp"
#include "common/buffer.hpp"
#include "common/extract.hpp"
#include "common/module_state.hpp"
#include "common/pattern.hpp"
#include "common/py_ref.hpp"
#include "factor/recycle.hpp"
#include "krylov/bindings.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/settings.hpp"
#include "sparse/general.hpp"

namespace tovek::py::krylov {

/// The `operator=` argument after conversion: its order and its two index arrays, held (a read
/// borrow each) until the record is dropped, and its `data`, not yet examined.
struct OperatorArg {
    std::uint64_t n = 0;
    BufferView indptr;
    BufferView indices;
    PyRef data;
};

/// Converts `operator=` (null when omitted or None): a tuple (else `TypeError("argument
/// 'operator': ...")`) of exactly four items (else `ValueError("expected tuple of length 4,
/// but got tuple of length {}")`), `n` through the index protocol (the interpreter's
/// `OverflowError` when negative), `indptr` and `indices` one-dimensional int64 arrays.
std::optional<OperatorArg> operator_arg(PyObject* o);

/// The operator matrix of `arg` in the working scalar `T`: the pattern read (contiguity, n + 1
/// pointers, no negative index), `data` read as "operator data" (a one-dimensional array of
/// exactly T, any strides), its count checked before it is copied, then the matrix built and
/// validated (`RuntimeError` with the core's text).
template <Scalar T>
sparse::GeneralCsc<T> operator_matrix(const OperatorArg& arg) {
    const Pattern pattern = Pattern::from_py(arg.n, arg.indptr, arg.indices);
    const VectorArg<T> values = vector_arg<T>(arg.data.get(), "operator data");
    Pattern::check_values(pattern.nnz(), values.size());
    sparse::GeneralCsc<T> matrix = pattern.general<T>(values.copy());
    // The products index by the pattern without bounds checks: it must pass the core's check.
    if (auto checked = sparse::CheckedGeneral<T>::check(matrix); !checked)
        raise_core(checked.error());
    return matrix;
}

/// The parameter lists of the four methods.
inline constexpr const char* gmres_params[] = {"b",  "tol",     "maxit",   "restart",
                                               "x0", "recycle", "operator"};
inline constexpr Signature gmres_sig{"gmres", gmres_params, 1};
inline constexpr const char* gmres_block_params[] = {"b",       "tol", "maxit",
                                                     "restart", "x0",  "operator"};
inline constexpr Signature gmres_block_sig{"gmres_block", gmres_block_params, 1};
inline constexpr const char* cocg_params[] = {"b", "tol", "maxit", "operator"};
inline constexpr Signature cocg_sig{"cocg", cocg_params, 1};
inline constexpr Signature cocr_sig{"cocr", cocg_params, 1};

/// `recycle($self, k)`: a new `Recycle` of the working scalar `T` for up to `k` vectors.
inline constexpr const char* recycle_params[] = {"k"};
inline constexpr Signature recycle_sig{"recycle", recycle_params, 1};
template <Scalar T>
PyObject* recycle_method(const ModuleState& state, const Bound<1>& a) {
    return factor::new_recycle<T>(state, to_u64(a[0], "k")).release();
}

/// The docstrings of the four methods and of `recycle`, shared by every factor class.
extern const char gmres_doc[];
extern const char gmres_block_doc[];
extern const char cocg_doc[];
extern const char cocr_doc[];
extern const char recycle_doc[];

/// `tol` (1e-8 when omitted; None refused) and `maxit` (400 when omitted; None refused).
double tol_arg(PyObject* o);
std::size_t maxit_arg(PyObject* o);
/// `restart`: absent for an omitted argument or None, else a non-negative integer.
std::optional<std::size_t> restart_arg(PyObject* o);

/// Runs `run(op)` on the operator of the call: the matrix of `arg` when given (built here,
/// owned for the call), else `fallback`.
template <Scalar T, class Run>
PyRef with_operator(const std::optional<OperatorArg>& arg,
                    const numeric::krylov::LinearOperator<T>& fallback, Run&& run) {
    if (!arg) return run(fallback);
    const sparse::GeneralCsc<T> matrix = operator_matrix<T>(*arg);
    const numeric::krylov::GeneralCscOperator<T> op(matrix);
    return run(static_cast<const numeric::krylov::LinearOperator<T>&>(op));
}

/// `recycle` (null when omitted or None): a `Recycle` object, else `TypeError("argument
/// 'recycle': ...")`.
PyObject* recycle_arg(const ModuleState& state, PyObject* o);

/// `gmres($self, b, tol=1e-8, maxit=400, restart=None, x0=None, recycle=None, operator=None)`
/// with preconditioner `m` and default operator `fallback`.
template <Scalar T, class P>
PyObject* gmres_method(ModuleState& state, const numeric::krylov::LinearOperator<T>& fallback,
                       const P& m, const Bound<7>& a) {
    const double tol = tol_arg(a[1]);
    const std::size_t maxit = maxit_arg(a[2]);
    const std::optional<std::size_t> restart = restart_arg(a[3]);
    PyObject* x0 = a.given(4);
    PyObject* recycle = recycle_arg(state, a.given(5));
    const std::optional<OperatorArg> op = operator_arg(a.given(6));
    return with_operator<T>(op, fallback, [&](const numeric::krylov::LinearOperator<T>& o) {
               return gmres<T>(state, o, m, a[0], tol, maxit, restart, x0, recycle);
           })
        .release();
}

/// `gmres_block($self, b, tol=1e-8, maxit=400, restart=None, x0=None, operator=None)`.
template <Scalar T, class P>
PyObject* gmres_block_method(ModuleState& state,
                             const numeric::krylov::LinearOperator<T>& fallback, const P& m,
                             const Bound<6>& a) {
    const double tol = tol_arg(a[1]);
    const std::size_t maxit = maxit_arg(a[2]);
    const std::optional<std::size_t> restart = restart_arg(a[3]);
    PyObject* x0 = a.given(4);
    const std::optional<OperatorArg> op = operator_arg(a.given(5));
    return with_operator<T>(op, fallback, [&](const numeric::krylov::LinearOperator<T>& o) {
               return gmres_block<T>(state, o, m, a[0], tol, maxit, restart, x0);
           })
        .release();
}

/// `cocg($self, b, tol=1e-8, maxit=400, operator=None)` and, with `residual`, `cocr`.
template <Scalar T, class P>
PyObject* short_recurrence_method(ModuleState& state,
                                  const numeric::krylov::LinearOperator<T>& fallback, const P& m,
                                  const Bound<4>& a, bool residual) {
    const double tol = tol_arg(a[1]);
    const std::size_t maxit = maxit_arg(a[2]);
    const std::optional<OperatorArg> op = operator_arg(a.given(3));
    return with_operator<T>(op, fallback, [&](const numeric::krylov::LinearOperator<T>& o) {
               return short_recurrence<T>(state, o, m, a[0], tol, maxit, residual);
           })
        .release();
}

}  // namespace tovek::py::krylov
