// The `KluSettings` class: its keyword parser, construction, `to_dict` and `repr`. The
// conversions are those of `Settings`, with the KLU path's own expected-form texts.

#include "settings/klu_settings.hpp"

#include <fmt/format.h>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/types.hpp"
#include "settings/convert.hpp"

namespace tovek::py::settings {
namespace {

using numeric::klu::KluParallel;

// The dereference is reached only with a value in hand: `bad` raises the `ValueError` that `apply`
// promises and does not return.
double float_of(std::string_view key, PyObject* value) {
    const auto v = as_f64(value);
    if (!v) bad(key, "a float", value);
    return *v;
}

bool bool_of(std::string_view key, PyObject* value) {
    const auto v = as_bool(value);
    if (!v) bad(key, "a bool", value);
    return *v;
}

std::size_t count_of(std::string_view key, PyObject* value) {
    const auto v = as_u64(value);
    if (!v) bad(key, "an int", value);
    return static_cast<std::size_t>(*v);
}

// Callers pass the result of a Python constructor unchecked: a null from a failed allocation is
// caught by the inner `check`, before the dict sees it. `PyDict_SetItemString` takes its own
// reference, so the one held by `value` is dropped on return.
void set_item(PyObject* dict, const char* key, PyRef value) {
    check_status(PyDict_SetItemString(dict, key, check(value.get())));
}

PyRef py_bool(bool v) { return PyRef::steal(PyBool_FromLong(v)); }

// `Auto` becomes None, which the keyword loop skips, so a rebuild from the export stays at the
// automatic default. True and False are the two values `apply` turns back into `On` and `Off`.
PyRef parallel_value(KluParallel p) {
    switch (p) {
        case KluParallel::On: return py_bool(true);
        case KluParallel::Off: return py_bool(false);
        case KluParallel::Auto: break;
    }
    return PyRef::borrow(Py_None);
}

// The whole value is built here and the type has no `tp_init`, so Python code never sees a
// half-configured object. A C++ exception must not cross into the interpreter's C code; `guarded`
// turns one into the null return that signals an error.
PyObject* klu_settings_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        if (PyTuple_Size(args) != 0)
            raise(PyExc_TypeError, "KluSettings() takes no positional arguments");
        PyKluSettings value = klu_settings_from(state_of_type(tp), nullptr, kwargs);
        return wrap(tp, std::move(value)).release();
    });
}

// Formats the same dict that `to_dict` returns, so a keyword added to `klu_settings_dict` appears
// in the repr as well. The type cannot be subclassed, so `Py_TYPE(self)` is the very type whose
// module state is wanted.
PyObject* klu_settings_repr(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const ModuleState& state = state_of_type(Py_TYPE(self));
        PyRef dict = klu_settings_dict(state, value_of<PyKluSettings>(self));
        return keyword_repr("KluSettings", dict.get()).release();
    });
}

PyObject* to_dict(PyObject* self, PyTypeObject* defining_class, PyObject* const*,
                  Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        bind_none("to_dict", nargs, kwnames);
        const ModuleState& state = state_of_type(defining_class);
        return klu_settings_dict(state, value_of<PyKluSettings>(self)).release();
    });
}

// The defaults are plain text here, so changing one in the core record means editing this string
// too. CPython splits off the part up to `--` and the blank line as `__text_signature__`.
constexpr char klu_settings_doc[] =
    "KluSettings(**kwargs)\n--\n\n"
    "Settings of the KLU path, built from keyword arguments only.\n\n"
    "A keyword given as None keeps its default (or, in a function call, the value of the\n"
    "``settings=`` object). Unknown keywords raise TypeError; refused values raise ValueError.\n"
    "A KluSettings object never changes; ``to_dict()`` gives its keywords back.\n\n"
    "Keywords (default first):\n"
    "  pivot_threshold=0.001  the diagonal entry is the pivot when its magnitude is at least\n"
    "                         this times the column's largest; 1.0 is plain partial pivoting\n"
    "  row_scaling=True       divide each row by its largest magnitude before factoring\n"
    "  btf=True               permute to block upper triangular form first\n"
    "  matching=True          maximum-product row matching as the transversal of that form\n"
    "  parallel=None          per-block parallel factorization: None lets the structure decide,\n"
    "                         True forces it on, False off\n"
    "  par_min_nnz=8000       nonzeros from which the automatic gate factors blocks in parallel\n"
    "  par_min_work=200000    multiply-adds one unit of parallel refactorization must carry\n"
    "  par_min_ratio=2.0      simultaneous work the structure must offer for a parallel\n"
    "                         refactorization\n"
    "  interrupt=None         an Interrupt whose cancel() stops a running factorization";

