// A process that still holds cached pools when it exits must end cleanly: the main thread's
// caches go with its thread-local state at exit, while caches of threads that never end
// (a parked thread, the runtime's workers) stay alive through the runtime's teardown.
//
// The child is this test binary run again with a filter and a marker variable.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "parallel/runner.hpp"
#include "parallel/loops.hpp"
#include "parallel/maps.hpp"

extern char** environ;

namespace tovek::parallel {
namespace {

constexpr const char* marker = "TOVEK_POOL_EXIT_CHILD=1";
constexpr std::size_t MiB = std::size_t{1} << 20;

std::size_t some_parallel_work() {
    return parallel::map(2000, 1, [](std::size_t i) { return i; }).back();
}

TEST(ProcessExit, ChildLeavesLivePoolsBehind) {
    if (std::getenv("TOVEK_POOL_EXIT_CHILD") == nullptr)
        GTEST_SKIP() << "runs only as the child of ExitsCleanlyWithLiveCachedPools";

    // Four cached pools on the main thread, two with explicit stacks, each used once.
    EXPECT_EQ(in_scoped_pool(4, 0, some_parallel_work), 1999u);
    EXPECT_EQ(in_scoped_pool(4, stack_for_depth(10), some_parallel_work), 1999u);
    EXPECT_EQ(in_scoped_pool(2, stack_for_depth(2000), some_parallel_work), 1999u);
    EXPECT_EQ(in_scoped_pool(3, 0, [] {
                  // A pool of the entry thread's own cache, built from inside a job.
                  return in_scoped_pool(2, 64 * MiB, some_parallel_work);
              }),
              1999u);
    EXPECT_EQ(thread_pool_cache().entries().size(), 4u);

    // The runtime's workers build pools in their own caches; those threads never end.
    parallel::for_each(32, 1, [](std::size_t) { (void)in_scoped_pool(2, 0, some_parallel_work); });

    // A thread parked for good with a cache of its own.
    std::atomic<bool> ready{false};
    std::thread([&ready] {
        (void)in_scoped_pool(2, 0, some_parallel_work);
        ready = true;
        for (;;) pause();
    }).detach();
    while (!ready) std::this_thread::yield();

    // A handle kept by a static object, released during static destruction.
    static PoolHandle kept = scoped_pool(5, 0);
    EXPECT_TRUE(kept);
}

TEST(ProcessExit, ExitsCleanlyWithLiveCachedPools) {
    if (std::getenv("TOVEK_POOL_EXIT_CHILD") != nullptr) GTEST_SKIP() << "this is the child";
    std::string self(4096, '\0');
    const ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(len, 0);
    self.resize(static_cast<std::size_t>(len));
    std::string filter = "--gtest_filter=ProcessExit.ChildLeavesLivePoolsBehind";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    std::string mark = marker;
    envp.push_back(mark.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    // A hang at exit is the failure this guards against: give up after a minute.
    int status = 0;
    pid_t done = 0;
    for (int tick = 0; tick < 6000 && done == 0; ++tick) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not exit";
    }

    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovek::parallel
