// The L D L^T driver on the symmetric matrices of the shared collection (rebuild and inertia),
// and under concurrency: random worker counts with the caller's flag raised mid-run.

#include <atomic>
#include <chrono>
#include <complex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/ldlt/ldlt_factor.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "support/ldlt_check.hpp"
#include "support/matrix_market.hpp"
#include "support/rng.hpp"

namespace tovek::numeric::ldlt {
namespace {

// Each matrix is analyzed and factored on one and on four workers, and every factor has to
// reproduce the matrix, pass the structural check and show the expected pivot signs.
TEST(LdltFactorData, RebuildsTheSymmetricCollectionWithItsInertia) {
    struct Case {
        const char* file;
        std::uint64_t n_pos, n_neg;  // 0, 0: SPD, n_pos = n
    };
    const Case cases[] = {{"494_bus.mtx", 0, 0}, {"LUNDA.mtx", 0, 0},   {"plat362.mtx", 0, 0},
                          {"bcsstk19.mtx", 0, 0}, {"bcsstk09.mtx", 0, 0}, {"bcsstk21.mtx", 0, 0},
                          {"bcsstm10.mtx", 1032, 54}};
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto a = testing::ldlt::lower_from_file<double>(c.file);
        // A file that cannot be loaded is passed over, and `seen` records whether at least one
        // matrix was really tested.
        if (!a) continue;
        ++seen;
        for (std::uint64_t w : {1u, 4u}) {
            SolverSettings s;
            s.threads = {parallel::Threads::Fixed, w};
            auto sym = LdltSymbolic::analyze(*a, s);
            ASSERT_TRUE(sym);
            BkPools<double> pools;

            auto f = factor_numeric<double>(sym->analysis(), *a, std::nullopt, s, std::nullopt,
                                            pools);

            ASSERT_TRUE(f) << f.error().display();
            EXPECT_LT(testing::ldlt::rebuild_error<double>(*f, *a), 1e-12);
            EXPECT_EQ(testing::ldlt::structure_fault<double>(*f), "");
            // A zero `n_pos` in the table stands for the full order, so SPD cases need no size
            // written down. The indefinite case names both counts, 1032 + 54 = 1086.
            EXPECT_EQ(f->pivots.n_pos, c.n_pos == 0 ? a->n : c.n_pos);
            EXPECT_EQ(f->pivots.n_neg, c.n_neg);
            EXPECT_EQ(f->pivots.n_zero, 0u);
        }
        // The 32-bit factor of the same matrix.
        if (c.n_neg != 0) {
            const auto af = a->demoted();
            auto sym = LdltSymbolic::analyze(af, SolverSettings{});
            ASSERT_TRUE(sym);
            BkPools<float> pools;
            auto f = factor_numeric<float>(sym->analysis(), af, std::nullopt, SolverSettings{},
                                           std::nullopt, pools);
            ASSERT_TRUE(f);
            // Single precision carries about seven decimal digits, so the bound is far looser than
            // the 1e-12 used for double.
            EXPECT_LT(testing::ldlt::rebuild_error<float>(*f, af), 1e-5);
        }
    }
    if (seen == 0) GTEST_SKIP() << "the shared test matrices are not present";
}

TEST(LdltFactorStress, FlagRaisedMidRunGivesInterruptedOrTheWholeFactor) {
    using T = std::complex<double>;
    // 700 + 300 unknowns make a run long enough for a flag to arrive in the middle of it.
    const auto a = testing::ldlt::kkt<T>(700, 300, 1e-3, 11);
    SolverSettings base;
    base.kernels.scalar_gate = 0;
    base.kernels.par_gemm = 1000;
    base.kernels.fork_min_flops = 1000;
    auto sym = LdltSymbolic::analyze(a, base);
    ASSERT_TRUE(sym);
    BkPools<T> pools;
    const auto t0 = std::chrono::steady_clock::now();
    // This run has no interrupt flag. It supplies both the reference bits and the duration from
    // which the delays are drawn.
    auto ref = factor_numeric<T>(sym->analysis(), a, std::nullopt, base, std::nullopt, pools);
    ASSERT_TRUE(ref);
    // Delays up to twice one factorization's time, so rounds end either way.
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - t0).count() * 2 + 1;

    // The fixed seed repeats the worker counts, but `span` is measured, so the delays still vary
    // between runs. The final 1 in `span` keeps the range nonempty.
    testing::Rng rng(5);
    int interrupted = 0, finished = 0;
    for (int round = 0; round < 24; ++round) {
        SolverSettings s = base;
        s.threads = {parallel::Threads::Fixed, 1 + rng.below(8)};
        // Each round needs a new flag, since a raised one is not lowered again and would stop the
        // next round at once.
        s.interrupt = std::make_shared<std::atomic<bool>>(false);
        const auto delay = std::chrono::microseconds(rng.below(span));
        // The lambda copies the shared pointer, so the flag stays alive for this thread
        // independently of `s`.
        std::thread raiser([flag = s.interrupt, delay] {
            std::this_thread::sleep_for(delay);
            flag->store(true);
        });

        auto f = factor_numeric<T>(sym->analysis(), a, std::nullopt, s, std::nullopt, pools);
        // Joined before the result is examined, because destroying a joinable thread would
        // terminate the program.
        raiser.join();

        if (f) {
            ++finished;
            // A run that outpaces the flag must match the reference bit for bit, whatever its
            // worker count. A partly finished factor must not be reported as success.
            EXPECT_EQ(f->factor.values, ref->factor.values);
            EXPECT_EQ(f->pivots.diag, ref->pivots.diag);
        } else {
            ++interrupted;
            EXPECT_EQ(f.error().kind(), ErrorKind::Interrupted);
        }
    }
    // How the rounds divide depends on timing, so no minimum is demanded for either outcome.
    EXPECT_EQ(interrupted + finished, 24);
}

TEST(LdltFactorStress, ConcurrentFactorizationsOfOneAnalysisAgree) {
    using T = double;
    const auto a = testing::ldlt::kkt<T>(400, 150, 1e-3, 12);
    const SolverSettings s;
    auto sym = LdltSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    // Every slot starts as an error, so a thread that stored nothing would be caught by the check
    // below.
    std::vector<Result<LdltNumeric<T>>> out(4, fail(TovekError::interrupted()));

    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < out.size(); ++t)
        threads.emplace_back([&, t] {
            // The threads share the analysis and the matrix, while settings, pools and result slot
            // belong to one thread each. That is why no lock is needed. Worker counts run from 1
            // to 4.
            SolverSettings own = s;
            own.threads = {parallel::Threads::Fixed, 1 + t};
            BkPools<T> pools;
            out[t] = factor_numeric<T>(sym->analysis(), a, std::nullopt, own, std::nullopt, pools);
        });
    // The results may be read only after all threads have been joined.
    for (auto& th : threads) th.join();

    for (const auto& f : out) {
        ASSERT_TRUE(f);
        // Slot 0 is the one-worker run, and its success has been asserted in the first pass before
        // the others are compared with it.
        EXPECT_EQ(f->factor.values, out[0]->factor.values);
        EXPECT_EQ(f->pivots.perm, out[0]->pivots.perm);
    }
}

}  // namespace
}  // namespace tovek::numeric::ldlt
