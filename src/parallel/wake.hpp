#pragma once
// Waking the current pool's threads ahead of a parallel loop, so that their wake-up overlaps
// the serial work the caller does before the loop.
//
// The runtime puts a thread that found no work to sleep soon after, and wakes sleeping threads
// only when work is posted, one after another: a loop that starts on a sleeping pool waits
// tens to hundreds of microseconds for its first pieces to be taken up, longer on a crowded
// machine. A caller that knows it is about to run a loop asks for its helpers early: each of them
// is handed a wait that spins (with the processor's spin-wait hint) until the next parallel
// loop of the process begins, until the request ends, or for at most `wake_spin_limit`,
// whichever comes first, and then takes up the loop's pieces like any thread of the pool.
//
// The helpers only wait: they touch no data, so nothing a loop computes depends on them, and a
// helper that starts after the loop began (or after the request ended) returns at once.

#include <chrono>
#include <cstddef>

namespace tovek::parallel {

/// The longest a woken helper spins waiting for the loop it was woken for. A request ends the
/// spins sooner; the bound keeps a request whose loop never comes from holding cores.
inline constexpr std::chrono::microseconds wake_spin_limit{1000};

/// A request for up to `helpers` threads of the current pool to be awake when the caller's next
/// parallel loop starts. Construction posts one wait per helper, less the waits of earlier
/// requests still pending (nothing when `helpers` is 0); the first parallel loop started
/// anywhere afterwards, or the end of the request, ends every pending wait, and a wait never
/// spins longer than `limit`.
class WakeAhead {
public:
    explicit WakeAhead(std::size_t helpers,
                       std::chrono::microseconds limit = wake_spin_limit);
    ~WakeAhead();
    WakeAhead(const WakeAhead&) = delete;
    WakeAhead& operator=(const WakeAhead&) = delete;

    /// The waits this request posted.
    [[nodiscard]] std::size_t posted() const noexcept { return posted_; }

private:
    std::size_t posted_ = 0;
};

namespace detail {

/// Ends the pending waits of every request: called by each parallel loop as it starts. One
/// relaxed load when no wait is pending.
void loop_starts() noexcept;

/// The waits posted and not yet ended.
[[nodiscard]] std::size_t pending_waits() noexcept;

}  // namespace detail
}  // namespace tovek::parallel
