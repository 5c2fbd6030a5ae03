/*
 * Tests a mailbox that owns one thread with a chosen stack size and runs posted jobs on it. The
 * order of use is start, which may yield nothing, then any number of run calls, then shutdown. A
 * job reports through locals it captures by reference, which the poster reads once run has
 * returned or rethrown.
 */
#include "parallel/hop.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "error.hpp"
#include "parallel/context.hpp"

namespace tovek::parallel {
namespace {

std::size_t own_stack_bytes() {
    pthread_attr_t attr;
    // Returning 0 on failure makes the callers' lower bounds on the stack fail instead of
    // comparing an unset size.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(HopShared, RunsEachPostedJobOnItsOwnThreadWithTheRequestedStack) {
    // 64 << 20 is 67108864 bytes, or 64 MiB.
    const std::size_t stack = std::size_t{64} << 20;
    const auto mailbox = HopShared::start(stack);
    ASSERT_TRUE(mailbox);
    std::thread::id first;
    std::size_t bytes = 0;

    auto job = [&] {
        first = std::this_thread::get_id();
        bytes = own_stack_bytes();
    };
    mailbox->run(FnRef(job));
    std::thread::id second;
    auto again = [&] { second = std::this_thread::get_id(); };
    mailbox->run(FnRef(again));
    mailbox->shutdown();

    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_EQ(first, second);  // later posts reuse the same thread
    EXPECT_GE(bytes, stack);
}

TEST(HopShared, ADefaultStackIsTheRuntimeWorkerStack) {
    // A size of 0 asks for the default, which must be at least worker_stack_bytes.
    const auto mailbox = HopShared::start(0);
    ASSERT_TRUE(mailbox);
    std::size_t bytes = 0;

    auto job = [&] { bytes = own_stack_bytes(); };
    mailbox->run(FnRef(job));
    mailbox->shutdown();

    EXPECT_GE(bytes, parallel::worker_stack_bytes);
}

TEST(HopShared, APanicSurfacesOnThePosterAndTheNextJobRuns) {
    const auto mailbox = HopShared::start(0);
    ASSERT_TRUE(mailbox);

    auto failing = [] { throw std::out_of_range("column 17"); };
    try {
        mailbox->run(FnRef(failing));
        // Reached only if run returns normally; FAIL then ends the test.
        FAIL() << "the job's exception did not reach the poster";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "column 17");
    }
    // Starts as a success, so the later ASSERT_FALSE also proves that the second job ran. Its
    // error is a plain value and passes through run without an exception.
    Result<int> outcome = 0;
    auto erring = [&] { outcome = fail(TovekError::no_convergence(12)); };
    mailbox->run(FnRef(erring));
    mailbox->shutdown();

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TovekError::no_convergence(12));
}

TEST(HopShared, PostsAndShutdownsRightAfterTheStartAreNotMissed) {
    // The thread may not yet have looked at its mailbox when the first post or the shutdown
    // arrives; it examines the slot before its first wait.
    for (int round = 0; round < 50; ++round) {
        const auto posted = HopShared::start(0);
        ASSERT_TRUE(posted);
        int ran = 0;
        auto job = [&] { ++ran; };
        posted->run(FnRef(job));
        posted->shutdown();
        EXPECT_EQ(ran, 1);

        const auto idle = HopShared::start(0);
        ASSERT_TRUE(idle);
        idle->shutdown();  // returns once the thread has ended
    }
}

TEST(HopShared, AStackTheSystemCannotGiveMeansNoMailbox) {
    // 2^62 bytes exceed what a process can map, so the thread cannot be created. start reports
    // this with an empty result rather than an exception.
    EXPECT_FALSE(HopShared::start(std::size_t{1} << 62));
}

}  // namespace
}  // namespace tovek::parallel
