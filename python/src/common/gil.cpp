#include "common/gil.hpp"

#include <unistd.h>

#include <cxxabi.h>

namespace tovek::py {

void park_thread() noexcept {
    // pause() returns after each signal handler; the interpreter's handlers only set flags.
    for (;;) pause();
}

// The forced unwind carries no C++ object, so a handler of it binds a reference to null, which
// the undefined-behaviour sanitizer reports; the handlers here never read it. (The attribute
// works on plain functions only, which is why the handlers live in this file.)
[[gnu::no_sanitize("null")]] void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The interpreter is ending this thread (it finalises and another thread runs the
        // exit). Neither rethrowing (the unwind meets a noexcept frame) nor leaving this handler
        // (the C library aborts on an unwind that is not rethrown) is possible, so the thread
        // parks here until the process is gone. It owns nothing the exit waits for: the GIL was
        // not granted, and the core call it made has returned.
        park_thread();
    }
}

namespace detail {

[[gnu::no_sanitize("null")]] PyObject* call_or_park(PyObject* (*call)(void*), void* context) {
    try {
        return call(context);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

}  // namespace detail
}  // namespace tovek::py
