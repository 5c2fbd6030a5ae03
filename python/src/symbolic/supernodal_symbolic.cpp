// The `LuSymbolic` and `LdltSymbolic` classes: structure figures of the analysis, its memory
// plan and estimate, and the numeric factorization of further value sets on the analysed
// pattern. One template serves both; `Path<Rec>` says what differs.
//
// Properties, `__repr__` and `estimate_memory` hold the GIL; `factor_nnz` of an LU analysis
// reads the schedule, which the analysis built already. `memory_plan` computes the plan with the
// GIL released and collects freed memory afterwards. The objects are never changed after
// construction, so no member takes them exclusively and several threads may use one at once.

#include "symbolic/supernodal_symbolic.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/getters.hpp"
#include "common/gil.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "factor/ldlt.hpp"
#include "factor/lu.hpp"
#include "symbolic/entry_frame.hpp"

namespace tovek::py::symbolic {
namespace {

using settings::PySettings;

// Left undefined on purpose: a record type without a specialization fails to compile as soon as a
// template below asks for one of its members. A specialization has to supply `name`, `lower`,
// `factor_doc`, `factor` and `factor_nnz`, and the shared getters and methods use nothing else
// that depends on the path.
template <class Rec>
struct Path;

// The general-matrix path: `s.pattern` is a `ValidatedPattern` with entries on both sides of the
// diagonal, and the result of `factor` is an `Lu` object.
template <>
struct Path<PyLuSymbolic> {
    // Read by `symbolic_repr` only. The type's own name is the string in `lu_symbolic_spec`, so a
    // rename has to change both.
    static constexpr std::string_view name = "LuSymbolic";
    // Canonicalised by the package's `_full_csc` when `data` is a SciPy matrix.
    static constexpr bool lower = false;
    // CPython takes the text before the `--` line as the method's `__text_signature__`, so it has
    // to begin with the method's name and keep the blank line after the dashes. `help()` shows the
    // rest.
    static constexpr char factor_doc[] =
        "factor($self, data, settings=None, **kwargs)\n--\n\n"
        "Numeric factorization of one value set on the analysed pattern, in any\n"
        "supported dtype (the dtype of ``data`` decides, not that of the analysis).\n\n"
        "``data`` is the matrix itself (any SciPy sparse matrix with the analysed pattern,\n"
        "canonicalised and checked entry by entry) or its CSC value array in the order of\n"
        "the analysis. ``settings`` is a Settings for this factorization (the analysis\n"
        "settings by default); ``**kwargs`` are settings keywords overriding it, such as\n"
        "``threads``, ``preconditioner``, ``pivot_threshold``, ``scaling`` or\n"
        "``factor_dtype``. ``force_accept=False`` only clears the flag: a force-accept\n"
        "policy the analysis adopted stays; a new Settings object starts again from the\n"
        "exact policy.\n\n"
        "Returns a new :class:`Lu` factor. Raises ValueError for a differing pattern or\n"
        "value count or a ``factor_dtype`` that does not fit the values, and\n"
        "RuntimeError for a numerically zero pivot under the exact policy or a NaN or\n"
        "infinite value or pivot (\"numerically singular at column ...\").";

