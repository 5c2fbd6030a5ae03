// Ten thousand refactorizations of small factors on pools of random sizes (in batches of 25),
// mixing good values, singular values and a cancellation flag set while the replay runs: every
// success must give the reference values bit for bit, every failure one of the expected errors, and
// no call may hang. A watchdog ends the process when the loop stalls (a dependency-driven wait that
// never ends would otherwise hang the test until its time limit).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "numeric/klu/klu_refactor_fixture.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"

namespace tovek::numeric::klu {
namespace {

using sparse::GeneralCsc;

// Aborts the process unless it is dismissed within `limit`.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fputs("refactorization stress loop stalled\n", stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A thread that sets a flag a given time after being armed. It spins until then: a sleep of
// microseconds can last milliseconds.
class FlagRaiser {
public:
    FlagRaiser() : thread_([this] { run(); }) {}
    ~FlagRaiser() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void arm(std::atomic<bool>* flag, std::chrono::microseconds delay) {
        {
            std::lock_guard lock(mutex_);
            flag_ = flag;
            at_ = std::chrono::steady_clock::now() + delay;
        }
        cv_.notify_all();
    }
    // Returns once the flag of the last arming is set.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return flag_ == nullptr; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return quit_ || flag_ != nullptr; });
            if (quit_) return;
            const auto at = at_;
            lock.unlock();
            while (std::chrono::steady_clock::now() < at) {
            }
            lock.lock();
            flag_->store(true);
            flag_ = nullptr;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool>* flag_ = nullptr;
    std::chrono::steady_clock::time_point at_;
    bool quit_ = false;
    std::thread thread_;
};

// One factor under test with two sets of good values, their expected factors, and singular
// values.
struct Subject {
    std::string name;
    testing::Analysed<double> m;
    KluSettings settings;
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::vector<GeneralCsc<double>> values;
    std::vector<KluFactors<double>> expected;
    GeneralCsc<double> singular;
    std::unique_ptr<KluSolver<double>> solver;
};

Subject make_subject(std::string name, testing::Analysed<double> m, KluSettings settings) {
    Subject s;
    s.name = std::move(name);
    s.m = std::move(m);
    s.settings = std::move(settings).with_interrupt(s.flag);
    s.values.push_back(s.m.a);
    s.values.push_back(testing::scaled_columns(
        s.m.a, [](std::size_t j) { return 1.0 + static_cast<double>(j % 7) / 32.0; }));
    KluSettings serial = s.settings;
    serial.parallel = KluParallel::Off;
    for (const auto& v : s.values) {
        auto ref = factor(s.m.sym, s.m.a, serial);
        if (!ref || !ref->refactor(v)) throw std::logic_error("reference refactorization failed");
        s.expected.push_back(ref->factors());
    }
    s.singular = s.values[1];
    for (std::size_t c = 5; c < s.m.a.n; c += s.m.a.n / 3) testing::zero_column(s.singular, c);
    auto solver = factor(s.m.sym, s.m.a, s.settings);
    if (!solver) throw std::logic_error(solver.error().display());
    s.solver = std::make_unique<KluSolver<double>>(std::move(*solver));
    return s;
}

TEST(KluRefactorStress, RandomPoolsNeitherHangNorChangeTheValues) {
    const Watchdog watchdog(std::chrono::seconds(240));
    std::vector<parallel::PoolHandle> pools;
    for (const std::size_t t : {1u, 2u, 3u, 4u, 8u})
        pools.push_back(parallel::ScopedPool::build(t, 0));
    for (const auto& p : pools) ASSERT_TRUE(p);

    std::vector<Subject> subjects;
    subjects.push_back(make_subject("dependency, one block",
                                    testing::analysed_heavy<double>(1, 64, 5),
                                    testing::forced_replay(false)));
    subjects.push_back(make_subject("dependency, across blocks",
                                    testing::analysed_heavy<double>(2, 64, 6),
                                    testing::forced_replay(true)));
    subjects.push_back(make_subject("levels, across blocks",
                                    testing::analysed_circuit<double>(150, 8),
                                    testing::automatic_small_thresholds()));
    for (const auto& s : subjects) {
        ASSERT_FALSE(s.solver->factors().replay_plan().empty()) << s.name;
    }

    FlagRaiser raiser;
    tovek::testing::Rng rng(2024);
    std::size_t successes = 0;
    std::size_t singular = 0;
    std::size_t interrupted = 0;
    // One refactorization of a random subject on the current pool.
    const auto step = [&](std::size_t threads) {
        Subject& s = subjects[rng.below(subjects.size())];
        const std::uint64_t action = rng.below(16);
        SCOPED_TRACE(s.name);
        SCOPED_TRACE(threads);
        if (action == 0) {
            auto done = s.solver->refactor(s.singular);
            ASSERT_FALSE(done);
            ASSERT_EQ(done.error().kind(), ErrorKind::NumericallySingular);
            ++singular;
            return;
        }
        const std::size_t v = rng.below(2);
        Result<void> done;
        if (action == 1) {
            // The flag goes up at some point of the replay, or after it.
            raiser.arm(s.flag.get(), std::chrono::microseconds(rng.below(150)));
            done = s.solver->refactor(s.values[v]);
            raiser.wait();
            s.flag->store(false);
        } else {
            done = s.solver->refactor(s.values[v]);
        }
        if (!done) {
            ASSERT_EQ(done.error().kind(), ErrorKind::Interrupted);
            ASSERT_EQ(s.solver->state(), KluSolver<double>::State::RefactorFailed);
            ++interrupted;
            return;
        }
        ASSERT_TRUE(testing::same_values(s.solver->factors(), s.expected[v]));
        ++successes;
    };
    // Batches of 25 calls, each batch on a pool of random size.
    for (int batch = 0; batch < 400 && !HasFatalFailure(); ++batch) {
        parallel::ScopedPool& pool = *pools[rng.below(pools.size())];
        parallel::enter(pool, [&] {
            for (int k = 0; k < 25 && !HasFatalFailure(); ++k) step(pool.threads());
        });
    }
    EXPECT_GT(successes, 8000u);
    EXPECT_GT(singular, 0u);
    std::printf("%zu successes, %zu singular, %zu interrupted\n", successes, singular, interrupted);
}

// More workers than cores, and as many busy threads as cores beside them: a worker that waits
// for a preempted one must let it run (it blocks after a short spin), so the loop finishes and
// every refactorization gives the reference values.
TEST(KluRefactorStress, MoreWorkersThanCoresOnABusyMachine) {
    const Watchdog watchdog(std::chrono::seconds(240));
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const auto pool = parallel::ScopedPool::build(2 * cores + 1, 0);
    ASSERT_TRUE(pool);
    ASSERT_GT(pool->threads(), cores);

    std::vector<Subject> subjects;
    subjects.push_back(make_subject("dependency, one block",
                                    testing::analysed_heavy<double>(1, 96, 7),
                                    testing::forced_replay(false)));
    subjects.push_back(make_subject("dependency, across blocks",
                                    testing::analysed_heavy<double>(3, 64, 8),
                                    testing::forced_replay(true)));
    for (const auto& s : subjects) ASSERT_TRUE(testing::has_dependency_block(s.solver->factors()));

    std::atomic<bool> quit{false};
    std::vector<std::thread> hogs;
    for (std::size_t k = 0; k < cores; ++k) {
        hogs.emplace_back([&quit] {
            while (!quit.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::size_t calls = 0;
    parallel::enter(*pool, [&] {
        for (int k = 0; k < 200 && !HasFailure(); ++k) {
            Subject& s = subjects[static_cast<std::size_t>(k) % subjects.size()];
            const std::size_t v = static_cast<std::size_t>(k / 2) % 2;
            auto done = s.solver->refactor(s.values[v]);
            EXPECT_TRUE(done) << s.name;
            if (done) {
                EXPECT_TRUE(testing::same_values(s.solver->factors(), s.expected[v])) << s.name;
            }
            ++calls;
        }
    });
    quit.store(true);
    for (auto& h : hogs) h.join();
    EXPECT_EQ(calls, 200u);
}

}  // namespace
}  // namespace tovek::numeric::klu
