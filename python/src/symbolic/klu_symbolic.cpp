// The `KluSymbolic` class: structure figures of the analysis, its memory plan and estimate, and
// the numeric factorization of further value sets on the analysed pattern.
//
// Properties, `__repr__` and `estimate_memory` hold the GIL; the first of them to need the
// symbolic fill computes it then. `memory_plan` computes the plan (and a missing fill) with the
// GIL released and collects freed memory afterwards.

#include "symbolic/klu_symbolic.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/getters.hpp"
#include "common/gil.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "factor/klu.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "symbolic/entry_frame.hpp"

namespace tovek::py::symbolic {
namespace {

using settings::PyKluSettings;

// Gives a reference into the Python object, not a copy, so it holds only while `self` is alive.
// The caller of a method keeps `self` alive for the length of the call, also while the GIL is
// released.
const PyKluSymbolic& self_value(PyObject* self) { return value_of<PyKluSymbolic>(self); }

// Capacities of the analysis' five index arrays and of the stored pattern, 8 bytes each.
std::uint64_t heap_bytes(const PyKluSymbolic& s) {
    const auto& a = *s.analysis;
    // Capacity rather than size, so that spare room left by growth is counted as held memory.
    // Capacities of 10, 10, 4, 11 and 30 give 65 words, that is 520 bytes before the pattern is
    // added.
    const std::uint64_t words = a.perm_r.capacity() + a.perm_c.capacity() + a.block_ptr.capacity() +
                                a.col_ptr.capacity() + a.row_idx.capacity();
    // The pattern counts in full although factors made from this object share it, so sums over
    // several objects can include it more than once.
    return 8 * words + a.pattern()->heap_bytes();
}

// Properties ----------------------------------------------------------------------------------

PyObject* get_n(PyObject* self, void*) noexcept {
    return read_value<PyKluSymbolic>(self,
                                     [](const PyKluSymbolic& s) { return py_u64(s.analysis->n); });
}

PyObject* get_n_blocks(PyObject* self, void*) noexcept {
    return read_value<PyKluSymbolic>(
        self, [](const PyKluSymbolic& s) { return py_u64(s.analysis->n_blocks()); });
}

PyObject* get_max_block_size(PyObject* self, void*) noexcept {
    return read_value<PyKluSymbolic>(
        self, [](const PyKluSymbolic& s) { return py_u64(s.analysis->max_block_size()); });
}

// With boundaries 0, 3, 4, 9, for example, there are three blocks of sizes 3, 1 and 5: `n_blocks`
// is 3, `max_block_size` is 5 and `n` is 9.
PyObject* get_block_ptr(PyObject* self, void*) noexcept {
    return read_value<PyKluSymbolic>(
        self, [](const PyKluSymbolic& s) { return py_u64_list(s.analysis->block_ptr); });
}

PyObject* get_factor_nnz(PyObject* self, void*) noexcept {
    return read_value<PyKluSymbolic>(
        self, [](const PyKluSymbolic& s) { return py_u64(s.analysis->symbolic_factor_nnz()); });
}

PyObject* get_heap_bytes(PyObject* self, void*) noexcept {
    return read_value<PyKluSymbolic>(self,
                                     [](const PyKluSymbolic& s) { return py_u64(heap_bytes(s)); });
}

PyObject* get_settings(PyObject* self, void*) noexcept {
    return read_value<PyKluSymbolic>(self, [&](const PyKluSymbolic& s) {
        // A getter is not handed its defining class as the methods below are. `Py_TYPE(self)`
        // serves instead, because the type does not allow subclasses and so is the very type that
        // belongs to the module.
        const ModuleState& state = state_of_type(Py_TYPE(self));
        // `s` is const, so nothing is moved out of it and the analysis keeps its defaults for
        // later `factor` calls.
        return wrap(state.klu_settings_type, s.settings).release();
    });
}

PyObject* klu_symbolic_repr(PyObject* self) noexcept {
    return read_value<PyKluSymbolic>(self, [](const PyKluSymbolic& s) {
        const auto& a = *s.analysis;
        // The predicted factor entries need the symbolic fill, so merely printing a fresh object
        // can set off that computation.
        return py_str(fmt::format("KluSymbolic(n={}, n_blocks={}, factor_nnz={})", a.n,
                                  a.n_blocks(), a.symbolic_factor_nnz()));
    });
}

// Methods -------------------------------------------------------------------------------------

constexpr const char* factor_params[] = {"data", "settings"};
// Only `data` is required. The final `true` lets keywords other than the named parameters through,
// to be read from `a.kwargs` as settings.
constexpr Signature factor_sig{"factor", factor_params, 1, true};

// The settings (the analysis' own unless `settings` is given, then the keywords), the values
// (a SciPy matrix checked against the stored pattern, or a value array), the matrix on the
// stored pattern, then the numeric factorization with the GIL released and a collect.
PyObject* factor(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // An exception thrown inside becomes a null return with the Python error set. The function is
    // `noexcept`, so one that got past this would end the process.
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<2>(factor_sig, args, nargs, kwnames);
        ModuleState& state = state_of_type(defining_class);
        const PyKluSymbolic& s = self_value(self);

        // `given` is null for an omitted argument and for None. Settings are resolved before
        // `data` is examined, so a bad keyword is reported ahead of a bad matrix.
        const PyKluSettings* given = settings::klu_settings_arg(state, a.given(1), "settings");
        const PyKluSettings settings =
            settings::klu_settings_from(state, given ? given : &s.settings, a.kwargs.get());
        // This is the shared pointer, not the bare pattern: the matrix built below takes its own
        // share, which keeps the index arrays alive in the factor independently of this object.
        const auto& pattern = s.analysis->pattern();
        // Must stay in scope until `with_shared_values` has returned, since that function gets
        // only a borrowed pointer to the array.
        const PyRef values = Pattern::values_of(state, a[0], false, pattern->n(),
                                                pattern->col_ptr(), pattern->row_idx());

        // The values go onto the analysed pattern, which was validated by the analysis: no
        // structure check and no copy of the index arrays here. The factor holds the analysis
        // rather than copies of its column order and block boundaries.
        return with_shared_values(pattern, values.get(), [&](auto& matrix) {
            using T = typename decltype(matrix.values)::value_type;
            // Passed as a callable, so the description is built only if `allocating` asks for it.
            const auto what = [&] {
                return matrix_work("KLU factorization", matrix.n(), matrix.nnz(), numpy_dtype<T>());
            };
            auto solver = allocating(what, [&] {
                // This runs without the GIL and must not touch Python objects. It reads the
                // matrix's own copy of the values, so another thread writing to the caller's array
                // meanwhile cannot change the result.
                return heavy(
                    [&] { return numeric::klu::factor(s.analysis, matrix, settings.core); });
            });
            // Raising needs the GIL, so the error travels out of `heavy` as a value and becomes an
            // exception only here.
            if (!solver) raise_core(solver.error());
            // The matrix can be given away now that the factorization has finished reading it.
            // `release` hands the new reference to the interpreter.
            return factor::wrap_klu(state, std::move(*solver), std::move(matrix)).release();
        });
    });
}

