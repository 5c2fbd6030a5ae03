/*
 * Turns the optional Python arguments of the Krylov methods into C++ values and holds the
 * docstrings that the factor classes share. Each converter receives a pointer that is null when
 * the argument was omitted, and answers null with a default, an empty optional or null. Bad input
 * leaves by an exception, so the method templates in the header can call the converters one after
 * another and reach the solver only with converted values. The tolerance, budget and restart
 * converters also serve the unpreconditioned functions.
 */
#include "krylov/methods.hpp"

#include <fmt/format.h>

#include <string>

#include "common/types.hpp"

namespace tovek::py::krylov {

// Takes null alone as "no operator": a caller must map None to null first, as the templates do
// with `a.given(...)`, or None ends in the TypeError below. The result owns its views and
// reference, so it can outlive this call.
std::optional<OperatorArg> operator_arg(PyObject* o) {
    if (!o) return std::nullopt;
    // PyTuple_Check also accepts subclasses, so a named tuple of four items passes, while a list
    // of four does not.
    if (!PyTuple_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'",
                     type_name(o).c_str());
        // The error set just above is re-raised with the argument's name attached. The code after
        // this block relies on the call not returning.
        rethrow_as_argument_error("operator");
    }
    const Py_ssize_t len = PyTuple_Size(o);
    // Must come before the item reads: with exactly four items, PyTuple_GetItem at 0 to 3 cannot
    // return null.
    if (len != 4) {
        raise(PyExc_ValueError,
              fmt::format("expected tuple of length 4, but got tuple of length {}", len));
    }
    // Braced initialisation evaluates left to right, so `n`, then `indptr`, then `indices` is
    // converted, and the first to fail decides the error. PyTuple_GetItem only lends its item,
    // hence the PyRef that holds `data` until `operator_matrix` reads it.
    OperatorArg arg{to_u64(PyTuple_GetItem(o, 0), "operator"),
                    index_array(PyTuple_GetItem(o, 1), "operator"),
                    index_array(PyTuple_GetItem(o, 2), "operator"),
                    PyRef::borrow(PyTuple_GetItem(o, 3))};
    return arg;
}

// Only a null pointer selects the default. None is an object like any other here and goes to the
// conversion.
double tol_arg(PyObject* o) {
    return o ? to_f64(o, "tol") : numeric::krylov::default_tol;
}

std::size_t maxit_arg(PyObject* o) {
    return o ? to_u64(o, "maxit") : numeric::krylov::default_maxit;
}

// Unlike `tol` and `maxit`, None means the same as omitted. An explicit 0 stays distinct: it gives
// an optional holding 0, not an empty one.
std::optional<std::size_t> restart_arg(PyObject* o) {
    if (!o || o == Py_None) return std::nullopt;
    return to_u64(o, "restart");
}

// Hands back the pointer it was given without adding a reference, so the result is valid only
// while the caller's argument is. Null passes through and means no recycling.
PyObject* recycle_arg(const ModuleState& state, PyObject* o) {
    if (!o || is_instance(o, state.recycle_type)) return o;
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Recycle'",
                 type_name(o).c_str());
    // There is no return after this call: the function depends on it leaving by an exception.
    rethrow_as_argument_error("recycle");
}

// The declaration in the header gives this const array external linkage; without it a
// namespace-scope const would be local to its translation unit. The first line up to `--` is the
// form CPython parses into `__text_signature__`.
const char recycle_doc[] =
    "recycle($self, k)\n--\n\n"
    "A :class:`Recycle` workspace holding up to ``k`` deflation vectors for a\n"
    "sequence of :meth:`gmres` calls.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "k : int\n"
    "    Maximum number of deflation vectors kept.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Recycle\n"
    "    The workspace to pass as ``recycle=`` to :meth:`gmres`.";

// The signature line repeats by hand the names, order and defaults that `gmres_params` and the
// converters define, so a change to either must be made here too.
const char gmres_doc[] =
    "gmres($self, b, tol=1e-8, maxit=400, restart=None, x0=None, recycle=None, "
    "operator=None)\n--\n\n"
    "Flexible restarted GMRES with this factor as the preconditioner.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side.\n"
    "tol : float, default 1e-8\n"
    "    Relative residual target: ``||b - A x|| <= tol * ||b||``.\n"
    "maxit : int, default 400\n"
    "    Iteration budget.\n"
    "restart : int, optional\n"
    "    Arnoldi basis size. By default chosen so that the basis stays under\n"
    "    1 GiB, between 20 and 80.\n"
    "x0 : ndarray, shape (n,), optional\n"
    "    Initial guess (warm start).\n"
    "recycle : Recycle, optional\n"
    "    Deflation subspace carried across calls; see :meth:`recycle`.\n"
    "operator : tuple, optional\n"
    "    ``(n, indptr, indices, data)`` of a different CSC matrix to iterate on,\n"
    "    with this factor still the preconditioner (``tovek.gmres`` builds it\n"
    "    from a SciPy matrix). By default the factored matrix is the operator.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x``, ``converged``, ``iters``, ``final_res``, ``stop``; unpacks as a\n"
    "    5-tuple.";

// There is no `recycle` here, so `operator` sits at position 5 of the bound arguments, against 6
// for `gmres`.
const char gmres_block_doc[] =
    "gmres_block($self, b, tol=1e-8, maxit=400, restart=None, x0=None, operator=None)\n--\n\n"
    "Block GMRES for an ``n x nrhs`` right-hand side block with this\n"
    "factor as the preconditioner.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n, nrhs)\n"
    "    Right-hand side block.\n"
    "tol : float, default 1e-8\n"
    "    Relative residual target per column.\n"
    "maxit : int, default 400\n"
    "    Iteration budget.\n"
    "restart : int, optional\n"
    "    Block Arnoldi basis size (see :meth:`gmres`).\n"
    "x0 : ndarray, shape (n, nrhs), optional\n"
    "    Initial guess.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape ``(n, nrhs)``, ``converged``, ``iters``,\n"
    "    ``final_res`` (one value per column), ``stop``.";

const char cocg_doc[] =
    "cocg($self, b, tol=1e-8, maxit=400, operator=None)\n--\n\n"
    "Conjugate orthogonal conjugate gradient (COCG) with this factor\n"
    "as the preconditioner: the short-recurrence method for\n"
    "complex-symmetric (``A = A^T``) and real symmetric operators.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side.\n"
    "tol : float, default 1e-8\n"
    "    Relative residual target.\n"
    "maxit : int, default 400\n"
    "    Iteration budget.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x``, ``converged``, ``iters``, ``final_res``, ``stop``.";

// The parameters match those of `cocg` because both methods bind through `cocg_params` and differ
// only in the `residual` flag passed to `short_recurrence_method`.
const char cocr_doc[] =
    "cocr($self, b, tol=1e-8, maxit=400, operator=None)\n--\n\n"
    "Conjugate orthogonal conjugate residual (COCR) with this factor\n"
    "as the preconditioner; the minimal-residual sibling of\n"
    ":meth:`cocg` for complex-symmetric operators.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side.\n"
    "tol : float, default 1e-8\n"
    "    Relative residual target.\n"
    "maxit : int, default 400\n"
    "    Iteration budget.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x``, ``converged``, ``iters``, ``final_res``, ``stop``.";

}  // namespace tovek::py::krylov
