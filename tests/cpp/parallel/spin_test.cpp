#include "parallel/spin.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovek::parallel {
namespace {

TEST(AwaitValue, AWordAlreadyPublishedReturnsAtOnce) {
    std::uint32_t word = 0;
    publish(word, 7);  // nobody waits: the value is stored as it is

    EXPECT_EQ(word, 7u);
    EXPECT_EQ(await_value(word, 7), std::chrono::steady_clock::duration::zero());
}

// Waiters that outlast the spin mark the word and sleep on it; the publish clears the mark and
// wakes every one of them, whatever older value the word held.
TEST(AwaitValue, APublishWakesEveryWaiterAsleepOnItsWord) {
    struct Case {
        std::size_t waiters;
        std::uint32_t old;
        std::uint32_t value;
    };
    for (const Case c : {Case{1, 0, 1}, Case{3, 41, 42}, Case{2, 0, sleeper_bit - 1}}) {
        std::uint32_t word = c.old;
        std::uint32_t other = c.old;  // a neighbour nobody publishes
        std::vector<std::chrono::steady_clock::duration> blocked(c.waiters);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < c.waiters; ++i)
            threads.emplace_back([&, i] { blocked[i] = await_value(word, c.value); });
        // Wait until a waiter has marked the word: from then on it sleeps, or is about to.
        while ((std::atomic_ref<std::uint32_t>(word).load() & sleeper_bit) == 0)
            std::this_thread::yield();

        publish(word, c.value);
        for (std::thread& t : threads) t.join();

        EXPECT_EQ(word, c.value) << c.waiters;  // the mark is gone
        EXPECT_EQ(other, c.old);
        std::size_t slept = 0;
        for (const auto& b : blocked) slept += b > std::chrono::steady_clock::duration::zero();
        EXPECT_GE(slept, 1u) << c.waiters;
    }
}

}  // namespace
}  // namespace tovek::parallel
