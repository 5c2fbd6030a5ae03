#pragma once
// Scoped worker pools of a chosen size and stack, cached per calling thread, and the three
// small rules that pick a pool's size and stack.
//
// A scoped pool is an arena of the work-stealing runtime plus one entry thread started with
// the requested stack. Jobs entered from a thread that does not work for the pool are posted
// to the entry thread, which runs them inside the arena: the job's top level runs on the
// requested stack; its nested pieces run on the runtime's workers, whose stack is one
// process-wide size (parallel::worker_stack_bytes).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "parallel/hop.hpp"
#include "parallel/context.hpp"

namespace tovek::parallel {

/// One worker pool: `threads` workers (the entry thread among them) and an entry thread with
/// a stack of at least `stack` bytes. Held through `PoolHandle`; its threads end when the
/// last handle goes.
class ScopedPool {
public:
    /// Builds a pool; nullptr, silently, when the operating system refuses the entry thread
    /// or its stack, or the runtime refuses the arena. The arena's size is `threads` clamped
    /// to [1, worker_limit()]: counts up to 2^64 − 1 are accepted, and the pool never asks the
    /// runtime for more workers than the process may run on.
    [[nodiscard]] static std::shared_ptr<ScopedPool> build(std::size_t threads,
                                                           std::size_t stack);
    ~ScopedPool();
    ScopedPool(const ScopedPool&) = delete;
    ScopedPool& operator=(const ScopedPool&) = delete;

    /// The worker count asked for.
    std::size_t threads() const noexcept { return threads_; }
    /// The stack asked for, in bytes (0: the runtime's default).
    std::size_t stack() const noexcept { return stack_; }
    /// The arena's thread count after the clamp: what `parallel::threads()` says inside.
    std::size_t concurrency() const noexcept { return concurrency_; }
    /// True when the calling thread works for this pool.
    bool is_current() const noexcept { return parallel::current_pool() == this; }

    /// Runs `job` once inside this pool from a thread that does not work for it: the entry
    /// thread runs it in the arena while the caller sleeps and runs nothing else. Callers are
    /// served one at a time. An exception of the job is rethrown here, payload unchanged.
    void install(FnRef job);

    /// Runs `job` once inside this pool on the calling thread itself, which takes the arena's
    /// reserved slot for the job's duration: nothing is handed over, no thread is woken, and
    /// the job's top level runs on the caller's stack, not the pool's. Meant for a pool of one
    /// worker, whose arena has no other thread, from a thread that does not work for it.
    /// Callers are served one at a time, with `install`'s callers among them. An exception of
    /// the job is rethrown here, payload unchanged.
    void run_here(FnRef job);

private:
    struct Arena;
    ScopedPool(std::size_t threads, std::size_t stack, std::size_t concurrency);
    /// Runs `job` in the arena on the calling thread, marked as working for this pool.
    void in_arena(FnRef job);

    std::size_t threads_;
    std::size_t stack_;
    std::size_t concurrency_;
    std::unique_ptr<Arena> arena_;
    std::shared_ptr<HopShared> entry_;
    std::mutex posting_;
};

/// A shared handle to a pool; empty means "no pool".
using PoolHandle = std::shared_ptr<ScopedPool>;

/// Builds a pool for (threads, adjusted stack); returns an empty handle when it cannot.
using PoolFactory = std::function<PoolHandle(std::size_t threads, std::size_t stack)>;

/// One cached pool: the worker count asked for, the stack it was built with (after the
/// power-of-two adjustment), and the handle.
struct PoolEntry {
    std::size_t threads;
    std::size_t stack;
    PoolHandle pool;
};

/// A cache of up to four pools, least recently used first. Each thread has its own
/// (`thread_pool_cache`); the class is separate so that tests can give it another factory.
class PoolCache {
public:
    static constexpr std::size_t capacity = 4;

    explicit PoolCache(PoolFactory factory = &ScopedPool::build);

    /// The cached or newly built pool of `threads` workers with a stack of at least `stack`
    /// bytes (0 = the runtime default). The stack is first raised to a power of two (values
    /// above 2^63 and 0 and 1 stay). A pool built with stack 0 serves only stack-0 requests;
    /// one built with a stack serves any non-zero request up to it. A hit moves its entry to
    /// the end and allocates nothing. A miss builds first, then evicts the least recently
    /// used entry if the cache is full. A refused build returns an empty handle and leaves
    /// the cache unchanged. Callers pass threads >= 1.
    [[nodiscard]] PoolHandle lookup(std::size_t threads, std::size_t stack);

