#pragma once
// Busy-waiting on a flag that another running piece sets: the processor's spin-wait hint, with
// the processor given back to the operating system now and then.
//
// A piece that spins must not wait on the runtime (start or join nested parallel work, take a
// lock that such work could need) while another piece still waits on it; the wait then always
// ends because the piece it waits on is running, not queued behind it.

#include <concepts>
#include <cstdint>
#include <thread>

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

/// Calls `done()` until it holds. Retries are counted from 1; before a retry whose count is a
/// multiple of 1024 the thread yields to the operating system, before every other retry it
/// issues `spin_pause()`. No timeout: the caller guarantees that `done()` eventually holds.
template <class Done>
requires std::predicate<Done&>
void spin_until(Done&& done) {
    for (std::uint64_t retry = 1; !done(); ++retry) {
        if (retry % 1024 == 0) {
            std::this_thread::yield();
        } else {
            spin_pause();
        }
    }
}

}  // namespace tovek::parallel