    // The general matrix on the stored pattern, then the precision-selected factorization.
    static PyObject* factor(const ModuleState& state, const PyLuSymbolic& s, PyObject* values,
                            const numeric::SolverSettings& core,
                            const std::optional<std::string>& factor_dtype) {
        // The values on the analysis' own pattern: no structure check, and the factor shares it.
        return with_shared_values(s.pattern, values, [&](auto& matrix) {
            using T = typename decltype(matrix.values)::value_type;
            // `T` comes from the values handed in, so the analysis puts no limit on the dtype. The
            // matrix is moved into the factorization and must not be used afterwards. `release()`
            // gives the new reference to the caller, because this function returns a raw pointer.
            return factor::wrap_lu(state, factor::lu_field_factor<T>(*s.analysis, std::move(matrix),
                                                                     core, factor_dtype))
                .release();
        });
    }
    // The count comes from the analysis in one call; the LDL^T specialization has to go through
    // the analysis body instead, which is why the getter and the repr ask `Path<Rec>`.
    static std::uint64_t factor_nnz(const numeric::lu::LuSymbolic& a) {
        return a.symbolic_factor_nnz();
    }
};

// The symmetric path: the pattern holds the lower triangle only, so a value array has one entry
// for each stored entry of that triangle, and the result of `factor` is an `Ldlt` object.
template <>
struct Path<PyLdltSymbolic> {
    // Read by `symbolic_repr` only; `ldlt_symbolic_spec` holds the type's name a second time.
    static constexpr std::string_view name = "LdltSymbolic";
    // A SciPy matrix is reduced to its canonical lower triangle by the package's `_lower_csc`.
    static constexpr bool lower = true;
    // The same layout rule as for the LU text: the signature first, then the `--` line and a blank
    // line.
    static constexpr char factor_doc[] =
        "factor($self, data, settings=None, **kwargs)\n--\n\n"
        "Numeric factorization of ``data``, the CSC value array of the lower triangle in\n"
        "the analysed pattern's order, in any supported dtype. Numeric settings such as\n"
        "``threads``, ``preconditioner``, ``drop_tol``, ``pivot_threshold`` and\n"
        "``scaling`` may be overridden per call.\n\n"
        "``data`` is the matrix itself (any SciPy sparse matrix with the analysed\n"
        "pattern, whose lower triangle is taken, sorted and summed as at analysis time\n"
        "and checked entry by entry) or the CSC value array of that lower triangle in\n"
        "the order of the analysis. ``settings`` is a Settings for this factorization\n"
        "(the analysis settings by default); ``**kwargs`` are any settings keywords,\n"
        "overriding ``settings``. ``force_accept=False`` only clears the flag: a\n"
        "force-accept policy the analysis adopted stays; a new Settings object starts\n"
        "again from the exact policy.\n\n"
        "Returns a new :class:`Ldlt` factor handle. Raises ValueError for a differing\n"
        "pattern or value count and RuntimeError for a numerically zero pivot in exact\n"
        "mode or a NaN or infinite value (\"numerically singular at column ...\").";

