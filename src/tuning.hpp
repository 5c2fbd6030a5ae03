#pragma once
// The machine's calibration: hardware probe, the cache file that stores one measurement per
// machine, the calibration loaded once per process, and the cost model that predicts how many
// workers a supernodal factorization should use.
//
// Nothing here measures: the figures come from a cache file written by the calibration
// benchmark (calibration.hpp). Without a file there is no calibration and the callers fall
// back to a structural rule.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics.hpp"

namespace tovek {

struct BenchmarkCalls;  // calibration.hpp

/// The CPUs in the calling thread's affinity mask, 0 when the system cannot tell. One system
/// call, read afresh at every call.
[[nodiscard]] std::uint64_t affinity_cpu_count();

/// The operating system's available parallelism: the CPUs in the calling thread's affinity mask,
/// bounded by the CPU quota of the process's control groups (whole CPUs, rounded down, at least
/// one); 1 when it cannot tell. Read afresh at every call.
[[nodiscard]] std::uint64_t available_parallelism();

/// The key of a machine's cache file: (physical << 40) XOR (logical << 20), then OR the memory in
/// whole GiB, at most 0xFFFFF.
[[nodiscard]] constexpr std::uint64_t machine_key(std::uint64_t physical_cores,
                                                  std::uint64_t logical_cores,
                                                  std::uint64_t memory_bytes) noexcept {
    const std::uint64_t gib = memory_bytes >> 30;
    return ((physical_cores << 40) ^ (logical_cores << 20)) | (gib < 0xFFFFF ? gib : 0xFFFFF);
}

/// What the system reports about the machine.
struct HardwareInfo {
    std::uint64_t logical_cores = 1;   ///< available parallelism, 1 when unknown
    /// Distinct cores of the CPUs in the affinity mask, at most `logical_cores`; logical when
    /// unknown.
    std::uint64_t physical_cores = 1;
    std::uint64_t total_memory = 0;    ///< physical memory in bytes

    /// Reads the system: the affinity mask and control-group quota, the CPU topology under
    /// /sys/devices/system/cpu and /proc/meminfo.
    [[nodiscard]] static HardwareInfo probe();

    [[nodiscard]] std::uint64_t machine_key() const noexcept {
        return tovek::machine_key(physical_cores, logical_cores, total_memory);
    }
};

/// One measurement of the machine.
struct Calibration {
    double gflops_f64 = 0.0;      ///< single-worker factorization GFlop/s, 64-bit reals
    double gflops_complex = 0.0;  ///< single-worker factorization GFlop/s, 64-bit complexes
    double speedup = 1.0;         ///< speedup on `speedup_threads` workers over one, at least 1
    std::uint64_t speedup_threads = 1;  ///< the worker count of `speedup` (physical cores)
    double speedup_at_4 = 1.0;          ///< speedup on min(4, speedup_threads) workers
    double timing_cv = 0.0;  ///< coefficient of variation of the single-worker timings
    std::uint64_t key = 0;   ///< the machine key the record belongs to

    /// "calib-{key:016x}.txt" in the directory named by `TVK_CALIB_CACHE` (used as given), else
    /// in "tvk-calib" under the temporary directory ($TMPDIR, else /tmp).
    [[nodiscard]] static std::filesystem::path cache_path(std::uint64_t key);

    /// The calibration stored for the key, or nothing when its file is missing, unsafe,
    /// unreadable or rejected.
    [[nodiscard]] static std::optional<Calibration> load(std::uint64_t key);

    /// Reads one cache file, accepting it only when its directory belongs to the effective user
    /// and nobody else may write into it, and it is a regular file (not a link) of at most 4 KiB
    /// of UTF-8 text.
    [[nodiscard]] static std::optional<Calibration> read(const std::filesystem::path& file,
                                                         std::uint64_t key);

    /// Parses the content of a cache file: white-space separated words, of which the first
    /// three (gflops_f64, speedup, speedup_threads) must be numbers and the next three
    /// (gflops_complex, timing_cv, speedup_at_4) fall back to derived values when missing or
    /// unreadable. Words after the sixth are ignored.
    [[nodiscard]] static std::optional<Calibration> parse(std::string_view content,
                                                          std::uint64_t key);

    /// The content of the cache file: "{} {} {} {} {} {}" of gflops_f64, speedup,
    /// speedup_threads, gflops_complex, timing_cv, speedup_at_4, reals in the shortest
    /// round-trip form without exponent, no line feed.
    [[nodiscard]] std::string line() const;