constexpr const char* memory_plan_params[] = {"dtype", "nrhs", "settings"};
// No parameter is required, and extra keywords are accepted as settings.
constexpr Signature memory_plan_sig{"memory_plan", memory_plan_params, 0, true};

PyObject* memory_plan(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<3>(memory_plan_sig, args, nargs, kwnames);
        const ModuleState& state = state_of_type(defining_class);
        const PyKluSymbolic& s = self_value(self);

        // Only an omitted `dtype` or `nrhs` takes the default. An explicit None goes to the
        // conversion, unlike `settings`, where `given` treats None as omitted.
        const std::string dtype = a[0] ? to_string(a[0], "dtype") : std::string("float64");
        const std::uint64_t nrhs = a[1] ? to_u64(a[1], "nrhs") : 1;
        const PyKluSettings* given = settings::klu_settings_arg(state, a.given(2), "settings");
        // Keyword errors come before the dtype is looked at.
        const PyKluSettings settings =
            settings::klu_settings_from(state, given ? given : &s.settings, a.kwargs.get());

        // `zero` carries only the scalar type chosen by the name; its value is not used.
        return visit_scalar(dtype, [&](auto zero) {
            using T = decltype(zero);
            // The plan is computed without the GIL from `settings`, a local record, and the dict
            // is built after `heavy` has returned, when Python objects may be created again.
            const MemoryPlan plan =
                heavy([&] { return s.analysis->memory_plan<T>(settings.core, nrhs); });
            // The core plan is combined with the size of the binding's own arrays. `sizeof(T)` is
            // the size of one value: 1000 entries in complex128 take 16000 bytes.
            const auto& pattern = *s.analysis->pattern();
            return memory_plan_dict(plan, pattern.n(), pattern.nnz(), pattern.heap_bytes(), true,
                                    sizeof(T))
                .release();
        });
    });
}

