// The `Auto` class: common factor properties with `backend`, `diagnostics()`, the three solves,
// the Krylov methods and the in-place refactorization on the routed path.
//
// Every call takes the object's borrow flag first: shared for reads and solves (held across the
// GIL release of a solve), exclusive for `refactor`, so a refactorization never overlaps a read
// of the factor, of the kept matrix or of the solver's own value matrix. A refused borrow fails
// at once, without waiting. The figures that depend on the backend (`factor_nnz`,
// `n_perturbed`, the report) are read from the slot the current backend names; after a failed
// refactorization that is none, and they read 0 (an empty report).

#include "factor/auto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "factor/factor_members.hpp"
#include "factor/ldlt.hpp"
#include "factor/lu.hpp"

namespace tovek::py::factor {
namespace {

using members::dtype;
using members::read;
using numeric::automatic::AutoBackend;

// The factor entries of the current backend: KLU counts L, U, F and the pivots; the supernodal
// backends report their own count. 0 without a backend (or with its slot empty).
template <Scalar T>
std::uint64_t factor_nnz(const numeric::automatic::AutoSolver<T>& s) noexcept {
    switch (s.backend()) {
        case AutoBackend::Klu: return s.klu() ? s.klu()->factors().factor_nnz() : 0;
        case AutoBackend::Ldlt: return s.ldlt() ? LdltKind::factor_nnz(*s.ldlt()) : 0;
        case AutoBackend::Lu: return s.lu() ? LuKind::factor_nnz(*s.lu()) : 0;
        case AutoBackend::None: break;
    }
    return 0;
}

// Pivots lifted to the policy's floor by the current supernodal backend; KLU perturbs none.
template <Scalar T>
std::uint64_t n_perturbed(const numeric::automatic::AutoSolver<T>& s) noexcept {
    switch (s.backend()) {
        case AutoBackend::Ldlt: return s.ldlt() ? LdltKind::n_perturbed(*s.ldlt()) : 0;
        case AutoBackend::Lu: return s.lu() ? LuKind::n_perturbed(*s.lu()) : 0;
        case AutoBackend::Klu:
        case AutoBackend::None: break;
    }
    return 0;
}

// Every filled backend slot (each as its own factor class counts its solver), the solver's value
// matrix, its last factored values and its cached lower triangle, the kept matrix, and the
// routing analysis only while this solver is its sole holder. The reference count is read once.
template <Scalar T>
std::uint64_t held_bytes(const AutoPair<T>& p) noexcept {
    const auto& s = p.solver;
    std::uint64_t bytes = 0;
    if (s.symbolic().use_count() == 1) bytes += s.symbolic()->heap_bytes();
    if (s.klu()) bytes += s.klu()->heap_bytes();
    if (s.ldlt()) bytes += LdltKind::heap_bytes(*s.ldlt());
    if (s.lu()) bytes += LuKind::heap_bytes(*s.lu());
    bytes += csc_bytes(s.matrix());
    bytes += sizeof(T) * s.last_values().capacity();
    if (s.lower()) bytes += csc_bytes(*s.lower());
    return bytes + csc_bytes(p.kept);
}

// Properties ----------------------------------------------------------------------------------

PyObject* get_factor_nnz(PyObject* self, void*) noexcept {
    return read<AutoObject>(
        self, [](ModuleState&, const auto& p) { return py_u64(factor_nnz(p.solver)); });
}

PyObject* get_n_perturbed(PyObject* self, void*) noexcept {
    return read<AutoObject>(
        self, [](ModuleState&, const auto& p) { return py_u64(n_perturbed(p.solver)); });
}

PyObject* get_heap_bytes(PyObject* self, void*) noexcept {
    return read<AutoObject>(self,
                            [](ModuleState&, const auto& p) { return py_u64(held_bytes(p)); });
}

PyObject* get_backend(PyObject* self, void*) noexcept {
    return read<AutoObject>(self, [](ModuleState&, const auto& p) {
        return py_str(numeric::automatic::backend_name(p.solver.backend()));
    });
}

PyObject* auto_repr(PyObject* self) noexcept {
    return read<AutoObject>(self, [](ModuleState&, const auto& p) {
        const std::string text = fmt::format(
            "Auto(n={}, backend='{}', factor_nnz={}, dtype='{}')", p.solver.matrix().n,
            numeric::automatic::backend_name(p.solver.backend()), factor_nnz(p.solver), dtype(p));
        return py_str(text);
    });
}

// Methods -------------------------------------------------------------------------------------

// The object taken exclusively; the new values checked and counted (`new_values`: nothing of
// the object changes before their count matches), then read once with the GIL held: a changed
// set goes into the kept matrix, the solver's own value matrix and its record of the last set
// in one pass (all on the factored pattern); values that do not lie one after another are first
// copied into the kept matrix. The caller's array is not read again, so a thread writing it
// later cannot reach the factor. Only then is the GIL released for the automatic
// refactorization with the object's settings, no collect. An unchanged set leaves everything
// as it is. The backend the refactorization returns is dropped: `backend` shows it.
PyObject* refactor(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    return members::refactor<AutoObject>(
        self, cls, args, nargs, kwnames,
        [](ModuleState& state, AutoObject& o, auto& pair, PyObject* data) {
            using T = pair_scalar<std::remove_cvref_t<decltype(pair)>>;
            auto& kept = pair.kept;
            const VectorArg<T> values = members::new_values<T>(
                state, data, kept.n, kept.col_ptr, kept.row_idx, kept.values.size());
            // Same pattern, same order, same count: the solver's matrix was built from the
            // analysis of this pattern.
            const std::optional<std::span<const T>> given = values.in_place();
            if (!given) values.copy_into(std::span<T>(kept.values));
            const std::span<const T> fresh = given ? *given : std::span<const T>(kept.values);
            const std::span<T> mirror = given ? std::span<T>(kept.values) : std::span<T>{};
            const auto what = [&] {
                return matrix_work("automatic refactorization", kept.n, kept.nnz(),
                                   numpy_dtype<T>());
            };
            const bool taken =
                allocating(what, [&] { return pair.solver.take_values(fresh, mirror); });
            if (!taken) return;
            auto done = allocating(what, [&] {
                return without_gil([&] { return pair.solver.factor_taken(o.settings); });
            });
            if (!done) raise_core(done.error());
        });
}

// Type ----------------------------------------------------------------------------------------

constexpr char auto_doc[] =
    "A factor on the automatic path, made by ``tovek.auto`` or ``AutoSymbolic.factor``:\n"
    "KLU for sparse work, the supernodal LDL^T for symmetric values or L U for dense\n"
    "work, as the analysis predicts. :meth:`refactor` factors new values of the same\n"
    "pattern in place on the path they take; ``backend`` names it.";

constexpr char diagnostics_doc[] =
    "diagnostics($self)\n--\n\n"
    "The factorization report of the current backend as a dict: ``stages`` (name,\n"
    "wall_ms, flops, bytes per phase), ``decisions`` (ordering, scaling, method,\n"
    "supernode counts), ``numeric`` (perturbed pivots, 2x2 pivots, inertia), ``solves``\n"
    "(accumulated solve calls, right-hand sides, wall time, refinement steps of this\n"
    "factor, across refactorizations and backends), ``warnings`` (settings ignored on\n"
    "this path), the throughput ``rates`` (``analyze_mdof_s``, ``factor_mdof_s``,\n"
    "``factor_gflops``, ``factor_mnnz_s``, ``total_mdof_s``, ``solve_mdof_s``), the\n"
    "a-priori ``estimate`` and a one-line ``summary``.";

constexpr char refactor_doc[] =
    "refactor($self, data)\n--\n\n"
    "Factor new values on the same pattern, in place: on the KLU route the recorded\n"
    "pivot order is replayed, or the values are factored afresh when the replay fails\n"
    "or replays a pivot the factorization would have rejected; on the supernodal route\n"
    "symmetric values take LDL^T and others LU. Values equal to those last factored\n"
    "return at once. Returns None;\n"
    "``backend`` names the path that now holds the factor.\n\n"
    "``data`` is the matrix itself (a SciPy sparse matrix with the factored pattern)\n"
    "or its CSC value array in the stored order, of exactly the factor's dtype.\n"
    "Raises ValueError for a differing pattern or value count and RuntimeError for a\n"
    "numerically singular matrix; after such a failure ``backend`` is 'none' and the\n"
    "factor refuses to solve until a refactorization succeeds.";

PyMethodDef auto_methods[] = {
    method_row("diagnostics", members::diagnostics<AutoObject>, diagnostics_doc),
    method_row("solve", members::solve<AutoObject>, solve_doc),
    method_row("solve_transpose", members::solve_transpose<AutoObject>, solve_transpose_doc),
    method_row("solve_many", members::solve_many<AutoObject>, solve_many_doc),
    method_row("gmres", members::gmres<AutoObject>, krylov::gmres_doc),
    method_row("gmres_block", members::gmres_block<AutoObject>, krylov::gmres_block_doc),
    method_row("cocg", members::short_recurrence<AutoObject, false>, krylov::cocg_doc),
    method_row("cocr", members::short_recurrence<AutoObject, true>, krylov::cocr_doc),
    method_row("recycle", members::recycle<AutoObject>, krylov::recycle_doc),
    method_row("refactor", refactor, refactor_doc),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef auto_getset[] = {
    {"n", members::get_n<AutoObject>, nullptr, "The matrix dimension.", nullptr},
    {"factor_nnz", get_factor_nnz, nullptr,
     "Stored factor entries (the fill) of the current backend; 0 without one.", nullptr},
    {"n_perturbed", get_n_perturbed, nullptr,
     "Pivots the current supernodal backend lifted to the floor of its pivot policy;\n"
     "0 on KLU and without a backend.",
     nullptr},
    {"heap_bytes", get_heap_bytes, nullptr,
     "Heap bytes held by the factor (every filled backend, its own copy of the values)\n"
     "and by the kept copy of the matrix; the routing analysis counts while this factor\n"
     "is its only holder.",
     nullptr},
    {"dtype", members::get_dtype<AutoObject>, nullptr, "NumPy dtype name of the factor.", nullptr},
    {"factor_dtype", members::get_factor_dtype<AutoObject>, nullptr,
     "The dtype the factor is stored in (the same as ``dtype`` on the automatic path).",
     nullptr},
    {"backend", get_backend, nullptr,
     "The path of the last factorization: 'klu', 'ldlt' or 'lu', or 'none' after a\n"
     "failed refactorization.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot auto_slots[] = {
    {Py_tp_doc, const_cast<char*>(auto_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&members::dealloc<AutoObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(&auto_repr)},
    {Py_tp_methods, auto_methods},
    {Py_tp_getset, auto_getset},
    {0, nullptr},
};

PyType_Spec auto_spec = {
    "tovek.Auto", sizeof(Holder<AutoObject>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    auto_slots,
};

}  // namespace

template <Scalar T>
PyRef wrap_auto(const ModuleState& state, const numeric::automatic::AutoSettings& settings,
                numeric::automatic::AutoSolver<T> solver, sparse::GeneralCsc<T> kept) {
    return emplace<AutoObject>(state.auto_type, settings,
                               AutoAny(AutoPair<T>{std::move(solver), std::move(kept)}));
}

#define TOVEK_WRAP_AUTO(T)                                                                     \
    template PyRef wrap_auto<T>(const ModuleState&, const numeric::automatic::AutoSettings&, \
                                numeric::automatic::AutoSolver<T>, sparse::GeneralCsc<T>);
TOVEK_FOR_EACH_SCALAR(TOVEK_WRAP_AUTO)
#undef TOVEK_WRAP_AUTO

PyTypeObject* make_auto_type(PyObject* module) { return make_type(module, &auto_spec); }

}  // namespace tovek::py::factor
