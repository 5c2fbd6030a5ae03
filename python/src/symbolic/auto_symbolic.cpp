// The `AutoSymbolic` class: the dimension, the route and the heap of the analysis, its memory
// plan, and the numeric factorization of further value sets on the analysed pattern.
//
// Properties and `__repr__` hold the GIL; `factor` and `memory_plan` run their core work with
// the GIL released and collect freed memory afterwards. The object is never changed after
// construction: the route was stored when the analysis was made, so every factor made here
// takes it without routing work, and several threads may factor from one object at once.

#include "symbolic/auto_symbolic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/getters.hpp"
#include "common/gil.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "factor/auto.hpp"
#include "numeric/auto/auto_solver.hpp"
#include "symbolic/entry_frame.hpp"

namespace tovek::py::symbolic {
namespace {

using numeric::automatic::AutoSettings;
using settings::PySettings;

// "supernodal" or "klu"; an analysis object always holds a routed analysis.
std::string_view route_name(const PyAutoSymbolic& s) {
    return s.analysis->is_supernodal().value_or(false) ? "supernodal" : "klu";
}

// Properties ----------------------------------------------------------------------------------

PyObject* get_n(PyObject* self, void*) noexcept {
    return read_value<PyAutoSymbolic>(
        self, [](const PyAutoSymbolic& s) { return py_u64(s.analysis->layout().n()); });
}

PyObject* get_route(PyObject* self, void*) noexcept {
    return read_value<PyAutoSymbolic>(
        self, [](const PyAutoSymbolic& s) { return py_str(route_name(s)); });
}

// The shared analysis in full, whatever factors share it, plus the stored pattern.
PyObject* get_heap_bytes(PyObject* self, void*) noexcept {
    return read_value<PyAutoSymbolic>(self, [](const PyAutoSymbolic& s) {
        return py_u64(s.analysis->heap_bytes() + s.pattern.heap_bytes());
    });
}

PyObject* auto_symbolic_repr(PyObject* self) noexcept {
    return read_value<PyAutoSymbolic>(self, [](const PyAutoSymbolic& s) {
        return py_str(
            fmt::format("AutoSymbolic(n={}, route='{}')", s.analysis->layout().n(), route_name(s)));
    });
}

// Methods -------------------------------------------------------------------------------------

constexpr const char* factor_params[] = {"data"};
constexpr Signature factor_sig{"factor", factor_params, 1};

// The values (a SciPy matrix checked against the stored pattern, or a value array), the
// validated matrix on the stored pattern, a new solver over the shared analysis holding those
// values, then its refactorization with the analysis' settings, GIL released, and a collect.
PyObject* factor(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<1>(factor_sig, args, nargs, kwnames);
        ModuleState& state = state_of_type(defining_class);
        const PyAutoSymbolic& s = value_of<PyAutoSymbolic>(self);
        const PyRef values = s.pattern.values_of(state, a[0], false);
        return with_general_matrix(s.pattern, values.get(), [&](auto& matrix, const auto&) {
            using T = typename decltype(matrix.values)::value_type;
            using Solver = numeric::automatic::AutoSolver<T>;
            // The analysis' pattern is the stored one, entry for entry.
            Solver solver = Solver::over(s.analysis);
            const std::span<const T> fresh(matrix.values);
            const auto what = [&] {
                return matrix_work("automatic factorization", matrix.n, matrix.nnz(),
                                   numpy_dtype<T>());
            };
            auto done = allocating(
                what, [&] { return heavy([&] { return solver.refactor(fresh, s.auto_settings); }); });
            if (!done) raise_core(done.error());
            return factor::wrap_auto(state, s.auto_settings, std::move(solver), std::move(matrix))
                .release();
        });
    });
}

constexpr const char* memory_plan_params[] = {"dtype", "nrhs", "settings"};
constexpr Signature memory_plan_sig{"memory_plan", memory_plan_params, 0, true};