constexpr const char* estimate_params[] = {"dtype"};
// Extra keywords are not enabled here, because the estimate takes no settings.
constexpr Signature estimate_sig{"estimate_memory", estimate_params, 0};

// The defining class stays unnamed: no module state is needed, but the calling convention still
// passes it.
PyObject* estimate_memory(PyObject* self, PyTypeObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<1>(estimate_sig, args, nargs, kwnames);
        const std::string dtype = a[0] ? to_string(a[0], "dtype") : std::string("float64");
        const PyKluSymbolic& s = self_value(self);
        return visit_scalar(dtype, [&](auto zero) {
            using T = decltype(zero);
            // Unlike `memory_plan`, this does not go through `heavy`, so other Python threads wait
            // while a missing fill is computed.
            return memory_estimate_dict(s.analysis->estimate_memory<T>()).release();
        });
    });
}

// Type ----------------------------------------------------------------------------------------

constexpr char klu_symbolic_doc[] =
    "Analysis of a general pattern for the KLU path (block triangular form,\n"
    "per-block AMD), obtained from ``tovek.analyze(..., path=\"klu\")``.\n\n"
    "Factor any value set on the same pattern with :meth:`factor`.";

// CPython takes the text before the `--` line as the signature shown by `inspect` and the rest as
// the docstring. That works only if the text starts with the method's name and the `--` line is
// followed by an empty one. The defaults written here must be kept in step with those in the code.
constexpr char memory_plan_doc[] =
    "memory_plan($self, dtype=\"float64\", nrhs=1, settings=None, **kwargs)\n--\n\n"
    "The heap a factorization in ``dtype`` and a solve of ``nrhs`` right-hand sides\n"
    "need, predicted before any numeric work: for a preflight check against the\n"
    "memory available and for scheduling factorizations side by side.\n\n"
    "``settings`` are those :meth:`factor` will run with (its ``parallel`` setting\n"
    "decides the block buffers), the analysis settings by default; ``**kwargs`` are\n"
    "KLU settings keywords overriding them.\n\n"
    "Returns a dict of byte counts: ``peak_bytes`` is the heap peak from here through\n"
    "a factorization and a solve, ``resident_bytes`` what stays held while the factor\n"
    "exists, then the parts (``analysis_bytes``, ``analysis_growth_bytes``,\n"
    "``factor_bytes``, ``factor_peak_bytes``, ``solve_bytes``, ``kept_bytes``) with\n"
    "``threads`` and ``nrhs``. The binding's own arrays (the pattern, which the\n"
    "factors share, the values a factor keeps, a solve's right-hand sides) are\n"
    "included; NumPy's arrays are not.";

