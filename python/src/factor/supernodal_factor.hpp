#pragma once
// What `Lu` and `Ldlt` share: six variants (four scalars in their own precision, then float64
// and complex128 factored in their 32-bit twins), the precision choice of a fresh
// factorization, and the members of the two classes. A `Kind` names what differs:
//
//   Kind::name                      "Lu" or "Ldlt"
//   Kind::Analysis                  the core analysis the factorization runs on
//   Kind::Solver<T>                 the solver of scalar T
//   Kind::Kept<T>                   the kept matrix: a general matrix or a lower triangle
//   Kind::RefineOp<T>, KrylovOp<T>  the kept matrix as refinement and Krylov operator
//   Kind::factor(analysis, matrix, settings) -> Result<Solver<T>>
//   Kind::work                      "LU factorization", for memory errors
//
// Every member takes the object's borrow flag shared for the whole call (the solves hold it
// across their release of the GIL); nothing takes it exclusively, as neither class refactors.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/borrow.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/gil.hpp"
#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/results.hpp"
#include "common/rhs.hpp"
#include "common/types.hpp"
#include "factor/factor_frame.hpp"
#include "factor/field.hpp"
#include "krylov/methods.hpp"
#include "numeric/krylov/mixed_precision.hpp"
#include "numeric/solver_settings.hpp"
#include "scalar.hpp"

namespace tovek::py::factor {

template <class Kind, Scalar T>
using OwnPair = Pair<typename Kind::template Solver<T>, typename Kind::template Kept<T>>;

template <class Kind, Scalar T>
using MixedPair =
    Pair<numeric::krylov::MixedPrecision<typename Kind::template Solver<demote_t<T>>>,
         typename Kind::template Kept<T>>;

/// The variants in their fixed order: float64, float32, complex128, complex64, float64
/// factored in float32, complex128 factored in complex64.
template <class Kind>
using SupernodalAny =
    std::variant<OwnPair<Kind, double>, OwnPair<Kind, float>, OwnPair<Kind, std::complex<double>>,
                 OwnPair<Kind, std::complex<float>>, MixedPair<Kind, double>,
                 MixedPair<Kind, std::complex<double>>>;

/// The value inside a `Lu` or `Ldlt` object.
template <class Kind>
struct SupernodalObject {
    explicit SupernodalObject(SupernodalAny<Kind> value) : any(std::move(value)) {}

    BorrowFlag borrow;
    SupernodalAny<Kind> any;
};

/// The solver that holds the numeric factor: the 32-bit one inside a mixed variant.
template <class S>
const auto& factor_solver(const S& solver) {
    if constexpr (requires { solver.low(); }) return solver.low();
    else return solver;
}

/// The numeric factorization of `matrix` (taken over: kept by the result, dropped on failure)
/// on `analysis` with `settings`, in the precision `factor_dtype` selects. Called with the GIL
/// held: the precision is chosen first (`ValueError` of `no_twin`, before any numeric work);
/// then the GIL is released once, around the factorization and, for the twin, the demoted copy
/// made and dropped on either side of it; after the release a forced collect of freed memory,
/// whatever the outcome; a core error raises `RuntimeError` with its text.
template <class Kind, Scalar T>
SupernodalAny<Kind> field_factor(const typename Kind::Analysis& analysis,
                                 typename Kind::template Kept<T> matrix,
                                 const numeric::SolverSettings& settings,
                                 const std::optional<std::string>& factor_dtype) {
    const Precision precision = precision_of<T>(factor_dtype);
    const auto what = [&] {
        return matrix_work(Kind::work, matrix.n, matrix.nnz(),
                           precision == Precision::Own ? numpy_dtype<T>() : twin_name<T>());
    };
    if constexpr (Demote<T>) {
        if (precision == Precision::Twin) {
            auto low = allocating(what, [&] {
                return heavy([&] {
                    const auto demoted = matrix.demoted();
                    return Kind::factor(analysis, demoted, settings);
                });
            });
            if (!low) raise_core(low.error());
            using Low = typename Kind::template Solver<demote_t<T>>;
            using Mixed = numeric::krylov::MixedPrecision<Low>;
            return SupernodalAny<Kind>(
                MixedPair<Kind, T>{Mixed(std::move(*low)), std::move(matrix)});
        }
    }
    auto solver = allocating(what, [&] {
        return heavy([&] { return Kind::factor(analysis, matrix, settings); });
    });
    if (!solver) raise_core(solver.error());
    return SupernodalAny<Kind>(OwnPair<Kind, T>{std::move(*solver), std::move(matrix)});
}

/// A new `Lu` or `Ldlt` object of `type` holding `value` (a new reference). Dropping it
/// collects freed memory.
template <class Kind>
PyRef wrap_supernodal(PyTypeObject* type, SupernodalAny<Kind> value) {
    return emplace<SupernodalObject<Kind>>(type, std::move(value));
}

namespace supernodal_detail {

inline PyObject* py_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

inline PyObject* py_str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

template <class P>
std::string_view dtype(const P&) {
    return numpy_dtype<pair_scalar<P>>();
}

template <class P>
std::string_view factor_dtype(const P& p) {
    using Low = typename std::remove_cvref_t<decltype(factor_solver(p.solver))>::value_type;
    return numpy_dtype<Low>();
}

// Runs `f(state, pair)` on the object's variant under a shared borrow, GIL held.
template <class Kind, class F>
PyObject* read(PyObject* self, F&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto& o = value_of<SupernodalObject<Kind>>(self);
        SharedBorrow borrow(o.borrow);
        ModuleState& state = state_of_type(Py_TYPE(self));
        return std::visit([&](const auto& pair) -> PyObject* { return f(state, pair); }, o.any);
    });
}

