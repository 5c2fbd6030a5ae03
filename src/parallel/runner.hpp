#pragma once
// Running one job on a scoped pool of the wanted size and stack from the calling thread's
// cache, or on the calling thread. `in_scoped_pool` takes a plain worker count; the
// worker-budget runner, `Threads::run` (threads.hpp), resolves its budget and comes here.
// `run_alone` and `run_with_caller` keep the job on the calling thread, inside a pool of one
// or of a few workers, for jobs too short to pay for a hand-over.
//
// Every runner returns only after the job has ended and adds no error of its own: the job's
// result (a `Result<T>` included) comes back unchanged, an exception of the job is rethrown
// in the caller after the pool handle has been released. Whatever pool the job lands on, its
// own parallel work runs on that pool.

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"

namespace tovek::parallel {

/// Runs `job` on a scoped pool of `count` workers (count >= 1) with a stack of at least
/// `stack` bytes, entered as `enter` does; on the calling thread when no such pool can be
/// had. The handle is held for the job's duration only.
template <class Job>
    requires std::invocable<Job>
std::invoke_result_t<Job> run_on_pool(std::size_t count, std::size_t stack, Job&& job) {
    PoolHandle pool = scoped_pool(count, stack);
    if (!pool) return std::invoke(std::forward<Job>(job));
    return enter(*pool, std::forward<Job>(job));
}

/// Runs `job` on the calling thread inside its cached pool of `count` workers (stack 0), the
/// thread taking the arena's reserved slot: the job's top level runs on the caller's stack and
/// is handed to nobody, while the tasks it spawns wake the pool's workers. For a job that needs
/// no deep stack and is too short to pay for a hand-over to the pool's entry thread. A thread
/// that works for a scoped pool enters the pool as `enter` does; when no such pool can be had
/// the job runs on the calling thread as it is.
template <class Job>
    requires std::invocable<Job>
std::invoke_result_t<Job> run_with_caller(std::size_t count, Job&& job) {
    using R = std::invoke_result_t<Job>;
    PoolHandle pool = scoped_pool(count, 0);
    if (!pool) return std::invoke(std::forward<Job>(job));
    if (on_own_worker()) return enter(*pool, std::forward<Job>(job));
    if constexpr (std::is_void_v<R>) {
        auto here = [&] { std::invoke(std::forward<Job>(job)); };
        pool->run_here(FnRef(here));
    } else {
        std::optional<R> result;
        auto here = [&] { result.emplace(std::invoke(std::forward<Job>(job))); };
        pool->run_here(FnRef(here));
        return std::move(*result);
    }
}

/// Runs `job` on the calling thread as the one worker of its cached one-worker pool (stack 0),
/// in that pool's arena: inside, `parallel::threads()` is 1 and every primitive stays on this
/// thread, as on the pool's entry thread, but nothing is handed over and nobody is woken or
/// waited for. The job's top level runs on the caller's stack. A thread that works for a
/// scoped pool enters the one-worker pool as `enter` does (it cannot take another arena's slot
/// while its own pool's work may wait on it); when no such pool can be had the job runs on the
/// calling thread as it is.
template <class Job>
    requires std::invocable<Job>
std::invoke_result_t<Job> run_alone(Job&& job) {
    return run_with_caller(1, std::forward<Job>(job));
}

/// The plain-count runner: stack 0 on a thread that works for a scoped pool runs the job
/// there; otherwise a `threads` of 0 becomes `all_cores()` and the job goes to
/// `run_on_pool(threads, stack, job)`.
template <class Job>
    requires std::invocable<Job>
std::invoke_result_t<Job> in_scoped_pool(std::size_t threads, std::size_t stack, Job&& job) {
    if (stack == 0 && on_own_worker()) return std::invoke(std::forward<Job>(job));
    if (threads == 0) threads = all_cores();
    return run_on_pool(threads, stack, std::forward<Job>(job));
}

}  // namespace tovek::parallel
