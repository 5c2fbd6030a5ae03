#include "parallel/wake.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/loops.hpp"
#include "parallel/pool.hpp"
#include "parallel/runner.hpp"

namespace tovek::parallel {
namespace {

// Longer than the test's own time limit: a wait that only its bound ended would fail the test by
// its time limit instead of passing unseen.
constexpr std::chrono::microseconds forever = std::chrono::hours(1);

void await_no_pending_waits() {
    while (detail::pending_waits() != 0) std::this_thread::yield();
}

// Requests in force at once share their waits: each posts only the helpers that the waits still
// pending do not cover, and the end of the requests ends them all.
TEST(WakeAhead, PostsOnlyTheHelpersNotAlreadyWaiting) {
    struct Step {
        std::size_t helpers;
        std::size_t posted;
        std::size_t pending;  // after the step
    };
    const std::vector<std::vector<Step>> cases = {
        {{0, 0, 0}},
        {{3, 3, 3}, {5, 2, 5}, {2, 0, 5}},
        {{1, 1, 1}, {0, 0, 1}, {1, 0, 1}, {4, 3, 4}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        {
            std::vector<std::unique_ptr<WakeAhead>> requests;
            for (const Step& s : cases[c]) {
                requests.push_back(std::make_unique<WakeAhead>(s.helpers, forever));
                EXPECT_EQ(requests.back()->posted(), s.posted) << s.helpers;
                EXPECT_EQ(detail::pending_waits(), s.pending) << s.helpers;
            }
        }
        await_no_pending_waits();
    }
}

// A thread of the pool spinning in a wait leaves it when a loop starts and takes up the loop's
// pieces: two pieces that each need the other running at the same time can only both end when
// the pool's one worker joins the loop.
TEST(WakeAhead, ALoopStartingEndsTheWaitsAndGetsTheirThreads) {
    if (worker_limit() < 2) GTEST_SKIP() << "needs two threads";
    for (const std::size_t helpers : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(helpers);
        const std::size_t sum = in_scoped_pool(2, 0, [&] {
            const WakeAhead ahead(helpers, forever);
            // Time for the worker to take a wait up; the test holds whether or not it did.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::atomic<std::size_t> started{0};
            std::atomic<std::size_t> total{0};
            for_each(2, 1, [&](std::size_t i) {
                started.fetch_add(1);
                while (started.load() < 2) std::this_thread::yield();
                total.fetch_add(i + 1);
            });
            return total.load();
        });
        EXPECT_EQ(sum, 3u);
        await_no_pending_waits();
    }
}

}  // namespace
}  // namespace tovek::parallel