constexpr char estimate_memory_doc[] =
    "estimate_memory($self, dtype=\"float64\")\n--\n\n"
    "A-priori memory and work estimate for a factor in ``dtype`` ('float64',\n"
    "'complex128', 'float32' or 'complex64'), under the default KLU settings.\n\n"
    "Returns a dict with ``value_bytes``, ``factor_nnz``, ``factor_bytes`` /\n"
    "``factor_mb``, ``transient_peak_bytes`` / ``transient_peak_mb`` (the peak during\n"
    "the factorization), ``factor_flops`` and ``critical_path_flops``.";

constexpr char factor_doc[] =
    "factor($self, data, settings=None, **kwargs)\n--\n\n"
    "Numeric factorization of one value set on the analysed pattern.\n\n"
    "``data`` is the matrix itself (any SciPy sparse matrix with the analysed pattern,\n"
    "canonicalised and checked entry by entry) or its CSC value array in the order of\n"
    "the analysis. ``settings`` is a KluSettings for this factorization (the analysis\n"
    "settings by default); ``**kwargs`` are KLU settings keywords overriding it.\n\n"
    "Returns a new :class:`Klu` factor. Raises ValueError for a differing pattern or\n"
    "value count and RuntimeError for a numerically singular matrix or a NaN or infinite\n"
    "value anywhere in it (\"numerically singular at column ...\", the lowest such column).";

// `METH_METHOD` with the other two flags makes CPython pass the defining class, which is how the
// methods reach the module state. Flags and parameter lists must change together. The null entry
// ends the table.
PyMethodDef klu_symbolic_methods[] = {
    {"factor", as_pycfunction(factor), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, factor_doc},
    {"memory_plan", as_pycfunction(memory_plan), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     memory_plan_doc},
    {"estimate_memory", as_pycfunction(estimate_memory),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, estimate_memory_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make every property read-only.
PyGetSetDef klu_symbolic_getset[] = {
    {"n", get_n, nullptr, "Matrix dimension ``n``.", nullptr},
    {"n_blocks", get_n_blocks, nullptr, "Number of diagonal blocks of the block triangular form.",
     nullptr},
    {"max_block_size", get_max_block_size, nullptr, "Dimension of the largest diagonal block.",
     nullptr},
    {"block_ptr", get_block_ptr, nullptr,
     "Block boundaries in the permuted order (``n_blocks + 1`` entries).", nullptr},
    {"factor_nnz", get_factor_nnz, nullptr, "Predicted factor entries.", nullptr},
    {"heap_bytes", get_heap_bytes, nullptr,
     "Heap bytes this analysis holds, the stored pattern included.", nullptr},
    {"settings", get_settings, nullptr,
     "The settings the analysis adopted; the defaults for :meth:`factor`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions are stored as `void*`, so the compiler does not check their signatures. The holder
// type in the dealloc slot must be the one whose size the spec below gives.
PyType_Slot klu_symbolic_slots[] = {
    {Py_tp_doc, const_cast<char*>(klu_symbolic_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<PyKluSymbolic>)},
    {Py_tp_repr, reinterpret_cast<void*>(&klu_symbolic_repr)},
    {Py_tp_methods, klu_symbolic_methods},
    {Py_tp_getset, klu_symbolic_getset},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE` the type cannot be subclassed, which `get_settings` relies on.
// Without `Py_TPFLAGS_HAVE_GC` the cycle collector does not see its objects, so a Python reference
// added to `PyKluSymbolic` could form a cycle that is never freed.
PyType_Spec klu_symbolic_spec = {
    "tovek.KluSymbolic",
    sizeof(Holder<PyKluSymbolic>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    klu_symbolic_slots,
};

}  // namespace

// Reads the type from the module state, so it must have been stored there before the first
// analysis is wrapped.
PyRef wrap_klu_symbolic(const ModuleState& state, PyKluSymbolic value) {
    return wrap(state.klu_symbolic_type, std::move(value));
}

// The spec is static, but each call builds a separate heap type tied to `module`, through which
// `state_of_type` finds that module's state.
PyTypeObject* make_klu_symbolic_type(PyObject* module) {
    return make_type(module, &klu_symbolic_spec);
}

}  // namespace tovek::py::symbolic
