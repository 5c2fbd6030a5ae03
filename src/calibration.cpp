#include "calibration.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "vec.hpp"

namespace tovek {

template <Scalar T>
sparse::CscMatrix<T> grid3d_spd(std::uint64_t k) {
    const std::uint64_t n = k * k * k;
    Vec<std::uint64_t> rows, cols;
    Vec<T> values;
    rows.reserve(4 * n);
    cols.reserve(4 * n);
    values.reserve(4 * n);
    const auto add = [&](std::uint64_t r, std::uint64_t c, double v) {
        rows.push_back(r);
        cols.push_back(c);
        values.push_back(T(v));
    };
    for (std::uint64_t z = 0; z < k; ++z)
        for (std::uint64_t y = 0; y < k; ++y)
            for (std::uint64_t x = 0; x < k; ++x) {
                const std::uint64_t m = x + k * y + k * k * z;
                add(m, m, 6.0);
                if (x + 1 < k) add(m + 1, m, -1.0);
                if (y + 1 < k) add(m + k, m, -1.0);
                if (z + 1 < k) add(m + k * k, m, -1.0);
            }
    auto a = sparse::CscMatrix<T>::from_triplets(n, rows, cols, values);
    if (!a) throw InternalError("grid3d_spd: the stencil's triplets were refused");
    return std::move(*a);
}

template sparse::CscMatrix<float> grid3d_spd<float>(std::uint64_t);
template sparse::CscMatrix<double> grid3d_spd<double>(std::uint64_t);
template sparse::CscMatrix<std::complex<float>> grid3d_spd<std::complex<float>>(std::uint64_t);
template sparse::CscMatrix<std::complex<double>> grid3d_spd<std::complex<double>>(std::uint64_t);

namespace {

using numeric::SolverSettings;
using numeric::ldlt::LdltSymbolic;
using Handle = BenchmarkCalls::Handle;

// The factor handle of the L D L^T path, released with the last handle of it.
template <Scalar T>
Result<Handle> factor_on(const Handle& analysis, const sparse::CscMatrix<T>& a,
                         const SolverSettings& settings) {
    const auto& symbolic = *static_cast<const LdltSymbolic*>(analysis.get());
    auto solver = symbolic.factor<T>(a, settings);
    if (!solver) return std::unexpected(solver.error());
    return std::make_shared<const numeric::ldlt::LdltSolver<T>>(std::move(*solver));
}

// ---- the benchmark ---------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using StopFlag = std::shared_ptr<std::atomic<bool>>;

bool raised(const StopFlag& stop) { return stop && stop->load(std::memory_order_relaxed); }

// Default settings whose cancellation flag is `stop`.
SolverSettings stoppable(const StopFlag& stop) {
    SolverSettings s;
    s.interrupt = stop;
    return s;
}

SolverSettings with_workers(std::uint64_t workers, const StopFlag& stop) {
    SolverSettings s = stoppable(stop);
    s.threads = parallel::Threads{parallel::Threads::Fixed, workers};
    return s;
}

// When the timer stops: after the factor has been released, or as soon as the call returns.
enum class Stop { AfterRelease, OnReturn };

// The seconds of one factorization, or its error.
Result<double> time_factor(const BenchmarkCalls& calls, const Handle& analysis,
                           const BenchmarkMatrix& a, std::uint64_t workers, Stop stop,
                           const StopFlag& abandon) {
    const SolverSettings settings = with_workers(workers, abandon);
    const Clock::time_point start = Clock::now();
    Result<Handle> factor = calls.factor(analysis, a, settings);
    if (!factor) return std::unexpected(factor.error());
    if (stop == Stop::AfterRelease) factor->reset();
    return seconds_since(start);
}

// The benchmark stores its fallback figures like measured ones; the log says why, so that a
// stored fallback can be told from a measurement.
void log_failure(std::string_view step, const TovekError& error, std::string_view consequence) {
    tovek::warn([&] {
        return fmt::format("calibration: {} failed ({}); {}", step, error.display(), consequence);
    });
}

Calibration fall_back(const HardwareInfo& hardware, std::string_view step,
                      const TovekError& error) {
    log_failure(step, error, "storing the fixed fallback figures");
    return fallback_calibration(hardware);
}

}  // namespace

BenchmarkCalls BenchmarkCalls::ldlt() {
    BenchmarkCalls calls;
    calls.analyze = [](const BenchmarkMatrix& a, const SolverSettings& settings) {
        return std::visit(
            [&](const auto& m) -> Result<Handle> {
                auto symbolic = LdltSymbolic::analyze(m, settings);
                if (!symbolic) return std::unexpected(symbolic.error());
                return std::make_shared<const LdltSymbolic>(std::move(*symbolic));
            },
            a);
    };
    calls.factor_flops = [](const Handle& analysis, const BenchmarkMatrix& a) {
        const auto& symbolic = *static_cast<const LdltSymbolic*>(analysis.get());
        return std::visit(
            [&]<class T>(const sparse::CscMatrix<T>&) {
                return symbolic.estimate_memory<T>().factor_flops;
            },
            a);
    };
    calls.factor = [](const Handle& analysis, const BenchmarkMatrix& a,
                      const SolverSettings& settings) {
        return std::visit([&](const auto& m) { return factor_on(analysis, m, settings); }, a);
    };
    return calls;
}

Calibration fallback_calibration(const HardwareInfo& hardware) {
    Calibration c;
    const double s = std::fmax(std::sqrt(static_cast<double>(hardware.physical_cores)), 1.0);
    c.gflops_f64 = 2.0;
    c.gflops_complex = 0.6666666666666666;
    c.speedup = s;
    c.speedup_threads = hardware.physical_cores;
    c.speedup_at_4 = std::fmin(s, 2.0);
    c.timing_cv = 0.1;
    c.key = hardware.machine_key();
    return c;
}

Calibration Calibration::measure(const HardwareInfo& hardware) {
    return measure(hardware, BenchmarkCalls::ldlt());
}

Calibration Calibration::measure(const HardwareInfo& hardware, const BenchmarkCalls& calls) {
    return *measure(hardware, calls, nullptr);  // never abandoned without a flag
}

// Three steps, each on default settings with a fixed worker count:
// 1. real throughput: the real grid of edge 24 factored 4 times on one worker;
// 2. speedup curve: the complex grid of edge 32 in nested-dissection order, once on t workers
//    to warm up, then timed on 1, min(t, 4) and t workers (t = physical cores);
// 3. complex throughput: the complex grid of edge 24 once on one worker.
// A failure in steps 1 and 2 gives the fallback record; one in step 3 gives gflops_f64 / 3.
// A raised `stop` abandons the run after the step it interrupted, before any failure of that
// step is read as a fault of the machine.
std::optional<Calibration> Calibration::measure(const HardwareInfo& hardware,
                                                const BenchmarkCalls& calls,
                                                const StopFlag& stop) {
    Calibration c;
    c.key = hardware.machine_key();
    const SolverSettings defaults = stoppable(stop);

    // Step 1: F flops per factorization; timing_cv = sqrt(v) / m for the mean m and the
    // population variance v of the four times.
    if (raised(stop)) return std::nullopt;
    const BenchmarkMatrix real24 = grid3d_spd<double>(24);
    const auto analysis1 = calls.analyze(real24, defaults);
    if (raised(stop)) return std::nullopt;
    if (!analysis1) return fall_back(hardware, "the real analysis", analysis1.error());
    const double flops = static_cast<double>(calls.factor_flops(*analysis1, real24));
    double times[4];
    for (double& t : times) {
        const auto seconds =
            time_factor(calls, *analysis1, real24, 1, Stop::AfterRelease, stop);
        if (raised(stop)) return std::nullopt;
        if (!seconds) return fall_back(hardware, "a real factorization", seconds.error());
        t = *seconds;
    }
    const double mean = (times[0] + times[1] + times[2] + times[3]) / 4.0;
    double variance = 0.0;
    for (const double t : times) variance += (t - mean) * (t - mean);
    variance /= 4.0;
    c.timing_cv = mean > 0.0 ? std::sqrt(variance) / mean : 0.0;

    // Step 2: speedups over one worker, at least 1; the three timed runs all run even when one
    // fails, so every run sees the same warm pools.
    const std::uint64_t t = std::max<std::uint64_t>(hardware.physical_cores, 1);
    const BenchmarkMatrix complex32 = grid3d_spd<std::complex<double>>(32);
    SolverSettings nd = defaults;
    nd.race.ordering = symbolic::OrderingMethod::MetisND;
    const auto analysis2 = calls.analyze(complex32, nd);
    if (raised(stop)) return std::nullopt;
    if (!analysis2) return fall_back(hardware, "the speedup analysis", analysis2.error());
    const auto warm = time_factor(calls, *analysis2, complex32, t, Stop::AfterRelease, stop);
    if (raised(stop)) return std::nullopt;
    if (!warm) return fall_back(hardware, "the warm-up factorization", warm.error());
    const auto t1 = time_factor(calls, *analysis2, complex32, 1, Stop::AfterRelease, stop);
    const auto t4 = time_factor(calls, *analysis2, complex32, std::min<std::uint64_t>(t, 4),
                                Stop::AfterRelease, stop);
    const auto tt = time_factor(calls, *analysis2, complex32, t, Stop::AfterRelease, stop);
    if (raised(stop)) return std::nullopt;
    for (const auto* run : {&t1, &t4, &tt})
        if (!*run) return fall_back(hardware, "a speedup factorization", run->error());
    c.speedup = std::fmax(*t1 / std::fmax(*tt, 1e-9), 1.0);
    c.speedup_at_4 = std::fmax(*t1 / std::fmax(*t4, 1e-9), 1.0);
    c.speedup_threads = t;

    // Step 3: operations per second of one worker, in GFlop/s; the complex timer stops when the
    // call returns.
    c.gflops_f64 = flops / std::fmax(mean, 1e-9) / 1e9;
    const BenchmarkMatrix complex24 = grid3d_spd<std::complex<double>>(24);
    const auto analysis3 = calls.analyze(complex24, defaults);
    std::optional<TovekError> complex_error;
    if (analysis3) {
        const double complex_flops =
            static_cast<double>(calls.factor_flops(*analysis3, complex24));
        const auto tc = time_factor(calls, *analysis3, complex24, 1, Stop::OnReturn, stop);
        if (tc)
            c.gflops_complex = complex_flops / std::fmax(*tc, 1e-9) / 1e9;
        else
            complex_error = tc.error();
    } else {
        complex_error = analysis3.error();
    }
    if (raised(stop)) return std::nullopt;
    if (complex_error) {
        log_failure("the complex throughput run", *complex_error,
                    "taking a third of the real rate");
        c.gflops_complex = c.gflops_f64 / 3.0;
    }
    return c;
}

Calibration Calibration::load_or_measure(const HardwareInfo& hardware) {
    return load_or_measure(hardware, BenchmarkCalls::ldlt());
}

Calibration Calibration::load_or_measure(const HardwareInfo& hardware,
                                         const BenchmarkCalls& calls) {
    return *load_or_measure(hardware, calls, nullptr);  // never abandoned without a flag
}

// Measurements running at once would slow each other down and store the slowed figures for
// good, so the measurement runs under the cache file's lock, and a caller that had to wait for
// it loads the file first. Without a private directory there is no lock, and no file either.
std::optional<Calibration> Calibration::load_or_measure(const HardwareInfo& hardware,
                                                        const BenchmarkCalls& calls,
                                                        const StopFlag& stop) {
    const std::uint64_t key = hardware.machine_key();
    if (auto stored = load(key)) return *stored;
    const std::filesystem::path file = cache_path(key);
    const CacheLock lock = CacheLock::acquire(file, stop.get());
    if (raised(stop)) return std::nullopt;
    if (lock.held())
        if (auto stored = load(key)) return *stored;
    const std::optional<Calibration> measured = measure(hardware, calls, stop);
    if (!measured) return std::nullopt;
    // The directory is created closed to others and a directory others may write into is
    // refused (the write is then skipped): nobody else can plant or redirect the file.
    (void)measured->write(file);  // a failed write only means measuring next time
    return measured;
}

Calibration install_diagnose() { return *install_diagnose(nullptr); }

std::optional<Calibration> install_diagnose(const std::shared_ptr<std::atomic<bool>>& stop) {
    return Calibration::load_or_measure(HardwareInfo::probe(), BenchmarkCalls::ldlt(), stop);
}

}  // namespace tovek
