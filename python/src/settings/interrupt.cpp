// The `Interrupt` class: cancel() and reset() store the flag with one release store, is_set
// reads it with one acquire load; the pollers in the numeric phases read it on worker threads
// while the GIL is released, and may see a cancellation late, at their next polling point.

#include "settings/interrupt.hpp"

#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/types.hpp"

namespace tovek::py::settings {
namespace {

// Does no type check: `self` must be an `Interrupt` with a non-null flag. The reference stays
// valid while `self` is alive, because the object shares ownership of the flag.
std::atomic<bool>& flag_of(PyObject* self) noexcept { return *value_of<InterruptFlag>(self); }

PyObject* interrupt_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        // `kwargs` is null when no keyword was given. Both kinds count, so `Interrupt(1, a=2)`
        // reports 2 given.
        const Py_ssize_t given = PyTuple_Size(args) + (kwargs ? PyDict_Size(kwargs) : 0);
        if (given != 0) {
            raise(PyExc_TypeError,
                  "Interrupt() takes no arguments (" + std::to_string(given) + " given)");
        }
        return wrap(tp, std::make_shared<std::atomic<bool>>(false)).release();
    });
}

// Needs no `guarded`: nothing here throws, and a failed string creation already returns null with
// the error set.
PyObject* interrupt_repr(PyObject* self) noexcept {
    return PyUnicode_FromString(flag_of(self).load(std::memory_order_acquire)
                                    ? "Interrupt(is_set=true)"
                                    : "Interrupt(is_set=false)");
}

PyObject* cancel(PyObject* self, PyTypeObject*, PyObject* const*, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        bind_none("cancel", nargs, kwnames);
        // Arguments are checked first, so `cancel(1)` raises and leaves the flag unchanged.
        // Repeated calls have no further effect.
        flag_of(self).store(true, std::memory_order_release);
        return Py_NewRef(Py_None);
    });
}

PyObject* reset(PyObject* self, PyTypeObject*, PyObject* const*, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        bind_none("reset", nargs, kwnames);
        // The flag is not a counter: one reset undoes any number of cancels. A cancellation that
        // no poller has read yet is lost.
        flag_of(self).store(false, std::memory_order_release);
        return Py_NewRef(Py_None);
    });
}

// The answer is a snapshot; another thread may change the flag before the caller uses it.
PyObject* get_is_set(PyObject* self, void*) noexcept {
    return PyBool_FromLong(flag_of(self).load(std::memory_order_acquire));
}

constexpr char interrupt_doc[] =
    "Interrupt()\n--\n\n"
    "A cancellation flag for running factorizations, owned by the caller.\n\n"
    "Pass it as the ``interrupt`` keyword of :class:`Settings`, :class:`KluSettings` or of an\n"
    "analysis or factor function, then call :meth:`cancel` from another thread while the\n"
    "factorization runs. The numeric phase stops at its next polling point, and the call\n"
    "raises ``RuntimeError`` with the text \"factorization interrupted by the caller's flag\".\n"
    "The flag stays set for later factorizations that carry it until :meth:`reset` is called.";

// `$self` marks the bound argument, which Python leaves out of the signature shown for a bound
// method.
constexpr char cancel_doc[] =
    "cancel($self)\n--\n\nRequest cancellation of the factorization(s) carrying this flag.";
constexpr char reset_doc[] =
    "reset($self)\n--\n\nClear the flag so later factorizations run to completion again.";
constexpr char is_set_doc[] = "``True`` once :meth:`cancel` was called and not yet :meth:`reset`.";

// The three flags together select the five-parameter form with the defining class that `cancel`
// and `reset` have. The functions are stored as plain `PyCFunction` pointers, so flags and
// parameters must be changed together.
PyMethodDef interrupt_methods[] = {
    {"cancel", as_pycfunction(cancel), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, cancel_doc},
    {"reset", as_pycfunction(reset), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, reset_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the attribute read-only; the state changes only through the methods.
PyGetSetDef interrupt_getset[] = {
    {"is_set", get_is_set, nullptr, is_set_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no traverse slot because the object holds no Python references, only the shared flag,
// and so cannot be part of a reference cycle.
PyType_Slot interrupt_slots[] = {
    {Py_tp_doc, const_cast<char*>(interrupt_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&interrupt_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<InterruptFlag>)},
    {Py_tp_repr, reinterpret_cast<void*>(&interrupt_repr)},
    {Py_tp_methods, interrupt_methods},
    {Py_tp_getset, interrupt_getset},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE` the class cannot be subclassed, so `interrupt_new` gets exactly
// this type. The prefix before the dot makes `__module__` read "tovek", not "_tovek".
PyType_Spec interrupt_spec = {
    "tovek.Interrupt",
    sizeof(Holder<InterruptFlag>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    interrupt_slots,
};

}  // namespace

PyTypeObject* make_interrupt_type(PyObject* module) { return make_type(module, &interrupt_spec); }

// The result is a further owner of the flag, so it stays valid after the Python object is gone.
InterruptFlag interrupt_flag(const ModuleState& state, PyObject* value) noexcept {
    if (!is_instance(value, state.interrupt_type)) return nullptr;
    return value_of<InterruptFlag>(value);
}

// Shares the given flag instead of creating one, so `cancel` on the new object reaches every
// holder. Two calls give distinct objects with common state. `flag` must not be null, since the
// methods dereference it unchecked.
PyRef wrap_interrupt(const ModuleState& state, InterruptFlag flag) {
    return wrap(state.interrupt_type, std::move(flag));
}

}  // namespace tovek::py::settings
