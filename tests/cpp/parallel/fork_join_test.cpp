/*
 * Tests the fork-join primitives under every calling context the support code lists, with and
 * without a pool of their own. A typical test enters a context through run_in, starts join, scope,
 * isolated, alone or a OnceSlot build there, and carries the findings out in locals that are
 * checked afterwards. The recurring rule is that a primitive returns or rethrows only after the
 * work it started has ended, which is also what lets tasks refer to the caller's locals. Busy
 * loops of unequal length make a primitive that returns too early show up in the counts.
 */
#include "parallel/fork_join.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "error.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"
#include "parallel/maps.hpp"
#include "parallel/once_slot.hpp"
#include "parallel/sort.hpp"
#include "support/calling_contexts.hpp"

namespace tovek::parallel {
namespace {

using tovek::testing::Boom;
using tovek::testing::busy;
using tovek::testing::calling_contexts;
using tovek::testing::nap;
using tovek::testing::run_in;

TEST(Frame, ThreadsIsTheCurrentPoolsSize) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);

        const std::size_t inside = run_in(ctx, [] { return threads(); });

        // With pool_threads == 0 the context names no pool size to compare with, so at least one
        // thread is all that can be required.
        EXPECT_GE(inside, 1u);
        if (ctx.pool_threads != 0) {
            EXPECT_EQ(inside, tovek::testing::pool_size(ctx));
        }
    }
}

TEST(Frame, EnterRunsOnTheCallingThreadAndStaysInItsPool) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);

        // The checks run inside enter and come back as a tuple, so this also shows that enter
        // hands on its closure's result. on_own_worker must be true exactly in the contexts that
        // have a pool.
        const auto [same_thread, pool_size, own] = run_in(ctx, [] {
            const auto caller = std::this_thread::get_id();
            return enter([&] {
                return std::tuple(std::this_thread::get_id() == caller, threads(),
                                  on_own_worker());
            });
        });

        EXPECT_TRUE(same_thread);
        EXPECT_EQ(own, ctx.pool_threads != 0);
        if (ctx.pool_threads != 0) {
            EXPECT_EQ(pool_size, tovek::testing::pool_size(ctx));
        }
    }
}

TEST(Frame, RuntimeWorkersGetTheProcessWideStack) {
    // Pieces that land on a thread other than the caller run on a runtime worker.
    std::atomic<std::size_t> smallest{~std::size_t{0}};
    std::atomic<int> on_workers{0};
    const auto caller = std::this_thread::get_id();

    for_each(64, 1, [&](std::size_t) {
        // The pause keeps the caller from finishing all 64 pieces before a worker can take one.
        nap();
        if (std::this_thread::get_id() == caller) return;
        pthread_attr_t attr;
        // A fatal assertion returns only from this call of the lambda; the remaining pieces still
        // run.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        ++on_workers;
        std::size_t seen = smallest.load();
        // Lowers the shared minimum without a lock. A failed exchange reloads seen with the
        // current value, so the loop ends either when this size is stored or when another thread
        // has stored one at least as small.
        while (size < seen && !smallest.compare_exchange_weak(seen, size)) {
        }
    });

    // Nothing guarantees that a worker took part. If the caller ran every piece, smallest still
    // holds its start value and says nothing about stacks.
    if (on_workers.load() > 0) {

        EXPECT_GE(smallest.load(), worker_stack_bytes);

    }
}

TEST(Join, ReturnsBothResultsInArgumentOrder) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);

        const auto [a, b] = run_in(ctx, [] {
            return join(
                [] {
                    busy(1000);
                    return std::string("first");
                },
                [] { return 2; });
        });
        // An error carried in a Result is an ordinary return value for join, not an exception. The
        // closure returning void still takes a place in the pair, so both names can be bound.
        const auto [c, d] = run_in(ctx, [] {
            return join([]() -> Result<int> { return fail(TovekError::rank_deficient()); },
                        [] {});
        });

        EXPECT_EQ(a, "first");
        EXPECT_EQ(b, 2);
        EXPECT_EQ(c.error(), TovekError::rank_deficient());
        (void)d;
    }
}

