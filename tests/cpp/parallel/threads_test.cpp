#include "parallel/threads.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "numeric/solver_settings.hpp"
#include "parallel/frame.hpp"
#include "tuning.hpp"

namespace tovek::parallel {
namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(ThreadsResolve, AsksThePredictorOnlyForAnAutomaticBudget) {
    const std::uint64_t cores = tovek::available_parallelism();
    struct Case {
        Threads budget;
        std::uint64_t current;                      // the runtime's thread count
        std::optional<std::uint64_t> predictor_cap;  // what the predictor must receive
        std::uint64_t count;
    };
    // The predictor answers cap + 1000, so its use shows in the count.
    const Case cases[] = {
        {{Threads::Fixed, 3}, 9, std::nullopt, 3},
        {{Threads::Fixed, 0}, 9, std::nullopt, cores},
        {{Threads::Fixed, max64}, 9, std::nullopt, max64},
        {{Threads::Ambient, 0}, 6, std::nullopt, 6},
        {{Threads::Ambient, 5}, 0, std::nullopt, 1},
        {{Threads::Auto, 4}, 9, 4, 1004},
        {{Threads::Auto, 0}, 9, cores, cores + 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.budget.kind) << " " << c.budget.n);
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
        EXPECT_EQ(current_reads, c.budget.kind == Threads::Ambient ? 1 : 0);
    }
}

TEST(ThreadsResolve, UnboundedBudgetReachesThePredictorAsTheLargestCount) {
    std::uint64_t seen = 0;

    const std::uint64_t count = Threads::unbounded().resolve(
        [&](std::uint64_t cap) {
            seen = cap;
            return std::min<std::uint64_t>(cap, 2);
        },
        [] { return std::uint64_t{1}; });

    EXPECT_EQ(seen, max64);
    EXPECT_EQ(count, 2u);
}

TEST(ThreadsResolve, AllCoresIsTheAvailableParallelism) {
    EXPECT_EQ(all_cores(), tovek::available_parallelism());
}

TEST(ThreadsResolve, AmbientByDefaultReadsThePoolTheCallerWorksIn) {
    const PoolHandle pool = ScopedPool::build(3, 0);
    ASSERT_TRUE(pool);
    numeric::SolverSettings ambient;
    ambient.threads = Threads{Threads::Ambient, 0};
    const auto never = [](std::uint64_t) -> std::uint64_t { return 0; };

    using Counts = std::pair<std::uint64_t, std::uint64_t>;
    const auto counts = [&] {
        return Counts(ambient.threads.resolve(never), ambient.resolved_threads());
    };

    const Counts outside = counts();
    const Counts inside = enter(*pool, counts);

    EXPECT_EQ(outside, Counts(parallel::threads(), parallel::threads()));
    EXPECT_EQ(inside, Counts(3, 3));
}

TEST(ResolvedThreads, UsesTheCapWithoutPredicting) {
    const std::uint64_t cores = tovek::available_parallelism();
    struct Case {
        Threads budget;
        std::uint64_t count;
    };
    const Case cases[] = {
        {Threads{}, 4},
        {Threads::unbounded(), max64},
        {{Threads::Auto, 7}, 7},
        {{Threads::Auto, 0}, cores},
        {{Threads::Fixed, 0}, cores},
        {{Threads::Fixed, 3}, 3},
        {{Threads::Ambient, 0}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.budget.kind) << " " << c.budget.n);
        numeric::SolverSettings s;
        s.threads = c.budget;

        EXPECT_EQ(s.resolved_threads([] { return std::uint64_t{5}; }), c.count);
    }
}

}  // namespace
}  // namespace tovek::parallel
