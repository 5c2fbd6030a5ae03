#pragma once
// Heap types holding one C++ value, built from specs, with the module's constructor rules.

#include <new>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"

namespace tovek::py {

/// The Python object of a type that holds a `T`: the header, then the value.
template <class T>
struct Holder {
    PyObject_HEAD
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
T& value_of(PyObject* self) noexcept {
    return reinterpret_cast<Holder<T>*>(self)->value();
}

/// `tp_dealloc` of a `Holder<T>` type: destroys the value, frees the object, drops the type.
template <class T>
void holder_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    value_of<T>(self).~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

/// Creates an instance of `tp` holding `value` (a new reference).
template <class T>
PyRef wrap(PyTypeObject* tp, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = check(alloc(tp, 0));
    new (reinterpret_cast<Holder<T>*>(self)->storage) T(std::move(value));
    return PyRef::steal(self);
}

/// Creates an instance of `tp` whose value is constructed in place from `args`, for values that
/// cannot move (they hold a borrow flag). Returns a new reference; a throwing constructor frees
/// the object again before the exception leaves.
template <class T, class... Args>
PyRef emplace(PyTypeObject* tp, Args&&... args) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = check(alloc(tp, 0));
    try {
        new (reinterpret_cast<Holder<T>*>(self)->storage) T(std::forward<Args>(args)...);
    } catch (...) {
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
        free_fn(self);
        Py_DECREF(reinterpret_cast<PyObject*>(tp));
        throw;
    }
    return PyRef::steal(self);
}

/// `tp_new` of classes that Python cannot construct: TypeError "No constructor defined for <Name>".
PyObject* no_constructor(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept;

/// Builds a heap type bound to `module` from `spec` (its name "tovek.<Name>" makes `__module__`
/// "tovek"). Returns a new reference.
PyTypeObject* make_type(PyObject* module, PyType_Spec* spec);

/// A `METH_FASTCALL | METH_KEYWORDS` entry point.
using FastcallKeywords = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept;

/// The entry point as the `PyCFunction` a method table stores; the flags tell the interpreter
/// how to call it back.
inline PyCFunction as_pycfunction(FastcallKeywords f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

/// A method-table row of a `METH_FASTCALL | METH_KEYWORDS` function; `doc` starts with its
/// text signature.
inline PyMethodDef fastcall(const char* name, FastcallKeywords f, const char* doc) noexcept {
    return {name, as_pycfunction(f), METH_FASTCALL | METH_KEYWORDS, doc};
}

/// True when `o` is an instance of exactly `tp` (the types are final).
inline bool is_instance(PyObject* o, PyTypeObject* tp) noexcept { return Py_TYPE(o) == tp; }

/// A `METH_METHOD | METH_FASTCALL | METH_KEYWORDS` method: the interpreter passes the class
/// that defines it (the way to the module state) and the argument count as `Py_ssize_t`.
using MethodFastcall = PyObject* (*)(PyObject* self, PyTypeObject* defining_class,
                                     PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept;

/// The method as the `PyCFunction` a method table stores; the flags tell the interpreter how to
/// call it back.
inline PyCFunction as_pycfunction(MethodFastcall f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

/// A method-table row of a `METH_METHOD | METH_FASTCALL | METH_KEYWORDS` method; `doc` starts
/// with its text signature.
inline PyMethodDef method_row(const char* name, MethodFastcall f, const char* doc) noexcept {
    return {name, as_pycfunction(f), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace tovek::py