TEST(Join, APanicWaitsForTheOtherClosureAndTheFirstClosuresPanicWins) {
    struct Case {
        std::string_view name;
        bool a_throws, b_throws;
        std::size_t expected;  // payload index of the rethrown exception
    };
    // The payload tells which closure's exception arrived. When both throw, the expected 1 holds
    // whichever of them finishes first.
    const Case cases[] = {{"a only", true, false, 1}, {"b only", false, true, 2},
                          {"both", true, true, 1}};
    for (const auto& ctx : calling_contexts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " " << c.name);
            std::atomic<int> finished{0};
            std::size_t caught = 0;
            int finished_at_catch = -1;

            run_in(ctx, [&] {
                try {
                    join(
                        [&] {
                            // A closure that throws spins briefly and its partner much longer, so
                            // with one thrower the exception is normally raised while the other
                            // closure is still busy. The counter goes up before the throw, hence 2
                            // at the catch means that both had ended.
                            busy(c.a_throws ? 10 : 20000);
                            ++finished;
                            if (c.a_throws) throw Boom{1};
                        },
                        [&] {
                            busy(c.b_throws ? 10 : 20000);
                            ++finished;
                            if (c.b_throws) throw Boom{2};
                        });
                } catch (const Boom& b) {
                    caught = b.index;
                    finished_at_catch = finished.load();
                }
            });

            EXPECT_EQ(caught, c.expected);
            EXPECT_EQ(finished_at_catch, 2);
        }
    }
}

TEST(Scope, ABodyWithoutTasksReturnsItsResult) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);

        const int r = run_in(ctx, [] { return scope([](Scope&) { return 42; }); });

        EXPECT_EQ(r, 42);
    }
}

// Spawns a binary tree of tasks `depth` levels deep below the caller's task.
void spawn_tree(const Scope& s, int depth, std::atomic<int>& ran) {
    busy(50);
    ++ran;
    if (depth == 0) return;
    for (int k = 0; k < 2; ++k)
        s.spawn([depth, &ran](Scope& inner) { spawn_tree(inner, depth - 1, ran); });
}

TEST(Scope, ReturnsOnlyAfterTasksSpawnedByTasksHaveEnded) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        std::atomic<int> chain{0};
        std::atomic<int> tree{0};

        run_in(ctx, [&] {
            scope([&](Scope& s) {
                s.spawn([&](Scope& s1) {
                    ++chain;
                    s1.spawn([&](Scope& s2) {
                        ++chain;
                        s2.spawn([&](Scope&) {
                            // The innermost task is the slowest, so a scope that waited only for
                            // its direct tasks would return with chain below 3.
                            busy(5000);
                            ++chain;
                        });
                    });
                });
            });
            scope([&](Scope& s) { spawn_tree(s, 9, tree); });
        });

        // Depth 9 gives the levels 1 + 2 + 4 + ... + 512 = 1023 calls, the first made by the
        // scope's body itself.
        EXPECT_EQ(chain.load(), 3);
        EXPECT_EQ(tree.load(), (1 << 10) - 1);
    }
}

TEST(Scope, APanicLetsEveryOtherTaskRunBeforeReachingTheCaller) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        std::atomic<int> ran{0};
        std::atomic<bool> late_spawn_ran{false};
        std::size_t caught = 0;
        int ran_at_catch = -1;

        run_in(ctx, [&] {
            try {
                scope([&](Scope& s) {
                    for (std::size_t t = 0; t < 64; ++t) {
                        // t is copied because the loop variable changes and ends while tasks are
                        // still running.
                        s.spawn([&, t](Scope& inner) {
                            busy();
                            if (t == 5) throw Boom{t};
                            ++ran;
                            // A task spawned after the panic still runs.
                            if (t == 60)
                                inner.spawn([&](Scope&) { late_spawn_ran = true; });
                        });
                    }
                });
            } catch (const Boom& b) {
                caught = b.index;
                ran_at_catch = ran.load();
            }
        });

        EXPECT_EQ(caught, 5u);
        // Task 5 throws before it reaches the counter, so the other 63 of the 64 tasks are
        // counted.
        EXPECT_EQ(ran_at_catch, 63);
        EXPECT_TRUE(late_spawn_ran.load());
    }
}

TEST(Scope, ABodyPanicStillWaitsForItsTasks) {
    std::atomic<int> ran{0};

    EXPECT_THROW(scope([&](Scope& s) {
                     for (int t = 0; t < 16; ++t)
                         s.spawn([&](Scope&) {
                             busy(2000);
                             ++ran;
                         });
                     // The tasks are already spawned when the body throws. They write to ran, so
                     // the scope must not unwind past them; the full count of 16 shows that it
                     // waited.
                     throw std::runtime_error("body");
                 }),
                 std::runtime_error);

    EXPECT_EQ(ran.load(), 16);
}

