#pragma once
// Python exceptions from C++: the guard around every entry point, and error raising helpers.

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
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

/// Raises `MemoryError("cannot allocate {bytes} bytes for {what}")`.
[[noreturn]] void raise_no_memory(unsigned __int128 bytes, std::string_view what);

/// Raises the `MemoryError` of an allocation failure `e` met while allocating for `what`:
/// "cannot allocate {bytes} bytes for {what}" when the core's allocator recorded the request,
/// else "cannot allocate memory for {what}".
[[noreturn]] void raise_no_memory(const std::exception& e, std::string_view what);

/// Runs `f`; an allocation failure inside it (`std::bad_alloc`, or `std::length_error` for a
/// container larger than the address space) raises `raise_no_memory(e, what())`. `what` is
/// called only then, with the GIL held: a description of the memory, such as "the solution of
/// 3 right-hand sides of order 5".
template <class F, class What>
decltype(auto) allocating(What&& what, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc& e) {
        raise_no_memory(e, std::forward<What>(what)());
    } catch (const std::length_error& e) {
        raise_no_memory(e, std::forward<What>(what)());
    }
}

/// What the memory of an analysis or factorization was for, for `allocating`: "the {work} of a
/// matrix of order {n} with {nnz} entries ({dtype})".
std::string matrix_work(std::string_view work, std::uint64_t n, std::uint64_t nnz,
                        std::string_view dtype);

/// Sets the Python exception for the C++ exception being handled. A forced unwind (the
/// interpreter ending this thread at exit) is not an exception: the thread parks instead
/// (`park_thread`).
void set_from_current_exception() noexcept;

/// Runs `f` and turns any escaping C++ exception into a Python one: `PythonError` keeps the set
/// exception, `std::bad_alloc` and `std::length_error` become `MemoryError` (with the bytes
/// asked for when the core's allocator knows them), everything else (internal faults) a
/// `SystemError`. Returns `fail` on an exception. Nothing unwinds into the interpreter.
///
/// A thread that the exiting interpreter ends inside a call into Python code (see
/// `restore_thread`) parks here if no `call_python` around that call stopped it sooner: the
/// unwind can neither pass this frame nor be swallowed (`set_from_current_exception`).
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