// Binds the arguments, then runs `f(state, pair, bound)` as `read` does.
template <class Kind, std::size_t N, class F>
PyObject* method(PyObject* self, PyTypeObject* cls, const Signature& sig, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, F&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Bound<N> a = bind<N>(sig, args, nargs, kwnames);
        auto& o = value_of<SupernodalObject<Kind>>(self);
        SharedBorrow borrow(o.borrow);
        ModuleState& state = state_of_type(cls);
        return std::visit([&](const auto& pair) -> PyObject* { return f(state, pair, a); }, o.any);
    });
}

// The solve bodies: one core call each, GIL released. The plain solve without refinement goes
// through the solver's counted solve; a refined one runs the solver's own refined solve
// against the kept matrix and returns only the solution.
template <class Kind, class P, Scalar T = pair_scalar<P>>
Result<Vec<T>> solve_body(const P& pair, std::span<const T> b,
                          const numeric::RefinePolicy& policy) {
    return without_gil([&]() -> Result<Vec<T>> {
        if (policy.steps == 0) return pair.solver.solve(b);
        const typename Kind::template RefineOp<T> op(pair.kept);
        auto refined = pair.solver.solve_refined(op, b, policy);
        if (!refined) return fail(std::move(refined.error()));
        return std::move(refined->first);
    });
}

template <class Kind>
PyObject* solve(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return method<Kind, 4>(self, cls, solve_sig, args, nargs, kwnames,
                           [](ModuleState& state, const auto& pair, const Bound<4>& a) {
        using T = pair_scalar<std::remove_cvref_t<decltype(pair)>>;
        const std::uint64_t n = factor_solver(pair.solver).n();
        const std::size_t refine = a[1] ? to_u64(a[1], "refine", true) : 0;
        const std::optional<double> target =
            a.given(2) ? std::optional<double>(to_f64(a[2], "target")) : std::nullopt;
        const std::string measure = a[3] ? to_string(a[3], "measure") : std::string("normwise");
        const VectorArg<T> arg = vector_arg<T>(a[0], "rhs");
        const numeric::RefinePolicy policy = refine_policy(refine, target, measure);
        const Vec<T> b = rhs_vector(arg, n);
        auto x = allocating([&] { return solve_memory(1, n, numpy_dtype<T>()); },
                            [&] { return solve_body<Kind>(pair, std::span<const T>(b), policy); });
        if (!x) raise_core(x.error());
        return array1(state, std::move(*x)).release();
    });
}

template <class Kind>
PyObject* solve_transpose(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return method<Kind, 1>(self, cls, solve_transpose_sig, args, nargs, kwnames,
                           [](ModuleState& state, const auto& pair, const Bound<1>& a) {
        using T = pair_scalar<std::remove_cvref_t<decltype(pair)>>;
        const std::uint64_t n = factor_solver(pair.solver).n();
        const Vec<T> b = rhs_vector(vector_arg<T>(a[0], "rhs"), n);
        auto x = allocating([&] { return solve_memory(1, n, numpy_dtype<T>()); }, [&] {
            return without_gil([&] { return pair.solver.solve_transpose(std::span<const T>(b)); });
        });
        if (!x) raise_core(x.error());
        return array1(state, std::move(*x)).release();
    });
}

