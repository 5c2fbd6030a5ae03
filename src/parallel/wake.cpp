// The waits of `WakeAhead`: tasks posted to the current pool that spin until the generation
// word moves on (a loop started, or a request ended) or their time is up.

#include "parallel/wake.hpp"

#include <atomic>
#include <cstdint>

#include <oneapi/tbb/task_arena.h>

#include "parallel/context.hpp"
#include "parallel/spin.hpp"

namespace tovek::parallel {
namespace {

// Moves on whenever pending waits must end. A wait ends when it differs from the value it saw
// when it was posted.
std::atomic<std::uint64_t> generation{0};
// Waits posted and not yet ended.
std::atomic<std::size_t> pending{0};

void end_waits() noexcept {
    if (pending.load(std::memory_order_relaxed) != 0)
        generation.fetch_add(1, std::memory_order_release);
}

// One helper's wait: the clock is read every 64 rounds only.
void wait_for_loop(std::uint64_t seen, std::chrono::microseconds limit) noexcept {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned round = 1;; ++round) {
        if (generation.load(std::memory_order_acquire) != seen) break;
        spin_pause();
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    pending.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

WakeAhead::WakeAhead(std::size_t helpers, std::chrono::microseconds limit) {
    if (helpers == 0) return;
    detail::ensure_runtime();
    // Waits still pending from an earlier request keep their threads awake for this one too.
    const std::size_t waiting = pending.load(std::memory_order_relaxed);
    if (waiting >= helpers) return;
    const std::uint64_t seen = generation.load(std::memory_order_acquire);
    for (std::size_t k = waiting; k < helpers; ++k) {
        pending.fetch_add(1, std::memory_order_relaxed);
        try {
            tbb::this_task_arena::enqueue([seen, limit] { wait_for_loop(seen, limit); });
        } catch (...) {
            pending.fetch_sub(1, std::memory_order_relaxed);
            if (posted_ != 0) end_waits();
            throw;
        }
        ++posted_;
    }
}

WakeAhead::~WakeAhead() {
    if (posted_ != 0) end_waits();
}

namespace detail {

void loop_starts() noexcept { end_waits(); }

std::size_t pending_waits() noexcept { return pending.load(std::memory_order_relaxed); }

}  // namespace detail
}  // namespace tovek::parallel
