#pragma once
// Waiting for a word that another running piece sets: a short spin with the processor's
// spin-wait hint, then a blocking wait that gives the core back to the operating system.
//
// Why both. Most waits between the pieces of one parallel replay end within a few hundred
// nanoseconds, far below the cost of putting a thread to sleep and waking it again, so they
// spin. But when the machine is oversubscribed, the piece that will set the word may have been
// preempted; a waiter that went on spinning would burn the very core that piece needs, and
// every wait would last a time slice. After the bounded spin the waiter therefore sleeps in the
// operating system until the setter's notification (C++20 atomic wait / notify).
//
// A piece that waits must not wait on the runtime (start or join nested parallel work, take a
// lock that such work could need) while another piece still waits on it; the wait then always
// ends because the piece it waits on is running or runnable, not queued behind it.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovek::parallel {

/// The processor's spin-wait hint: the thread is busy-waiting, so the core may save power and
/// leave its resources to a sibling hardware thread. A no-op where the processor has none.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

/// Spin rounds before a waiter blocks: with a pause of 10 to 150 cycles, a few to a few tens
/// of microseconds, several times the replay of a typical column and far below a time slice.
inline constexpr int spin_rounds = 1024;

/// Returns once `word` holds `value` (an acquire load saw it). Spins for `spin_rounds` rounds,
/// then blocks until a `publish` on the word (or a spurious wake-up) and checks again. The
/// caller guarantees that some running or runnable thread eventually publishes `value`, and
/// that every store to the word while a thread may wait on it goes through `publish`.
/// Returns the time spent past the spin (zero when the spin sufficed): a caller can tell a
/// producer that was merely busy from one that was not running.
inline std::chrono::steady_clock::duration await_value(std::atomic_ref<std::uint32_t> word,
                                                       std::uint32_t value) noexcept {
    for (int round = 0; round < spin_rounds; ++round) {
        if (word.load(std::memory_order_acquire) == value) return {};
        spin_pause();
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const std::uint32_t seen = word.load(std::memory_order_acquire);
        if (seen == value) return std::chrono::steady_clock::now() - start;
        word.wait(seen, std::memory_order_acquire);
    }
}

/// Stores `value` into `word` (release) and wakes every thread blocked on it in `await_value`.
/// Cheap when nobody sleeps on the word: the wake-up is skipped unless a waiter is registered.
inline void publish(std::atomic_ref<std::uint32_t> word, std::uint32_t value) noexcept {
    word.store(value, std::memory_order_release);
    word.notify_all();
}

}  // namespace tovek::parallel