// The plan of the shared analysis with the analysis' automatic settings, whose supernodal part
// is replaced by the given settings (or the stored ones) with the keywords; the KLU part and
// the routing figures stay the analysis'.
PyObject* memory_plan(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<3>(memory_plan_sig, args, nargs, kwnames);
        const ModuleState& state = state_of_type(defining_class);
        const PyAutoSymbolic& s = value_of<PyAutoSymbolic>(self);

        const std::string dtype = a[0] ? to_string(a[0], "dtype") : std::string("float64");
        const std::uint64_t nrhs = a[1] ? to_u64(a[1], "nrhs") : 1;
        // Keyword errors come before the dtype is looked at.
        const PySettings* given = settings::settings_arg(state, a.given(2), "settings");
        const PySettings call =
            settings::settings_from(state, given ? given : &s.settings, a.kwargs.get());
        const AutoSettings planned = AutoSettings(s.auto_settings).with_supernodal(call.core);

        return visit_scalar(dtype, [&](auto zero) {
            using T = decltype(zero);
            const std::optional<MemoryPlan> plan =
                heavy([&] { return s.analysis->template memory_plan<T>(planned, nrhs); });
            if (!plan) raise(PyExc_RuntimeError, "the pattern is not analyzed yet");
            return memory_plan_dict(*plan, s.pattern, sizeof(T)).release();
        });
    });
}

// Type ----------------------------------------------------------------------------------------

constexpr char factor_doc[] =
    "factor($self, data)\n--\n\n"
    "Numeric factorization of ``data`` on the analysed pattern, with the settings of\n"
    "the analysis (no settings are taken here).\n\n"
    "``data`` is the matrix itself (any SciPy sparse matrix with the analysed pattern,\n"
    "canonicalised and checked entry by entry) or its CSC value array in the order of\n"
    "the analysis, in any supported dtype.\n\n"
    "Returns a new :class:`Auto` factor sharing this analysis. Raises ValueError for a\n"
    "differing pattern or value count and RuntimeError for a numerically singular\n"
    "matrix.";

constexpr char memory_plan_doc[] =
    "memory_plan($self, dtype=\"float64\", nrhs=1, settings=None, **kwargs)\n--\n\n"
    "The heap a factorization in ``dtype`` and a solve of ``nrhs`` right-hand sides\n"
    "need, predicted from the analysis (see ``LuSymbolic.memory_plan``). On the\n"
    "supernodal route a factor keeps the LDL^T and the LU factor side by side once\n"
    "value sets of both kinds came; the plan counts both.\n\n"
    "``settings`` are the supernodal settings the factorization will run with, the\n"
    "analysis settings by default; ``**kwargs`` are settings keywords overriding them.\n"
    "The KLU settings, the routing threshold and the symmetry tolerance stay those of\n"
    "the analysis.\n\n"
    "Returns a dict of byte counts: ``peak_bytes``, ``resident_bytes``, then the parts\n"
    "(``analysis_bytes``, ``analysis_growth_bytes``, ``factor_bytes``,\n"
    "``factor_peak_bytes``, ``solve_bytes``, ``kept_bytes``) with ``threads`` and\n"
    "``nrhs``.";

constexpr char auto_symbolic_doc[] =
    "A pattern analysed for the automatic path, obtained from\n"
    "``tovek.analyze(..., path='auto')``. KLU's analysis predicts the work; a pattern\n"
    "of dense work is analysed for the supernodal paths as well.\n\n"
    "Factor any value set on the same pattern with :meth:`factor`; every factor\n"
    "shares the analysis.";

PyMethodDef auto_symbolic_methods[] = {
    {"factor", as_pycfunction(factor), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, factor_doc},
    {"memory_plan", as_pycfunction(memory_plan), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     memory_plan_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef auto_symbolic_getset[] = {
    {"n", get_n, nullptr, "Matrix dimension ``n``.", nullptr},
    {"route", get_route, nullptr,
     "The path family the pattern's work selected, 'klu' or 'supernodal' (whose\n"
     "factors are 'ldlt' or 'lu' by the values).",
     nullptr},
    {"heap_bytes", get_heap_bytes, nullptr,
     "Heap bytes this analysis holds, the stored pattern included.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot auto_symbolic_slots[] = {
    {Py_tp_doc, const_cast<char*>(auto_symbolic_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<PyAutoSymbolic>)},
    {Py_tp_repr, reinterpret_cast<void*>(&auto_symbolic_repr)},
    {Py_tp_methods, auto_symbolic_methods},
    {Py_tp_getset, auto_symbolic_getset},
    {0, nullptr},
};

PyType_Spec auto_symbolic_spec = {
    "tovek.AutoSymbolic", sizeof(Holder<PyAutoSymbolic>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, auto_symbolic_slots,
};

}  // namespace

PyRef wrap_auto_symbolic(const ModuleState& state, PyAutoSymbolic value) {
    return wrap(state.auto_symbolic_type, std::move(value));
}

PyTypeObject* make_auto_symbolic_type(PyObject* module) {
    return make_type(module, &auto_symbolic_spec);
}

}  // namespace tovek::py::symbolic
