#pragma once
// Running core work with the interpreter lock released, and taking it back safely also while
// the interpreter is exiting.

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include <mimalloc.h>

#include "common/python.hpp"

namespace tovek::py {

/// Takes the GIL back with `PyEval_RestoreThread(state)` on a thread that released it.
///
/// While the interpreter finalises, CPython 3.11 to 3.13 end a thread that asks for the GIL
/// back with `pthread_exit`. Its forced unwind would run through the `noexcept` entry functions
/// of the module (and through the destructor that called this), which terminates the process:
/// a daemon thread inside a solve at exit would abort the whole program. Instead the unwind is
/// stopped here and the thread waits for good, as newer interpreters do themselves: the process
/// is exiting, and the thread holds no lock and touches no Python object from then on.
/// Returns only with the GIL held.
void restore_thread(PyThreadState* state) noexcept;

/// Blocks the calling thread for good: what a thread does once the exiting interpreter has
/// ended it (see `restore_thread`).
[[noreturn]] void park_thread() noexcept;

namespace detail {
/// `call(context)` inside the handler of `call_python`.
PyObject* call_or_park(PyObject* (*call)(void*), void* context);

/// Counts the calling thread into the core calls in flight (GIL released). Once the exit has
/// begun, a thread other than the exiting one parks here instead: the exiting thread is
/// about to unload the libraries the call would run in.
void enter_core() noexcept;
/// Counts the calling thread out again. Once the exit has begun, a thread other than the
/// exiting one then parks before it could take the GIL back (`drain_core_calls`).
void leave_core() noexcept;
}  // namespace detail

/// Run by the module's atexit hook with the GIL released: from now on no thread but this one
/// enters the core, and this waits until the calls in flight on other threads have returned.
/// After it, no thread of the process runs in the library (the pools' workers are idle), so
/// the interpreter's finalisation and the unloading of the shared libraries at process exit
/// meet no running kernel. The threads of those calls stay parked. A call the caller cannot
/// stop (a factorization without a cancellation point near) delays the exit until it ends;
/// the calibration benchmark stops early instead (`exit_stop`).
void drain_core_calls() noexcept;

/// A flag raised when the interpreter's exit begins, before the calls in flight are awaited:
/// work that may be abandoned (the calibration benchmark) polls it to end early. Null on the
/// exiting thread, where no later exit could wait for the work.
[[nodiscard]] std::shared_ptr<std::atomic<bool>> exit_stop() noexcept;

/// Runs `f`, a call into Python code that may run bytecode (SciPy, the package's helpers, a
/// first import), and returns its new reference (or null with the Python error set). The
/// bytecode lets other threads take the GIL, and while the interpreter finalises it ends this
/// thread when it asks for the GIL back, as `restore_thread` describes. The thread then parks
/// right here, before the cleanups of the frames around the call could touch a Python object
/// without the GIL. `f` must hold nothing that needs a cleanup.
template <class F>
PyObject* call_python(F&& f) {
    using Call = std::remove_reference_t<F>;
    return detail::call_or_park(
        [](void* context) -> PyObject* { return (*static_cast<Call*>(context))(); },
        static_cast<void*>(&f));
}

/// Runs `f` with the GIL released and re-takes it, also when `f` throws. `f` must not touch any
/// Python object: arguments are converted into core-owned buffers before the call. A thread
/// that would start or end such a call after the interpreter's exit has begun (on another
/// thread), or that re-takes the GIL after the interpreter has begun to finalise, never returns
/// from here (`drain_core_calls`, `restore_thread`).
template <class F>
decltype(auto) without_gil(F&& f) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() {
            detail::leave_core();
            restore_thread(state);
        }
    } guard{PyEval_SaveThread()};
    detail::enter_core();
    return std::forward<F>(f)();
}

/// Asks the allocator to return freed memory to the system (after an analysis or factorization).
inline void collect_memory() noexcept { mi_collect(true); }

/// Runs an analysis or factorization: `f` with the GIL released, then, with the GIL back, a
/// forced collect of freed memory. Returns `f`'s result unchanged (a core error is mapped by
/// the caller).
template <class F>
decltype(auto) heavy(F&& f) {
    struct Collect {
        ~Collect() { collect_memory(); }
    } collect;  // destroyed after the GIL is back, also when `f` throws
    return without_gil(std::forward<F>(f));
}

}  // namespace tovek::py
