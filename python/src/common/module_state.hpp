#pragma once
// The module's state: every type object and every cached Python object it uses.

#include "common/python.hpp"

namespace tovek::py {

struct ModuleState {
    // Classes, in registration order; later ones are null until their types exist.
    PyTypeObject* settings_type = nullptr;
    PyTypeObject* klu_settings_type = nullptr;
    PyTypeObject* interrupt_type = nullptr;
    PyTypeObject* ldlt_type = nullptr;
    PyTypeObject* lu_type = nullptr;
    PyTypeObject* klu_type = nullptr;
    PyTypeObject* auto_type = nullptr;
    PyTypeObject* recycle_type = nullptr;
    PyTypeObject* ldlt_symbolic_type = nullptr;
    PyTypeObject* lu_symbolic_type = nullptr;
    PyTypeObject* klu_symbolic_type = nullptr;
    PyTypeObject* auto_symbolic_type = nullptr;
    PyTypeObject* krylov_result_type = nullptr;

    // The internal exporter behind every array returned to Python (not a module attribute).
    PyTypeObject* owned_buffer_type = nullptr;

    // Imported on first use, never at import.
    PyObject* numpy_frombuffer = nullptr;
    PyObject* scipy_csc_matrix = nullptr;
    PyObject* package_full_csc = nullptr;
    PyObject* package_lower_csc = nullptr;
};

/// The state of the module object `module`.
ModuleState& state_of_module(PyObject* module);
/// The state reached from a method's defining class.
ModuleState& state_of_type(PyTypeObject* defining_class);

int state_traverse(PyObject* module, visitproc visit, void* arg);
int state_clear(PyObject* module);

}  // namespace tovek::py