constexpr char to_dict_doc[] =
    "to_dict($self)\n--\n\nThe settings as a plain dictionary, one key per keyword argument.";

PyMethodDef klu_settings_methods[] = {
    {"to_dict", as_pycfunction(to_dict), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, to_dict_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot klu_settings_slots[] = {
    {Py_tp_doc, const_cast<char*>(klu_settings_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&klu_settings_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<PyKluSettings>)},
    {Py_tp_repr, reinterpret_cast<void*>(&klu_settings_repr)},
    {Py_tp_methods, klu_settings_methods},
    {0, nullptr},
};

PyType_Spec klu_settings_spec = {
    "tovek.KluSettings",
    sizeof(Holder<PyKluSettings>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    klu_settings_slots,
};

}  // namespace

// Each branch converts first and assigns after, so a refused value leaves its own field as it was.
// Fields set by earlier keywords keep their new values, which is why the record is dropped on
// failure.
void PyKluSettings::apply(const ModuleState& state, std::string_view key, PyObject* value) {
    if (key == "pivot_threshold") {
        core.pivot_threshold = float_of(key, value);
    } else if (key == "row_scaling") {
        core.row_scaling = bool_of(key, value);
    } else if (key == "btf") {
        core.btf = bool_of(key, value);
    } else if (key == "matching") {
        core.matching = bool_of(key, value);
    } else if (key == "parallel") {
        // None does not arrive here through `klu_settings_from`, which skips it, so a bool can
        // pick only `On` or `Off`: `parallel=False` forces `Off` and does not mean automatic.
        const auto on = as_bool(value);
        if (!on) bad(key, "a bool or None", value);
        core.parallel = *on ? KluParallel::On : KluParallel::Off;
    } else if (key == "par_min_nnz") {
        core.par_min_nnz = count_of(key, value);
    } else if (key == "par_min_work") {
        core.par_min_work = count_of(key, value);
    } else if (key == "par_min_ratio") {
        core.par_min_ratio = float_of(key, value);
    } else if (key == "interrupt") {
        InterruptFlag flag = interrupt_flag(state, value);
        if (!flag) bad(key, "an tovek.Interrupt", value);
        // The flag is kept twice, here for the export and in `core` for the numeric side. This
        // copy has to come first, since the next line moves `flag` away.
        interrupt = flag;
        core = std::move(core).with_interrupt(std::move(flag));
    } else {
        raise(PyExc_TypeError, fmt::format("unknown KLU setting '{}'", key));
    }
}

PyKluSettings klu_settings_from(const ModuleState& state, const PyKluSettings* base,
                                PyObject* kwargs) {
    // All keywords act on this copy. With a base that has `btf=False`, the keyword
    // `matching=False` gives a result with both off, while the base keeps its own `matching`.
    PyKluSettings out = base ? *base : PyKluSettings{};
    for_each_keyword(kwargs, [&](std::string_view key, PyObject* value) {
        out.apply(state, key, value);
    });
    return out;
}

// Python dicts keep insertion order, so the order of the calls below is the order of the keys and
// of the repr.
PyRef klu_settings_dict(const ModuleState& state, const PyKluSettings& s) {
    PyRef dict = PyRef::steal(check(PyDict_New()));
    PyObject* d = dict.get();
    set_item(d, "pivot_threshold", PyRef::steal(PyFloat_FromDouble(s.core.pivot_threshold)));
    set_item(d, "row_scaling", py_bool(s.core.row_scaling));
    set_item(d, "btf", py_bool(s.core.btf));
    set_item(d, "matching", py_bool(s.core.matching));
    set_item(d, "parallel", parallel_value(s.core.parallel));
    set_item(d, "par_min_nnz", PyRef::steal(PyLong_FromSize_t(s.core.par_min_nnz)));
    set_item(d, "par_min_work", PyRef::steal(PyLong_FromSize_t(s.core.par_min_work)));
    set_item(d, "par_min_ratio", PyRef::steal(PyFloat_FromDouble(s.core.par_min_ratio)));
    // The wrapper is made around the same flag, not a copy of its state, so cancelling through the
    // exported object also reaches this record.
    set_item(d, "interrupt",
             s.interrupt ? wrap_interrupt(state, s.interrupt) : PyRef::borrow(Py_None));
    return dict;
}

PyTypeObject* make_klu_settings_type(PyObject* module) {
    return make_type(module, &klu_settings_spec);
}

}  // namespace tovek::py::settings
