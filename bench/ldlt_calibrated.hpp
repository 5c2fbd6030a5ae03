#pragma once
// The calibrated run of ldlt_bench (`ldlt_bench --calibrated`): in a fresh process, the
// machine's calibration is loaded (or measured and stored first), then 3-D grid factorizations
// under the default automatic worker budget are timed beside every fixed count from 1 to the
// budget's cap, in the same run. The automatic pick passes when its time is within 20 % of the
// best fixed count; a miss is printed with the figures the cost model saw.
//
//   grid      grid3d_spd(k): the 7-point stencil, diagonal 6, n = k^3 (complex: zero imaginary
//             parts), analysed with default settings
//   W, X      factor_flops and critical_path_flops of the analysis' estimate, the figures the cost
//             model reads besides the calibration
//   auto      LdltSymbolic::factor with default settings (Threads::Auto, cap 4): the count the
//             predictor picked (the report's `threads`), its time
//   w=1..cap  the same factorization on a fixed count; best of the runs, runs interleaved,
//             after one untimed run
//   ratio     auto time / best fixed time; "ok" up to 1.20, else "MISS"
//
// Usage: ldlt_bench --calibrated [--quick] [--runs R] [--match TEXT]
//   --quick: the grids of n <= 64000 only. TVK_CALIB_CACHE chooses the cache directory; with
//   a fresh directory the calibration is measured first and its wall time printed.

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "calibration.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "numeric/solver_settings.hpp"
#include "tuning.hpp"

namespace calibrated {

using namespace tovek;
using Clock = std::chrono::steady_clock;
using numeric::SolverSettings;
using numeric::ldlt::LdltSymbolic;

inline double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One factorization with the settings' budget: its seconds and the worker count it ran with.
struct Timed {
    double seconds = 0.0;
    std::uint64_t threads = 0;
};

template <class T>
Result<Timed> factor_once(const LdltSymbolic& sym, const sparse::CscMatrix<T>& a,
                          const SolverSettings& s) {
    const auto t0 = Clock::now();
    auto f = sym.factor<T>(a, s);
    if (!f) return std::unexpected(f.error());
    return Timed{seconds(t0), f->report().threads};
}

template <class T>
bool run_grid(std::uint64_t k, int runs, const std::string& match) {
    const char* type = std::is_same_v<T, double> ? "float64" : "complex128";
    const std::string label = "7pt " + std::to_string(k) + "^3 " + type;
    if (!match.empty() && label.find(match) == std::string::npos) return true;
    const auto a = grid3d_spd<T>(k);
    const SolverSettings defaults;
    auto sym = LdltSymbolic::analyze(a, defaults);
    if (!sym) {
        std::printf("%s: analysis failed: %s\n", label.c_str(), sym.error().display().c_str());
        return false;
    }
    const MemoryEstimate est = sym->template estimate_memory<T>();
    const std::uint64_t cap = defaults.resolved_threads();

    // An untimed run first: the first factorization of an analysis builds its input program,
    // and the first use of a worker count builds that pool.
    SolverSettings warm = defaults;
    warm.threads = {parallel::Threads::Fixed, cap};
    if (const auto timed = factor_once<T>(*sym, a, warm); !timed) {
        std::printf("%s: factor failed: %s\n", label.c_str(), timed.error().display().c_str());
        return false;
    }

    std::vector<double> fixed(cap + 1, 1e300);
    double auto_best = 1e300;
    std::uint64_t pick = 0;
    for (int r = 0; r < runs; ++r) {
        for (std::uint64_t w = 0; w <= cap; ++w) {  // w = 0: the automatic budget
            SolverSettings s = defaults;
            if (w != 0) s.threads = {parallel::Threads::Fixed, w};
            const auto timed = factor_once<T>(*sym, a, s);
            if (!timed) {
                std::printf("%s: factor failed: %s\n", label.c_str(),
                            timed.error().display().c_str());
                return false;
            }
            if (w == 0) {
                auto_best = std::min(auto_best, timed->seconds);
                pick = timed->threads;
            } else {
                fixed[w] = std::min(fixed[w], timed->seconds);
            }
        }
    }
    std::uint64_t best_w = 1;
    for (std::uint64_t w = 2; w <= cap; ++w)
        if (fixed[w] < fixed[best_w]) best_w = w;
    const double ratio = auto_best / fixed[best_w];
    const bool pass = ratio <= 1.2;
    std::printf("%-20s n=%-7llu W=%-9.3g X=%-9.3g auto: w=%llu %7.3f s  best fixed: w=%llu "
                "%7.3f s  ratio %.2f %s  [",
                label.c_str(), (unsigned long long)a.n, double(est.factor_flops),
                double(est.critical_path_flops), (unsigned long long)pick, auto_best,
                (unsigned long long)best_w, fixed[best_w], ratio, pass ? "ok" : "MISS");
    for (std::uint64_t w = 1; w <= cap; ++w)
        std::printf("%s%llu: %.3f", w > 1 ? ", " : "", (unsigned long long)w, fixed[w]);
    std::printf("]\n");
    std::fflush(stdout);
    return pass;
}

inline int run(int argc, char** argv) {
    bool quick = false;
    int runs = 2;
    std::string match;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--match") && i + 1 < argc) match = argv[++i];
    }
    if (std::ifstream load("/proc/loadavg"); load) {
        std::string l;
        std::getline(load, l);
        std::printf("load average: %s\n", l.c_str());
    }

    // The calibration first, before anything consults the process's cached copy.
    const HardwareInfo hardware = HardwareInfo::probe();
    const bool stored = Calibration::load(hardware.machine_key()).has_value();
    const auto t0 = Clock::now();
    const Calibration c = install_diagnose();
    const double wall = seconds(t0);
    std::printf("calibration %s in %.2f s (%s): gflops_f64 %.3g, gflops_complex %.3g, speedup "
                "%.3g on %llu, speedup_at_4 %.3g, timing_cv %.3g; cores %llu physical, %llu "
                "logical\n",
                stored ? "loaded" : "measured", wall,
                Calibration::cache_path(hardware.machine_key()).c_str(), c.gflops_f64,
                c.gflops_complex, c.speedup, (unsigned long long)c.speedup_threads,
                c.speedup_at_4, c.timing_cv, (unsigned long long)hardware.physical_cores,
                (unsigned long long)hardware.logical_cores);
    if (!cached_calibration()) {
        std::printf("no calibration reaches the predictor (the cache directory is not private "
                    "or not writable): nothing to compare\n");
        return 1;
    }
    std::fflush(stdout);

    bool all = true;
    all &= run_grid<double>(32, runs, match);
    all &= run_grid<double>(40, runs, match);
    all &= run_grid<std::complex<double>>(32, runs, match);
    if (!quick) {
        all &= run_grid<double>(47, runs, match);
        all &= run_grid<std::complex<double>>(47, runs, match);
        all &= run_grid<double>(64, runs, match);
    }
    std::printf("automatic picks within 20%% of the best fixed count: %s\n",
                all ? "all" : "not all");
    return 0;
}

}  // namespace calibrated
