/*
 * Tests the benchmark matrix, the order of the calibration's measuring calls, its fallback figures
 * and its cache file. Most tests replace the factorization library by a fake that logs its calls
 * and can fail or raise a stop at a chosen log position, so the log can be compared with one
 * expected protocol. The cache tests point TVK_CALIB_CACHE at a temporary directory and inspect
 * what is stored there. The test of the process-wide cached copy runs in a child process, where
 * nothing has consulted that copy yet.
 */
#include "calibration.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/recording_sink.hpp"
#include "support/scalars.hpp"
#include "support/subprocess.hpp"
#include "symbolic/ordering_method.hpp"

namespace tovek {
namespace {

namespace fs = std::filesystem;
using numeric::SolverSettings;
using symbolic::OrderingMethod;

// ---- the benchmark matrix ---------------------------------------------------------------------

template <class T>
class Grid3dSpd : public ::testing::Test {};
TYPED_TEST_SUITE(Grid3dSpd, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(Grid3dSpd, EdgeTwoHoldsItsStencilTripletsInOrder) {
    using T = TypeParam;

    // Unknown m stands for the grid point x + 2y + 4z, and just the lower triangle is stored. The
    // cube has 8 points and 12 edges, hence 20 entries; column 7, the far corner, holds its
    // diagonal alone.
    const auto a = grid3d_spd<T>(2);

    // Column m holds (m, m), then m + 1 when x = 0, m + 2 when y = 0, m + 4 when z = 0.
    EXPECT_EQ(a.n, 8u);
    EXPECT_EQ(std::vector<std::uint64_t>(a.col_ptr.begin(), a.col_ptr.end()),
              (std::vector<std::uint64_t>{0, 4, 7, 10, 12, 15, 17, 19, 20}));
    EXPECT_EQ(std::vector<std::uint64_t>(a.row_idx.begin(), a.row_idx.end()),
              (std::vector<std::uint64_t>{0, 1, 2, 4, 1, 3, 5, 2, 3, 6, 3, 7, 4, 5, 6, 5, 7, 6,
                                          7, 7}));
    std::vector<T> expected;
    // The expected values follow the pattern checked just above: 6 on the diagonal and -1 for a
    // coupling, in storage order.
    for (std::uint64_t j = 0; j < 8; ++j)
        for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            expected.push_back(T(a.row_idx[p] == j ? 6.0 : -1.0));
    EXPECT_EQ(std::vector<T>(a.values.begin(), a.values.end()), expected);
    EXPECT_TRUE(a.validate());
}

TEST(Grid3dSpdSizes, HasKCubedUnknownsAndSevenPointCouplings) {
    // For k = 3 this is 27 unknowns and 3·9·2 = 54 couplings, 81 entries in all. The edge 24 is
    // the one behind the 13824 unknowns of the protocol below.
    for (const std::uint64_t k : {0, 1, 3, 24}) {
        SCOPED_TRACE(k);
        const auto a = grid3d_spd<double>(k);
        EXPECT_EQ(a.n, k * k * k);
        // n diagonal entries and 3·k²·(k − 1) couplings.
        EXPECT_EQ(a.nnz(), k * k * k + (k == 0 ? 0 : 3 * k * k * (k - 1)));
    }
}

// ---- the benchmark's protocol, on calls that fail on demand ---------------------------------

// One call the benchmark made.
struct Call {
    std::string op;  // "analyze", "flops" or "factor"
    std::uint64_t n = 0;
    bool complex = false;
    std::uint64_t workers = 0;  // "factor" only: the fixed worker count of the settings
    OrderingMethod ordering = OrderingMethod::Auto;  // "analyze" only

    // The comparison covers all five fields, so a call that has no workers or ordering to report
    // must leave them at their defaults to match the expected protocol.
    friend bool operator==(const Call&, const Call&) = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the calls when
// two logs differ.
void PrintTo(const Call& c, std::ostream* os) {
    *os << c.op << " n=" << c.n << (c.complex ? " complex" : " real") << " w=" << c.workers
        << " " << debug_name(c.ordering);
}

// Records every call; the call at position `fail_at` (counted from 0) fails. The factorization
// at position `stop_at` raises `stop` and ends as a raised cancellation flag ends it.
struct FakeLdlt {
    // The index of an entry is the position that fail_at and stop_at refer to; a call is logged
    // before it decides whether to fail.
    std::vector<Call> log;
    std::optional<std::size_t> fail_at;
    std::optional<std::size_t> stop_at;
    // Shared, because a test hands the same flag to the calibration, and the fake then checks that
    // the solver settings carry this very object.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // A fixed nonzero operation count, so that dividing it by a measured time gives a positive
    // rate.
    std::uint64_t flops = 1'000'000;

    // The returned functions capture this, so the fake must outlive them and stay at its address.
    // They append to one log, which is what makes the order across the three kinds of call
    // visible.
    BenchmarkCalls calls() {
        BenchmarkCalls c;
        const auto describe = [](const BenchmarkMatrix& a, Call call) {
            // Alternative 1 of the matrix variant is taken as the complex one; reordering the
            // variant would swap the flag in the log.
            call.complex = a.index() == 1;
            call.n = std::visit([](const auto& m) { return m.n; }, a);
            return call;
        };
        c.analyze = [this, describe](const BenchmarkMatrix& a,
                                     const SolverSettings& s) -> Result<BenchmarkCalls::Handle> {
            log.push_back(describe(a, {.op = "analyze", .ordering = s.race.ordering}));
            if (failing()) return std::unexpected(TovekError::invalid_input("injected"));
            // The calibration needs just a non-null handle to pass on, so a shared integer stands
            // for the analysis; the factor call below checks that it arrives.
            return std::make_shared<const int>(1);
        };
        c.factor_flops = [this, describe](const BenchmarkCalls::Handle&,
                                          const BenchmarkMatrix& a) {
            log.push_back(describe(a, {.op = "flops"}));
            return flops;
        };
        c.factor = [this, describe](const BenchmarkCalls::Handle& analysis,
                                    const BenchmarkMatrix& a,
                                    const SolverSettings& s) -> Result<BenchmarkCalls::Handle> {
            EXPECT_EQ(s.threads.kind, parallel::Threads::Fixed);
            EXPECT_NE(analysis, nullptr);
            log.push_back(describe(a, {.op = "factor", .workers = s.threads.n}));
            // Only factorizations look at stop_at, so a position that falls on an analysis or on a
            // flops call would raise nothing.
            if (stop_at && *stop_at == log.size() - 1) {
                // The flag in the settings must be the caller's own, otherwise a stop raised by
                // the caller would not reach a running factorization.
                EXPECT_EQ(s.interrupt, stop);
                stop->store(true);
                return std::unexpected(TovekError::interrupted());
            }
            if (failing()) return std::unexpected(TovekError::rank_deficient());
            return std::make_shared<const int>(2);
        };
        return c;
    }

private:
    // Must be called after the current call was logged: the last index is then this call's
    // position, and the log is not empty, so the subtraction cannot wrap.
    bool failing() const { return fail_at && *fail_at == log.size() - 1; }
};

// The logical count is twice the physical one, so a benchmark that took its workers from the
// logical cores would not match the protocol.
HardwareInfo machine(std::uint64_t physical) {
    return HardwareInfo{.logical_cores = 2 * physical, .physical_cores = physical,
                        .total_memory = 16ull << 30};
}

// The calls of one complete benchmark on t physical cores.
std::vector<Call> protocol(std::uint64_t t) {
    // The grids have edges 24 and 32: 24³ = 13824 and 32³ = 32768.
    const std::uint64_t r = 13824, c = 32768;
    // Fourteen calls at positions 0 to 13, which the failure tests below name by number; inserting
    // a call here shifts those numbers. With t = 2 the warm-up and the three timed runs use 2, 1,
    // 2 and 2 workers.
    return {
        {"analyze", r, false, 0, OrderingMethod::Auto},
        {"flops", r, false},
        {"factor", r, false, 1},
        {"factor", r, false, 1},
        {"factor", r, false, 1},
        {"factor", r, false, 1},
        {"analyze", c, true, 0, OrderingMethod::MetisND},
        {"factor", c, true, t},  // warm-up
        {"factor", c, true, 1},
        {"factor", c, true, std::min<std::uint64_t>(t, 4)},
        {"factor", c, true, t},
        {"analyze", r, true, 0, OrderingMethod::Auto},
        {"flops", r, true},
        {"factor", r, true, 1},
    };
}

TEST(CalibrationMeasure, TimesTheThreeStepsOnTheSpecifiedGridsAndWorkers) {
    // Eight cores give three different worker counts in the timed runs; with two or one the run on
    // at most four workers coincides with the full one, and must still be made.
    for (const std::uint64_t t : {8, 2, 1}) {
        SCOPED_TRACE(t);
        FakeLdlt fake;

        const Calibration c = Calibration::measure(machine(t), fake.calls());

        EXPECT_EQ(fake.log, protocol(t));
        EXPECT_EQ(c.key, machine(t).machine_key());
        EXPECT_EQ(c.speedup_threads, t);
        // The fake calls do no work, so their times are noise. The test can therefore check just
        // bounds: speedups of at least 1 and rates that are finite and positive.
        EXPECT_GE(c.speedup, 1.0);
        EXPECT_GE(c.speedup_at_4, 1.0);
        EXPECT_TRUE(std::isfinite(c.gflops_f64) && c.gflops_f64 > 0.0);
        EXPECT_TRUE(std::isfinite(c.gflops_complex) && c.gflops_complex > 0.0);
        EXPECT_TRUE(c.timing_cv >= 0.0 && std::isfinite(c.timing_cv));
    }
}

TEST(CalibrationMeasure, AFailedRequiredStepGivesTheFixedFallback) {
    // Positions in the protocol: the real analysis, the first and last real factorizations,
    // the speedup analysis, the warm-up and each of the three timed speedup runs.
    for (const std::size_t position : {0, 2, 5, 6, 7, 8, 9, 10}) {
        SCOPED_TRACE(position);
        FakeLdlt fake;
        fake.fail_at = position;
        tovek::testing::ScopedRecording log(LogLevel::Warn);

        const Calibration c = Calibration::measure(machine(8), fake.calls());

        // With 8 cores the speedup is √8 and the one at four workers √4 = 2. The complex rate is a
        // third of the real rate 2.
        EXPECT_EQ(c, (Calibration{2.0, 0.6666666666666666, std::sqrt(8.0), 8, 2.0, 0.1,
                                  machine(8).machine_key()}));
        // A failure up to the warm-up ends the protocol at once: position 2 leaves 3 calls.
        // Failures at 8, 9 and 10 are looked at after the three timed runs, so the log then holds
        // positions 0 to 10.
        EXPECT_EQ(fake.log.size(), position < 8 ? position + 1 : 11);  // the timed runs all run
        // Stored like a measurement, but never silently.
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, LogLevel::Warn);
        EXPECT_TRUE(messages[0].second.ends_with("; storing the fixed fallback figures"))
            << messages[0].second;
    }
}

TEST(CalibrationFallback, ScalesTheSpeedupWithTheSquareRootOfTheCores) {
    struct Case {
        std::uint64_t physical;
        double speedup, at_4;
    };
    // The second figure is the root of the cores capped at four: 16 cores give 4 and 2, while 2
    // cores give √2 twice.
    for (const Case c : {Case{1, 1.0, 1.0}, Case{2, std::sqrt(2.0), std::sqrt(2.0)},
                         Case{16, 4.0, 2.0}}) {
        SCOPED_TRACE(c.physical);
        const Calibration f = fallback_calibration(machine(c.physical));
        EXPECT_EQ(f, (Calibration{2.0, 2.0 / 3.0, c.speedup, c.physical, c.at_4, 0.1,
                                  machine(c.physical).machine_key()}));
    }
}

TEST(CalibrationMeasure, AFailedComplexRunTakesAThirdOfTheRealRate) {
    for (const std::size_t position : {11, 13}) {  // the complex analysis, its factorization
        SCOPED_TRACE(position);
        FakeLdlt fake;
        fake.fail_at = position;
        tovek::testing::ScopedRecording log(LogLevel::Warn);

        const Calibration c = Calibration::measure(machine(4), fake.calls());

        EXPECT_EQ(c.gflops_complex, c.gflops_f64 / 3.0);
        // The fallback's real rate is exactly 2, so a different value shows that the measured rate
        // was kept although the complex run failed.
        EXPECT_NE(c.gflops_f64, 2.0);
        EXPECT_EQ(c.speedup_threads, 4u);
        EXPECT_EQ(c.key, machine(4).machine_key());
        ASSERT_EQ(log.messages().size(), 1u);
        // The message carries the error of the step that failed: the fake's analysis reports
        // invalid input, its factorization a rank deficiency.
        EXPECT_EQ(log.messages()[0].second,
                  position == 11 ? "calibration: the complex throughput run failed (invalid "
                                   "input: injected); taking a third of the real rate"
                                 : "calibration: the complex throughput run failed (matrix is "
                                   "numerically rank-deficient); taking a third of the real rate");
    }
}

// ---- the library's own calls --------------------------------------------------------------

TEST(BenchmarkCallsLdlt, AnalyseEstimateAndFactorSmallGrids) {
    const BenchmarkCalls calls = BenchmarkCalls::ldlt();
    SolverSettings nd;
    nd.race.ordering = OrderingMethod::MetisND;
    SolverSettings two;
    two.threads = parallel::Threads{parallel::Threads::Fixed, 2};
    const BenchmarkMatrix real = grid3d_spd<double>(6);
    const BenchmarkMatrix complex = grid3d_spd<std::complex<double>>(6);

    // Both scalar types go through analyses made with two different settings, while the
    // factorization uses the two-worker settings each time; an analysis must therefore be usable
    // with settings other than its own.
    for (const auto* a : {&real, &complex}) {
        for (const SolverSettings* s : {&nd, &two}) {
            const auto analysis = calls.analyze(*a, *s);
            ASSERT_TRUE(analysis);
            // At least the diagonal: one operation per column.
            EXPECT_GE(calls.factor_flops(*analysis, *a), 216u);
            const auto factor = calls.factor(*analysis, *a, two);
            ASSERT_TRUE(factor);
            EXPECT_NE(*factor, nullptr);
        }
    }
    const BenchmarkMatrix one = grid3d_spd<double>(1);
    const auto analysis = calls.analyze(one, SolverSettings{});
    ASSERT_TRUE(analysis);
    EXPECT_EQ(calls.factor_flops(*analysis, one), 1u);  // one supernode, c = h = 1
}

TEST(BenchmarkCallsLdlt, ReportTheErrorOfAFactorization) {
    const BenchmarkCalls calls = BenchmarkCalls::ldlt();
    const BenchmarkMatrix a = grid3d_spd<double>(3);
    const auto analysis = calls.analyze(a, SolverSettings{});
    ASSERT_TRUE(analysis);
    SolverSettings cancelled;
    // The flag is raised before the factorization starts, so the outcome does not depend on
    // timing. The analysis above ran with default settings and is not affected.
    cancelled.interrupt = std::make_shared<std::atomic<bool>>(true);

    const auto factor = calls.factor(*analysis, a, cancelled);

    ASSERT_FALSE(factor);
    EXPECT_EQ(factor.error(), TovekError::interrupted());
}

// ---- loading or measuring -------------------------------------------------------------------

// TVK_CALIB_CACHE set to a private temporary directory for the test, restored afterwards.
class CalibrationCache : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable string, and
        // the directory is read back from it.
        std::string pattern = (fs::temp_directory_path() / "tovek-calibration-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may not survive the change.
        if (const char* old = std::getenv("TVK_CALIB_CACHE")) saved_ = old;
        ::setenv("TVK_CALIB_CACHE", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TVK_CALIB_CACHE", saved_->c_str(), 1);
        else
            ::unsetenv("TVK_CALIB_CACHE");
        // The error-code overloads keep a failed cleanup from throwing out of the teardown.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path file(const HardwareInfo& h) const {
        // The key is padded to 16 hexadecimal digits, so the name has the same length for any key.
        return dir_ / fmt::format("calib-{:016x}.txt", h.machine_key());
    }
    static std::string content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
    std::optional<std::string> saved_;
};

TEST_F(CalibrationCache, AStoredFileIsLoadedWithoutFactoring) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load. This short form has the real rate, the speedup and the threads; the load fills in 2/3,
    // 1.5 and 0.1 for the rest.
    std::ofstream(file(machine(4)), std::ios::binary) << "2 1.5 4";
    FakeLdlt fake;

    const Calibration c = Calibration::load_or_measure(machine(4), fake.calls());

    EXPECT_EQ(c, (Calibration{2.0, 2.0 / 3.0, 1.5, 4, 1.5, 0.1, machine(4).machine_key()}));
    EXPECT_TRUE(fake.log.empty());
}

TEST_F(CalibrationCache, ARejectedFileIsMeasuredAgainAndReplaced) {
    // In turn: a word instead of a number, a negative thread count, a thread count with a
    // fraction, and a missing third field.
    for (const char* text : {"x 1 2", "2 1.5 -4", "2 1.5 4.0", "2 1.5"}) {
        SCOPED_TRACE(text);
        std::ofstream(file(machine(4)), std::ios::binary) << text;
        FakeLdlt fake;

        const Calibration c = Calibration::load_or_measure(machine(4), fake.calls());

        EXPECT_EQ(fake.log, protocol(4));
        EXPECT_EQ(content(file(machine(4))), c.line());
    }
}

TEST_F(CalibrationCache, AMissingFileIsMeasuredWrittenAndThenLoaded) {
    FakeLdlt fake;

    const Calibration first = Calibration::load_or_measure(machine(4), fake.calls());
    const std::size_t calls = fake.log.size();
    // The same fake serves both loads, so an unchanged log length proves that the second one came
    // from the file.
    const Calibration second = Calibration::load_or_measure(machine(4), fake.calls());

    EXPECT_EQ(calls, protocol(4).size());
    EXPECT_EQ(fake.log.size(), calls);
    EXPECT_EQ(content(file(machine(4))), first.line());
    // Exact equality holds only if the written text gives back the same doubles when read.
    EXPECT_EQ(second, first);
    struct stat st;
    ASSERT_EQ(::stat(file(machine(4)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CalibrationCache, AFallbackIsStoredLikeAMeasurement) {
    FakeLdlt fake;
    fake.fail_at = 0;

    const Calibration c = Calibration::load_or_measure(machine(8), fake.calls());

    EXPECT_EQ(c, fallback_calibration(machine(8)));
    // The file's order differs from the struct's: real rate, speedup, threads, complex rate,
    // timing variation, speedup at four. The first three match the short form above.
    EXPECT_EQ(content(file(machine(8))), "2 2.8284271247461903 8 0.6666666666666666 0.1 2");
}

TEST_F(CalibrationCache, AnUnsafeOrMissingDirectoryMeansMeasuringEveryTime) {
    struct Case {
        const char* name;
        fs::path directory;
    };
    const fs::path open_to_others = dir_ / "shared";
    fs::create_directory(open_to_others);
    // Set explicitly, because the process's umask may take write permission away from a newly
    // created directory.
    fs::permissions(open_to_others, fs::perms::all);
    // Its parent is a regular file, so this directory can be neither opened nor created.
    const fs::path under_a_file = dir_ / "plain" / "sub";
    std::ofstream(dir_ / "plain") << "x";
    for (const Case& c : {Case{"others may write", open_to_others},
                          Case{"below a regular file", under_a_file}}) {
        SCOPED_TRACE(c.name);
        ::setenv("TVK_CALIB_CACHE", c.directory.c_str(), 1);
        FakeLdlt fake;

        const Calibration first = Calibration::load_or_measure(machine(2), fake.calls());
        const Calibration second = Calibration::load_or_measure(machine(2), fake.calls());

        // Two full protocols, 28 calls: the second load found nothing stored by the first.
        EXPECT_EQ(fake.log.size(), 2 * protocol(2).size());
        EXPECT_EQ(first.speedup_threads, 2u);
        EXPECT_EQ(second.key, machine(2).machine_key());
        EXPECT_FALSE(fs::exists(c.directory / file(machine(2)).filename()));
    }
}

TEST_F(CalibrationCache, ARaisedStopAbandonsTheMeasurementAndStoresNothing) {
    // Positions in the protocol: a real factorization, the warm-up, a timed speedup run and
    // the complex factorization.
    for (const std::size_t position : {3, 7, 9, 13}) {
        SCOPED_TRACE(position);
        FakeLdlt fake;
        fake.stop_at = position;
        tovek::testing::ScopedRecording log(LogLevel::Warn);

        const auto c = Calibration::load_or_measure(machine(4), fake.calls(), fake.stop);

        EXPECT_FALSE(c);
        // Position 3 leaves 4 calls and position 13 leaves 14, but a stop in the timed run at 9 is
        // noticed after the run at 10, which makes 11.
        EXPECT_EQ(fake.log.size(), position == 9 ? 11 : position + 1);  // timed runs all run
        // A stop is not a failed step: it gives neither the fallback figures nor their warning.
        EXPECT_TRUE(log.messages().empty());
        EXPECT_TRUE(fs::is_empty(dir_));
    }
}

TEST_F(CalibrationCache, AWaiterForTheLockLoadsWhatTheHolderStored) {
    // The figures differ from the fallback, so the comparison below cannot succeed by falling
    // back.
    const Calibration stored{3.5, 1.25, 5.0, 4, 2.5, 0.05, machine(4).machine_key()};
    std::optional<CacheLock> holder = CacheLock::acquire(file(machine(4)), nullptr);
    ASSERT_TRUE(holder->held());
    FakeLdlt fake;
    std::atomic<bool> returned{false};
    std::optional<Calibration> loaded;

    std::thread waiter([&] {
        loaded = Calibration::load_or_measure(machine(4), fake.calls());
        returned = true;
    });
    // The waiter finds no file and must wait for the lock; measuring right away would show
    // in the fake's log at once.
    for (int i = 0; i < 50 && !returned && fake.log.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    // Sampled while the lock is still held, after at most 50 naps of 4 ms; once the lock is
    // released the waiter may return at any moment.
    const bool waited = !returned && fake.log.empty();
    // The file must be complete before the lock is released, because the waiter looks for it as
    // soon as it gets the lock.
    ASSERT_TRUE(stored.write(file(machine(4))));
    holder.reset();
    waiter.join();

    EXPECT_TRUE(waited);
    EXPECT_EQ(loaded, stored);
    EXPECT_TRUE(fake.log.empty());
    EXPECT_EQ(content(file(machine(4))), stored.line());
}

// The child's body: a calibration stored before anything consulted the process's cached copy
// reaches it; exit code 0 when the cached copy equals the stored record.
TEST(CalibrationChild, Run) {
    if (std::getenv("TOVEK_CALIBRATION_CHILD") == nullptr)
        GTEST_SKIP() << "runs only as a child of the cached-calibration test";
    // The real hardware is probed, not a made-up machine, because the cached copy is compared with
    // this process's own core count and key.
    const HardwareInfo hardware = HardwareInfo::probe();
    FakeLdlt fake;
    const Calibration stored = Calibration::load_or_measure(hardware, fake.calls());
    // This must stay the first use of the cached copy: consulted before the store above, it could
    // not be expected to hold the new record.
    const auto& cached = cached_calibration();
    // Ends the process at once with the result as its exit code, without returning to the test
    // runner.
    std::_Exit(cached && cached->calibration == stored &&
                       cached->physical_cores == hardware.physical_cores
                   ? 0
                   : 1);
}

TEST_F(CalibrationCache, AStoredMeasurementReachesTheCachedCopyNotYetConsulted) {
    // The parent may have run other tests that consulted its cached copy, so a new process is
    // needed. It inherits no cache directory by chance: the private one is passed explicitly.
    const auto child = tovek::testing::run_test_in_child(
        "CalibrationChild.Run",
        {{"TOVEK_CALIBRATION_CHILD", "1"}, {"TVK_CALIB_CACHE", dir_.string()}});

    EXPECT_EQ(child.exit_code, 0) << child.out;
}

}  // namespace
}  // namespace tovek
