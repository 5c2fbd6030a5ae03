#pragma once
// Python exceptions from C++: the guard around every entry point, and error raising helpers.

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/python.hpp"
#include "error.hpp"

namespace tovek::py {

/// Thrown after a Python exception has been set; the guard returns the failure value.
struct PythonError : std::exception {
    const char* what() const noexcept override { return "a Python exception is set"; }
};

/// Sets `type` with `message` and throws `PythonError`.
[[noreturn]] void raise(PyObject* type, const std::string& message);

/// Throws `PythonError` when `o` is null (a failed C API call), else returns `o`.
template <class P>
P* check(P* o) {
    if (!o) throw PythonError{};
    return o;
}
/// Throws `PythonError` when a C API status is -1.
inline int check_status(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

/// Raises a core error as `RuntimeError` carrying its display text.
[[noreturn]] void raise_core(const TovekError& e);

/// Sets the Python exception for the C++ exception being handled.
void set_from_current_exception() noexcept;

/// Runs `f` and turns any escaping C++ exception into a Python one: `PythonError` keeps the set
/// exception, `std::bad_alloc` becomes `MemoryError`, everything else (internal faults) a
/// `SystemError`. Returns `fail` on an exception. Nothing unwinds into the interpreter.
template <class R, class F>
R guarded(R fail, F&& f) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        set_from_current_exception();
        return fail;
    }
}

/// Re-raises a `TypeError` set by a failed conversion as `TypeError("argument '<name>': <msg>")`
/// with the original as its cause; with `overflow_too`, an `OverflowError` the same way as an
/// `OverflowError`. Any other exception passes unchanged. Always throws.
[[noreturn]] void rethrow_as_argument_error(const char* name, bool overflow_too = false);

}  // namespace tovek::py
