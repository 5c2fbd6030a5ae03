// The `Settings` class: construction from keyword arguments, `to_dict` and `repr`.

#include "settings/settings.hpp"

#include <limits>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/types.hpp"
#include "settings/convert.hpp"
#include "settings/settings_detail.hpp"

namespace tovek::py::settings {
namespace {

using parallel::Threads;

// These makers hold a null when Python cannot allocate. `set_item` and `race_candidates_value`
// check for it, so the call sites in the export need no check of their own.
PyRef py_u64(std::uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }
PyRef py_f64(double v) { return PyRef::steal(PyFloat_FromDouble(v)); }
PyRef py_bool(bool v) { return PyRef::steal(PyBool_FromLong(v)); }
PyRef py_none() { return PyRef::borrow(Py_None); }
PyRef py_text(std::string_view s) {
    return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyRef py_f64_or_none(const std::optional<double>& v) { return v ? py_f64(*v) : py_none(); }

// The key is a view, which need not end in a zero byte, so it is made into a text object instead
// of being passed as a C string. The value is checked first, so that no further object is made
// while its error is pending. The dict takes its own references to both.
void set_item(PyObject* dict, std::string_view key, PyRef value) {
    check(value.get());
    PyRef k = py_text(key);
    check_status(PyDict_SetItem(dict, check(k.get()), value.get()));
}

// A fixed count as the int; an automatic budget as "auto" without a cap, ("auto", cap) when the
// keyword gave the cap, None when the keyword was never applied; the ambient pool as "ambient".
PyRef threads_value(const PySettings& s) {
    const Threads& t = s.core.threads;
    switch (t.kind) {
        case Threads::Fixed: return py_u64(t.n);
        case Threads::Ambient: return py_text("ambient");
        case Threads::Auto: break;
    }
    // No cap is stored as the largest 64-bit count. This test precedes the flag, so such a budget
    // is "auto" whether or not the keyword was given. Otherwise the documented default cap of 4
    // exports as None when `threads` was never applied, and as ("auto", 4) when it was given.
    if (t.n == std::numeric_limits<std::uint64_t>::max()) return py_text("auto");
    if (!s.threads_explicit) return py_none();
    // `K` reads an `unsigned long long` from the variable arguments, so the cast must match it
    // exactly.
    return PyRef::steal(Py_BuildValue("(sK)", "auto", static_cast<unsigned long long>(t.n)));
}

PyRef race_candidates_value(const PySettings& s) {
    const auto& candidates = s.core.race.race_candidates;
    // The list starts with empty slots that the loop fills. If a name fails, the half-filled list
    // is released with its `PyRef`.
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(candidates.size()))));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        PyRef name = py_text(ordering_name(candidates[i]));
        // Ownership goes to the list, hence `release`; a null name is caught by `check` before it
        // can be stored.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(name.release()));  // steals
    }
    return list;
}

// Exports the effective limits, not the form that was given: `relax=True`, documented as (256,
// 64), comes back as that pair. An unset option is False, because the parser would skip None and
// so could not switch off the relaxation of a base record.
PyRef relax_value(const PySettings& s) {
    const auto& relax = s.core.amalgamation.relax;
    if (!relax) return py_bool(false);
    return PyRef::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(relax->max_width),
                                      static_cast<unsigned long long>(relax->max_extra_rows)));
}

// With no `default` label, a compiler can warn when an enumerator is added and not named here. The
// last return serves only a value outside the enumeration. The views point at string literals, so
// they outlive any settings object.
std::string_view amalgamation_name(symbolic::supernode::AmalgamationStrategy a) noexcept {
    using symbolic::supernode::AmalgamationStrategy;
    switch (a) {
        case AmalgamationStrategy::Adjacency: return "adjacency";
        case AmalgamationStrategy::Renumber: return "renumber";
        case AmalgamationStrategy::Auto: return "auto";
    }
    return "auto";
}

