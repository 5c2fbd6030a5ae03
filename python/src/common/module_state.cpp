/*
 * Reaches the module's state and shows the references held there to Python's cyclic garbage
 * collector. state_traverse and state_clear both walk the slots through for_each_object, so an
 * object slot added to ModuleState must be listed there too, or the collector neither counts nor
 * clears it.
 */
#include "common/module_state.hpp"

namespace tovek::py {
namespace {

// Calls f on every object slot of the state; `f` takes a reference to the slot's pointer.
template <class F>
void for_each_object(ModuleState& s, F&& f) {
    f(s.settings_type);
    f(s.klu_settings_type);
    f(s.interrupt_type);
    f(s.ldlt_type);
    f(s.lu_type);
    f(s.klu_type);
    f(s.auto_type);
    f(s.recycle_type);
    f(s.ldlt_symbolic_type);
    f(s.lu_symbolic_type);
    f(s.klu_symbolic_type);
    f(s.auto_symbolic_type);
    f(s.krylov_result_type);
    f(s.owned_buffer_type);
    f(s.numpy_frombuffer);
    f(s.scipy_csc_matrix);
    f(s.package_full_csc);
    f(s.package_lower_csc);
}

}  // namespace

ModuleState& state_of_module(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState& state_of_type(PyTypeObject* defining_class) {
    return *static_cast<ModuleState*>(PyType_GetModuleState(defining_class));
}

int state_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* s = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!s) return 0;
    int rc = 0;
    for_each_object(*s, [&](auto*& o) {
        // A nonzero result asks to stop, so the remaining slots are skipped and that result is
        // returned.
        if (rc == 0 && o) rc = visit(reinterpret_cast<PyObject*>(o), arg);
    });
    return rc;
}

int state_clear(PyObject* module) {
    auto* s = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!s) return 0;
    for_each_object(*s, [](auto*& o) {
        PyObject* old = reinterpret_cast<PyObject*>(o);
        // The slot is emptied before the release, because dropping a last reference can run code
        // that reaches this state again.
        o = nullptr;
        Py_XDECREF(old);
    });
    return 0;
}

}  // namespace tovek::py
