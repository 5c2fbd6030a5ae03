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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/gil.hpp"
#include "common/pattern.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "factor/ldlt.hpp"
#include "factor/lu.hpp"
#include "krylov/methods.hpp"
#include "numeric/krylov/operator.hpp"

namespace tovek::py::factor {
namespace {

using numeric::automatic::AutoBackend;

PyObject* py_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

PyObject* py_str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

template <class P>
std::string_view dtype(const P&) {
    return numpy_dtype<pair_scalar<P>>();
}

// Runs `f(state, pair)` on the object's variant under a shared borrow, GIL held.
template <class F>
PyObject* read(PyObject* self, F&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        AutoObject& o = value_of<AutoObject>(self);
        SharedBorrow borrow(o.borrow);
        ModuleState& state = state_of_type(Py_TYPE(self));
        return std::visit([&](const auto& pair) -> PyObject* { return f(state, pair); }, o.any);
    });
}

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

// The bytes of a compressed-column matrix by capacity: 8 per column pointer and row index, the
// value size per value.
template <class M>
std::uint64_t csc_bytes(const M& m) noexcept {
    using T = typename decltype(m.values)::value_type;
    return 8 * (m.col_ptr.capacity() + m.row_idx.capacity()) + sizeof(T) * m.values.capacity();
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

PyObject* get_n(PyObject* self, void*) noexcept {
    return read(self, [](ModuleState&, const auto& p) { return py_u64(p.solver.matrix().n); });
}

PyObject* get_factor_nnz(PyObject* self, void*) noexcept {
    return read(self, [](ModuleState&, const auto& p) { return py_u64(factor_nnz(p.solver)); });
}

PyObject* get_n_perturbed(PyObject* self, void*) noexcept {
    return read(self, [](ModuleState&, const auto& p) { return py_u64(n_perturbed(p.solver)); });
}

PyObject* get_heap_bytes(PyObject* self, void*) noexcept {
    return read(self, [](ModuleState&, const auto& p) { return py_u64(held_bytes(p)); });
}

PyObject* get_dtype(PyObject* self, void*) noexcept {
    return read(self, [](ModuleState&, const auto& p) { return py_str(dtype(p)); });
}

PyObject* get_backend(PyObject* self, void*) noexcept {
    return read(self, [](ModuleState&, const auto& p) {
        return py_str(numeric::automatic::backend_name(p.solver.backend()));
    });
}

PyObject* auto_repr(PyObject* self) noexcept {
    return read(self, [](ModuleState&, const auto& p) {
        const std::string text = fmt::format(
            "Auto(n={}, backend='{}', factor_nnz={}, dtype='{}')", p.solver.matrix().n,
            numeric::automatic::backend_name(p.solver.backend()), factor_nnz(p.solver), dtype(p));
        return py_str(text);
    });
}

// Methods -------------------------------------------------------------------------------------

// Binds the arguments, then runs `f(state, pair, bound)` as `read` does.
template <std::size_t N, class F>
PyObject* method(PyObject* self, PyTypeObject* cls, const Signature& sig, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, F&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Bound<N> a = bind<N>(sig, args, nargs, kwnames);
        AutoObject& o = value_of<AutoObject>(self);
        SharedBorrow borrow(o.borrow);
        ModuleState& state = state_of_type(cls);
        return std::visit([&](const auto& pair) -> PyObject* { return f(state, pair, a); }, o.any);
    });
}

// The current backend's report with the automatic factor's own solve totals.
PyObject* diagnostics(PyObject* self, PyTypeObject*, PyObject* const*, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        bind_none("diagnostics", nargs, kwnames);
        AutoObject& o = value_of<AutoObject>(self);
        SharedBorrow borrow(o.borrow);
        return std::visit(
            [](const auto& pair) { return diagnostics_dict(pair.solver.diagnostics()).release(); },
            o.any);
    });
}

PyObject* solve(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return method<4>(
        self, cls, solve_sig, args, nargs, kwnames,
        [](ModuleState& s, const auto& p, const Bound<4>& a) { return solve_method(s, p, a); });
}

PyObject* solve_transpose(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return method<1>(self, cls, solve_transpose_sig, args, nargs, kwnames,
                     [](ModuleState& s, const auto& p, const Bound<1>& a) {
                         return solve_transpose_method(s, p, a);
                     });
}

PyObject* solve_many(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    return method<1>(self, cls, solve_many_sig, args, nargs, kwnames,
                     [](ModuleState& s, const auto& p, const Bound<1>& a) {
                         return solve_many_method(s, p, a);
                     });
}

// The Krylov methods: the automatic factor (its current backend) preconditions, the kept
// matrix is the default operator.

template <class P>
const numeric::krylov::GeneralCscOperator<pair_scalar<P>> kept_operator(const P& pair) {
    return numeric::krylov::GeneralCscOperator<pair_scalar<P>>(pair.kept.view());
}

PyObject* gmres(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return method<7>(self, cls, krylov::gmres_sig, args, nargs, kwnames,
                     [](ModuleState& s, const auto& p, const Bound<7>& a) {
                         return krylov::gmres_method(s, kept_operator(p), p.solver, a);
                     });
}