PyRef plain_value(const PySettings& s, const detail::PlainKeyword& kw) {
    // The accessors only form a reference to the field; nothing is written through it.
    auto& core = const_cast<numeric::SolverSettings&>(s.core);
    return std::visit(
        [&](auto field) -> PyRef {
            // `auto` drops the reference and copies the field, so `decltype(v)` is a const type
            // and the comparisons below must name `const bool` and `const double`. Both integer
            // widths reach the last branch, where 32 bits widen to 64. Without the bool branch,
            // True would be exported as 1.
            const auto v = field(core);
            if constexpr (std::is_same_v<decltype(v), const bool>) return py_bool(v);
            else if constexpr (std::is_same_v<decltype(v), const double>) return py_f64(v);
            else return py_u64(v);
        },
        kw.field);
}

// `object.__init__` tolerates the keywords because the type overrides `tp_new` and defines no
// `tp_init`. The null base makes `settings_from` start from the defaults, and `release` hands the
// new reference to the interpreter.
PyObject* settings_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        if (PyTuple_Size(args) != 0)
            raise(PyExc_TypeError, "Settings() takes no positional arguments");
        PySettings value = settings_from(state_of_type(tp), nullptr, kwargs);
        return wrap(tp, std::move(value)).release();
    });
}

PyObject* settings_repr(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const ModuleState& state = state_of_type(Py_TYPE(self));
        PyRef dict = settings_dict(state, value_of<PySettings>(self));
        return keyword_repr("Settings", dict.get()).release();
    });
}

// The defining class comes from the `METH_METHOD` calling convention and leads to the module
// state, which exporting the interrupt needs. The argument array is unnamed because the count and
// the keyword names are enough to refuse any argument.
PyObject* to_dict(PyObject* self, PyTypeObject* defining_class, PyObject* const*,
                  Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        bind_none("to_dict", nargs, kwnames);
        return settings_dict(state_of_type(defining_class), value_of<PySettings>(self)).release();
    });
}

