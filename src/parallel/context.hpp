#pragma once
// Which scoped pool the calling thread works for, and the runtime's one-time set-up.
//
// The work-stealing runtime cannot say which pool a thread serves, so the library keeps that
// itself: every task a primitive submits carries its submitter's pool, and a scoped pool's
// entry thread sets its own pool around each job. Nothing else submits tasks to the runtime,
// which keeps the record exact.

#include <cstddef>

namespace tovek::parallel {

/// The scoped pool the calling thread is working for, or nullptr for a thread outside every
/// scoped pool (the process-wide pool's workers included). The pointer is an identity only.
[[nodiscard]] const void* current_pool() noexcept;

/// True when the calling thread runs work of one of the library's scoped pools: a job
/// entered into such a pool, or a piece of a primitive started inside one.
[[nodiscard]] inline bool on_own_worker() noexcept { return current_pool() != nullptr; }

/// The stack of the runtime's worker threads, set once for the whole process before the
/// runtime starts its first thread: 16 MiB. No code may recurse to a depth that grows with
/// the input, so this is a margin, not a requirement.
inline constexpr std::size_t worker_stack_bytes = std::size_t{16} << 20;

/// Marks the calling thread as working for `pool` until the guard ends, then restores the
/// previous mark. Used by every task body of the primitives and by the entry threads.
class ContextGuard {
public:
    explicit ContextGuard(const void* pool) noexcept;
    ~ContextGuard();
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;

private:
    const void* saved_;
};

/// True while the calling thread runs the body of `parallel::alone` (and no task of a scope
/// spawned meanwhile): every primitive it starts then stays on it.
[[nodiscard]] bool on_alone() noexcept;

namespace detail {

/// Sets the calling thread's `on_alone` mark to `mark` until the guard ends, then restores
/// the previous one.
class AloneMark {
public:
    explicit AloneMark(bool mark) noexcept;
    ~AloneMark();
    AloneMark(const AloneMark&) = delete;
    AloneMark& operator=(const AloneMark&) = delete;

private:
    bool saved_;
};

/// Sets the process-wide worker stack before the runtime's first use. Cheap after the first
/// call (one initialised-static check); every primitive and every pool build calls it.
void ensure_runtime() noexcept;

}  // namespace detail
}  // namespace tovek::parallel
