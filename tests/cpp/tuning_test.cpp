/*
 * Checks how a machine's thread calibration is keyed, stored, shared and turned into a thread
 * count. Core counts and memory become a key, the key names a cache file, and a record travels
 * through that file as a line of text. The file tests share a fixture that gives each test its own
 * directory, since the outcome depends on the directory's mode, owner and content. The cost model
 * is fed hand-made estimates and records, so its answers don't depend on the host. State that is
 * loaded once per process is tested in child processes, which find their file through an
 * environment variable and report through their exit code.
 */
#include "tuning.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parallel/threads.hpp"
#include "support/subprocess.hpp"

namespace tovek {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// ---- hardware and file names --------------------------------------------------------------

TEST(MachineKey, PacksCoresAndWholeGibibytes) {
    struct Case {
        std::uint64_t physical, logical, memory, key;
    };
    // Physical cores start at bit 40, logical cores at bit 20, and whole gibibytes fill the low 20
    // bits: 8, 16 and 64 GiB give 0x0000080001000040. A partial gibibyte is dropped, so gib - 1
    // counts as 0. Larger sizes stop at 0xFFFFF, which keeps memory out of the logical core bits.
    const Case cases[] = {
        {8, 16, 64 * gib, ((std::uint64_t{8} << 40) ^ (std::uint64_t{16} << 20)) | 64},
        {8, 16, 64 * gib + gib - 1, ((std::uint64_t{8} << 40) ^ (std::uint64_t{16} << 20)) | 64},
        {1, 1, gib - 1, ((std::uint64_t{1} << 40) ^ (std::uint64_t{1} << 20))},
        {2, 4, 1048575 * gib, ((std::uint64_t{2} << 40) ^ (std::uint64_t{4} << 20)) | 0xFFFFF},
        {2, 4, std::numeric_limits<std::uint64_t>::max(),
         ((std::uint64_t{2} << 40) ^ (std::uint64_t{4} << 20)) | 0xFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.physical << " " << c.logical << " " << c.memory);
        EXPECT_EQ(machine_key(c.physical, c.logical, c.memory), c.key);
    }
}

// Sets or removes an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string because a later setenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The key appears as 16 lower-case hex digits with leading zeros, so 0x2a becomes
// 000000000000002a. The directory is looked up in order: TVK_CALIB_CACHE as it stands, then
// tvk-calib below TMPDIR, then tvk-calib below /tmp.
TEST(CachePath, AppendsTheKeyFileNameToTheConfiguredDirectory) {
    const std::uint64_t key = machine_key(8, 16, 64 * gib);
    {
        ScopedEnv cache("TVK_CALIB_CACHE", "/some/dir with blank");
        EXPECT_EQ(Calibration::cache_path(key),
                  fs::path("/some/dir with blank/calib-0000080001000040.txt"));
        EXPECT_EQ(Calibration::cache_path(0x2a),
                  fs::path("/some/dir with blank/calib-000000000000002a.txt"));
    }
    {
        ScopedEnv cache("TVK_CALIB_CACHE", std::nullopt);
        ScopedEnv tmp("TMPDIR", "/var/tmp");
        EXPECT_EQ(Calibration::cache_path(key),
                  fs::path("/var/tmp/tvk-calib/calib-0000080001000040.txt"));
    }
    {
        // Both variables must be cleared here, since a TMPDIR inherited from the caller would hide
        // the /tmp fallback.
        ScopedEnv cache("TVK_CALIB_CACHE", std::nullopt);
        ScopedEnv tmp("TMPDIR", std::nullopt);
        EXPECT_EQ(Calibration::cache_path(1),
                  fs::path("/tmp/tvk-calib/calib-0000000000000001.txt"));
    }
}

TEST(HardwareInfo, ProbesTheLogicalCountWithinTheAffinityMask) {
    const HardwareInfo info = HardwareInfo::probe();
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);