    // The lower-triangle matrix on the stored pattern, then the precision-selected
    // factorization.
    static PyObject* factor(const ModuleState& state, const PyLdltSymbolic& s, PyObject* values,
                            const numeric::SolverSettings& core,
                            const std::optional<std::string>& factor_dtype) {
        // The values on the analysis' own pattern: no structure check, and the factor shares it.
        return with_shared_values(s.pattern, values, [&](auto& matrix) {
            using T = typename decltype(matrix.values)::value_type;
            // Here too the matrix is consumed by the move. The analysis is passed by const
            // reference and stays with `s`, so the next value set can use it again.
            return factor::wrap_ldlt(state, factor::ldlt_field_factor<T>(
                                                *s.analysis, std::move(matrix), core, factor_dtype))
                .release();
        });
    }
    // The entries of L, diagonal included, that the symbolic factorization predicts.
    static std::uint64_t factor_nnz(const numeric::ldlt::LdltSymbolic& a) {
        // `body()` returns a pointer that can be null, so it has to be tested before the
        // prediction is read.
        const auto* body = a.analysis().body();
        // Without a body the count is 0, which the `factor_nnz` property and the repr then show;
        // neither raises an error.
        return body ? body->symbolic.factor_nnz : 0;
    }
};

// The validated pattern an analysis keeps and shares with its factors (general or lower).
template <class P>
PyRef values_of(ModuleState& state, const std::shared_ptr<const P>& p, PyObject* data,
                bool lower) {
    // The stored dimension and index arrays go along so that a matrix can be compared with the
    // analysed pattern. The result is an owned reference: the caller has to keep the `PyRef` alive
    // while it uses the raw pointer.
    return Pattern::values_of(state, data, lower, p->n(), p->col_ptr(), p->row_idx());
}
// A factor of a shared pattern keeps only its values beside it.
template <class P>
PyRef plan_dict(const MemoryPlan& plan, const std::shared_ptr<const P>& p,
                std::uint64_t value_bytes) {
    // `value_bytes` is the size of one stored value, for example 8 for float64 and 16 for
    // complex128. The pattern's size, entry count and heap bytes are passed beside the plan
    // because the core analysis does not own the pattern.
    return memory_plan_dict(plan, p->n(), p->nnz(), p->heap_bytes(), true, value_bytes);
}

// The reference points into the Python object itself, so it is valid only while `self` is alive.
// The caller of a method holds `self` for the length of the call, also while the GIL is released.
template <class Rec>
const Rec& self_value(PyObject* self) {
    return value_of<Rec>(self);
}

// Properties ----------------------------------------------------------------------------------

template <class Rec>
PyObject* get_n(PyObject* self, void*) noexcept {
    // The getters are `noexcept`, so an exception that left one would end the process. Errors have
    // to become Python exceptions inside `read_value`.
    return read_value<Rec>(self, [](const Rec& s) { return py_u64(s.analysis->n()); });
}

// Goes through `Path<Rec>` because the two analyses keep their entry count in different places.
template <class Rec>
PyObject* get_factor_nnz(PyObject* self, void*) noexcept {
    return read_value<Rec>(self,
                           [](const Rec& s) { return py_u64(Path<Rec>::factor_nnz(*s.analysis)); });
}

template <class Rec>
PyObject* get_n_levels(PyObject* self, void*) noexcept {
    return read_value<Rec>(self, [](const Rec& s) { return py_u64(s.analysis->n_levels()); });
}

// The list runs from the leaves upwards: `[4, 2, 1]` stands for four supernodes on the leaves'
// level, two on the next and one at the top.
template <class Rec>
PyObject* get_level_widths(PyObject* self, void*) noexcept {
    return read_value<Rec>(self, [](const Rec& s) {
        return py_u64_list(s.analysis->level_widths());
    });
}

// Builds a Python list of `(columns, rows)` tuples in the order in which the analysis gives its
// fronts, so index `i` is the same front in both.
template <class Rec>
PyObject* get_front_dims(PyObject* self, void*) noexcept {
    return read_value<Rec>(self, [](const Rec& s) {
        const auto dims = s.analysis->front_dims();
        // A new list has empty slots, and each must be filled before Python code sees it. The
        // `PyRef` owns the list meanwhile: if `check` throws on a later pair, the half-filled list
        // is freed, which CPython allows with empty slots.
        PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(dims.size()))));
        for (std::size_t i = 0; i < dims.size(); ++i) {
            // The format `K` reads an `unsigned long long` from a variable argument list, where no
            // conversion to the expected type takes place, so both casts are needed.
            PyObject* pair =
                check(Py_BuildValue("(KK)", static_cast<unsigned long long>(dims[i].first),
                                    static_cast<unsigned long long>(dims[i].second)));
            // `PyList_SetItem` takes over the reference to `pair`, so it must not be released
            // here. The index is below the size the list was made with, so the call cannot fail on
            // the range.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
        }
        return list.release();
    });
}

// The core analysis plus the stored pattern, 8 bytes per reserved index.
template <class Rec>
PyObject* get_heap_bytes(PyObject* self, void*) noexcept {
    return read_value<Rec>(self, [](const Rec& s) {
        // The pattern is counted in full even while factors share it, so adding this figure to the
        // size of such a factor can count the pattern twice. With 1000 bytes of analysis and 400
        // of pattern the property gives 1400.
        return py_u64(s.analysis->heap_bytes() + s.pattern->heap_bytes());
    });
}

