#include "common/gil.hpp"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>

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

// The gate of the core calls. A call counts itself in (a read-modify-write) and then reads
// `closed`; the drain sets `closed` and then reads the count. All four are sequentially
// consistent, so either the call sees the gate closed (and parks) or the drain sees the call
// counted (and waits for it to count itself out).
std::atomic<std::size_t> calls_in_flight{0};
std::atomic<bool> closed{false};

// Raised at the start of the exit; shared with the work that polls it, so it lives until the
// last holder lets go.
const std::shared_ptr<std::atomic<bool>>& stop_flag() {
    static const auto flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

// Runs among the interpreter's atexit callbacks, on the thread that runs the exit, before the
// interpreter starts ending the other threads.
PyObject* mark_exit(PyObject*, PyObject*) noexcept {
    detail::runs_the_exit = true;
    detail::exit_begun.store(true, std::memory_order_release);
    Py_BEGIN_ALLOW_THREADS
    drain_core_calls();
    Py_END_ALLOW_THREADS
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

void drain_core_calls() noexcept {
    stop_flag()->store(true, std::memory_order_relaxed);
    closed.store(true);
    for (std::size_t n = calls_in_flight.load(); n != 0; n = calls_in_flight.load())
        calls_in_flight.wait(n);
}

std::shared_ptr<std::atomic<bool>> exit_stop() noexcept {
    if (detail::runs_the_exit) return nullptr;
    return stop_flag();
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

void enter_core() noexcept {
    calls_in_flight.fetch_add(1);
    if (closed.load() && !runs_the_exit) leave_core();  // parks
}

void leave_core() noexcept {
    calls_in_flight.fetch_sub(1);
    if (!closed.load()) return;
    calls_in_flight.notify_all();
    // The thread holds no lock and its call has returned; the GIL it would take back belongs
    // to an interpreter that is about to finalise.
    if (!runs_the_exit) park_thread();
}

[[gnu::no_sanitize("null")]] PyObject* call_or_park(PyObject* (*call)(void*), void* context) {
    try {
        return call(context);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

}  // namespace detail
}  // namespace tovek::py