    /// Replaces `file` with `line()`: creates missing directories (never writable by group or
    /// others), refuses a directory that does not belong to the effective user or that others
    /// may write into, writes a new private file and renames it over the target, so a reader
    /// sees the old content or the new one, never a part. Returns whether the file was written.
    bool write(const std::filesystem::path& file) const;

    /// Runs the calibration benchmark (calibration.cpp) on the library's L D L^T path and
    /// returns its figures with the hardware's machine key; the fixed fallback figures when a
    /// required step fails. Never fails. Bounded work: four real factorizations of 13824
    /// unknowns, four complex ones of 32768 and one complex one of 13824.
    [[nodiscard]] static Calibration measure(const HardwareInfo& hardware);
    /// `measure` through the given calls.
    [[nodiscard]] static Calibration measure(const HardwareInfo& hardware,
                                             const BenchmarkCalls& calls);
    /// `measure` through the given calls, abandoned once `stop` (when not null) is raised: it
    /// is polled before every step and by every factorization, as their cancellation flag.
    /// Nothing when it was raised, the figures otherwise.
    [[nodiscard]] static std::optional<Calibration> measure(
        const HardwareInfo& hardware, const BenchmarkCalls& calls,
        const std::shared_ptr<std::atomic<bool>>& stop);

    /// The stored calibration of the hardware's key; when there is none, a measurement, written
    /// to the cache file when its directory can be made safe (else the write is skipped).
    /// One measurement per cache file runs at a time: the others wait for its `CacheLock` and
    /// then load what it stored. Never fails.
    [[nodiscard]] static Calibration load_or_measure(const HardwareInfo& hardware);
    /// `load_or_measure` measuring through the given calls.
    [[nodiscard]] static Calibration load_or_measure(const HardwareInfo& hardware,
                                                     const BenchmarkCalls& calls);
    /// `load_or_measure` measuring through the given calls, abandoned once `stop` (when not
    /// null) is raised, in the wait for the lock or in the measurement: nothing then, and
    /// nothing is written.
    [[nodiscard]] static std::optional<Calibration> load_or_measure(
        const HardwareInfo& hardware, const BenchmarkCalls& calls,
        const std::shared_ptr<std::atomic<bool>>& stop);

    friend bool operator==(const Calibration&, const Calibration&) = default;
};

/// The lock of one cache file: a file beside it (its name with ".lock" appended, private to the
/// user) held with an exclusive `flock`, so that one measurement of a machine runs at a time
/// across threads and processes while the others wait and then load what it stored. Released
/// when destroyed, and the lock file removed, so the directory keeps only the cache file (a
/// waiter still holding the removed file gets it next, and finds the file its holder wrote).
class CacheLock {
public:
    /// Waits until the lock of `file` is held, retrying every 10 ms, or until `stop` (when not
    /// null) is raised. The lock is not held when the directory cannot be made private (the
    /// cache file is then not read or written either), when the lock file cannot be opened, or
    /// when `stop` ended the wait.
    [[nodiscard]] static CacheLock acquire(const std::filesystem::path& file,
                                           const std::atomic<bool>* stop);

    CacheLock(CacheLock&& other) noexcept;
    CacheLock& operator=(CacheLock&&) = delete;
    ~CacheLock();

    [[nodiscard]] bool held() const noexcept { return file_ >= 0; }

private:
    CacheLock() = default;

    int dir_ = -1;
    int file_ = -1;
    std::string name_;
};

/// The calibration of this machine with the physical core count it was loaded with.
struct CachedCalibration {
    std::uint64_t physical_cores = 1;
    Calibration calibration;
};

/// The cached calibration: probed and loaded on first use, once per process (concurrent first
/// users wait for that one load), never measured and never refreshed.
[[nodiscard]] const std::optional<CachedCalibration>& cached_calibration();

/// The recommended worker count of a factorization with the given estimate: the candidate among
/// 2, 4, 6, 8, 12, 16, 20, 24, 32 (up to `cap`; cap 0 means max(cores, 1)) whose modelled time
/// beats the best so far by more than 3 %, else 1. `cores` is the physical core count cached
/// with the calibration. Nine candidates at most, two logarithms and one exponential each.
[[nodiscard]] std::uint64_t recommend_threads_cost_model(
    const MemoryEstimate& estimate, const Calibration& calibration,
    std::uint64_t cap, std::uint64_t cores);

}  // namespace tovek