// This text is separate from `plain_keywords`: a new row there, or a changed bound such as the
// 1024 of `nd_init_trials`, does not show up here by itself.
constexpr char settings_doc[] =
    "Settings(**kwargs)\n--\n\n"
    "Settings of the supernodal LU and L D L^T paths, built from keyword arguments only.\n\n"
    "A keyword given as None keeps its default (or, in a function call, the value of the\n"
    "``settings=`` object). Unknown keywords raise TypeError; refused values raise ValueError.\n"
    "A Settings object never changes; ``to_dict()`` gives its keywords back.\n\n"
    "Keywords with their own forms (default first):\n"
    "  threads=None        workers: an int (0: all logical cores), 'auto' (no cap),\n"
    "                      ('auto', max) or 'ambient' (the pool the caller runs in); None is\n"
    "                      ('auto', 4)\n"
    "  preconditioner=None static pivot floor (not NaN): tiny pivots are lifted to it\n"
    "  force_accept=False  accept tiny pivots instead of failing (without a floor)\n"
    "  drop_tol=None       drop tolerance applied to the finished factor\n"
    "  factor_dtype=None   scalar type of the factor: 'float64', 'float32', 'complex128' or\n"
    "                      'complex64' (anything numpy.dtype accepts)\n"
    "  ordering='auto'     'auto' (the ordering race), 'amd', 'amf', 'metis' ('nd') or 'rcm'\n"
    "  race_candidates=['amd', 'amf', 'rcm']  orderings tried by the race\n"
    "  scaling='one_pass'  'inf_norm' ('ruiz'), 'one_pass', 'mc64', 'identity' ('none'), or a\n"
    "                      float64 array of n scale factors\n"
    "  relax=False         relaxed amalgamation: True for (256, 64), or\n"
    "                      (max_width, max_extra_rows)\n"
    "  amalgamation='auto' 'auto', 'adjacency' or 'renumber'\n"
    "  interrupt=None      an Interrupt whose cancel() stops a running factorization\n\n"
    "Plain keywords (int, float or bool):\n"
    "  pivot_threshold=0.1                LU threshold partial pivoting, in [0, 1]; not NaN\n"
    "  matching=True                      maximum-product row matching before the LU analysis\n"
    "  matching_negligible_diagonal=1e-10 relative diagonal size the matching gate neglects;\n"
    "                                     not NaN\n"
    "  compress_max_ratio=0.95            order the compressed graph when it shrinks this much\n"
    "  nd_ensemble=False                  best of several nested-dissection seeds\n"
    "  race_nd_min_n=10000                unknowns above which nested dissection races\n"
    "  race_nd_min_work=1250000000        flops per assumed worker from which it races\n"
    "  race_assumed_workers=4             workers assumed by the race's work gate\n"
    "  race_eager_nd_min_nnz=2000000      entries from which it starts speculatively\n"
    "  race_ensemble_size=3               seeds of the ensemble, at most 64\n"
    "  race_ensemble_min_flops=50000000000  predicted flops from which the ensemble runs\n"
    "  nd_seed=1                          seed of nested dissection\n"
    "  nd_init_trials=7                   initial bisections per level, at most 1024\n"
    "  nd_coarsen_floor=120               size of the coarsest graph\n"
    "  nd_leaf_size=200                   subgraphs ordered by minimum degree\n"
    "  nd_two_hop_ratio=0.85              coarsening ratio gating two-hop matching\n"
    "  nd_max_imbalance=0.2               allowed imbalance of the two sides\n"
    "  nd_fm_passes=10                    refinement passes per level\n"
    "  nd_move_limit=1048576              moves without gain ending a pass\n"
    "  nd_max_overshoot=4.0               separator growth ending a pass\n"
    "  nd_parallel_min_vertices=4096      subproblem size for parallel recursion\n"
    "  nd_parallel_min_edges=200000       edges for parallel coarsening\n"
    "  amd_aggressive=True                aggressive absorption in minimum degree\n"
    "  amd_dense_alpha=10.0               dense-row threshold of minimum degree\n"
    "  amf_dense_alpha=10.0               dense-row threshold of minimum fill\n"
    "  nemin=16                           supernode amalgamation threshold\n"
    "  relax_min_n=1024                   unknowns from which relaxed amalgamation applies\n"
    "  path_like_fraction=0.05            share of branching nodes below which 'auto' adjoins\n"
    "  root_cap_min_n=1024                unknowns from which root merges are capped\n"
    "  root_cap_fraction=0.05             root cap as a share of n\n"
    "  root_cap_max=2048                  largest root cap in columns\n"
    "  panel_nb=64                        Bunch-Kaufman panel width\n"
    "  scalar_gate=4096                   update flops below which the scalar loop runs\n"
    "  par_gemm=1000000                   update flops from which a product runs in parallel\n"
    "  par_cdiv=8000000                   flops from which a trailing update runs in parallel\n"
    "  fork_min_flops=100000000           flops from which a supernode forks\n"
    "  schur_tile=256                     tile edge of the Schur update\n"
    "  trailing_block=16                  trailing sub-block of the Bunch-Kaufman panel\n"
    "  complex_split_min_ratio=64         flops per copy from which complex products split\n"
    "  complex_split_tile=256             tile edge of the split products\n"
    "  use_gemm_schur=True                optimised product for the L D L^T Schur update\n"
    "  wide_panel_min_ncol=512            columns from which wide panels are used\n"
    "  wide_panel_nb=128                  minimum width of wide panels\n"
    "  lu_panel_nb=32                     LU panel width\n"
    "  cmod_tiles=16                      column tiles of a parallel update\n"
    "  cmod_tile_min=32                   narrowest update tile\n"
    "  cmod_tile_max=256                  widest update tile\n"
    "  trsm_rows=256                      rows per task of the LU panel solve\n"
    "  solve_leaf_subtrees=128            leaf subtrees of the parallel solve\n"
    "  solve_block=512                    column block of the ancestor sweeps\n"
    "  solve_ancestor_chunk=32            columns per task of the ancestor sweeps\n"
    "  solve_apex_min_work=16384          panel entries for the blocked ancestor sweep\n"
    "  solve_par_min_work=1048576         work from which a solve sweep runs in parallel";

