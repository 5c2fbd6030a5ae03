/*
 * Checks how a Threads budget turns into a worker count, both through resolve, which may ask a
 * predictor, and through the solver settings, which do not. A Fixed budget gives its own number,
 * an Ambient one reads the current thread count, and an Auto one passes a cap to the predictor.
 * Expected values are computed from worker_limit() and the available parallelism at run time, so
 * the tables hold on machines of different sizes. Further tests narrow the CPU mask or enter a
 * pool to see the counts follow the surroundings.
 */
#include "parallel/threads.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "numeric/solver_settings.hpp"
#include "parallel/frame.hpp"
#include "tuning.hpp"

namespace tovek::parallel {
namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(ThreadsResolve, AsksThePredictorOnlyForAnAutomaticBudget) {
    const std::uint64_t limit = worker_limit();
    // The available parallelism is lowered to the worker limit as well, since a budget of 0 is
    // expected to stay within both.
    const std::uint64_t cores = std::min<std::uint64_t>(tovek::available_parallelism(), limit);
    // With a limit of 8, {Fixed, 3} gives 3, while {Auto, 4} asks with 4, hears 1004 and ends at
    // 8. {Ambient, 5} with a current count of 0 gives 1: its n plays no part and the count does
    // not fall below one.
    struct Case {
        Threads budget;
        std::uint64_t current;                      // the runtime's thread count
        // Empty means that the predictor must not be called.
        std::optional<std::uint64_t> predictor_cap;  // what the predictor must receive
        std::uint64_t count;
    };
    // The predictor answers cap + 1000, so its use shows in the count, which the limit of the
    // workers then lowers.
    const Case cases[] = {
        {{Threads::Fixed, 3}, 9, std::nullopt, std::min<std::uint64_t>(3, limit)},
        {{Threads::Fixed, 0}, 9, std::nullopt, cores},
        {{Threads::Fixed, max64}, 9, std::nullopt, limit},
        {{Threads::Ambient, 0}, 6, std::nullopt, 6},
        {{Threads::Ambient, 5}, 0, std::nullopt, 1},
        {{Threads::Auto, 4}, 9, std::min<std::uint64_t>(4, limit), limit},
        {{Threads::Auto, 0}, 9, cores, limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.budget.kind) << " " << c.budget.n);
        // A list rather than a flag, so that a second call to the predictor fails the comparison
        // as surely as a wrong cap.
        std::vector<std::uint64_t> asked;
        int current_reads = 0;

        const std::uint64_t count = c.budget.resolve(
            [&](std::uint64_t cap) {
                asked.push_back(cap);
                return cap + 1000;
            },
            [&] {
                ++current_reads;
                return c.current;
            });

        EXPECT_EQ(count, c.count);
        EXPECT_EQ(asked, c.predictor_cap ? std::vector{*c.predictor_cap}
                                         : std::vector<std::uint64_t>{});
        // The current count is read exactly once for an Ambient budget and not at all for the
        // other kinds.
        EXPECT_EQ(current_reads, c.budget.kind == Threads::Ambient ? 1 : 0);
    }
}

TEST(ThreadsResolve, UnboundedBudgetReachesThePredictorAsTheWorkerLimit) {
    std::uint64_t seen = 0;

    const std::uint64_t count = Threads::unbounded().resolve(
        [&](std::uint64_t cap) {
            seen = cap;
            // Answering at most 2 keeps the reply apart from the cap: with a limit of 8, seen is 8
            // and the count 2, which shows that the reply was used and not the cap.
            return std::min<std::uint64_t>(cap, 2);
        },
        [] { return std::uint64_t{1}; });

    EXPECT_EQ(seen, worker_limit());
    EXPECT_EQ(count, std::min<std::uint64_t>(worker_limit(), 2));
}

