// The unpreconditioned Krylov functions. A call converts, in order, n, indptr, indices, tol,
// maxit, restart and x0; reads the pattern; lets `data` choose the scalar type; checks the value
// count before copying the values; builds and validates the matrix; then runs the binding with
// `NoPreconditioner`. Nothing is cached between calls, and no collect of freed memory follows
// (a Krylov solve is not an analysis or a factorization).

#include "krylov/plain.hpp"

#include <cstdint>
#include <optional>

#include "common/args.hpp"
#include "common/buffer.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/module_state.hpp"
#include "common/pattern.hpp"
#include "common/types.hpp"
#include "krylov/bindings.hpp"
#include "krylov/methods.hpp"
#include "numeric/krylov/operator.hpp"
#include "symbolic/entry_frame.hpp"

namespace tovek::py::krylov {
namespace {

using numeric::krylov::GeneralCscOperator;
using numeric::krylov::NoPreconditioner;

// Used as a template argument, so each function is its own instantiation and the choice of solver
// costs nothing at run time.
enum class Method { Gmres, GmresBlock, Cocg, Cocr };

// The order is a contract with `plain`, which reads by position: `b` is 4, `tol` 5, `maxit` 6,
// `restart` 7, `x0` 8. Inside this unnamed namespace the name hides the `gmres_params` of
// methods.hpp, which has no matrix arguments.
constexpr const char* gmres_params[] = {"n",   "indptr", "indices", "data",   "b",
                                        "tol", "maxit",  "restart", "x0"};
// Matches the first seven entries of the longer list, so positions 0 to 6 mean the same for all
// four functions.
constexpr const char* cocg_params[] = {"n", "indptr", "indices", "data", "b", "tol", "maxit"};
// The 5 counts the required arguments: `n`, `indptr`, `indices`, `data` and `b`. The rest have
// defaults.
constexpr Signature gmres_plain_sig{"gmres_plain", gmres_params, 5};
constexpr Signature gmres_block_plain_sig{"gmres_block_plain", gmres_params, 5};
constexpr Signature cocg_plain_sig{"cocg_plain", cocg_params, 5};
constexpr Signature cocr_plain_sig{"cocr_plain", cocg_params, 5};

// Shared body of the four functions, called by the interpreter through the fastcall convention. It
// returns a new reference, or null with a Python error set.
template <Method M>
PyObject* plain(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    // An exception must not cross into the interpreter's C code, and escaping this noexcept
    // function would end the process. The guard returns the null given here instead.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        constexpr bool with_restart = M == Method::Gmres || M == Method::GmresBlock;
        constexpr const Signature& sig = M == Method::Gmres        ? gmres_plain_sig
                                         : M == Method::GmresBlock ? gmres_block_plain_sig
                                         : M == Method::Cocg       ? cocg_plain_sig
                                                                   : cocr_plain_sig;
        // Sized for the longest list. The two short-recurrence functions have seven parameters, so
        // slots 7 and 8 are read only under `with_restart`.
        const Bound<9> a = bind<9>(sig, args, nargs, kwnames);
        const std::uint64_t n = to_u64(a[0], "n");
        // Both views are locals of this lambda and therefore stay held until the solve has
        // returned.
        const BufferView indptr = index_array(a[1], "indptr");
        const BufferView indices = index_array(a[2], "indices");
        const double tol = tol_arg(a[5]);
        const std::size_t maxit = maxit_arg(a[6]);
        std::optional<std::size_t> restart;
        PyObject* x0 = nullptr;
        if constexpr (with_restart) {
            restart = restart_arg(a[7]);
            x0 = a.given(8);
        }
        ModuleState& state = state_of_module(module);
        const Pattern pattern = Pattern::from_py(n, indptr, indices);
        // Generic because the scalar type is known only once `data` has been examined; T then
        // comes from the matrix handed in. The matrix arrives by reference, so the whole solve
        // runs inside this callback and only the finished result object leaves it.
        const auto run = [&](auto& matrix, const auto&) -> PyObject* {
            using T = typename decltype(matrix.values)::value_type;
            const GeneralCscOperator<T> op(matrix);
            const NoPreconditioner none;
            // `restart` and `x0` reach only the two GMRES solvers. The last branch serves both
            // COCG and COCR, with the final argument true for COCR.
            if constexpr (M == Method::Gmres)
                return gmres<T>(state, op, none, a[4], tol, maxit, restart, x0).release();
            else if constexpr (M == Method::GmresBlock)
                return gmres_block<T>(state, op, none, a[4], tol, maxit, restart, x0).release();
            else
                return short_recurrence<T>(state, op, none, a[4], tol, maxit, M == Method::Cocr)
                    .release();
        };
        // `data` goes in as the raw Python object, since its element type decides which
        // instantiation of `run` is called.
        return symbolic::with_general_matrix(pattern, a[3], run);
    });
}

}  // namespace

// CPython function objects keep a pointer to their PyMethodDef, so these definitions need static
// storage. The signature text has no `$self`, unlike the method docstrings, because these are
// module functions.
PyMethodDef gmres_plain_def = fastcall(
    "gmres_plain", plain<Method::Gmres>,
    "gmres_plain(n, indptr, indices, data, b, tol=1e-8, maxit=400, restart=None, x0=None)\n"
    "--\n\n"
    "Unpreconditioned flexible GMRES on the CSC matrix ``(n, indptr, indices, data)``.");

// Binds the same parameter list as `gmres_plain`; only the template argument and the signature's
// name differ.
PyMethodDef gmres_block_plain_def = fastcall(
    "gmres_block_plain", plain<Method::GmresBlock>,
    "gmres_block_plain(n, indptr, indices, data, b, tol=1e-8, maxit=400, restart=None, "
    "x0=None)\n--\n\n"
    "Unpreconditioned block GMRES on the CSC matrix ``(n, indptr, indices, data)``.");

// The signature ends at `maxit`, in step with `cocg_params`: passing `restart` or `x0` has no slot
// to bind to.
PyMethodDef cocg_plain_def = fastcall(
    "cocg_plain", plain<Method::Cocg>,
    "cocg_plain(n, indptr, indices, data, b, tol=1e-8, maxit=400)\n--\n\n"
    "Unpreconditioned COCG on the CSC matrix ``(n, indptr, indices, data)``.");

PyMethodDef cocr_plain_def = fastcall(
    "cocr_plain", plain<Method::Cocr>,
    "cocr_plain(n, indptr, indices, data, b, tol=1e-8, maxit=400)\n--\n\n"
    "Unpreconditioned COCR on the CSC matrix ``(n, indptr, indices, data)``.");

}  // namespace tovek::py::krylov
