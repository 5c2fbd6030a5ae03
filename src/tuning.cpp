#include "tuning.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "numbers.hpp"
#include "unicode.hpp"

namespace tovek {
namespace {

// ---- system information ------------------------------------------------------------------

// The first line of a small system file, or nothing.
std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The CPUs of the calling thread's affinity mask, in increasing order; empty when the system
// does not tell.
std::vector<std::uint64_t> affinity_cpu_list() {
    std::vector<std::uint64_t> list;
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return list;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int rc = sched_getaffinity(0, size, set);
        const int error = errno;
        if (rc == 0) {
            for (int cpu = 0; cpu < cpus; ++cpu)
                if (CPU_ISSET_S(cpu, size, set)) list.push_back(static_cast<std::uint64_t>(cpu));
        }
        CPU_FREE(set);
        if (rc == 0 || error != EINVAL) return list;  // EINVAL: the mask is larger than `cpus`
    }
    return list;
}

std::uint64_t affinity_cpus() {
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (rc == 0) return static_cast<std::uint64_t>(count);
        if (error != EINVAL) return 0;  // EINVAL: the mask is larger than `cpus`
    }
    return 0;
}

// Whole CPUs of a quota of `quota` microseconds per `period`, at least one.
std::optional<std::uint64_t> quota_cpus(std::string_view quota, std::string_view period) {
    const auto q = tovek::parse_u64(quota);
    const auto p = tovek::parse_u64(period);
    if (!q || !p || *p == 0) return std::nullopt;
    return std::max<std::uint64_t>(*q / *p, 1);
}

// The smallest CPU quota on the way from the process's control group up to the hierarchy's
// root, for cgroup v2 ("quota period" in cpu.max) and v1 (cpu.cfs_quota_us, cpu.cfs_period_us).
std::optional<std::uint64_t> cgroup_cpu_quota() {
    std::ifstream in("/proc/self/cgroup");
    std::optional<std::uint64_t> best;
    const auto keep = [&](std::optional<std::uint64_t> q) {
        if (q) best = best ? std::min(*best, *q) : *q;
    };
    for (std::string line; std::getline(in, line);) {
        // "hierarchy-id:controllers:path"
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::filesystem::path group = line.substr(second + 1);
        const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        bool cpu_controller = false;
        for (std::size_t start = 0; start <= controllers.size();) {
            const auto end = std::min(controllers.find(',', start), controllers.size());
            if (controllers.compare(start, end - start, "cpu") == 0) cpu_controller = true;
            start = end + 1;
        }
        if (!v2 && !cpu_controller) continue;
        const std::filesystem::path mount = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu";
        const std::filesystem::path below = group.relative_path();
        for (std::filesystem::path dir = below.empty() ? mount : mount / below;;
             dir = dir.parent_path()) {
            if (v2) {
                if (const auto text = first_line(dir / "cpu.max")) {
                    const auto words = tovek::split_white_space(*text);
                    if (words.size() == 2 && words[0] != "max")
                        keep(quota_cpus(words[0], words[1]));
                }
            } else {
                const auto q = first_line(dir / "cpu.cfs_quota_us");
                const auto p = first_line(dir / "cpu.cfs_period_us");
                if (q && p && !q->starts_with('-')) keep(quota_cpus(*q, *p));
            }
            if (dir == mount || !dir.has_relative_path() || dir == dir.parent_path()) break;
        }
    }
    return best;
}

// The online CPUs, from a list of ranges such as "0-7,9"; nothing when it is not readable.
std::optional<std::vector<std::uint64_t>> online_cpu_list() {
    const auto online = first_line("/sys/devices/system/cpu/online");
    if (!online) return std::nullopt;
    std::vector<std::uint64_t> cpus;
    std::string_view list = *online;
    while (!list.empty()) {
        const auto comma = std::min(list.find(','), list.size());
        const std::string_view range = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        const auto dash = range.find('-');
        const auto lo = tovek::parse_u64(range.substr(0, dash));
        const auto hi =
            dash == std::string_view::npos ? lo : tovek::parse_u64(range.substr(dash + 1));
        if (!lo || !hi || *hi < *lo || *hi - *lo > 65536) return std::nullopt;
        for (std::uint64_t cpu = *lo; cpu <= *hi; ++cpu) cpus.push_back(cpu);
    }
    return cpus;
}

// Distinct (package, core) pairs over the CPUs the process may run on (its affinity mask, else
// the online CPUs): a process pinned to two CPUs has at most two cores, whatever the machine
// holds. 0 when the topology is not readable.
std::uint64_t physical_cores_from_topology() {
    std::vector<std::uint64_t> cpus = affinity_cpu_list();
    if (cpus.empty()) {
        auto online = online_cpu_list();
        if (!online) return 0;
        cpus = std::move(*online);
    }
    std::set<std::pair<std::string, std::string>> cores;
    for (const std::uint64_t cpu : cpus) {
        const auto topology = std::filesystem::path("/sys/devices/system/cpu") /
                              fmt::format("cpu{}", cpu) / "topology";
        const auto package = first_line(topology / "physical_package_id");
        const auto core = first_line(topology / "core_id");
        if (!package || !core) return 0;
        cores.emplace(*package, *core);
    }
    return cores.size();
}