    /// The entries, least recently used first.
    std::span<const PoolEntry> entries() const noexcept { return entries_; }

    /// Replaces the factory used for misses; returns the previous one.
    PoolFactory replace_factory(PoolFactory factory);

private:
    std::vector<PoolEntry> entries_;
    PoolFactory factory_;
};

/// The calling thread's pool cache, created empty on first use and destroyed (releasing its
/// handles) when the thread ends.
PoolCache& thread_pool_cache();

/// `thread_pool_cache().lookup(threads, stack)`.
[[nodiscard]] PoolHandle scoped_pool(std::size_t threads, std::size_t stack);


/// All logical cores: the value every worker count of 0 stands for. The operating system's
/// available parallelism, `tovek::available_parallelism()` (the CPU affinity, lowered by a
/// control-group CPU quota), 1 when the system cannot tell. Read afresh at each call.
[[nodiscard]] std::size_t all_cores();

/// The most workers a pool gets: the CPUs of the calling thread's affinity mask, and never
/// more than the runtime's own default concurrency (fixed when it started, and the largest
/// count it serves without complaint). At least 1; one system call, read afresh at each call.
/// More workers than this would only queue for the same CPUs, and every result is the same
/// for any worker count.
[[nodiscard]] std::size_t worker_limit();

/// The stack rule of `PoolCache::lookup`: a value above 1 is raised to the next power of two;
/// 0, 1 and values above 2^63 stay.
[[nodiscard]] std::size_t adjust_stack(std::size_t stack) noexcept;

/// Worker stack bytes for a tree of `depth` levels: depth · 32 KiB (saturating), clamped to
/// [16 MiB, 8 GiB].
[[nodiscard]] std::size_t stack_for_depth(std::size_t depth) noexcept;

/// The height of a supernode forest, counted in supernodes: a supernode without children has
/// height 1, any other 1 + its tallest child; the result is the tallest root, 0 for no
/// supernodes. `children_of(node)` gives a node's child indices, each below the node count.
/// Iterative (an explicit stack), O(nodes + children) time and memory.
template <std::ranges::random_access_range Nodes, class ChildrenOf = std::identity>
    requires std::ranges::sized_range<Nodes> &&
             std::ranges::input_range<
                 std::invoke_result_t<ChildrenOf&, std::ranges::range_reference_t<Nodes>>>
[[nodiscard]] std::size_t supernode_tree_depth(const Nodes& nodes, ChildrenOf children_of = {}) {
    const std::size_t m = std::ranges::size(nodes);
    if (m == 0) return 0;
    const auto child = [&](std::size_t s, std::size_t k) -> std::size_t {
        return static_cast<std::size_t>(
            std::ranges::begin(children_of(std::ranges::begin(nodes)[s]))[k]);
    };
    const auto child_count = [&](std::size_t s) -> std::size_t {
        return static_cast<std::size_t>(
            std::ranges::size(children_of(std::ranges::begin(nodes)[s])));
    };

    std::vector<std::size_t> height(m, 0);
    std::vector<bool> is_child(m, false);
    for (std::size_t s = 0; s < m; ++s) {
        for (std::size_t k = 0; k < child_count(s); ++k) {
            TOVEK_ASSERT(child(s, k) < m, "a child index names a supernode of the forest");
            is_child[child(s, k)] = true;
        }
    }

    std::size_t deepest = 0;
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // (supernode, next child position)
    for (std::size_t root = 0; root < m; ++root) {
        if (is_child[root]) continue;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            auto& [s, next] = stack.back();
            if (next < child_count(s)) {
                const std::size_t c = child(s, next);
                ++next;
                stack.emplace_back(c, 0);  // invalidates s and next; the loop re-reads them
                continue;
            }
            std::size_t tallest = 0;
            for (std::size_t k = 0; k < child_count(s); ++k)
                tallest = std::max(tallest, height[child(s, k)]);
            height[s] = tallest + 1;
            deepest = std::max(deepest, height[s]);
            stack.pop_back();
        }
    }
    return deepest;
}

}  // namespace tovek::parallel
