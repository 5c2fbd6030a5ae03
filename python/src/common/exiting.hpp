#pragma once
// Whether this thread may still release Python objects while the interpreter exits.

#include <atomic>

#include "common/python.hpp"

namespace tovek::py {

namespace detail {
/// Set (with the GIL held) by the module's atexit hook, just before the interpreter finalises.
extern std::atomic<bool> exit_begun;
/// True on the thread that runs the interpreter's exit.
extern constinit thread_local bool runs_the_exit;
}  // namespace detail

/// False on every thread but the exiting one once the interpreter's exit has begun.
///
/// From then on the exiting interpreter ends any other thread inside whatever call lets the GIL
/// go: a property's or `__getattr__`'s bytecode, a NumPy cast that releases the GIL, a garbage
/// collection that runs a finaliser. Its forced unwind runs the cleanups of the frames of this
/// module between that call and the nearest handler (`call_python`, `guarded`) on a thread that
/// no longer holds the GIL, while the exiting thread frees objects and modules: a reference
/// count touched there races with the finalisation. The cleanups that release Python objects
/// (`PyRef`, `BufferView`) ask this first and leak instead, as the process is ending anyway.
/// One atomic load while the interpreter runs normally.
inline bool may_release_python() noexcept {
    return !detail::exit_begun.load(std::memory_order_acquire) || detail::runs_the_exit;
}

/// Registers the atexit hook that marks the start of the exit (once per process; at import).
void register_exit_mark();

}  // namespace tovek::py