template <class Rec>
PyObject* get_settings(PyObject* self, void*) noexcept {
    return read_value<Rec>(self, [&](const Rec& s) {
        // A getter is not passed its defining class, so the module state is found through the
        // object's type. This works because the type does not permit subclasses: `Py_TYPE(self)`
        // is the type made for this module.
        const ModuleState& state = state_of_type(Py_TYPE(self));
        // Wraps a copy, so each access gives a new `Settings` object and `s.settings is
        // s.settings` is false.
        return wrap(state.settings_type, PySettings(s.settings)).release();
    });
}

template <class Rec>
PyObject* symbolic_repr(PyObject* self) noexcept {
    return read_value<Rec>(self, [](const Rec& s) {
        // For example `LuSymbolic(n=4, factor_nnz=10, n_levels=2)`.
        return py_str(fmt::format("{}(n={}, factor_nnz={}, n_levels={})", Path<Rec>::name,
                                  s.analysis->n(), Path<Rec>::factor_nnz(*s.analysis),
                                  s.analysis->n_levels()));
    });
}

// Methods -------------------------------------------------------------------------------------

// Steps shared by `factor` and `memory_plan`: the given settings or a copy of the adopted
// ones, then the keywords. The core record the call runs with is `adopted()` of the result:
// a `force_accept` without a floor turns the policy to force-accept; `force_accept=False`
// only clears the flag, so a policy the analysis adopted stays.
PySettings call_settings(const ModuleState& state, const PySettings& adopted, PyObject* given,
                         PyObject* kwargs) {
    // Null when the call gave no settings object. A given one replaces the adopted settings
    // entirely; the two are not merged.
    const PySettings* base = settings::settings_arg(state, given, "settings");
    // The keywords go on top of whichever base was chosen. If the analysis ran with `threads=4`,
    // then `threads=2` in the call gives 2 and leaves the other adopted choices alone. The result
    // is a separate value, so the stored settings stay as they were.
    return settings::settings_from(state, base ? base : &adopted, kwargs);
}

// The order fixes the indices used in `factor`: `a[0]` is `data` and `a.given(1)` is `settings`.
// The count has to agree with `bind<2>`.
constexpr const char* factor_params[] = {"data", "settings"};
// One required parameter, `data`, which is why `factor` reads `a[0]` without a null test. The last
// flag lets other keywords through, to be collected in `a.kwargs` as settings.
constexpr Signature factor_sig{"factor", factor_params, 1, true};

// The settings of the call, the values (a SciPy matrix checked against the stored pattern, or
// a value array), the matrix on the stored pattern, then the factorization in the precision
// `factor_dtype` selects, with the GIL released and a collect. The analysis is only read.
template <class Rec>
PyObject* factor(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<2>(factor_sig, args, nargs, kwnames);
        ModuleState& state = state_of_type(defining_class);
        const Rec& s = self_value<Rec>(self);
        // Settled before the values are looked at, so a wrong keyword is reported without the cost
        // of comparing a matrix with the pattern.
        const PySettings settings = call_settings(state, s.settings, a.given(1), a.kwargs.get());
        // `core` holds the pivot policy after adoption. `settings` has to outlive the
        // factorization too, since `factor_dtype` is passed on from it by reference.
        const numeric::SolverSettings core = settings.adopted();
        // The named `PyRef` keeps the array alive until the factorization has returned; the next
        // line passes only a borrowed pointer.
        const PyRef values = values_of(state, s.pattern, a[0], Path<Rec>::lower);
        return Path<Rec>::factor(state, s, values.get(), core, settings.factor_dtype);
    });
}

// The indices in `memory_plan` follow this order: `a[0]` dtype, `a[1]` nrhs, `a.given(2)`
// settings.
constexpr const char* memory_plan_params[] = {"dtype", "nrhs", "settings"};
// No parameter is required, so each may be null after `bind` and gets its default in the method.
// Other keywords are accepted as settings, as for `factor`.
constexpr Signature memory_plan_sig{"memory_plan", memory_plan_params, 0, true};

