#pragma once
// The worker budget of the supernodal paths, the rules that turn it into a worker count, and
// the runner that runs a job under it.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

#include "diagnostics.hpp"
#include "parallel/pool.hpp"
#include "parallel/runner.hpp"
#include "parallel/frame.hpp"
#include "tuning.hpp"

namespace tovek::parallel {

/// A worker budget: a fixed count, a count chosen per matrix below a cap, or the pool the caller
/// already works in.
struct Threads {
    enum Kind : std::uint8_t {
        Fixed,    ///< exactly `n` workers; 0 means all logical cores
        Auto,     ///< a predictor chooses at most `n` (the cap); cap 0 means all logical cores
        Ambient,  ///< no pool of its own; `n` is not used
    };

    Kind kind = Auto;
    std::uint64_t n = 4;

    /// The budget of the Python keyword 'auto': no cap but the largest count.
    static constexpr Threads unbounded() {
        return {Auto, std::numeric_limits<std::uint64_t>::max()};
    }

    /// The worker count of the budget: the count that runs. `Fixed` gives its count (0:
    /// `all_cores()`); `Ambient` gives `current_threads()`, the runtime's thread count seen
    /// from the calling thread, at least 1; `Auto` gives `predictor(c')` with c' the cap, or
    /// `all_cores()` for cap 0, each lowered to `worker_limit()` (the predictor also chooses
    /// below that limit). The predictor runs only for `Auto`, once. Never fails; a huge count
    /// or cap comes out as the limit.
    template <std::invocable<std::uint64_t> Predictor, std::invocable<> CurrentThreads>
    [[nodiscard]] std::uint64_t resolve(Predictor&& predictor,
                                        CurrentThreads&& current_threads) const {
        if (kind == Ambient) {
            const std::uint64_t current = current_threads();
            return current != 0 ? current : 1;
        }
        const std::uint64_t limit = worker_limit();
        const std::uint64_t count = std::min<std::uint64_t>(n != 0 ? n : all_cores(), limit);
        if (kind == Fixed) return count;
        return std::min<std::uint64_t>(std::invoke(std::forward<Predictor>(predictor), count),
                                       limit);
    }

    /// `resolve` with the runtime's own count for `Ambient`: `parallel::threads()`, the size
    /// of the pool the calling thread works in (the process-wide pool outside every pool).
    template <std::invocable<std::uint64_t> Predictor>
    [[nodiscard]] std::uint64_t resolve(Predictor&& predictor) const {
        return resolve(std::forward<Predictor>(predictor), [] { return parallel::threads(); });
    }

    /// Runs `job` once under the budget and returns its result, in this order:
    /// 1. `Ambient`: the job runs on the calling thread; no pool is looked up, the calling
    ///    thread's pool cache is not touched and the predictor is not called.
    /// 2. The count: `resolve(predictor)`, raised to at least 1. The predictor (a cap to a
    ///    count) is called at most once, on the calling thread, and only for `Auto`.
    /// 3. `stack` 0 on a thread that works for a scoped pool: the job runs right there, on
    ///    that pool.
    /// 4. Otherwise the calling thread's cached pool of that count with a stack of at least
    ///    `stack` bytes (0: the runtime default), entered as `enter` does: inline on a worker
    ///    of that pool, else on the pool's entry thread while the caller waits. When no such
    ///    pool can be built the job runs on the calling thread, with the same result.
    /// The job's result, an error value included, is returned unchanged; an exception of the
    /// job is rethrown here after the pool handle has been released.
    template <class Predictor, class Job>
        requires std::invocable<Job> && std::invocable<Predictor, std::uint64_t> &&
                 std::convertible_to<std::invoke_result_t<Predictor, std::uint64_t>,
                                     std::uint64_t>
    std::invoke_result_t<Job> run(std::size_t stack, Predictor&& predictor, Job&& job) const {
        if (kind == Ambient) return std::invoke(std::forward<Job>(job));
        const std::size_t count =
            std::max<std::uint64_t>(resolve(std::forward<Predictor>(predictor)), 1);
        if (stack == 0 && on_own_worker()) return std::invoke(std::forward<Job>(job));
        return run_on_pool(count, stack, std::forward<Job>(job));
    }

    friend bool operator==(const Threads&, const Threads&) = default;
};

/// The solve predictor: the cap itself.
inline constexpr auto solve_predictor = [](std::uint64_t cap) { return cap; };

/// The factorization predictor for an analysis with the given estimate: the cost model when the
/// process has a cached calibration (the first call loads it), else `structural(cap)`, the
/// supernodal analysis's structural rule. The estimate must outlive the returned predictor.
template <std::invocable<std::uint64_t> Structural>
[[nodiscard]] auto factorization_predictor(const MemoryEstimate& estimate,
                                           Structural&& structural) {
    return [&estimate, structural = std::forward<Structural>(structural)](
               std::uint64_t cap) mutable -> std::uint64_t {
        if (const auto& cached = tovek::cached_calibration())
            return tovek::recommend_threads_cost_model(estimate, cached->calibration, cap,
                                                        cached->physical_cores);
        return structural(cap);
    };
}

}  // namespace tovek::parallel