    EXPECT_GE(info.logical_cores, 1u);
    // The mask gives an upper bound, not an equality, so a logical count below the number of
    // allowed CPUs also passes.
    EXPECT_LE(info.logical_cores, static_cast<std::uint64_t>(CPU_COUNT(&set)));
    EXPECT_EQ(info.logical_cores, available_parallelism());
    EXPECT_GE(info.physical_cores, 1u);
    EXPECT_GT(info.total_memory, 0u);
    EXPECT_EQ(info.machine_key(),
              machine_key(info.physical_cores, info.logical_cores, info.total_memory));
}

TEST(HardwareInfo, CountsOnlyTheCoresOfTheAffinityMask) {
    // On a thread of its own pinned to one CPU of the current mask: the probe reads the
    // calling thread's mask.
    HardwareInfo info;
    // Pinning a separate thread leaves the main thread's mask alone. Later tests probe the
    // hardware again for a key that a child process must reproduce, and a narrowed mask would
    // change that key. A failing ASSERT inside the lambda returns from the lambda only, so the
    // checks after the join still run.
    std::thread([&] {
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        // The search ends because a successful sched_getaffinity returns a mask with at least one
        // CPU set.
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        info = HardwareInfo::probe();
    }).join();

    EXPECT_EQ(info.logical_cores, 1u);
    EXPECT_EQ(info.physical_cores, 1u);
}

// ---- the cache file ---------------------------------------------------------------------------