// Predicts the memory with the same settings rules as `factor`, so the same `settings` and
// keywords give both calls the same core record.
template <class Rec>
PyObject* memory_plan(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<3>(memory_plan_sig, args, nargs, kwnames);
        const ModuleState& state = state_of_type(defining_class);
        const Rec& s = self_value<Rec>(self);

        // The defaults here and on the next line are repeated in the signature text of
        // `memory_plan_doc` and have to change together with it.
        const std::string dtype = a[0] ? to_string(a[0], "dtype") : std::string("float64");
        const std::uint64_t nrhs = a[1] ? to_u64(a[1], "nrhs") : 1;
        // Keyword errors come before the dtype is looked at.
        const numeric::SolverSettings core =
            call_settings(state, s.settings, a.given(2), a.kwargs.get()).adopted();

        // Turns the dtype name into a C++ type: the generic lambda is called with a zero of the
        // matching scalar, and only the type of that zero is used.
        return visit_scalar(dtype, [&](auto zero) {
            using T = decltype(zero);
            // The inner lambda runs without the GIL, so it may use only C++ data: the analysis,
            // the core record and the count. Arguments are converted before this point and the
            // dict is built after it for that reason.
            const MemoryPlan plan =
                heavy([&] { return s.analysis->template memory_plan<T>(core, nrhs); });
            // The GIL is held again here, as building a dict requires. `sizeof(T)` follows the
            // requested dtype, so a plan for float32 counts 4 bytes for each kept value.
            return plan_dict(plan, s.pattern, sizeof(T)).release();
        });
    });
}

constexpr const char* estimate_params[] = {"dtype"};
// No parameter is required, and the flag for further keywords is not set: the estimate takes no
// settings, so there would be nothing to do with them.
constexpr Signature estimate_sig{"estimate_memory", estimate_params, 0};

// The defining class stays unnamed because no module state is needed. It must remain in the
// parameter list, since the `METH_METHOD` convention passes it.
template <class Rec>
PyObject* estimate_memory(PyObject* self, PyTypeObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<1>(estimate_sig, args, nargs, kwnames);
        const std::string dtype = a[0] ? to_string(a[0], "dtype") : std::string("float64");
        const Rec& s = self_value<Rec>(self);
        return visit_scalar(dtype, [&](auto zero) {
            using T = decltype(zero);
            // Only the dtype and the analysis enter the result. Use `memory_plan` where the thread
            // count or the number of right-hand sides matters.
            return memory_estimate_dict(s.analysis->template estimate_memory<T>()).release();
        });
    });
}

// Type ----------------------------------------------------------------------------------------

constexpr char memory_plan_doc[] =
    "memory_plan($self, dtype=\"float64\", nrhs=1, settings=None, **kwargs)\n--\n\n"
    "The heap a factorization in ``dtype`` and a solve of ``nrhs`` right-hand sides\n"
    "need, predicted before any numeric work: for a preflight check against the\n"
    "memory available and for scheduling factorizations side by side.\n\n"
    "``settings`` are those :meth:`factor` will run with (the threads matter: the\n"
    "kernels' scratch grows with them), the analysis settings by default;\n"
    "``**kwargs`` are settings keywords overriding them. ``factor_dtype`` is not\n"
    "consulted: plan a factor stored in float32 with ``dtype=\"float32\"``.\n\n"
    "Returns a dict of byte counts: ``peak_bytes`` is the heap peak from here through\n"
    "a factorization and a solve, ``resident_bytes`` what stays held while the factor\n"
    "exists, then the parts (``analysis_bytes``, ``analysis_growth_bytes``,\n"
    "``factor_bytes``, ``factor_peak_bytes``, ``solve_bytes``, ``kept_bytes``) with\n"
    "``threads`` and ``nrhs``. The binding's own copies (the pattern, the matrix a\n"
    "factor keeps, a solve's right-hand sides) are included; NumPy's arrays are not.";

