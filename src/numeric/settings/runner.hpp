#pragma once
// Running one job under a worker budget: on the calling thread, or on a scoped pool of the
// wanted size and stack from the calling thread's cache.
//
// Both runners return only after the job has ended and add no error of their own: the job's
// result (a `Result<T>` included) comes back unchanged, an exception of the job is rethrown
// in the caller after the pool handle has been released. Whatever pool the job lands on, its
// own parallel work runs on that pool.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "numeric/settings/enter.hpp"
#include "numeric/settings/pool.hpp"

namespace tovek::numeric::settings {

/// What a runner reads of a worker budget: `Fixed` carries a worker count and `Auto` a cap
/// (0 meaning all cores for both); `Ambient` carries nothing and means "the pool the caller
/// already works in".
struct BudgetView {
    enum class Kind : std::uint8_t { Fixed, Auto, Ambient };
    Kind kind;
    std::uint64_t number;
};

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

/// The worker-budget runner, in this order:
/// 1. `Ambient`: the job runs on the calling thread; no pool is looked up.
/// 2. The count: `Fixed` gives its number, `Auto` gives `predictor(cap)`; a number of 0 is
///    first replaced by `all_cores()`. The predictor is called at most once, on the calling
///    thread, and only for `Auto`. A count of 0 from the predictor counts as 1.
/// 3. Stack 0 on a thread that works for a scoped pool: the job runs right there.
/// 4. Otherwise `run_on_pool(count, stack, job)`.
template <class Predictor, class Job>
    requires std::invocable<Job> && std::invocable<Predictor, std::size_t> &&
             std::convertible_to<std::invoke_result_t<Predictor, std::size_t>, std::size_t>
std::invoke_result_t<Job> run_under_budget(BudgetView budget, std::size_t stack,
                                           Predictor&& predictor, Job&& job) {
    if (budget.kind == BudgetView::Kind::Ambient) return std::invoke(std::forward<Job>(job));
    const std::size_t number = budget.number == 0 ? all_cores() : budget.number;
    std::size_t count = number;
    if (budget.kind == BudgetView::Kind::Auto)
        count = std::invoke(std::forward<Predictor>(predictor), number);
    count = std::max<std::size_t>(count, 1);
    if (stack == 0 && on_own_worker()) return std::invoke(std::forward<Job>(job));
    return run_on_pool(count, stack, std::forward<Job>(job));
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

}  // namespace tovek::numeric::settings