TEST(Isolated, ReturnsTheResultAndPassesExceptionsThrough) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);

        const auto total = run_in(ctx, [] {
            std::mutex held;
            std::atomic<std::size_t> sum{0};
            // Nested loops started while holding a lock: isolation keeps the waiting
            // thread from taking an outer piece that would lock again.
            for_each(64, 1, [&](std::size_t i) {
                std::lock_guard g(held);
                // The inner loop runs with the mutex held. std::mutex is not recursive, so a
                // thread that picked up another outer piece here would lock it a second time and
                // hang.
                isolated([&] { for_each(32, 1, [&](std::size_t k) { sum += i * 32 + k; }); });
            });
            return sum.load();
        });

        // i * 32 + k takes each value from 0 to 2047 once, so the sum is 2048 * 2047 / 2 =
        // 2096128. A lost or doubled index would change it.
        EXPECT_EQ(total, 2048u * 2047u / 2u);
        EXPECT_THROW(isolated([]() -> int { throw Boom{1}; }), Boom);
    }
}

// Inside alone, threads() reports 1 and loops, joins and sorts stay on the caller. A task spawned
// in a scope is the exception: it sees the same thread count as the code outside alone.
TEST(Alone, KeepsEveryPrimitiveOnTheCallingThreadButNotTheTasksOfAScope) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);

        struct Seen {
            std::size_t threads = 0, away = 0, task_threads = 0;
            std::vector<int> order;
            std::vector<int> sorted;
            std::size_t after = 0, outside = 0;
        };
        const Seen seen = run_in(ctx, [] {
            Seen s;
            s.outside = threads();
            const auto caller = std::this_thread::get_id();
            std::atomic<std::size_t> away{0};
            alone([&] {
                s.threads = threads();
                for_each(4096, 1, [&](std::size_t) {
                    if (std::this_thread::get_id() != caller) ++away;
                });
                // The two push_backs need no lock because both closures run on this thread, one
                // after the other. The recorded order {1, 2} confirms it.
                join([&] { s.order.push_back(1); }, [&] { s.order.push_back(2); });
                s.sorted = {5, 3, 9, 1, 7};
                sort_unstable(s.sorted.begin(), s.sorted.end(), std::less<>());
                scope([&](Scope& sc) {
                    sc.spawn([&](Scope&) { s.task_threads = threads(); });
                });
            });
            s.away = away.load();
            s.after = threads();
            return s;
        });

        EXPECT_EQ(seen.threads, 1u);
        EXPECT_EQ(seen.away, 0u);
        EXPECT_EQ(seen.order, (std::vector<int>{1, 2}));
        EXPECT_EQ(seen.sorted, (std::vector<int>{1, 3, 5, 7, 9}));
        EXPECT_EQ(seen.task_threads, seen.outside);
        EXPECT_EQ(seen.after, seen.outside);
        // An exception leaves through it, and the mark ends with it.
        const std::size_t before = threads();
        EXPECT_THROW(alone([]() -> int { throw Boom{1}; }), Boom);
        EXPECT_EQ(threads(), before);
    }
}

TEST(OnceSlot, BuildsOnceWhileCallersHelpWithTheBuildersParallelWork) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        OnceSlot<std::size_t> slot;
        std::atomic<int> builds{0};

        const auto values = run_in(ctx, [&] {
            return map(64, 1, [&](std::size_t) {
                // All 64 callers ask for the same slot while its builder runs a parallel loop of
                // its own. A builder that waited by taking another outer piece would end up
                // waiting for its own unfinished build, so this test would hang instead of
                // failing.
                return slot.get_or_init([&] {
                    ++builds;
                    return map(1000, 1, [](std::size_t i) { return i; }).size();
                });
            });
        });

        EXPECT_EQ(builds.load(), 1);
        for (const auto v : values) EXPECT_EQ(v, 1000u);
    }
}

// A build that throws passes its exception on and stores nothing, so the next caller builds again.
// Once 7 is stored, the closure returning 8 has no effect.
TEST(OnceSlot, AFailedBuildLeavesTheSlotEmpty) {
    OnceSlot<int> slot;

    EXPECT_THROW(slot.get_or_init([]() -> int { throw Boom{0}; }), Boom);
    EXPECT_EQ(slot.get_or_init([] { return 7; }), 7);
    EXPECT_EQ(slot.get_or_init([] { return 8; }), 7);
}

}  // namespace
}  // namespace tovek::parallel
