#pragma once
// Shared machinery of the primitives: the panic slot, the range with a minimum piece length,
// and the piece runner that every loop primitive hands its work to.

#include <atomic>
#include <cstddef>
#include <exception>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "parallel/context.hpp"
#include "parallel/wake.hpp"

namespace tovek::parallel::detail {

/// Holds the first exception raised by any piece of one primitive call. Pieces capture into
/// it instead of letting the runtime see the exception (the runtime would cancel the pieces
/// not yet started, and every piece must run). The call rethrows once every piece is done.
class PanicSlot {
public:
    /// Keeps the exception being handled if no other was kept before. Call inside `catch`.
    void capture() noexcept {
        if (!taken_.exchange(true, std::memory_order_acq_rel)) error_ = std::current_exception();
    }
    /// Rethrows the kept exception, if any. Call only after every piece has finished.
    void rethrow_if_any() const {
        if (taken_.load(std::memory_order_acquire)) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> taken_{false};
    std::exception_ptr error_;
};

/// A half-open index range that the runtime halves at its midpoint while both halves keep at
/// least `min` indices and the optional stop flag is clear. It has no proportional split, so
/// no partitioner can cut a piece shorter than `min` (unless the whole range is shorter).
class MinRange {
public:
    MinRange(std::size_t lo, std::size_t hi, std::size_t min,
             const std::atomic<bool>* stop = nullptr) noexcept
        : lo_(lo), hi_(hi), min_(min), stop_(stop) {}
    MinRange(MinRange& left, tbb::split) noexcept
        : lo_(left.lo_ + (left.hi_ - left.lo_) / 2), hi_(left.hi_), min_(left.min_),
          stop_(left.stop_) {
        left.hi_ = lo_;
    }

    bool empty() const noexcept { return lo_ >= hi_; }
    // size / 2 >= min  <=>  size >= 2 * min, without overflow.
    bool is_divisible() const noexcept {
        return (hi_ - lo_) / 2 >= min_ &&
               !(stop_ != nullptr && stop_->load(std::memory_order_relaxed));
    }
    std::size_t begin() const noexcept { return lo_; }
    std::size_t end() const noexcept { return hi_; }

private:
    std::size_t lo_;
    std::size_t hi_;
    std::size_t min_;
    const std::atomic<bool>* stop_;
};

/// True when 0..n cannot be cut into two pieces of at least `min` (min >= 1): such a loop is
/// one piece and runs on the calling thread.
inline bool single_piece(std::size_t n, std::size_t min) noexcept { return n / 2 < min; }

/// Runs `piece(lo, hi)` over pieces of 0..n, each at least `min` long (min >= 1, n >= 2 * min),
/// on the current pool. Every piece runs to its end even when another raises; the first
/// exception is rethrown after all have finished. Each piece runs with the caller's pool mark.
/// Threads woken ahead for a loop (`WakeAhead`) stop waiting before the pieces are posted.
/// Under `alone` the whole range is one piece on the calling thread.
template <class Piece>
void run_pieces(std::size_t n, std::size_t min, const Piece& piece,
                const std::atomic<bool>* stop = nullptr) {
    ensure_runtime();
    if (on_alone()) {
        piece(std::size_t{0}, n);
        return;
    }
    loop_starts();
    const void* pool = current_pool();
    PanicSlot panic;
    tbb::parallel_for(
        MinRange(0, n, min, stop),
        [&](const MinRange& r) {
            ContextGuard guard(pool);
            try {
                piece(r.begin(), r.end());
            } catch (...) {
                panic.capture();
            }
        },
        tbb::auto_partitioner{});
    panic.rethrow_if_any();
}

}  // namespace tovek::parallel::detail
