// Scoped pools (arena + entry thread), the per-thread cache, and the sizing rules.

#include "parallel/pool.hpp"

#include <algorithm>
#include <bit>
#include <exception>
#include <limits>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include "tuning.hpp"

namespace tovek::parallel {

struct ScopedPool::Arena {
    // One slot is reserved for the entry thread, which joins the arena for each job.
    explicit Arena(std::size_t concurrency)
        : arena(static_cast<int>(concurrency), /*reserved_for_masters=*/1) {}
    tbb::task_arena arena;
};

ScopedPool::ScopedPool(std::size_t threads, std::size_t stack, std::size_t concurrency)
    : threads_(threads), stack_(stack), concurrency_(concurrency) {}

std::shared_ptr<ScopedPool> ScopedPool::build(std::size_t threads, std::size_t stack) {
    parallel::detail::ensure_runtime();
    // Above the limit the runtime would refuse the extra workers and say so on the standard
    // error; the clamp leaves results unchanged, which never depend on the worker count.
    const std::size_t concurrency = std::clamp<std::size_t>(threads, 1, worker_limit());
    std::shared_ptr<ScopedPool> pool(new ScopedPool(threads, stack, concurrency));
    try {
        pool->arena_ = std::make_unique<Arena>(concurrency);
        pool->arena_->arena.initialize();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return nullptr;  // the runtime refused the arena: no pool, no message
    }
    pool->entry_ = HopShared::start(stack);
    if (!pool->entry_) return nullptr;  // the system refused the thread or its stack
    return pool;
}

ScopedPool::~ScopedPool() {
    // No job is in flight: a poster holds a handle until its job has ended.
    if (entry_) entry_->shutdown();
}

void ScopedPool::in_arena(FnRef job) {
    parallel::ContextGuard mark(this);
    // Caught inside the arena and rethrown outside, so the payload reaches the caller
    // untouched by the runtime.
    std::exception_ptr panic;
    arena_->arena.execute([&] {
        try {
            job();
        } catch (...) {
            panic = std::current_exception();
        }
    });
    if (panic) std::rethrow_exception(panic);
}

void ScopedPool::install(FnRef job) {
    std::lock_guard serialised(posting_);
    auto inside = [&] { in_arena(job); };
    entry_->run(FnRef(inside));
}

void ScopedPool::run_here(FnRef job) {
    std::lock_guard serialised(posting_);
    in_arena(job);
}

PoolCache::PoolCache(PoolFactory factory) : factory_(std::move(factory)) {
    entries_.reserve(capacity);
}

PoolFactory PoolCache::replace_factory(PoolFactory factory) {
    return std::exchange(factory_, std::move(factory));
}

PoolHandle PoolCache::lookup(std::size_t threads, std::size_t stack) {
    const std::size_t wanted = adjust_stack(stack);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->threads == threads && it->stack >= wanted && (it->stack == 0) == (wanted == 0)) {
            std::rotate(it, it + 1, entries_.end());  // most recently used goes last
            return entries_.back().pool;
        }
    }
    PoolHandle pool = factory_(threads, wanted);
    if (!pool) return nullptr;  // refused: the cache stays exactly as it was
    if (entries_.size() == capacity) entries_.erase(entries_.begin());
    entries_.push_back(PoolEntry{threads, wanted, pool});
    return pool;
}

PoolCache& thread_pool_cache() {
    thread_local PoolCache cache;
    return cache;
}

PoolHandle scoped_pool(std::size_t threads, std::size_t stack) {
    return thread_pool_cache().lookup(threads, stack);
}

std::size_t adjust_stack(std::size_t stack) noexcept {
    constexpr std::size_t top = std::size_t{1} << 63;
    if (stack <= 1 || stack > top) return stack;
    return std::bit_ceil(stack);
}

std::size_t stack_for_depth(std::size_t depth) noexcept {
    constexpr std::size_t per_level = 32768;
    constexpr std::size_t lowest = std::size_t{16} << 20;
    constexpr std::size_t highest = std::size_t{8} << 30;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(depth, per_level, &bytes))
        bytes = std::numeric_limits<std::size_t>::max();
    return std::clamp(bytes, lowest, highest);
}

std::size_t all_cores() { return tovek::available_parallelism(); }

std::size_t worker_limit() {
    parallel::detail::ensure_runtime();
    const std::size_t runtime =
        static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
    const std::uint64_t mask = tovek::affinity_cpu_count();
    return mask == 0 ? runtime : std::min<std::size_t>(mask, runtime);
}

}  // namespace tovek::parallel
