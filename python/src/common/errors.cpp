/*
 * Carries failures between C++ and the interpreter in both directions. The raising helpers set the
 * Python exception first and then throw `PythonError`, which holds no details of its own; at the
 * entry point, `set_from_current_exception` maps whatever arrives back onto a Python exception.
 * Setting one needs the GIL, so a thread must hold it before raising.
 */
#include "common/errors.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include "common/gil.hpp"
#include "common/py_ref.hpp"
#include "vec.hpp"

namespace tovek::py {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

void raise_core(const TovekError& e) { raise(PyExc_RuntimeError, e.display()); }

namespace {

// The decimal digits of a 128-bit count (fmt formats 64 bits at most portably).
std::string decimal(unsigned __int128 v) {
    // The largest 128-bit value has 39 digits, so 40 characters suffice. Digits are written from
    // the back: 120 stores 0, 2, 1. The loop body runs once even for 0, giving "0".
    char digits[40];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, digits + sizeof digits);
}

// The text of an allocation failure met outside any labelled allocation.
std::string no_memory_text(const std::exception& e) {
    // Tested first because this type knows the requested byte count, which the other two texts
    // cannot give.
    if (const auto* failure = dynamic_cast<const AllocationFailure*>(&e))
        return "cannot allocate " + decimal(failure->bytes()) + " bytes";
    if (dynamic_cast<const std::length_error*>(&e))
        return std::string("cannot allocate memory: ") + e.what();
    return "cannot allocate memory";
}

// Sets `MemoryError` for an allocation failure met outside any labelled allocation. Building
// the text may itself fail for want of memory; the bare `MemoryError` is left then.
void set_no_memory(const std::exception& e) noexcept {
    try {
        PyErr_SetString(PyExc_MemoryError, no_memory_text(e).c_str());
    } catch (...) {
        PyErr_NoMemory();
    }
}

}  // namespace

void raise_no_memory(unsigned __int128 bytes, std::string_view what) {
    raise(PyExc_MemoryError, fmt::format("cannot allocate {} bytes for {}", decimal(bytes), what));
}

void raise_no_memory(const std::exception& e, std::string_view what) {
    if (const auto* failure = dynamic_cast<const AllocationFailure*>(&e))
        raise_no_memory(failure->bytes(), what);
    raise(PyExc_MemoryError, fmt::format("cannot allocate memory for {}", what));
}

std::string matrix_work(std::string_view work, std::uint64_t n, std::uint64_t nnz,
                        std::string_view dtype) {
    return fmt::format("the {} of a matrix of order {} with {} entries ({})", work, n, nnz, dtype);
}

// On the attribute, see `restore_thread` in gil.cpp.
[[gnu::no_sanitize("null")]] void set_from_current_exception() noexcept {
    try {
        // Rethrows the exception in flight to sort it by type, so this must run inside a catch
        // handler; without one, the program terminates. The derived types have to stand before
        // `std::exception`, or their own handling would be skipped.
        throw;
    } catch (abi::__forced_unwind&) {
        park_thread();
    } catch (const PythonError&) {
        // Returning a failure value with no exception set is an error to the interpreter, so one
        // is supplied.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc& e) {
        set_no_memory(e);
    } catch (const std::length_error& e) {
        set_no_memory(e);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown internal error");
    }
}

// Expects a Python exception to be pending. For name "n" and the message "bad", the new text is
// "argument 'n': bad".
void rethrow_as_argument_error(const char* name, bool overflow_too) {
    PyObject* kind = PyExc_TypeError;
    if (overflow_too && PyErr_ExceptionMatches(PyExc_OverflowError)) kind = PyExc_OverflowError;
    else if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching clears the pending exception and hands over its references. If a later step fails,
    // that step's own exception is the one left set.
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may not be an exception instance yet, and attaching a traceback or using
    // it as a cause needs one.
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
    // Fetching returns the traceback separately, so it is put back for the cause to show where it
    // arose.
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
