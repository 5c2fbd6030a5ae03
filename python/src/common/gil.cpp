#include "common/gil.hpp"

#include <unistd.h>

#include <cxxabi.h>

#include "common/errors.hpp"
#include "common/exiting.hpp"
#include "common/py_ref.hpp"

namespace tovek::py {

namespace detail {
std::atomic<bool> exit_begun{false};
constinit thread_local bool runs_the_exit = false;
}  // namespace detail

namespace {

// Runs among the interpreter's atexit callbacks, on the thread that runs the exit, before the
// interpreter starts ending the other threads.
PyObject* mark_exit(PyObject*, PyObject*) noexcept {
    detail::runs_the_exit = true;
    detail::exit_begun.store(true, std::memory_order_release);
    return Py_NewRef(Py_None);
}

PyMethodDef mark_exit_def = {"_mark_exit", mark_exit, METH_NOARGS,
                             "_mark_exit()\n--\n\nMark the start of the interpreter's exit."};

}  // namespace

void register_exit_mark() {
    PyRef hook = PyRef::steal(check(PyCFunction_NewEx(&mark_exit_def, nullptr, nullptr)));
    PyRef atexit = PyRef::steal(check(PyImport_ImportModule("atexit")));
    PyRef done =
        PyRef::steal(check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
}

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