TEST(CalibrationParse, ReadsThreeNumbersAndDerivesTheRest) {
    struct Case {
        std::string_view content;
        std::optional<Calibration> expected;  // key 7
    };
    // A missing gflops_complex becomes a third of gflops_f64. A missing speedup_at_4 follows a
    // straight line from 1 at one thread through the measured point: "2 3 2" gives 1 + (3 - 1) * 3
    // / (2 - 1) = 7, and "2 1.5 4" gives 1.5. With 0 or 1 threads there is no line to extend, so
    // it is 1. The thread count must be an integer that fits 64 bits, which rules out 4.0, -4 and
    // 2^64.
    const Case cases[] = {
        {"2 1.5 4", Calibration{2.0, 2.0 / 3.0, 1.5, 4, 1.5, 0.1, 7}},
        {"2 1.5 1", Calibration{2.0, 2.0 / 3.0, 1.5, 1, 1.0, 0.1, 7}},
        {"2 3 0", Calibration{2.0, 2.0 / 3.0, 3.0, 0, 1.0, 0.1, 7}},
        {"2 3 2", Calibration{2.0, 2.0 / 3.0, 3.0, 2, 7.0, 0.1, 7}},
        {"+2 1.5 +4 0.5 0.2 1.25 junk", Calibration{2.0, 0.5, 1.5, 4, 1.25, 0.2, 7}},
        {"\n 2\t1.5\r\n4 x y 1.75", Calibration{2.0, 2.0 / 3.0, 1.5, 4, 1.75, 0.1, 7}},
        {"2\u00a01.5\u30004", Calibration{2.0, 2.0 / 3.0, 1.5, 4, 1.5, 0.1, 7}},
        {"1e1 1.5E0 4 -inf", Calibration{10.0, -inf, 1.5, 4, 1.5, 0.1, 7}},
        {"x 1 2", std::nullopt},
        {"2 1.5 -4", std::nullopt},
        {"2 1.5 4.0", std::nullopt},
        {"2 1.5", std::nullopt},
        {"", std::nullopt},
        {"2 1.5 18446744073709551616", std::nullopt},
        {"0x2 1.5 4", std::nullopt},
        {"2,1.5,4", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(Calibration::parse(c.content, 7), c.expected);
    }
    // NaN never compares equal to itself, so this input can't sit in the table above and is
    // checked with isnan.
    const auto with_nan = Calibration::parse("nan 1.5 4 NaN", 7);
    ASSERT_TRUE(with_nan);
    EXPECT_TRUE(std::isnan(with_nan->gflops_f64) && std::isnan(with_nan->gflops_complex));
}

TEST(CalibrationLine, WritesShortestRealsWithoutExponentAndReadsBack) {
    // 1e-7 would normally print with an exponent, so it shows that plain decimals are forced.
    // Shortest form still has to restore the exact double, which the equality after parsing
    // demands.
    const Calibration c{2.0, 2.0 / 3.0, 1.5, 4, 1.25, 1e-7, 9};

    EXPECT_EQ(c.line(), "2 1.5 4 0.6666666666666666 0.0000001 1.25");
    EXPECT_EQ(Calibration::parse(c.line(), 9), c);
}

// A private temporary directory, removed with its content.
class CacheDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs the trailing XXXXXX and overwrites it in place, so the pattern must be a
        // writable string. The directory it makes has mode 0700, which the cache code accepts.
        std::string pattern = (fs::temp_directory_path() / "tovek-tuning-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // Tests change the directory's mode, so owner access is restored before removal. Errors go
        // into ec and are dropped, so cleanup can't throw.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    // The default name is the one for key 7, the key that sample_ carries and the tests pass to
    // read.
    fs::path file(std::string_view name = "calib-0000000000000007.txt") const {
        return dir_ / name;
    }
    // Bypasses Calibration::write so that tests can plant content it would not produce. The
    // temporary stream closes at the end of the statement, so the bytes are in the file on return.
    static void put(const fs::path& path, std::string_view content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    // Directory order is unspecified, so callers compare at most one name or just the count.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }

    fs::path dir_;
    const Calibration sample_{3.5, 1.25, 5.0, 8, 2.5, 0.05, 7};
};

TEST_F(CacheDirectory, WriteReplacesTheFileThroughAPrivateTemporary) {
    put(file(), "1 1 1");

    ASSERT_TRUE(sample_.write(file()));

    EXPECT_EQ(Calibration::read(file(), 7), sample_);
    // A leftover temporary would appear here as a second entry.
    EXPECT_EQ(entries(), std::vector<std::string>{"calib-0000000000000007.txt"});
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheDirectory, ALockIsHeldByOneHolderAndLeavesNoFileBehind) {
    // The waiter needs the stop flag to finish: the first lock is still held when it is joined, so
    // an acquire that ignored the flag would hang the test.
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<CacheLock> first = CacheLock::acquire(file(), nullptr);
    ASSERT_TRUE(first->held());
    std::atomic<bool> second_held{false};

    // A second holder waits until the first lets go; a raised stop ends its wait unheld.
    std::thread waiter([&] { second_held = CacheLock::acquire(file(), stop.get()).held(); });
    stop->store(true);
    waiter.join();
    // Results are collected first and checked after the last lock is gone. The lock on the line
    // after the reset is a temporary, released at the end of its statement, so the listing below
    // sees no holder.
    const bool held_while_first_holds = second_held.load();
    first.reset();
    const bool held_after = CacheLock::acquire(file(), nullptr).held();

    EXPECT_FALSE(held_while_first_holds);
    EXPECT_TRUE(held_after);
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(CacheDirectory, NoLockInADirectoryOthersMayWriteInto) {
    fs::permissions(dir_, fs::perms::all);

    // No stop flag is passed, so acquire has to give up by itself here instead of waiting.
    EXPECT_FALSE(CacheLock::acquire(file(), nullptr).held());
}

TEST_F(CacheDirectory, WriteCreatesMissingDirectoriesClosedToOthers) {
    const fs::path nested = dir_ / "a" / "b" / "calib-0000000000000007.txt";

    ASSERT_TRUE(sample_.write(nested));

    EXPECT_EQ(Calibration::read(nested, 7), sample_);
    for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b"}) {
        struct stat st;
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        // 022 covers the write bits of group and others; read and search bits may differ with the
        // umask.
        EXPECT_EQ(st.st_mode & 022, 0u) << d;
    }
}

TEST_F(CacheDirectory, RefusesDirectoriesOthersMayWriteInto) {
    // The modes open the directory to the group, to others, to both, and to both with the sticky
    // bit, which doesn't make it acceptable. The trace prints the mode in decimal, so 0770 shows
    // as 504.
    for (const mode_t mode : {0770, 0707, 0777, 01777}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(sample_.write(file()));
        ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);

        EXPECT_EQ(Calibration::read(file(), 7), std::nullopt);
        EXPECT_FALSE(sample_.write(file()));

        ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
        // Reading the old record back shows that the refusal came from the mode alone and that the
        // refused write left the file intact.
        EXPECT_EQ(Calibration::read(file(), 7), sample_);
    }
}

TEST_F(CacheDirectory, RefusesADirectoryOfAnotherUser) {
    // Root passes ordinary permission checks, so a refusal below can come only from the ownership
    // test.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
    ASSERT_TRUE(sample_.write(file()));
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);

    EXPECT_EQ(Calibration::read(file(), 7), std::nullopt);
    EXPECT_FALSE(sample_.write(file()));
}