constexpr char estimate_memory_doc[] =
    "estimate_memory($self, dtype=\"float64\")\n--\n\n"
    "A-priori memory and work estimate for a factor in ``dtype`` ('float64',\n"
    "'complex128', 'float32' or 'complex64'), under the default settings; the\n"
    "settings of the analysis play no part.\n\n"
    "Returns a dict with ``value_bytes``, ``factor_nnz``, ``factor_bytes`` /\n"
    "``factor_mb``, ``transient_peak_bytes`` / ``transient_peak_mb`` (the peak during\n"
    "the factorization), ``factor_flops`` and ``critical_path_flops``.";

// One table for each record type. Python keeps pointers into it, so it needs static storage. The
// flags have to match the five-parameter signature of the functions, because the cast to
// `PyCFunction` hides a mismatch from the compiler. The null entry ends the table.
template <class Rec>
PyMethodDef methods[] = {
    {"factor", as_pycfunction(factor<Rec>), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     Path<Rec>::factor_doc},
    {"memory_plan", as_pycfunction(memory_plan<Rec>), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     memory_plan_doc},
    {"estimate_memory", as_pycfunction(estimate_memory<Rec>),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, estimate_memory_doc},
    {nullptr, nullptr, 0, nullptr},
};

// LU ------------------------------------------------------------------------------------------

constexpr char lu_symbolic_doc[] =
    "Analysis of a general pattern for the supernodal LU path (row matching when\n"
    "the diagonal is weak, fill-reducing ordering, supernodes and the exact L and U\n"
    "structure), obtained from ``tovek.analyze(..., path='lu')``.\n\n"
    "Factor any value set on the same pattern with :meth:`factor`.";

