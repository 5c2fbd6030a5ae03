#pragma once
// The small pieces every property getter and `__repr__` of the binding classes is made of: the
// two result conversions and the read of an object that no call ever changes.

#include <cstdint>
#include <iterator>
#include <string_view>

#include "common/errors.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "common/types.hpp"

namespace tovek::py {

/// `v` as a Python int (a new reference); raises `PythonError` when the interpreter fails.
inline PyObject* py_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

/// `s` as a Python str (a new reference); raises `PythonError` when the interpreter fails.
inline PyObject* py_str(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

/// The unsigned integers of `values` as a Python list (a new reference).
template <class R>
PyObject* py_u64_list(const R& values) {
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(std::size(values)))));
    Py_ssize_t i = 0;
    for (const auto v : values) PyList_SetItem(list.get(), i++, py_u64(v));
    return list.release();
}

/// Runs `f(value)` on the `V` an object holds, GIL held, turning a C++ exception into the Python
/// one (nullptr returned). For objects never changed after construction, which need no borrow.
template <class V, class F>
PyObject* read_value(PyObject* self, F&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return f(value_of<V>(self)); });
}

}  // namespace tovek::py
