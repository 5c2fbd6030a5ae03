#include "common/errors.hpp"

#include "common/py_ref.hpp"

namespace tovek::py {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

void raise_core(const TovekError& e) { raise(PyExc_RuntimeError, e.display()); }

void set_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown internal error");
    }
}

void rethrow_as_argument_error(const char* name, bool overflow_too) {
    PyObject* kind = PyExc_TypeError;
    if (overflow_too && PyErr_ExceptionMatches(PyExc_OverflowError)) kind = PyExc_OverflowError;
    else if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
    if (trace) PyException_SetTraceback(v.get(), trace.get());
    PyRef text = PyRef::steal(PyObject_Str(v.get()));
    const char* detail = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (!detail) throw PythonError{};
    PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %s", name, detail));
    if (!message) throw PythonError{};
    PyRef error = PyRef::steal(PyObject_CallFunctionObjArgs(kind, message.get(), nullptr));
    if (!error) throw PythonError{};
    PyException_SetCause(error.get(), v.release());  // steals the cause
    PyErr_SetObject(kind, error.get());
    throw PythonError{};
}

}  // namespace tovek::py
