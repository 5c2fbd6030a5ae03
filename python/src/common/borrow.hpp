#pragma once
// Shared and exclusive borrows of a Python object's C++ value, held across released GIL.

#include <atomic>
#include <cstdint>

#include "common/errors.hpp"

namespace tovek::py {

/// Borrow state of one object: the number of shared borrows, or -1 while borrowed exclusively.
class BorrowFlag {
public:
    /// Takes a shared borrow, or raises RuntimeError "Already mutably borrowed".
    void acquire_shared() {
        std::int64_t v = state_.load(std::memory_order_relaxed);
        do {
            if (v < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire));
    }
    /// Takes the exclusive borrow, or raises RuntimeError "Already borrowed".
    void acquire_exclusive() {
        std::int64_t expected = 0;
        if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire))
            raise(PyExc_RuntimeError, "Already borrowed");
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<std::int64_t> state_{0};
};

/// A shared borrow for the guard's lifetime.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : flag_(f) { flag_.acquire_shared(); }
    ~SharedBorrow() { flag_.release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

/// The exclusive borrow for the guard's lifetime.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : flag_(f) { flag_.acquire_exclusive(); }
    ~ExclusiveBorrow() { flag_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace tovek::py
