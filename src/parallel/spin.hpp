#pragma once
// Waiting for a word that another running piece sets: a short spin with the processor's
// spin-wait hint, then a blocking wait that gives the core back to the operating system.
//
// Why both. Most waits between the pieces of one parallel replay end within a few hundred
// nanoseconds, far below the cost of putting a thread to sleep and waking it again, so they
// spin. But when the machine is oversubscribed, the piece that will set the word may have been
// preempted; a waiter that went on spinning would burn the very core that piece needs, and
// every wait would last a time slice. After the bounded spin the waiter therefore sleeps in the
// operating system until the setter's notification: a futex on the word itself, marked by the
// sleeper so that the setter pays a system call only then. (The standard atomic wait yields the
// core a dozen times before it sleeps, which on a crowded machine hands it to a busy process for
// a time slice, and its notification checks a waiter count shared by unrelated words.)
//
// A piece that waits must not wait on the runtime (start or join nested parallel work, take a
// lock that such work could need) while another piece still waits on it; the wait then always
// ends because the piece it waits on is running or runnable, not queued behind it.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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

/// The bit of a waited word that says a thread sleeps on it. Published values lie below it, so
/// a publish wakes only the threads asleep on its own word, and none when nobody sleeps there.
inline constexpr std::uint32_t sleeper_bit = std::uint32_t{1} << 31;

namespace detail {

// Blocks while `*word` holds `seen` (or until a spurious wake-up); returns at once when it
// holds something else.
inline void sleep_on(std::uint32_t* word, std::uint32_t seen) noexcept {
#if defined(__linux__)
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
    std::atomic_ref<std::uint32_t>(*word).wait(seen, std::memory_order_acquire);
#endif
}

// Wakes every thread blocked on `word`.
inline void wake_all(std::uint32_t* word) noexcept {
#if defined(__linux__)
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    std::atomic_ref<std::uint32_t>(*word).notify_all();
#endif
}

}  // namespace detail

/// Returns once `word` holds `value` (below `sleeper_bit`; an acquire load saw it). Spins for
/// `spin_rounds` rounds, then marks the word with `sleeper_bit` and blocks in the operating
/// system until a `publish` on the word (or a spurious wake-up) and checks again. The caller
/// guarantees that some running or runnable thread eventually publishes `value`, and that every
/// store to the word while a thread may wait on it goes through `publish`. Returns the time
/// spent past the spin (zero when the spin sufficed): a caller can tell a producer that was
/// merely busy from one that was not running.
inline std::chrono::steady_clock::duration await_value(std::uint32_t& word,
                                                       std::uint32_t value) noexcept {
    const std::atomic_ref<std::uint32_t> w(word);
    for (int round = 0; round < spin_rounds; ++round) {
        if (w.load(std::memory_order_acquire) == value) return {};
        spin_pause();
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t seen = w.load(std::memory_order_acquire);
    while (seen != value) {
        // A publish between the load and the mark makes the mark fail and shows the new value.
        if ((seen & sleeper_bit) == 0 &&
            !w.compare_exchange_weak(seen, seen | sleeper_bit, std::memory_order_acquire,
                                     std::memory_order_acquire)) {
            continue;
        }
        detail::sleep_on(&word, seen | sleeper_bit);
        seen = w.load(std::memory_order_acquire);
    }
    return std::chrono::steady_clock::now() - start;
}

/// Stores `value` (below `sleeper_bit`) into `word` (release) and wakes every thread blocked on
/// it in `await_value`: one atomic exchange, and a system call only when a waiter sleeps on
/// this very word.
inline void publish(std::uint32_t& word, std::uint32_t value) noexcept {
    const std::uint32_t old = std::atomic_ref<std::uint32_t>(word).exchange(
        value, std::memory_order_acq_rel);
    if ((old & sleeper_bit) != 0) detail::wake_all(&word);
}

}  // namespace tovek::parallel