TEST(ThreadsResolve, NoCountExceedsTheCpusOfTheAffinityMask) {
    // On a thread of its own pinned to two CPUs of the current mask (one when it has one).
    std::uint64_t allowed = 0;
    std::vector<std::uint64_t> counts;
    // sched_setaffinity with pid 0 changes the calling thread only, so a separate thread keeps the
    // test runner's own mask intact. A failed ASSERT leaves just this lambda; counts then stays
    // empty and the comparison after the join fails too. The join also makes reading allowed and
    // counts free of races.
    std::thread([&] {
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
            if (CPU_ISSET(cpu, &set)) CPU_SET(cpu, &two);
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        allowed = static_cast<std::uint64_t>(CPU_COUNT(&two));
        // Returns the cap unchanged, so for the Auto budgets the count shows the cap itself.
        const auto any = [](std::uint64_t cap) { return cap; };
        for (const Threads budget : {Threads{Threads::Fixed, 8}, Threads::unbounded(),
                                     Threads{Threads::Auto, 4}, Threads{Threads::Fixed, 0}})
            counts.push_back(budget.resolve(any));
        // A pool asked for 8 workers has to obey the same mask as the budgets.
        counts.push_back(ScopedPool::build(8, 0)->concurrency());
    }).join();

    // Four budgets and one pool make five counts. All of them are equal because each request is at
    // least as large as the one or two CPUs allowed.
    EXPECT_EQ(counts, std::vector<std::uint64_t>(5, allowed));
}

TEST(ThreadsResolve, AllCoresIsTheAvailableParallelism) {
    EXPECT_EQ(all_cores(), tovek::available_parallelism());
}

TEST(ThreadsResolve, AmbientByDefaultReadsThePoolTheCallerWorksIn) {
    const PoolHandle pool = ScopedPool::build(3, 0);
    ASSERT_TRUE(pool);
    numeric::SolverSettings ambient;
    ambient.threads = Threads{Threads::Ambient, 0};
    // Fills the predictor's place; an Ambient budget does not call it.
    const auto never = [](std::uint64_t) -> std::uint64_t { return 0; };

    using Counts = std::pair<std::uint64_t, std::uint64_t>;
    // Neither call is given a reader for the current count, so both fall back on the default one.
    // Running the same lambda outside and inside the pool leaves the surroundings as the only
    // difference.
    const auto counts = [&] {
        return Counts(ambient.threads.resolve(never), ambient.resolved_threads());
    };

    const Counts outside = counts();
    const Counts inside = enter(*pool, counts);

    EXPECT_EQ(outside, Counts(parallel::threads(), parallel::threads()));
    // Three workers, or as many as the mask allows.
    const std::uint64_t size = std::min<std::uint64_t>(3, worker_limit());
    EXPECT_EQ(inside, Counts(size, size));
}

TEST(ResolvedThreads, UsesTheCapWithoutPredicting) {
    const std::uint64_t limit = worker_limit();
    const std::uint64_t cores = std::min<std::uint64_t>(tovek::available_parallelism(), limit);
    struct Case {
        Threads budget;
        std::uint64_t count;
    };
    // Without a predictor the cap of an Auto budget is itself the count: {Auto, 7} gives 7, or 6
    // where the limit is 6. A default Threads comes out as 4 under the same limit.
    const Case cases[] = {
        {Threads{}, std::min<std::uint64_t>(4, limit)},
        {Threads::unbounded(), limit},
        {{Threads::Auto, 7}, std::min<std::uint64_t>(7, limit)},
        {{Threads::Auto, 0}, cores},
        {{Threads::Fixed, 0}, cores},
        {{Threads::Fixed, 3}, std::min<std::uint64_t>(3, limit)},
        {{Threads::Ambient, 0}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.budget.kind) << " " << c.budget.n);
        numeric::SolverSettings s;
        s.threads = c.budget;

        // The reader's 5 may appear only in the Ambient row, where it is not lowered to the limit.
        EXPECT_EQ(s.resolved_threads([] { return std::uint64_t{5}; }), c.count);
    }
}

}  // namespace
}  // namespace tovek::parallel