std::uint64_t total_memory_bytes() {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("MemTotal:")) continue;
        const auto words = tovek::split_white_space(std::string_view(line).substr(9));
        if (words.size() == 2 && words[1] == "kB")
            if (const auto kib = tovek::parse_u64(words[0])) return *kib * 1024;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}


// ---- the cache file ----------------------------------------------------------------------

constexpr std::size_t max_cache_file_bytes = 4096;

// A file descriptor closed on scope exit.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership: the descriptor is no longer closed here.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::filesystem::path directory_of(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Opens a directory that belongs to the effective user and that neither the group nor others
// may write into: only then can nobody else plant or swap the cache file. The checks read the
// opened directory itself, so a rename of the path in between changes nothing.
Fd open_private_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Fd(-1);
    return fd;
}

// Creates the missing directories of a path, each readable by all but writable by its owner
// only (before the process's mask).
void make_directories(const std::filesystem::path& dir) {
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path()) continue;
        (void)::mkdir(prefix.c_str(), 0755);  // an existing one is checked when it is opened
    }
}

// Reads a regular file (not a link, not a device or pipe) of at most the given size.
std::optional<std::string> read_small_file(const Fd& dir, const std::filesystem::path& name,
                                           std::size_t max_bytes) {
    Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string content(max_bytes + 1, '\0');
    std::size_t size = 0;
    while (size < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > max_bytes) return std::nullopt;
    content.resize(size);
    return content;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes a new private file beside the target and renames it over the target.
bool replace_file(const Fd& dir, const std::filesystem::path& name, std::string_view content) {
    static std::atomic<std::uint64_t> serial{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temp = fmt::format(".{}.{}.{}.tmp", name.native(), ::getpid(),
                                             serial.fetch_add(1));
        const int raw = ::openat(dir.get(), temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = write_all(raw, content);
        ok = (::close(raw) == 0) && ok;
        ok = ok && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) == 0;
        if (!ok) (void)::unlinkat(dir.get(), temp.c_str(), 0);  // best effort: nothing to report
        return ok;
    }
    return false;
}

}  // namespace

std::uint64_t affinity_cpu_count() { return affinity_cpus(); }

std::uint64_t available_parallelism() {
    std::uint64_t cpus = affinity_cpus();
    if (cpus == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<std::uint64_t>(online) : 1;
    }
    if (const auto quota = cgroup_cpu_quota()) cpus = std::min(cpus, *quota);
    return std::max<std::uint64_t>(cpus, 1);
}

HardwareInfo HardwareInfo::probe() {
    HardwareInfo info;
    info.logical_cores = available_parallelism();
    const std::uint64_t physical = physical_cores_from_topology();
    // A CPU quota below the cores of the mask bounds the cores too.
    info.physical_cores = std::clamp<std::uint64_t>(
        physical == 0 ? info.logical_cores : physical, 1, info.logical_cores);
    info.total_memory = total_memory_bytes();
    return info;
}

}  // namespace tovek

