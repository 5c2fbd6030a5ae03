#include "common/module_state.hpp"

namespace tovek::py {
namespace {

template <class F>
void for_each_object(ModuleState& s, F&& f) {
    f(reinterpret_cast<PyObject*&>(s.settings_type));
    f(reinterpret_cast<PyObject*&>(s.klu_settings_type));
    f(reinterpret_cast<PyObject*&>(s.interrupt_type));
    f(reinterpret_cast<PyObject*&>(s.ldlt_type));
    f(reinterpret_cast<PyObject*&>(s.lu_type));
    f(reinterpret_cast<PyObject*&>(s.klu_type));
    f(reinterpret_cast<PyObject*&>(s.auto_type));
    f(reinterpret_cast<PyObject*&>(s.recycle_type));
    f(reinterpret_cast<PyObject*&>(s.ldlt_symbolic_type));
    f(reinterpret_cast<PyObject*&>(s.lu_symbolic_type));
    f(reinterpret_cast<PyObject*&>(s.klu_symbolic_type));
    f(reinterpret_cast<PyObject*&>(s.auto_symbolic_type));
    f(reinterpret_cast<PyObject*&>(s.krylov_result_type));
    f(reinterpret_cast<PyObject*&>(s.owned_buffer_type));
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
    for_each_object(*s, [&](PyObject*& o) {
        if (rc == 0 && o) rc = visit(o, arg);
    });
    return rc;
}

int state_clear(PyObject* module) {
    auto* s = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!s) return 0;
    for_each_object(*s, [](PyObject*& o) { Py_CLEAR(o); });
    return 0;
}

}  // namespace tovek::py