template <class Kind>
PyObject* solve_many(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    return method<Kind, 1>(self, cls, solve_many_sig, args, nargs, kwnames,
                           [](ModuleState& state, const auto& pair, const Bound<1>& a) {
        using T = pair_scalar<std::remove_cvref_t<decltype(pair)>>;
        const std::uint64_t n = factor_solver(pair.solver).n();
        const Block<T> b = rhs_block(block_arg<T>(a[0], "rhs"), n);
        const auto what = [&] { return solve_memory(b.cols, n, numpy_dtype<T>()); };
        auto x = allocating(what, [&] {
            return without_gil(
                [&] { return pair.solver.solve_many(std::span<const T>(b.values), b.cols); });
        });
        if (!x) raise_core(x.error());
        return allocating(what, [&] { return array2<T>(state, *x, n, b.cols); }).release();
    });
}

template <class Kind>
PyObject* diagnostics(PyObject* self, PyTypeObject*, PyObject* const*, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        bind_none("diagnostics", nargs, kwnames);
        auto& o = value_of<SupernodalObject<Kind>>(self);
        SharedBorrow borrow(o.borrow);
        return std::visit(
            [](const auto& pair) { return diagnostics_dict(pair.solver.diagnostics()).release(); },
            o.any);
    });
}

// The Krylov methods: the factor (the mixed wrapper for a 32-bit factor) preconditions, the kept
// matrix is the default operator, applied as `Kind::KrylovOp` (the symmetric product of the
// stored lower triangle for `Ldlt`). The bodies are the ones `Klu` runs.

template <class Kind, class P>
auto kept_operator(const P& pair) {
    return typename Kind::template KrylovOp<pair_scalar<P>>(pair.kept);
}

template <class Kind>
PyObject* gmres(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return method<Kind, 7>(self, cls, krylov::gmres_sig, args, nargs, kwnames,
                           [](ModuleState& s, const auto& p, const Bound<7>& a) {
                               return krylov::gmres_method(s, kept_operator<Kind>(p), p.solver, a);
                           });
}

template <class Kind>
PyObject* gmres_block(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return method<Kind, 6>(self, cls, krylov::gmres_block_sig, args, nargs, kwnames,
                           [](ModuleState& s, const auto& p, const Bound<6>& a) {
                               return krylov::gmres_block_method(s, kept_operator<Kind>(p),
                                                                 p.solver, a);
                           });
}

template <class Kind, bool Residual>
PyObject* short_recurrence(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return method<Kind, 4>(self, cls, Residual ? krylov::cocr_sig : krylov::cocg_sig, args, nargs,
                           kwnames, [](ModuleState& s, const auto& p, const Bound<4>& a) {
                               return krylov::short_recurrence_method(s, kept_operator<Kind>(p),
                                                                      p.solver, a, Residual);
                           });
}

template <class Kind>
PyObject* recycle(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return method<Kind, 1>(self, cls, krylov::recycle_sig, args, nargs, kwnames,
                           [](ModuleState& s, const auto& p, const Bound<1>& a) {
                               using T = pair_scalar<std::remove_cvref_t<decltype(p)>>;
                               return krylov::recycle_method<T>(s, a);
                           });
}

// Properties ----------------------------------------------------------------------------------

template <class Kind>
PyObject* get_n(PyObject* self, void*) noexcept {
    return read<Kind>(self, [](ModuleState&, const auto& p) {
        return py_u64(factor_solver(p.solver).n());
    });
}

template <class Kind>
PyObject* get_factor_nnz(PyObject* self, void*) noexcept {
    return read<Kind>(self, [](ModuleState&, const auto& p) {
        return py_u64(Kind::factor_nnz(factor_solver(p.solver)));
    });
}

template <class Kind>
PyObject* get_n_perturbed(PyObject* self, void*) noexcept {
    return read<Kind>(self, [](ModuleState&, const auto& p) {
        return py_u64(Kind::n_perturbed(factor_solver(p.solver)));
    });
}

// The factor (at its own scalar) plus the kept matrix (at the working one), by capacities.
template <class Kind>
PyObject* get_heap_bytes(PyObject* self, void*) noexcept {
    return read<Kind>(self, [](ModuleState&, const auto& p) {
        const auto& k = p.kept;
        using T = pair_scalar<std::remove_cvref_t<decltype(p)>>;
        const std::uint64_t kept =
            8 * (k.col_ptr.capacity() + k.row_idx.capacity()) + sizeof(T) * k.values.capacity();
        return py_u64(Kind::heap_bytes(factor_solver(p.solver)) + kept);
    });
}