namespace tovek {

std::filesystem::path Calibration::cache_path(std::uint64_t key) {
    std::filesystem::path dir;
    if (const char* configured = std::getenv("TVK_CALIB_CACHE")) {
        dir = configured;  // used as given; only the file name is appended
    } else {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "tvk-calib";
    }
    return dir / fmt::format("calib-{:016x}.txt", key);
}

std::optional<Calibration> Calibration::load(std::uint64_t key) {
    return read(cache_path(key), key);
}

std::optional<Calibration> Calibration::read(const std::filesystem::path& file, std::uint64_t key) {
    const Fd dir = open_private_directory(directory_of(file));
    if (!dir) return std::nullopt;
    const auto content = read_small_file(dir, file.filename(), max_cache_file_bytes);
    if (!content || !tovek::is_utf8(*content)) return std::nullopt;
    return parse(*content, key);
}

std::optional<Calibration> Calibration::parse(std::string_view content, std::uint64_t key) {
    const auto words = tovek::split_white_space(content);
    if (words.size() < 3) return std::nullopt;
    const auto gflops_f64 = tovek::parse_real(words[0]);
    const auto speedup = tovek::parse_real(words[1]);
    const auto speedup_threads = tovek::parse_u64(words[2]);
    if (!gflops_f64 || !speedup || !speedup_threads) return std::nullopt;
    const auto optional_real = [&](std::size_t i) {
        return i < words.size() ? tovek::parse_real(words[i]) : std::nullopt;
    };

    Calibration c;
    c.gflops_f64 = *gflops_f64;
    c.speedup = *speedup;
    c.speedup_threads = *speedup_threads;
    c.gflops_complex = optional_real(3).value_or(*gflops_f64 / 3.0);
    c.timing_cv = optional_real(4).value_or(0.1);
    // Without a measurement at 4 workers, the speedup grows linearly from 1 at one worker.
    const double st = static_cast<double>(*speedup_threads);
    c.speedup_at_4 = optional_real(5).value_or(
        *speedup_threads < 2 ? 1.0 : (*speedup - 1.0) * 3.0 / (st - 1.0) + 1.0);
    c.key = key;
    return c;
}

std::string Calibration::line() const {
    return fmt::format("{} {} {} {} {} {}", tovek::plain(gflops_f64), tovek::plain(speedup),
                       speedup_threads, tovek::plain(gflops_complex), tovek::plain(timing_cv),
                       tovek::plain(speedup_at_4));
}

bool Calibration::write(const std::filesystem::path& file) const {
    const std::filesystem::path dir_path = directory_of(file);
    make_directories(dir_path);
    const Fd dir = open_private_directory(dir_path);
    return dir && replace_file(dir, file.filename(), line());
}

CacheLock CacheLock::acquire(const std::filesystem::path& file, const std::atomic<bool>* stop) {
    CacheLock lock;
    const std::filesystem::path dir_path = directory_of(file);
    make_directories(dir_path);
    Fd dir = open_private_directory(dir_path);
    if (!dir) return lock;
    const std::string name = file.filename().native() + ".lock";
    Fd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return lock;
    // Polled rather than blocking, so that a raised `stop` ends the wait within one period.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return lock;
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    lock.dir_ = dir.release();
    lock.file_ = fd.release();
    lock.name_ = name;
    return lock;
}

CacheLock::CacheLock(CacheLock&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      file_(std::exchange(other.file_, -1)),
      name_(std::move(other.name_)) {}

CacheLock::~CacheLock() {
    if (file_ >= 0) {
        // Removed while still held: whoever opens the name afterwards makes a new file, and
        // finds the cache file already written.
        (void)::unlinkat(dir_, name_.c_str(), 0);  // best effort: a leftover only costs a file
        ::close(file_);  // releases the lock
    }
    if (dir_ >= 0) ::close(dir_);
}

const std::optional<CachedCalibration>& cached_calibration() {
    // Initialised once; concurrent first users wait for the one probe and load.
    static const std::optional<CachedCalibration> cached =
        []() -> std::optional<CachedCalibration> {
        const HardwareInfo hardware = HardwareInfo::probe();
        auto calibration = Calibration::load(hardware.machine_key());
        if (!calibration) return std::nullopt;
        return CachedCalibration{hardware.physical_cores, *calibration};
    }();
    return cached;
}

std::uint64_t recommend_threads_cost_model(const MemoryEstimate& estimate,
                                           const Calibration& calibration, std::uint64_t cap,
                                           std::uint64_t cores) {
    const std::uint64_t limit = cap != 0 ? cap : std::max<std::uint64_t>(cores, 1);
    // Operations per second; a throughput below 1e-6 GFlop/s, or NaN, counts as 1e-6 (fmax
    // ignores a NaN).
    const double gflops =
        estimate.value_bytes >= 16 ? calibration.gflops_complex : calibration.gflops_f64;
    const double rate = std::fmax(gflops, 1e-6) * 1e9;
    const double work = static_cast<double>(estimate.factor_flops);
    const double chain = static_cast<double>(estimate.critical_path_flops);

    // Tc = X / R · 1000 ms is a floor for every count; T1 = max(W, X) / R · 1000 is one worker.
    const double critical_ms = chain / rate * 1000.0;
    double best_ms = std::fmax(work, chain) / rate * 1000.0;
    std::uint64_t answer = 1;

    const double s = calibration.speedup;
    const double s4 = calibration.speedup_at_4;
    const std::uint64_t st = calibration.speedup_threads;
    // Overhead exponent: a share of serial chain work raises it, wide trees raise it, more
    // workers lower it.
    const double base =
        std::fmin(std::fmax(chain, 1.0) / std::fmax(work, 1.0), 1.0) * 0.755 - 0.4621;
    const std::uint64_t width = std::max<std::uint64_t>(estimate.max_level_width, 1);
    const double size_term = 0.0358 * std::log(static_cast<double>(width));

    for (const std::uint64_t x : {2, 4, 6, 8, 12, 16, 20, 24, 32}) {
        if (x > limit) continue;
        const double xd = static_cast<double>(x);
        // Modelled speedup: linear from 1 to s4 up to 4 workers, then linear from s4 to s.
        double speedup;
        if (x >= st) {
            speedup = s;
        } else if (x < 5) {
            speedup = (xd - 1.0) * (s4 - 1.0) / 3.0 + 1.0;
        } else {
            speedup = (xd - 4.0) * (s - s4) / (static_cast<double>(st) - 4.0) + s4;
        }
        const double overhead = std::clamp(-0.0791 * std::log(xd) + base + size_term, -0.7, 0.7);
        const double predicted_ms = std::fmax(
            std::exp(-overhead) *
                std::fmax(chain / rate, work / (std::fmax(speedup, 1e-6) * rate)) * 1000.0,
            critical_ms);
        // A candidate must beat the best by more than 3 %: ties keep the smaller count.
        if (predicted_ms < 0.97 * best_ms) {
            best_ms = predicted_ms;
            answer = x;
        }
    }
    return answer;
}

}  // namespace tovek
