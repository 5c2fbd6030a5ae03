#pragma once
// Pools of growable scratch buffers shared by the node jobs of a supernodal factorization.
//
// A node job needs a handful of buffers for one supernode (or one panel of it). Instead of
// allocating them per node, it takes them from a `ScratchPool`: a stack of parked buffers under a
// spin lock. `take` lends the most recently parked buffer (or a fresh, empty one) as a `Lent`
// handle; when the handle goes out of scope the buffer returns to the stack, unless its counted
// size exceeds 256 KiB, in which case it is freed so that one large front does not pin its
// memory for the rest of the factorization. The lock is held for one pop or one push only.
//
// Counted size: the sum over a buffer's components of reserved capacity times element size
// (4 for a 32-bit index, 8 for a 64-bit index, the scalar's size for a value, 1 for a byte),
// whatever lengths are in use. A buffer type B is poolable when `scratch_bytes(const B&)` is
// found for it, here or next to B.

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/spin.hpp"

namespace tovek::numeric::supernodal {

/// The largest counted size, in bytes, of a buffer that goes back to its pool.
inline constexpr std::size_t scratch_keep_bytes = 262144;

/// Counted size of one growable buffer: capacity × element size.
template <class X, class A>
[[nodiscard]] std::size_t scratch_bytes(const std::vector<X, A>& v) noexcept {
    return v.capacity() * sizeof(X);
}

/// Counted size of a fixed group of buffers (the triple of value buffers of a node update).
template <class X, class A, std::size_t N>
[[nodiscard]] std::size_t scratch_bytes(const std::array<std::vector<X, A>, N>& group) noexcept {
    std::size_t bytes = 0;
    for (const auto& v : group) bytes += scratch_bytes(v);
    return bytes;
}

/// A buffer type a `ScratchPool` can hold: built empty, moved in and out of the stack, with a
/// counted size.
template <class B>
concept Poolable = std::default_initializable<B> && std::move_constructible<B> &&
                   requires(const B& b) {
                       { scratch_bytes(b) } noexcept -> std::convertible_to<std::size_t>;
                   };

template <Poolable B>
class ScratchPool;

/// A buffer lent by a `ScratchPool`, used in place through the handle. Dropping the handle
/// gives the buffer back (parked when its counted size is at most `scratch_keep_bytes`, freed
/// otherwise). The handle must not outlive its pool. Move-only.
template <Poolable B>
class Lent {
public:
    Lent(Lent&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), value_(std::move(other.value_)) {}
    Lent& operator=(Lent&&) = delete;
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() {
        if (pool_ != nullptr) pool_->give_back(std::move(value_));
    }

    B& operator*() noexcept { return value_; }
    const B& operator*() const noexcept { return value_; }
    B* operator->() noexcept { return &value_; }
    const B* operator->() const noexcept { return &value_; }

private:
    friend class ScratchPool<B>;
    Lent(ScratchPool<B>& pool, B value) : pool_(&pool), value_(std::move(value)) {}

    ScratchPool<B>* pool_;
    B value_;
};

/// A stack of parked buffers of type B under a spin lock, handed out last in, first out. It starts
/// empty, grows only by returned buffers and never trims itself; everything parked is freed
/// with the pool. Any thread may take and return concurrently. A parked buffer keeps its
/// capacity, length and contents: users set the lengths they need after taking it.
template <Poolable B>
class ScratchPool {
public:
    ScratchPool() = default;
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    /// Lends the most recently parked buffer, or a fresh empty one when none is parked.
    /// Cost: one lock for the pop. Throws `std::bad_alloc` only when the stack's own room for
    /// the buffers out on loan cannot grow.
    [[nodiscard]] Lent<B> take() {
        const Hold hold(busy_);
        // Room for every buffer out on loan is reserved here, so that giving one back never
        // allocates (a handle's destructor cannot report a failure).
        stack_.reserve(stack_.size() + out_.load(std::memory_order_relaxed) + 1);
        out_.fetch_add(1, std::memory_order_relaxed);
        if (stack_.empty()) return Lent<B>(*this, B{});
        B value = std::move(stack_.back());
        stack_.pop_back();
        return Lent<B>(*this, std::move(value));
    }

private:
    friend class Lent<B>;

    void give_back(B&& value) noexcept {
        // The size test runs before the lock; a large buffer is freed without taking it.
        if (scratch_bytes(value) > scratch_keep_bytes) {
            out_.fetch_sub(1, std::memory_order_relaxed);
            B dropped(std::move(value));
            return;
        }
        const Hold hold(busy_);
        out_.fetch_sub(1, std::memory_order_relaxed);
        stack_.push_back(std::move(value));  // within the capacity reserved by `take`
    }

    // The stack's guard, held for one pop or one push. A thread that finds it taken spins
    // instead of sleeping in the operating system as a mutex's waiter does: the node jobs of a
    // parallel walk take and return several buffers each, and on a small forest a sleep and its
    // wake-up per collision cost more than the jobs. After `parallel::spin_rounds` rounds it
    // yields the core, in case the holder was preempted.
    class Hold {
    public:
        explicit Hold(std::atomic<bool>& busy) noexcept : busy_(busy) {
            int round = 0;
            while (busy_.exchange(true, std::memory_order_acquire)) {
                while (busy_.load(std::memory_order_relaxed)) {
                    if (++round < parallel::spin_rounds) parallel::spin_pause();
                    else std::this_thread::yield();
                }
            }
        }
        ~Hold() { busy_.store(false, std::memory_order_release); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::atomic<bool>& busy_;
    };

    std::atomic<bool> busy_{false};
    std::vector<B> stack_;
    std::atomic<std::size_t> out_{0};  // buffers on loan
};

}  // namespace tovek::numeric::supernodal