template <class Kind>
PyObject* get_dtype(PyObject* self, void*) noexcept {
    return read<Kind>(self, [](ModuleState&, const auto& p) { return py_str(dtype(p)); });
}

template <class Kind>
PyObject* get_factor_dtype(PyObject* self, void*) noexcept {
    return read<Kind>(self, [](ModuleState&, const auto& p) { return py_str(factor_dtype(p)); });
}

template <class Kind>
PyObject* supernodal_repr(PyObject* self) noexcept {
    return read<Kind>(self, [](ModuleState&, const auto& p) {
        const auto& f = factor_solver(p.solver);
        return py_str(fmt::format("{}(n={}, factor_nnz={}, dtype='{}', factor_dtype='{}')",
                                  Kind::name, f.n(), Kind::factor_nnz(f), dtype(p),
                                  factor_dtype(p)));
    });
}

template <class Kind>
void supernodal_dealloc(PyObject* self) noexcept {
    holder_dealloc<SupernodalObject<Kind>>(self);
    collect_memory();
}

}  // namespace supernodal_detail

/// The docstring of `diagnostics`, the same for `Lu` and `Ldlt`.
inline constexpr char supernodal_diagnostics_doc[] =
    "diagnostics($self)\n--\n\n"
    "The factorization report as a dict: ``stages`` (name, wall_ms, flops, bytes per\n"
    "phase), ``decisions`` (ordering, scaling, method, supernode counts), ``numeric``\n"
    "(perturbed pivots, 2x2 pivots, inertia), ``solves`` (accumulated solve calls,\n"
    "right-hand sides, wall time, refinement steps), ``warnings`` (settings ignored on\n"
    "this path), the throughput ``rates`` (``analyze_mdof_s``, ``factor_mdof_s``,\n"
    "``factor_gflops``, ``factor_mnnz_s``, ``total_mdof_s``, ``solve_mdof_s``), the\n"
    "a-priori ``estimate`` and a one-line ``summary``. A factor stored in float32\n"
    "reports its 32-bit solver and the solves run through it.";

/// The method table rows shared by `Lu` and `Ldlt`, in their registration order.
template <class Kind>
inline PyMethodDef supernodal_methods[] = {
    {"diagnostics", as_pycfunction(supernodal_detail::diagnostics<Kind>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, supernodal_diagnostics_doc},
    {"solve", as_pycfunction(supernodal_detail::solve<Kind>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, solve_doc},
    {"solve_transpose", as_pycfunction(supernodal_detail::solve_transpose<Kind>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, solve_transpose_doc},
    {"solve_many", as_pycfunction(supernodal_detail::solve_many<Kind>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, solve_many_doc},
    {"gmres", as_pycfunction(supernodal_detail::gmres<Kind>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, krylov::gmres_doc},
    {"gmres_block", as_pycfunction(supernodal_detail::gmres_block<Kind>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, krylov::gmres_block_doc},
    {"cocg", as_pycfunction(supernodal_detail::short_recurrence<Kind, false>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, krylov::cocg_doc},
    {"cocr", as_pycfunction(supernodal_detail::short_recurrence<Kind, true>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, krylov::cocr_doc},
    {"recycle", as_pycfunction(supernodal_detail::recycle<Kind>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, krylov::recycle_doc},
    {nullptr, nullptr, 0, nullptr},
};

/// The common property rows, in their registration order (`Ldlt` adds `inertia` after them).
template <class Kind>
inline PyGetSetDef supernodal_common_getset[] = {
    {"n", supernodal_detail::get_n<Kind>, nullptr, "The matrix dimension.", nullptr},
    {"factor_nnz", supernodal_detail::get_factor_nnz<Kind>, nullptr,
     "Stored factor entries (the fill).", nullptr},
    {"n_perturbed", supernodal_detail::get_n_perturbed<Kind>, nullptr,
     "Pivots lifted to the floor of the pivot policy (static ``preconditioner`` floor\n"
     "or ``force_accept``); 0 under the exact policy.",
     nullptr},
    {"heap_bytes", supernodal_detail::get_heap_bytes<Kind>, nullptr,
     "Heap bytes held by the factor and by the kept copy of the matrix.", nullptr},
    {"dtype", supernodal_detail::get_dtype<Kind>, nullptr, "NumPy dtype name of the factor.",
     nullptr},
    {"factor_dtype", supernodal_detail::get_factor_dtype<Kind>, nullptr,
     "The dtype the factor is stored in: ``dtype``, or its lower-precision twin for a\n"
     "mixed-precision factor.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace tovek::py::factor
