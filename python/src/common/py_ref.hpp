#pragma once
// Owned references to Python objects.

#include <utility>

#include "exiting.hpp"
#include "python.hpp"

namespace tovek::py {

/// An owned (strong) reference: released in the destructor. Borrowed references stay raw
/// `PyObject*`; a function returning a new reference returns `PyRef`.
class PyRef {
public:
    PyRef() noexcept = default;
    /// Takes over a new reference (may be null).
    static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
    /// Adds a reference to a borrowed object.
    static PyRef borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return PyRef(o);
    }

    PyRef(const PyRef& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    /// Leaks instead on a thread that the exiting interpreter is ending (`may_release_python`).
    ~PyRef() {
        if (obj_ && may_release_python()) Py_DECREF(obj_);
    }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    /// Gives up ownership: the caller now owns the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

private:
    explicit PyRef(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

}  // namespace tovek::py