// The setter of each entry is null, so the attributes are read-only and assigning to one raises
// AttributeError. The entry with the null name ends the table and has to stay last.
PyGetSetDef lu_symbolic_getset[] = {
    {"n", get_n<PyLuSymbolic>, nullptr, "Matrix dimension ``n``.", nullptr},
    {"factor_nnz", get_factor_nnz<PyLuSymbolic>, nullptr,
     "Predicted factor entries (of ``L`` and ``U``).", nullptr},
    {"n_levels", get_n_levels<PyLuSymbolic>, nullptr, "Levels of the supernodal elimination tree.",
     nullptr},
    {"level_widths", get_level_widths<PyLuSymbolic>, nullptr,
     "Supernodes per tree level, the leaves' level first.", nullptr},
    {"front_dims", get_front_dims<PyLuSymbolic>, nullptr, "``(columns, rows)`` of every front.",
     nullptr},
    {"heap_bytes", get_heap_bytes<PyLuSymbolic>, nullptr,
     "Heap bytes this analysis holds, the stored pattern included.", nullptr},
    {"settings", get_settings<PyLuSymbolic>, nullptr,
     "The settings of the analysis; the defaults for :meth:`factor`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `no_constructor` fills `tp_new`, so instances come from `wrap_lu_symbolic` and not from calling
// the type. The deallocator, the repr and the methods must all be instantiated for the record that
// the holder contains, as the `void*` casts remove any type check.
PyType_Slot lu_symbolic_slots[] = {
    {Py_tp_doc, const_cast<char*>(lu_symbolic_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<PyLuSymbolic>)},
    {Py_tp_repr, reinterpret_cast<void*>(&symbolic_repr<PyLuSymbolic>)},
    {Py_tp_methods, methods<PyLuSymbolic>},
    {Py_tp_getset, lu_symbolic_getset},
    {0, nullptr},
};

// The basic size has to be that of the holder `wrap` fills, or the record would not fit the
// allocated object. Without `Py_TPFLAGS_BASETYPE` the type cannot be subclassed, which
// `get_settings` relies on, and the immutable flag stops attributes being set on the type.
PyType_Spec lu_symbolic_spec = {
    "tovek.LuSymbolic", sizeof(Holder<PyLuSymbolic>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, lu_symbolic_slots,
};

// L D L^T -------------------------------------------------------------------------------------

constexpr char ldlt_symbolic_doc[] =
    "Analysis of a symmetric pattern (ordering, elimination tree, supernodes) for\n"
    "the LDL^T path, obtained from ``tovek.analyze(..., path='ldlt')``.\n\n"
    "Factor any value set on the same pattern with :meth:`factor`; the analysis is\n"
    "paid once.";

// The same seven properties as for LU, in another order, each instantiated for `PyLdltSymbolic`.
// `factor_nnz` counts the entries of `L` alone here, so it does not compare directly with the LU
// figure.
PyGetSetDef ldlt_symbolic_getset[] = {
    {"n", get_n<PyLdltSymbolic>, nullptr, "Matrix dimension ``n``.", nullptr},
    {"factor_nnz", get_factor_nnz<PyLdltSymbolic>, nullptr,
     "Predicted factor entries (the fill of ``L``).", nullptr},
    {"heap_bytes", get_heap_bytes<PyLdltSymbolic>, nullptr,
     "Heap bytes this analysis holds, the stored pattern included.", nullptr},
    {"n_levels", get_n_levels<PyLdltSymbolic>, nullptr,
     "Levels of the supernodal elimination tree.", nullptr},
    {"level_widths", get_level_widths<PyLdltSymbolic>, nullptr,
     "Supernodes per tree level, the leaves' level first.", nullptr},
    {"front_dims", get_front_dims<PyLdltSymbolic>, nullptr, "``(columns, rows)`` of every front.",
     nullptr},
    {"settings", get_settings<PyLdltSymbolic>, nullptr,
     "The settings of the analysis; the defaults for :meth:`factor`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Mirrors the LU slots; a slot added to one table is normally needed in the other, since the two
// classes offer the same members.
PyType_Slot ldlt_symbolic_slots[] = {
    {Py_tp_doc, const_cast<char*>(ldlt_symbolic_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<PyLdltSymbolic>)},
    {Py_tp_repr, reinterpret_cast<void*>(&symbolic_repr<PyLdltSymbolic>)},
    {Py_tp_methods, methods<PyLdltSymbolic>},
    {Py_tp_getset, ldlt_symbolic_getset},
    {0, nullptr},
};

// The size and the slots have to name the same record, `PyLdltSymbolic`, as `wrap_ldlt_symbolic`
// stores.
PyType_Spec ldlt_symbolic_spec = {
    "tovek.LdltSymbolic", sizeof(Holder<PyLdltSymbolic>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, ldlt_symbolic_slots,
};

}  // namespace

// Takes the record by value and moves it into the new object, so the shared pointers change hands
// without touching their counts. `state.lu_symbolic_type` must have been set from
// `make_lu_symbolic_type` before the first call.
PyRef wrap_lu_symbolic(const ModuleState& state, PyLuSymbolic value) {
    return wrap(state.lu_symbolic_type, std::move(value));
}

// The same for LDL^T, with `state.ldlt_symbolic_type` set beforehand.
PyRef wrap_ldlt_symbolic(const ModuleState& state, PyLdltSymbolic value) {
    return wrap(state.ldlt_symbolic_type, std::move(value));
}

// Ties the type to `module`, which is what lets `state_of_type` get from the type back to the
// module's state.
PyTypeObject* make_lu_symbolic_type(PyObject* module) {
    return make_type(module, &lu_symbolic_spec);
}

// Needs the module for the same reason as the LU type.
PyTypeObject* make_ldlt_symbolic_type(PyObject* module) {
    return make_type(module, &ldlt_symbolic_spec);
}

}  // namespace tovek::py::symbolic