constexpr char to_dict_doc[] =
    "to_dict($self)\n--\n\nThe settings as a plain dictionary, one key per keyword argument.";

// The three flags together select the `PyCMethod` signature that `to_dict` has, so they must
// change with it. The null entry ends the table.
PyMethodDef settings_methods[] = {
    {"to_dict", as_pycfunction(to_dict), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, to_dict_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot settings_slots[] = {
    {Py_tp_doc, const_cast<char*>(settings_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&settings_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<PySettings>)},
    {Py_tp_repr, reinterpret_cast<void*>(&settings_repr)},
    {Py_tp_methods, settings_methods},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE` Python code cannot subclass the type, and the immutable flag
// blocks assignment to the type's attributes. The instance size is that of the holder with the C++
// record in it; the item size of 0 marks a fixed-size object.
PyType_Spec settings_spec = {
    "tovek.Settings",
    sizeof(Holder<PySettings>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    settings_slots,
};

}  // namespace

// Ten keywords with their own forms come first, then the 53 of the table, then `interrupt`, which
// makes 64. The dict keeps this order, and the repr is formatted from it.
PyRef settings_dict(const ModuleState& state, const PySettings& s) {
    PyRef dict = PyRef::steal(check(PyDict_New()));
    PyObject* d = dict.get();
    set_item(d, "threads", threads_value(s));
    // Taken from the wrapper record, not from the core's pivot policy, so the floor and
    // `force_accept` come back separately, as they were set, even when both were given.
    set_item(d, "preconditioner", py_f64_or_none(s.preconditioner));
    set_item(d, "force_accept", py_bool(s.force_accept));
    set_item(d, "drop_tol", py_f64_or_none(s.core.drop_tol));
    set_item(d, "factor_dtype", s.factor_dtype ? py_text(*s.factor_dtype) : py_none());
    set_item(d, "ordering", py_text(ordering_name(s.core.race.ordering)));
    set_item(d, "race_candidates", race_candidates_value(s));
    // Only a name is exported, so the factors of an external scale vector do not survive a rebuild
    // from the dict.
    set_item(d, "scaling", py_text(scaling_name(s.core.scaling)));
    set_item(d, "relax", relax_value(s));
    set_item(d, "amalgamation", py_text(amalgamation_name(s.core.amalgamation.strategy)));
    // The parser uses the same table, so a row added there is exported with no change here, and
    // its place in the table is its place in the dict.
    for (const detail::PlainKeyword& kw : detail::plain_keywords)
        set_item(d, kw.name, plain_value(s, kw));
    set_item(d, "interrupt", s.interrupt ? wrap_interrupt(state, s.interrupt) : py_none());
    return dict;
}

// The pointer refers into the Python object, so the caller must keep `value` alive while using it.
// A null passes through, and `settings_from` reads it as the defaults. None is not null: here it
// fails the type test like any other foreign object.
const PySettings* settings_arg(const ModuleState& state, PyObject* value, const char* name) {
    if (!value) return nullptr;
    if (!PyObject_TypeCheck(value, state.settings_type)) {
        // The `TypeError` is set first because `rethrow_as_argument_error` works on the pending
        // error and adds the argument's name. That call must not return, or the wrong object would
        // be read as a `PySettings` below.
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Settings'",
                     type_name(value).c_str());
        rethrow_as_argument_error(name);
    }
    return &value_of<PySettings>(value);
}

PyTypeObject* make_settings_type(PyObject* module) { return make_type(module, &settings_spec); }

}  // namespace tovek::py::settings
