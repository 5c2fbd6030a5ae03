/*
 * Tests how jobs get onto a pool: enter on a given ScopedPool, and Threads::run, run_alone and
 * in_scoped_pool, which go through the calling thread's pool cache. land sends a small job down
 * one of these routes and reports where it ran as a Landing. A cache belongs to one thread, so
 * tests that look at its keys work inside on_fresh_thread and read them before that thread ends.
 * Results, error values and exceptions must come back unchanged, and a refused pool must not stop
 * the job from running.
 */
#include "parallel/runner.hpp"

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "error.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "parallel/threads.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"
#include "parallel/maps.hpp"
#include "support/calling_contexts.hpp"

namespace tovek::parallel {
namespace {

using tovek::testing::Boom;
using tovek::testing::nap;
using Keys = std::vector<std::pair<std::size_t, std::size_t>>;

constexpr std::size_t MiB = std::size_t{1} << 20;

// Asks the running thread for its actual stack size. A failed query gives 0, which fails the
// comparisons with an explicit stack size.
std::size_t own_stack_bytes() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// Reads the cache of the thread that calls it, so it has to run on the thread whose lookups are of
// interest.
Keys cache_keys() {
    Keys out;
    for (const auto& e : thread_pool_cache().entries()) out.emplace_back(e.threads, e.stack);
    return out;
}

/// Runs `f` on a new thread, so that it starts with an empty pool cache, and returns its
/// result. The cache goes with the thread.
template <class F>
auto on_fresh_thread(F f) {
    // The result is created empty and assigned on the new thread, so its type needs a default
    // constructor and assignment. An exception that left f would end the process, so jobs that
    // throw are caught inside f.
    decltype(f()) result{};
    std::thread t([&] { result = f(); });
    // The join makes the write to result visible here and keeps the captured references alive
    // until the thread is done.
    t.join();
    return result;
}

// Where a job ran, as seen from inside it.
struct Landing {
    bool on_caller = false;
    bool own_worker = false;
    std::size_t threads = 0;
    std::size_t stack = 0;
};

// The run argument takes a job, sends it along the route under test and returns the job's result.
// The caller's id is taken before the job starts, so on_caller tells whether the route switched
// threads.
template <class Run>
Landing land(Run run) {
    const auto caller = std::this_thread::get_id();
    return run([&] {
        return Landing{std::this_thread::get_id() == caller, on_own_worker(),
                       parallel::threads(), own_stack_bytes()};
    });
}

TEST(Enter, FromAThreadOutsideEveryPoolRunsOnThePoolsEntryThread) {
    const PoolHandle pool = ScopedPool::build(3, 64 * MiB);
    ASSERT_TRUE(pool);

    const Landing l = land([&](auto job) { return enter(*pool, job); });

    EXPECT_FALSE(l.on_caller);
    EXPECT_TRUE(l.own_worker);
    EXPECT_EQ(l.threads, std::min<std::size_t>(3, worker_limit()));
    EXPECT_GE(l.stack, 64 * MiB);
}

TEST(Enter, FromAThreadOfTheSamePoolRunsInline) {
    const PoolHandle pool = ScopedPool::build(4, 0);
    ASSERT_TRUE(pool);

    // The outer enter moves the test onto a thread of the pool; from there a second enter to the
    // same pool must stay on its thread.
    const auto [top_inline, pieces_inline] = enter(*pool, [&] {
        const Landing top = land([&](auto job) { return enter(*pool, job); });
        std::atomic<int> inline_pieces{0};
        parallel::for_each(32, 1, [&](std::size_t) {
            nap();
            // Pieces may run on other threads of the pool than the entry thread, and entering from
            // those must be inline too.
            const Landing l = land([&](auto job) { return enter(*pool, job); });
            inline_pieces += l.on_caller ? 1 : 0;
        });
        return std::pair(top.on_caller, inline_pieces.load());
    });

    EXPECT_TRUE(top_inline);
    EXPECT_EQ(pieces_inline, 32);
}

// Set on a thread while it is blocked entering a foreign pool.
thread_local bool blocked_in_enter = false;

TEST(Enter, FromAWorkerOfAForeignPoolRunsThereWhileTheCallerRunsNothingElse) {
    const PoolHandle outer = ScopedPool::build(4, 0);
    const PoolHandle target = ScopedPool::build(2, 32 * MiB);
    ASSERT_TRUE(outer && target);
    std::atomic<int> ran_while_blocked{0};
    std::atomic<int> on_target{0};
    std::atomic<int> handed_over{0};
    // Called at the start of each piece and job. The flag belongs to the thread, so a set flag
    // here means that a thread waiting in enter has picked up other work on top of its blocked
    // piece.
    const auto check = [&] { ran_while_blocked += blocked_in_enter ? 1 : 0; };

    enter(*outer, [&] {
        parallel::for_each(64, 1, [&](std::size_t i) {
            check();
            nap();
            // Only pieces 0, 16, 32 and 48 enter the target, hence the expected counts of 4 below.
            if (i % 16 != 0) return;
            const auto caller = std::this_thread::get_id();
            blocked_in_enter = true;
            enter(*target, [&] {
                check();
                handed_over += std::this_thread::get_id() != caller ? 1 : 0;
                on_target += target->is_current() && parallel::threads() == 2 &&
                                     own_stack_bytes() >= 32 * MiB
                                 ? 1
                                 : 0;
                parallel::for_each(32, 1, [&](std::size_t) {
                    check();
                    nap();
                });
            });
            blocked_in_enter = false;
        });
    });

    EXPECT_EQ(ran_while_blocked.load(), 0);
    EXPECT_EQ(handed_over.load(), 4);
    EXPECT_EQ(on_target.load(), 4);
}

TEST(Enter, PassesErrorValuesAndPanicsThroughOnEveryPath) {
    const PoolHandle pool = ScopedPool::build(2, 0);
    const PoolHandle foreign = ScopedPool::build(2, 0);
    ASSERT_TRUE(pool && foreign);
    const auto erring = []() -> Result<std::string> {
        return fail(TovekError::invalid_input("bad column"));
    };
    const auto panicking = []() -> Result<std::string> { throw Boom{41}; };
    const auto fine = []() -> Result<std::string> { return std::string("ok"); };
    // Each path: enter `pool` from outside, from its own thread, from a foreign pool's thread.
    const auto paths = [&](auto job) {
        std::vector<Result<std::string>> out;
        out.push_back(enter(*pool, job));
        out.push_back(enter(*pool, [&] { return enter(*pool, job); }));
        out.push_back(enter(*foreign, [&] { return enter(*pool, job); }));
        return out;
    };

    for (const auto& r : paths(erring)) EXPECT_EQ(r.error(), TovekError::invalid_input("bad column"));
    // A throw would leave the paths helper before its other entries ran, so each route is tried
    // separately here.
    for (int path = 0; path < 3; ++path) {
        SCOPED_TRACE(path);
        std::size_t caught = 0;
        try {
            if (path == 0) (void)enter(*pool, panicking);
            if (path == 1) (void)enter(*pool, [&] { return enter(*pool, panicking); });
            if (path == 2) (void)enter(*foreign, [&] { return enter(*pool, panicking); });
        } catch (const Boom& b) {
            caught = b.index;
        }
        EXPECT_EQ(caught, 41u);
    }
    for (const auto& r : paths(fine)) EXPECT_EQ(r.value(), "ok");  // the next entry works
}

// A predictor that records its calls and answers a fixed count.
struct Recorder {
    std::size_t answer;
    int calls = 0;
    std::uint64_t cap = 0;
    bool on_caller = true;
    // Set when the Recorder is created, so it must be created on the thread that will call the
    // runner.
    std::thread::id caller = std::this_thread::get_id();

