#pragma once
// The calling contexts the parallel primitives are checked from: a thread outside every pool
// (the test's main thread) and jobs inside scoped pools of 1, 4 and 8 threads.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"

namespace tovek::testing {

struct CallingContext {
    std::string_view name;
    std::size_t pool_threads;  // 0: a thread outside every pool
};

inline constexpr std::array<CallingContext, 4> calling_contexts = {{
    {"outside every pool", 0},
    {"pool of 1", 1},
    {"pool of 4", 4},
    {"pool of 8", 8},
}};

/// A pool of `threads` threads shared by the tests of one binary.
inline parallel::ScopedPool& test_pool(std::size_t threads) {
    static const std::array<parallel::PoolHandle, 3> pools = {
        parallel::ScopedPool::build(1, 0),
        parallel::ScopedPool::build(4, 0),
        parallel::ScopedPool::build(8, 0),
    };
    for (const auto& p : pools)
        if (p && p->threads() == threads) return *p;
    throw std::logic_error("no test pool of that size");
}

/// The size of the context's pool: its thread count, lowered to the CPUs the process may run
/// on (`parallel::worker_limit`); 0 outside every pool.
inline std::size_t pool_size(const CallingContext& c) {
    return std::min(c.pool_threads, parallel::worker_limit());
}

/// Runs `f` in the calling context and returns its result.
template <class F>
decltype(auto) run_in(const CallingContext& c, F&& f) {
    if (c.pool_threads == 0) return std::forward<F>(f)();
    return parallel::enter(test_pool(c.pool_threads), std::forward<F>(f));
}

/// An exception type that carries which piece raised it.
struct Boom {
    std::size_t index;
};

/// A short sleep inside a piece, so that idle workers of the pool come and take other pieces:
/// a loop of quick pieces may otherwise run entirely on the calling thread.
inline void nap() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

/// A little work, so that pieces overlap in time on several threads.
inline void busy(std::size_t rounds = 200) {
    volatile std::size_t sink = 0;
    for (std::size_t r = 0; r < rounds; ++r) sink = sink + r;
}

}  // namespace tovek::testing
