#pragma once
// Entering a given scoped pool from any thread.

#include <concepts>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "parallel/hop.hpp"
#include "parallel/pool.hpp"

namespace tovek::parallel {

/// Runs `job` once inside `pool`, waits for it, and returns its result, from any thread:
/// - a thread that works for `pool` runs the job at once on itself;
/// - any other thread (an ordinary thread, or a worker of another pool or of the process-wide
///   pool) hands the job to the pool's entry thread and sleeps, running nothing else, until
///   the job has run there, on the pool's stack and with the pool's workers.
/// The decision rests only on the caller's pool at the start. An error value (`Result<T>`) is
/// returned unchanged; an exception of the job is rethrown here with the same payload. The
/// job and its result stay in the caller's frame: nothing is allocated or copied per entry.
/// The caller keeps `pool` alive for the call.
template <class Job, class R = std::invoke_result_t<Job>>
    requires std::invocable<Job> && (!std::is_reference_v<R>)
R enter(ScopedPool& pool, Job&& job) {
    if (pool.is_current()) return std::invoke(std::forward<Job>(job));
    if constexpr (std::is_void_v<R>) {
        auto hop_job = [&] { std::invoke(std::forward<Job>(job)); };
        pool.install(FnRef(hop_job));
    } else {
        std::optional<R> result;
        auto hop_job = [&] { result.emplace(std::invoke(std::forward<Job>(job))); };
        pool.install(FnRef(hop_job));
        return std::move(*result);
    }
}

}  // namespace tovek::parallel