    // The returned function points back to this object, so the Recorder must outlive the run.
    // on_caller can only turn from true to false, and it stays true if there was no call.
    auto predictor() {
        return [this](std::uint64_t c) {
            ++calls;
            cap = c;
            on_caller = on_caller && std::this_thread::get_id() == caller;
            return std::uint64_t{answer};
        };
    }
};

TEST(ThreadsRun, AmbientRunsOnTheCallerWithoutPredictingOrTouchingTheCache) {
    const auto [l, keys, calls] = on_fresh_thread([] {
        Recorder rec{9};
        const Landing l = land([&](auto job) {
            // Ambient ignores the count of 3 and the 64 MiB stack alike: no pool is looked up.
            return Threads{Threads::Ambient, 3}.run(64 * MiB, rec.predictor(), job);
        });
        return std::tuple(l, cache_keys(), rec.calls);
    });

    EXPECT_TRUE(l.on_caller);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(calls, 0);
}

TEST(ThreadsRun, ResolvesTheCountOnceAndLooksUpThatPool) {
    // Counts and caps are first lowered to the workers that can run.
    const std::size_t limit = worker_limit();
    const std::size_t cores = std::min(all_cores(), limit);
    const auto at_most = [&](std::size_t count) { return std::min(count, limit); };
    struct Case {
        std::string_view name;
        Threads budget;
        std::size_t stack;
        std::size_t predicted;  // the predictor's answer
        int predictor_calls;
        std::uint64_t predictor_cap;
        Keys keys;
    };
    // The answer 9 in the fixed cases would show up in the key if the predictor were used. With
    // Auto and a cap of 5, an answer of 2 gives the key {2, 0} where the limit allows two workers.
    // stack_for_depth(1000) is 32768000 bytes, which the cache raises to 32 MiB.
    const Case cases[] = {
        {"fixed count", {Threads::Fixed, 3}, 0, 9, 0, 0, {{at_most(3), 0}}},
        {"fixed zero means all cores", {Threads::Fixed, 0}, 0, 9, 0, 0, {{cores, 0}}},
        {"auto asks the predictor", {Threads::Auto, 5}, 0, 2, 1, at_most(5), {{at_most(2), 0}}},
        {"auto cap zero means all cores", {Threads::Auto, 0}, 0, 3, 1, cores,
         {{at_most(3), 0}}},
        {"predicted zero counts as one", {Threads::Auto, 5}, 0, 0, 1, at_most(5), {{1, 0}}},
        {"deep tree stack", {Threads::Fixed, 2}, stack_for_depth(1000), 9, 0, 0,
         {{at_most(2), 32 * MiB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto [l, keys, rec] = on_fresh_thread([&] {
            Recorder rec{c.predicted};
            const Landing l = land(
                [&](auto job) { return c.budget.run(c.stack, rec.predictor(), job); });
            return std::tuple(l, cache_keys(), rec);
        });

        EXPECT_FALSE(l.on_caller);
        EXPECT_TRUE(l.own_worker);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(rec.calls, c.predictor_calls);
        if (c.predictor_calls > 0) {
            EXPECT_EQ(rec.cap, c.predictor_cap);
        }
        EXPECT_TRUE(rec.on_caller);
        EXPECT_GE(l.stack, c.keys.front().second);
        EXPECT_EQ(l.threads, c.keys.front().first);
    }
}

TEST(ThreadsRun, OnAScopedPoolStackZeroStaysAfterPredictingButAStackGoesToTheWorkersOwnCache) {
    const auto [zero_inline, zero_calls, zero_keys, deep_inline, deep_stack, deep_keys] =
        on_fresh_thread([] {
            // The outer run only serves to get onto the entry thread of a scoped pool; what
            // follows happens there.
            return Threads{Threads::Fixed, 2}.run(0, solve_predictor, [] {
                const auto self = std::this_thread::get_id();
                Recorder rec{7};
                const bool zero_inline = Threads{Threads::Auto, 5}.run(
                    0, rec.predictor(), [&] { return std::this_thread::get_id() == self; });
                const Keys zero_keys = cache_keys();
                // Both budgets ask for two workers, yet the current pool was requested with the
                // default stack and not with 32 MiB, so the job must move to another pool.
                const Landing deep = land([](auto job) {
                    return Threads{Threads::Fixed, 2}.run(32 * MiB, solve_predictor, job);
                });
                return std::tuple(zero_inline, rec.calls, zero_keys, deep.on_caller, deep.stack,
                                  cache_keys());
            });
        });

    EXPECT_TRUE(zero_inline);
    EXPECT_EQ(zero_calls, 1);         // the count is resolved before the worker test
    EXPECT_TRUE(zero_keys.empty());  // the entry thread's own cache was not touched
    EXPECT_FALSE(deep_inline);
    EXPECT_GE(deep_stack, 32 * MiB);
    EXPECT_EQ(deep_keys, (Keys{{2, 32 * MiB}}));
}

TEST(ThreadsRun, ARefusedPoolRunsTheJobOnTheCallerWithTheSameResult) {
    const auto [l, value, failed, keys] = on_fresh_thread([] {
        (void)thread_pool_cache().replace_factory(
            [](std::size_t, std::size_t) -> PoolHandle { return nullptr; });
        // From here on each pool build on this thread is refused; the replaced factory disappears
        // with the thread and its cache.
        const Threads budget{Threads::Fixed, 4};
        const Landing l = land([&](auto job) { return budget.run(0, solve_predictor, job); });
        const Result<int> value = budget.run(stack_for_depth(1), solve_predictor, [] {
            return Result<int>(
                parallel::map(100, 1, [](std::size_t i) { return static_cast<int>(i); }).back());
        });
        const Result<int> failed = budget.run(0, solve_predictor, []() -> Result<int> {
            return fail(TovekError::invalid_input("bad column"));
        });
        return std::tuple(l, value, failed, cache_keys());
    });

    EXPECT_TRUE(l.on_caller);
    EXPECT_EQ(value.value(), 99);
    EXPECT_EQ(failed.error(), TovekError::invalid_input("bad column"));
    EXPECT_TRUE(keys.empty());
}

TEST(ThreadsRun, FromAProcessWideWorkerHandsOverEvenWithStackZero) {
    std::atomic<int> handed_over{0};

    // No scoped pool is involved at this level, so stack 0 is no reason to stay: all 8 pieces have
    // to land on a pool of two.
    parallel::for_each(8, 1, [&](std::size_t) {
        nap();
        const Landing l = land(
            [](auto job) { return Threads{Threads::Fixed, 2}.run(0, solve_predictor, job); });
        handed_over += !l.on_caller && l.own_worker && l.threads == 2 ? 1 : 0;
    });

    EXPECT_EQ(handed_over.load(), 8);
}

TEST(ThreadsRun, APanicReachesTheCallerAfterTheHandleIsReleased) {
    const auto [caught, holders] = on_fresh_thread([] {
        std::size_t caught = 0;
        try {
            Threads{Threads::Fixed, 2}.run(0, solve_predictor, [] { throw Boom{3}; });
        } catch (const Boom& b) {
            caught = b.index;
        }
        // The cache holds one reference. A second one would mean that the runner's handle was
        // still held after the exception had passed through.
        return std::pair(caught, thread_pool_cache().entries().front().pool.use_count());
    });

    EXPECT_EQ(caught, 3u);
    EXPECT_EQ(holders, 1);
}

// One worker on the calling thread: the job and its loops stay there, the pool of one is
// cached with stack 0, and error values and panics come back as from any other runner.
TEST(RunAlone, RunsOnTheCallerAsTheOneWorkerOfItsPool) {
    const auto [l, loop_here, keys, failed, caught] = on_fresh_thread([] {
        const auto caller = std::this_thread::get_id();
        const Landing l = land([](auto job) { return run_alone(job); });
        const bool loop_here = run_alone([&] {
            std::atomic<int> away{0};
            // Pieces of a single index give other threads many chances to join in, so none doing
            // so shows that the loop is confined to the caller.
            parallel::for_each(1000, 1, [&](std::size_t) {
                if (std::this_thread::get_id() != caller) ++away;
            });
            return away.load() == 0;
        });
        const Result<int> failed = run_alone([]() -> Result<int> {
            return fail(TovekError::invalid_input("bad column"));
        });
        std::size_t caught = 0;
        try {
            run_alone([] { throw Boom{4}; });
        } catch (const Boom& b) {
            caught = b.index;
        }
        return std::tuple(l, loop_here, cache_keys(), failed, caught);
    });

    EXPECT_TRUE(l.on_caller);
    EXPECT_TRUE(l.own_worker);
    EXPECT_EQ(l.threads, 1u);
    EXPECT_TRUE(loop_here);
    // The four jobs share one entry, keyed by one worker and the default stack.
    EXPECT_EQ(keys, (Keys{{1, 0}}));
    EXPECT_EQ(failed.error(), TovekError::invalid_input("bad column"));
    EXPECT_EQ(caught, 4u);
}

TEST(InScopedPool, FromAProcessWideWorkerHandsOverEvenWithStackZero) {
    std::atomic<int> handed_over{0};

    parallel::for_each(16, 1, [&](std::size_t) {
        nap();
        const Landing l = land([](auto job) { return in_scoped_pool(2, 0, job); });
        // A piece counts only if its job left the thread, reached a scoped pool's worker and saw
        // two threads there, so 16 means that every piece was handed over.
        handed_over += !l.on_caller && l.own_worker && l.threads == 2 ? 1 : 0;
    });

    EXPECT_EQ(handed_over.load(), 16);
}

TEST(InScopedPool, ZeroThreadsMeansAllCores) {
    // A second count that differs from the machine's, so that the two pools are apart.
    const std::size_t other = all_cores() == 3 ? 2 : 3;
    const auto keys = on_fresh_thread([other] {
        (void)in_scoped_pool(0, 0, [] { return 0; });
        (void)in_scoped_pool(other, 0, [] { return 0; });
        return cache_keys();
    });

    // The key holds the resolved core count and not the 0 that was passed in. The least recently
    // used entry comes first, so the two keys appear in call order.
    EXPECT_EQ(keys, (Keys{{all_cores(), 0}, {other, 0}}));
}

TEST(InScopedPool, ARefusedPoolRunsTheJobOnTheCallerWithTheSameResult) {
    const auto [l, value, keys] = on_fresh_thread([] {
        (void)thread_pool_cache().replace_factory(
            [](std::size_t, std::size_t) -> PoolHandle { return nullptr; });
        // The refusal is not reported to the caller: the job simply stays on this thread.
        const Landing l = land([](auto job) { return in_scoped_pool(4, 0, job); });
        const Result<int> value = in_scoped_pool(4, 0, [] {
            return parallel::map(100, 1, [](std::size_t i) { return static_cast<int>(i); })
                .back();
        });
        return std::tuple(l, value, cache_keys());
    });

    EXPECT_TRUE(l.on_caller);
    EXPECT_EQ(value.value(), 99);
    EXPECT_TRUE(keys.empty());
}

TEST(InScopedPool, APanicReachesTheCallerAfterTheHandleIsReleased) {
    const auto [caught, holders, next] = on_fresh_thread([] {
        std::size_t caught = 0;
        try {
            in_scoped_pool(2, 0, [] { throw Boom{7}; });
        } catch (const Boom& b) {
            caught = b.index;
        }
        const long holders = thread_pool_cache().entries().front().pool.use_count();
        // The same request finds the cached pool again, which must still work after a job threw in
        // it.
        const int next = in_scoped_pool(2, 0, [] { return 5; });
        return std::tuple(caught, holders, next);
    });

    EXPECT_EQ(caught, 7u);
    EXPECT_EQ(holders, 1);  // only the cache holds the pool
    EXPECT_EQ(next, 5);
}

}  // namespace
}  // namespace tovek::parallel