TEST_F(CacheDirectory, ReadsOnlySmallRegularFiles) {
    // The link's target holds a valid record, so a refusal of the link is due to the link and not
    // to its content.
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    put(elsewhere, "2 1.5 4");
    struct Case {
        std::string_view name;
        void (*make)(const fs::path& target, const fs::path& elsewhere);
        bool accepted;
    };
    // "2 1.5 4" has 7 bytes, so 4089 blanks make exactly 4096, the largest accepted size, and 4090
    // make 4097. Opening a pipe that has no writer normally blocks, so a plain blocking open would
    // hang that case. The \xff follows three valid numbers, where an ordinary bad word would
    // merely fall back to a default; the encoding is what gets it refused.
    const Case cases[] = {
        {"regular file", [](const fs::path& t, const fs::path&) { put(t, "2 1.5 4"); }, true},
        {"symbolic link",
         [](const fs::path& t, const fs::path& e) { fs::create_symlink(e, t); }, false},
        {"directory", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }, false},
        {"pipe",
         [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
         false},
        {"4096 bytes",
         [](const fs::path& t, const fs::path&) { put(t, "2 1.5 4" + std::string(4089, ' ')); },
         true},
        {"4097 bytes",
         [](const fs::path& t, const fs::path&) { put(t, "2 1.5 4" + std::string(4090, ' ')); },
         false},
        {"not UTF-8", [](const fs::path& t, const fs::path&) { put(t, "2 1.5 4 \xff"); }, false},
        {"missing", [](const fs::path&, const fs::path&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = file(fmt::format("calib-{}.txt", c.name));
        c.make(target, elsewhere);

        EXPECT_EQ(Calibration::read(target, 7).has_value(), c.accepted);
    }
}

TEST_F(CacheDirectory, WriteReplacesALinkWithoutTouchingItsTarget) {
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    put(elsewhere, "precious");
    fs::create_symlink(elsewhere, file());

    ASSERT_TRUE(sample_.write(file()));

    // The link itself must be replaced; writing through it would overwrite "precious".
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(Calibration::read(file(), 7), sample_);
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST_F(CacheDirectory, ReadersNeverSeeATornWrite) {
    const Calibration other{1.0, 0.5, 2.0, 2, 2.0, 0.5, 7};
    ASSERT_TRUE(sample_.write(file()));
    std::atomic<bool> done{false};

    std::thread writer([&] {
        // Alternating two distinct records lets the reader tell a whole record from a mixture.
        // Write results are ignored because only what readers see matters.
        for (int i = 0; i < 300; ++i) (void)(i % 2 == 0 ? other : sample_).write(file());
        done.store(true);
    });
    int bad_reads = 0;
    while (!done.load()) {
        const auto read = Calibration::read(file(), 7);
        // An empty result differs from both records, so a moment in which the file is missing or
        // unreadable counts as bad too.
        if (read != sample_ && read != other) ++bad_reads;
    }
    writer.join();

    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(entries().size(), 1u);  // no temporary left behind
}

// ---- the cost model ---------------------------------------------------------------------------

TEST(CostModel, RecommendsTheFastestCandidateBeyondThreePercent) {
    struct Case {
        std::string_view name;
        MemoryEstimate estimate;
        Calibration calibration;
        std::uint64_t cap, cores, answer;
    };
    // Takes the flop counts as doubles so that cases can be written as 1e12; such values convert
    // exactly to integers.
    const auto est = [](std::uint64_t value_bytes, double w, double x, std::uint64_t width) {
        return MemoryEstimate{.value_bytes = value_bytes,
                              .factor_flops = static_cast<std::uint64_t>(w),
                              .critical_path_flops = static_cast<std::uint64_t>(x),
                              .max_level_width = width};
    };
    const Calibration c8{2.0, 0.7, 6.0, 8, 3.0, 0.1, 0};
    const Calibration c16{2.0, 0.7, 12.0, 16, 3.5, 0.1, 0};
    const auto with = [](Calibration c, double g64, double gc, double s, double s4) {
        c.gflops_f64 = g64, c.gflops_complex = gc, c.speedup = s, c.speedup_at_4 = s4;
        return c;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Candidates are powers of two up to the cap, so a cap of 3 leaves 1 and 2; a cap of 0 takes
    // the core count, or 1 if that is 0 too. In the equal case the work is 1e10 and the chain 5e9,
    // so no count can gain more than a factor of 2, and 2 wins over larger counts. The infinite
    // real rate gives 1 for 8-byte values but doesn't matter for 16-byte ones, which shows which
    // rate is read.
    const Case cases[] = {
        {"typical, cap from cores", est(8, 1e10, 1e8, 50), c8, 0, 8, 8},
        {"cap 0 uses the cores", est(8, 1e10, 1e8, 50), c8, 0, 4, 4},
        {"cap 0 and no cores", est(8, 1e12, 1e8, 500), c16, 0, 0, 1},
        {"beyond the measured speedup", est(8, 1e12, 1e8, 500), c16, 32, 16, 16},
        {"unbounded cap", est(8, 1e12, 1e8, 500), c16, max, 16, 16},
        {"cap 3 tries only 2", est(8, 1e12, 1e8, 500), c16, 3, 16, 2},
        {"cap 1", est(8, 1e12, 1e8, 500), c16, 1, 16, 1},
        {"all work on the chain", est(8, 1e10, 1e10, 1), c8, 32, 32, 1},
        {"equal predictions keep the smaller count", est(8, 1e10, 5e9, 1000000),
         with(c8, 2.0, 0.7, 100.0, 100.0), 32, 32, 2},
        {"within 3 % keeps the smaller count", est(8, 1e12, 1e8, 10'000'000'000'000'000),
         with(c16, 2.0, 0.7, 8.0, 1.0309), 4, 16, 2},
        {"beyond 3 % takes the larger count", est(8, 1e12, 1e8, 10'000'000'000'000'000),
         with(c16, 2.0, 0.7, 8.0, 1.2), 4, 16, 4},
        {"NaN throughput counts as 1e-6", est(8, 1e12, 1e8, 500), with(c16, nan, 0.7, 12, 3.5),
         32, 16, 16},
        {"zero throughput counts as 1e-6", est(8, 1e12, 1e8, 500), with(c16, 0, 0.7, 12, 3.5),
         32, 16, 16},
        {"complex values read the complex rate", est(16, 1e12, 1e8, 500),
         with(c16, inf, 0.7, 12, 3.5), 32, 16, 16},
        {"real values read the real rate", est(8, 1e12, 1e8, 500), with(c16, inf, 0.7, 12, 3.5),
         32, 16, 1},
        {"NaN speedups", est(8, 1e12, 1e8, 500), with(c16, 2.0, 0.7, nan, nan), 32, 16, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recommend_threads_cost_model(c.estimate, c.calibration, c.cap, c.cores),
                  c.answer);
    }
}

// ---- the calibration cached once per process --------------------------------------------------

constexpr const char* child_variable = "TOVEK_TUNING_CHILD";
// Same numbers as est(8, 1e12, 1e8, 500) in the cost model table, so with the same calibration and
// a cap of 32 the expected answer is again 16.
const MemoryEstimate heavy{.value_bytes = 8,
                           .factor_flops = 1'000'000'000'000,
                           .critical_path_flops = 100'000'000,
                           .max_level_width = 500};

// The child's body: exit codes report what it saw.
TEST(CachedCalibrationChild, Run) {
    const char* mode = std::getenv(child_variable);
    if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the cached-calibration tests";
    if (std::string_view(mode) == "concurrent") {
        // Eight first users at once: all see the one loaded record.
        std::vector<const std::optional<CachedCalibration>*> seen(8);
        std::atomic<int> ready{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 8; ++t)
            users.emplace_back([&, t] {
                ready.fetch_add(1);
                // Spins until all eight threads have arrived, so that their first calls overlap as
                // closely as possible.
                while (ready.load() < 8) {
                }
                seen[t] = &cached_calibration();
            });
        for (auto& u : users) u.join();
        // Addresses are compared, not values: a second load of the same file would give an equal
        // record in another object. Codes 10, 11 and 12 tell the failures apart and differ from
        // the 5 expected on success.
        for (const auto* s : seen)
            if (s != seen[0]) std::_Exit(10);
        if (!*seen[0]) std::_Exit(11);
        const Calibration first = (*seen[0])->calibration;
        // A file written later in the process is not seen.
        (void)Calibration{9, 9, 9, 9, 9, 9, first.key}.write(Calibration::cache_path(first.key));
        if (cached_calibration()->calibration != first) std::_Exit(12);
        std::_Exit(static_cast<int>(first.speedup_threads));
    }
    // "predict": the factorization predictor with a structural rule that answers 77.
    auto predict = parallel::factorization_predictor(heavy, [](std::uint64_t) {
        return std::uint64_t{77};
    });
    std::_Exit(static_cast<int>(predict(32)));
}

TEST_F(CacheDirectory, CalibrationIsLoadedOnceUnderConcurrentFirstUse) {
    // The child computes its own key and looks for the file of that name, so parent and child must
    // probe the same hardware values.
    const std::uint64_t key = HardwareInfo::probe().machine_key();
    put(dir_ / fmt::format("calib-{:016x}.txt", key), "2 1.5 5");

    const auto child = tovek::testing::run_test_in_child(
        "CachedCalibrationChild.Run",
        {{child_variable, "concurrent"}, {"TVK_CALIB_CACHE", dir_.string()}});

    // 5 is the thread count in the planted line, returned only after the child's checks have
    // passed.
    EXPECT_EQ(child.exit_code, 5);
}

TEST_F(CacheDirectory, FactorizationPredictorUsesTheCostModelOnlyWithACalibration) {
    const auto run = [&] {
        return tovek::testing::run_test_in_child(
                   "CachedCalibrationChild.Run",
                   {{child_variable, "predict"}, {"TVK_CALIB_CACHE", dir_.string()}})
            .exit_code;
    };
    // Must run while the directory is still empty: without a record the predictor falls back to
    // the structural rule.
    EXPECT_EQ(run(), 77);

    const HardwareInfo hardware = HardwareInfo::probe();
    const Calibration c16{2.0, 0.7, 12.0, 16, 3.5, 0.1, hardware.machine_key()};
    ASSERT_TRUE(c16.write(dir_ / fmt::format("calib-{:016x}.txt", hardware.machine_key())));

    EXPECT_EQ(run(), 16);  // the cost model's answer for this estimate with a cap of 32
}

}  // namespace
}  // namespace tovek
