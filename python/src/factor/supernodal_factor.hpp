#pragma once
// What `Lu` and `Ldlt` share: six variants (four scalars in their own precision, then float64
// and complex128 factored in their 32-bit twins), the precision choice of a fresh
// factorization, and the members of the two classes. A `Kind` names what differs:
//
//   Kind::name                      "Lu" or "Ldlt"
//   Kind::Analysis                  the core analysis the factorization runs on
//   Kind::Solver<T>                 the solver of scalar T
//   Kind::Kept<T>                   the kept matrix: a general matrix or a lower triangle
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
#include "factor/factor_members.hpp"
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
        return matrix_work(Kind::work, kept_order(matrix), matrix.nnz(),
                           precision == Precision::Own ? numpy_dtype<T>() : twin_name<T>());
    };
    if constexpr (Demote<T>) {
        if (precision == Precision::Twin) {
            auto low = allocating(what, [&] {
                return heavy([&] {
                    const auto demoted = demoted_copy(matrix);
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

// Runs `f(state, pair)` on the object's variant under a shared borrow, GIL held.
template <class Kind, class F>
PyObject* read(PyObject* self, F&& f) noexcept {
    return members::read<SupernodalObject<Kind>>(self, std::forward<F>(f));
}

// Properties ----------------------------------------------------------------------------------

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
        return py_u64(Kind::heap_bytes(factor_solver(p.solver)) + kept_bytes(p.kept));
    });
}

template <class Kind>
PyObject* supernodal_repr(PyObject* self) noexcept {
    return read<Kind>(self, [](ModuleState&, const auto& p) {
        const auto& f = factor_solver(p.solver);
        return py_str(fmt::format("{}(n={}, factor_nnz={}, dtype='{}', factor_dtype='{}')",
                                  Kind::name, f.n(), Kind::factor_nnz(f), members::dtype(p),
                                  members::factor_dtype(p)));
    });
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
    method_row("diagnostics", members::diagnostics<SupernodalObject<Kind>>,
               supernodal_diagnostics_doc),
    method_row("solve", members::solve<SupernodalObject<Kind>>, solve_doc),
    method_row("solve_transpose", members::solve_transpose<SupernodalObject<Kind>>,
               solve_transpose_doc),
    method_row("solve_many", members::solve_many<SupernodalObject<Kind>>, solve_many_doc),
    method_row("gmres", members::gmres<SupernodalObject<Kind>>, krylov::gmres_doc),
    method_row("gmres_block", members::gmres_block<SupernodalObject<Kind>>,
               krylov::gmres_block_doc),
    method_row("cocg", members::short_recurrence<SupernodalObject<Kind>, false>,
               krylov::cocg_doc),
    method_row("cocr", members::short_recurrence<SupernodalObject<Kind>, true>, krylov::cocr_doc),
    method_row("recycle", members::recycle<SupernodalObject<Kind>>, krylov::recycle_doc),
    {nullptr, nullptr, 0, nullptr},
};

/// The common property rows, in their registration order (`Ldlt` adds `inertia` after them).
template <class Kind>
inline PyGetSetDef supernodal_common_getset[] = {
    {"n", members::get_n<SupernodalObject<Kind>>, nullptr, "The matrix dimension.", nullptr},
    {"factor_nnz", supernodal_detail::get_factor_nnz<Kind>, nullptr,
     "Stored factor entries (the fill).", nullptr},
    {"n_perturbed", supernodal_detail::get_n_perturbed<Kind>, nullptr,
     "Pivots lifted to the floor of the pivot policy (static ``preconditioner`` floor\n"
     "or ``force_accept``); 0 under the exact policy.",
     nullptr},
    {"heap_bytes", supernodal_detail::get_heap_bytes<Kind>, nullptr,
     "Heap bytes held by the factor and by the kept copy of the matrix.", nullptr},
    {"dtype", members::get_dtype<SupernodalObject<Kind>>, nullptr,
     "NumPy dtype name of the factor.", nullptr},
    {"factor_dtype", members::get_factor_dtype<SupernodalObject<Kind>>, nullptr,
     "The dtype the factor is stored in: ``dtype``, or its lower-precision twin for a\n"
     "mixed-precision factor.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace tovek::py::factor