PyObject* gmres_block(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return method<6>(self, cls, krylov::gmres_block_sig, args, nargs, kwnames,
                     [](ModuleState& s, const auto& p, const Bound<6>& a) {
                         return krylov::gmres_block_method(s, kept_operator(p), p.solver, a);
                     });
}

template <bool Residual>
PyObject* short_recurrence(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return method<4>(self, cls, Residual ? krylov::cocr_sig : krylov::cocg_sig, args, nargs,
                     kwnames, [](ModuleState& s, const auto& p, const Bound<4>& a) {
                         return krylov::short_recurrence_method(s, kept_operator(p), p.solver, a,
                                                                Residual);
                     });
}

PyObject* recycle(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return method<1>(self, cls, krylov::recycle_sig, args, nargs, kwnames,
                     [](ModuleState& s, const auto& p, const Bound<1>& a) {
                         return krylov::recycle_method<pair_scalar<
                             std::remove_cvref_t<decltype(p)>>>(s, a);
                     });
}

constexpr const char* refactor_params[] = {"data"};
constexpr Signature refactor_sig{"refactor", refactor_params, 1};

// The object taken exclusively; the new values read (a SciPy matrix checked against the kept
// matrix's pattern, or a value array of exactly the working dtype) and counted; only then
// copied over the kept matrix's values and the solver's own value matrix, both on the factored
// pattern; then the automatic refactorization with the object's settings, GIL released, no
// collect. Up to the copy nothing of the object changes. The backend the refactorization
// returns is dropped: `backend` shows it.
PyObject* refactor(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Bound<1> a = bind<1>(refactor_sig, args, nargs, kwnames);
        AutoObject& o = value_of<AutoObject>(self);
        ExclusiveBorrow borrow(o.borrow);
        ModuleState& state = state_of_type(cls);
        std::visit(
            [&](auto& pair) {
                using T = pair_scalar<std::remove_cvref_t<decltype(pair)>>;
                auto& kept = pair.kept;
                const PyRef data =
                    Pattern::values_of(state, a[0], false, kept.n, kept.col_ptr, kept.row_idx);
                const VectorArg<T> values = vector_arg<T>(data.get(), "data");
                if (values.size() != kept.values.size()) {
                    raise(PyExc_ValueError,
                          fmt::format("data length {} does not match the factored pattern nnz {}",
                                      values.size(), kept.values.size()));
                }
                values.copy_into(std::span<T>(kept.values));
                // Same pattern, same order, same count: the solver's matrix was built from the
                // analysis of this pattern.
                const std::span<T> own = pair.solver.values();
                std::copy(kept.values.begin(), kept.values.end(), own.begin());
                const auto what = [&] {
                    return matrix_work("automatic refactorization", kept.n, kept.nnz(),
                                       numpy_dtype<T>());
                };
                auto done = allocating(what, [&] {
                    return without_gil([&] { return pair.solver.refactor(o.settings); });
                });
                if (!done) raise_core(done.error());
            },
            o.any);
        Py_RETURN_NONE;
    });
}

// Type ----------------------------------------------------------------------------------------

void auto_dealloc(PyObject* self) noexcept {
    holder_dealloc<AutoObject>(self);
    collect_memory();
}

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
    "pivot order is replayed; on the supernodal route symmetric values take LDL^T and\n"
    "others LU. Values equal to those last factored return at once. Returns None;\n"
    "``backend`` names the path that now holds the factor.\n\n"
    "``data`` is the matrix itself (a SciPy sparse matrix with the factored pattern)\n"
    "or its CSC value array in the stored order, of exactly the factor's dtype.\n"
    "Raises ValueError for a differing pattern or value count and RuntimeError for a\n"
    "numerically singular matrix; after such a failure ``backend`` is 'none' and the\n"
    "factor refuses to solve until a refactorization succeeds.";

PyMethodDef auto_methods[] = {
    {"diagnostics", as_pycfunction(diagnostics), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     diagnostics_doc},
    {"solve", as_pycfunction(solve), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, solve_doc},
    {"solve_transpose", as_pycfunction(solve_transpose),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, solve_transpose_doc},
    {"solve_many", as_pycfunction(solve_many), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     solve_many_doc},
    {"gmres", as_pycfunction(gmres), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     krylov::gmres_doc},
    {"gmres_block", as_pycfunction(gmres_block), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     krylov::gmres_block_doc},
    {"cocg", as_pycfunction(short_recurrence<false>), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     krylov::cocg_doc},
    {"cocr", as_pycfunction(short_recurrence<true>), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     krylov::cocr_doc},
    {"recycle", as_pycfunction(recycle), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     krylov::recycle_doc},
    {"refactor", as_pycfunction(refactor), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     refactor_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef auto_getset[] = {
    {"n", get_n, nullptr, "The matrix dimension.", nullptr},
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
    {"dtype", get_dtype, nullptr, "NumPy dtype name of the factor.", nullptr},
    {"factor_dtype", get_dtype, nullptr,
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
    {Py_tp_dealloc, reinterpret_cast<void*>(&auto_dealloc)},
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
