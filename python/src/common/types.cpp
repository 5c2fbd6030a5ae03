/*
 * Supplies the constructor refusal and the type creation shared by the module's heap types.
 */
#include "common/types.hpp"

namespace tovek::py {

PyObject* no_constructor(PyTypeObject* tp, PyObject*, PyObject*) noexcept {
    PyRef name = PyRef::steal(PyType_GetName(tp));
    // Null means the name lookup failed and already set its own error.
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
}

PyTypeObject* make_type(PyObject* module, PyType_Spec* spec) {
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromModuleAndSpec(module, spec, nullptr)));
}

}  // namespace tovek::py
