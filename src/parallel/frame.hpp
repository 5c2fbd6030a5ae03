#pragma once
// The frame every primitive shares: the current pool's size, entering the runtime, isolation
// of nested parallel work, and work kept on the calling thread.
//
// The current pool of a thread is the pool whose work it runs: a scoped pool for its entry
// thread and the workers running its pieces, else the runtime's process-wide pool. A thread
// outside every pool that starts a loop takes part in its pieces itself.

#include <concepts>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "parallel/context.hpp"

namespace tovek::parallel {

/// The thread count of the current pool, at least 1. One query of the runtime.
[[nodiscard]] std::size_t threads() noexcept;

/// Runs `f` once in the current pool and returns its result. The calling thread takes part
/// in the process-wide pool when it is outside every pool, so `f` runs on the calling thread
/// in every case, and every primitive it calls runs on the calling thread's current pool.
/// An exception of `f` propagates unchanged.
template <class F>
    requires std::invocable<F>
decltype(auto) enter(F&& f) {
    detail::ensure_runtime();
    return std::invoke(std::forward<F>(f));
}

/// Runs `f` so that while it waits for nested parallel work, the calling thread runs only
/// tasks of that nested work, never an unrelated task of the pool. Use it for parallel work
/// started inside a piece that holds a lock, a borrowed thread-local buffer, or that other
/// pieces spin on. Returns `f`'s result; an exception propagates unchanged.
template <class F>
    requires std::invocable<F&>
decltype(auto) isolated(F&& f) {
    detail::ensure_runtime();
    return tbb::this_task_arena::isolate(f);
}

/// Runs `f` so that every primitive it starts stays on the calling thread, as on a pool of
/// one: `threads()` is 1, a loop is one piece, `join` runs its first closure and then its
/// second, a sort sorts here. Only the tasks spawned into a scope still go to the pool, and
/// they run without the mark. For a piece of a parallel walk that already keeps the pool
/// busy and whose nested work is too small to pay for tasks, steals and wake-ups. Pieces
/// that wait on one another (`await_value`) must not run under it. Returns `f`'s result;
/// an exception propagates unchanged.
template <class F>
    requires std::invocable<F&>
decltype(auto) alone(F&& f) {
    detail::AloneMark mark(true);
    return std::invoke(f);
}

}  // namespace tovek::parallel
