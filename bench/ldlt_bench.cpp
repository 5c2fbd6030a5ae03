// The numeric L D L^T factorization (Bunch-Kaufman over the supernode tree) of 3-D grid
// Laplacians under nested dissection, float64 and complex128, on 1 and N workers, beside the
// serial dense product front end in the same run.
//
//   grid        7- or 27-point stencil on a k x k x k grid (n = k^3), diagonal 1.5x the
//               off-diagonal sum so the pivots stay 1x1 (complex: plus 0.1i on the diagonal)
//   analyze     LdltSymbolic::analyze with nested dissection (untimed in the rates)
//   1w / Nw     factor_numeric with a fixed budget of 1 / N workers, best of the runs
//   GF/s        nominal factor flops / time: per supernode of c columns and b rows below,
//               c^3/3 + c^2·b + c·b(b+1)/2 multiply-adds, 2 flops each (real) or 8 (complex)
//   gemm 1t     dense::gemm serial on a 2000^3 square and a 4000 x 256 x 256 panel product
//
// Then the factor handle on the same grids (float64 and complex128, default settings with the
// nested-dissection ordering and a fixed budget of N workers):
//   analyze     LdltSymbolic::analyze
//   factor      LdltSymbolic::factor (scaling, driver, report, solve plan), best of the runs
//   refactor    LdltSymbolic::refactor of the same values into the handle, best of the runs
//   solve 1/8   one solve of 1 and of 8 right-hand sides (best of the runs), with the factor
//               data streamed per solve in GB/s: the plan's values and row indices are read
//               twice (forward and backward sweep) per solve
//   estimate    the estimate's factor bytes beside the bytes the handle holds
//   peak        the plan's factor_peak_bytes (made before the first factorization, with the
//               factorization's settings) beside the peak of the core allocator's live bytes
//               above the start, counted by wrapping mi_mallocn/mi_free during that first
//               factorization ("BELOW" marks a plan under the measurement)
//
// The machine may be shared with other work: the load average is printed first.
//
// Usage: ldlt_bench [--quick] [--full] [--handle] [--threads N] [--runs R] [--match TEXT]
//   --handle: the factor handle rows only;
//   --quick: the 7-point grid of n ~ 10^5 only; --full: adds the 27-point grid of 2.6·10^5;
//   --match: only the rows whose grid and type label contains TEXT (e.g. "27pt 64^3 float64").
// ldlt_bench --calibrated [...]: the automatic worker count against the fixed ones, on the
//   machine's calibration (ldlt_calibrated.hpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <string>
#include <type_traits>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "ldlt_calibrated.hpp"
#include "numeric/ldlt/ldlt_factor.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "parallel/pool.hpp"
#include "sparse/csc.hpp"
#include "support/rng.hpp"

// The core allocates its buffers through mi_mallocn and frees them with mi_free (tovek::Vec).
// Defining both here interposes them for the core linked into this program; each forwards to
// mimalloc's own and, while counting is on, tracks the live bytes of the blocks it handed out.
namespace counting {
std::atomic<bool> on{false};
std::mutex mutex;
std::unordered_map<void*, std::size_t>* blocks = nullptr;
std::uint64_t live = 0, peak = 0;

void* (*real_mallocn)(std::size_t, std::size_t) = nullptr;
void (*real_free)(void*) = nullptr;

void start() {
    std::lock_guard lock(mutex);
    if (!blocks) blocks = new std::unordered_map<void*, std::size_t>();
    blocks->clear();
    live = peak = 0;
    on = true;
}
std::uint64_t stop() {
    std::lock_guard lock(mutex);
    on = false;
    blocks->clear();
    return peak;
}
}  // namespace counting

extern "C" void* mi_mallocn(std::size_t count, std::size_t size) noexcept {
    if (!counting::real_mallocn)
        counting::real_mallocn =
            reinterpret_cast<void* (*)(std::size_t, std::size_t)>(dlsym(RTLD_NEXT, "mi_mallocn"));
    void* p = counting::real_mallocn(count, size);
    if (p && counting::on.load(std::memory_order_relaxed)) {
        std::lock_guard lock(counting::mutex);
        if (counting::on) {
            const std::size_t bytes = count * size;
            (*counting::blocks)[p] = bytes;
            counting::live += bytes;
            counting::peak = std::max(counting::peak, counting::live);
        }
    }
    return p;
}

extern "C" void mi_free(void* p) noexcept {
    if (!counting::real_free)
        counting::real_free = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "mi_free"));
    if (p && counting::on.load(std::memory_order_relaxed)) {
        std::lock_guard lock(counting::mutex);
        if (counting::on) {
            if (auto it = counting::blocks->find(p); it != counting::blocks->end()) {
                counting::live -= it->second;
                counting::blocks->erase(it);
            }
        }
    }
    counting::real_free(p);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace tovek;
using numeric::ldlt::LdltSymbolic;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/// The lower triangle of the grid operator.
template <class T>
sparse::CscMatrix<T> grid(std::uint64_t k, bool wide) {
    const std::uint64_t n = k * k * k;
    sparse::CscMatrix<T> a;
    a.n = n;
    a.col_ptr.reserve(n + 1);
    a.col_ptr.push_back(0);
    const int r = 1;
    for (std::uint64_t z = 0; z < k; ++z)
        for (std::uint64_t y = 0; y < k; ++y)
            for (std::uint64_t x = 0; x < k; ++x) {
                const std::uint64_t j = (z * k + y) * k + x;
                // Rows of column j at or below j, ascending: neighbours (dz, dy, dx) >= 0 in
                // lexicographic order of the linear index.
                double sum = 0;
                std::vector<std::pair<std::uint64_t, double>> col;
                for (int dz = -r; dz <= r; ++dz)
                    for (int dy = -r; dy <= r; ++dy)
                        for (int dx = -r; dx <= r; ++dx) {
                            const int taxi = std::abs(dx) + std::abs(dy) + std::abs(dz);
                            if (taxi == 0 || (!wide && taxi > 1)) continue;
                            const std::int64_t zz = z + dz, yy = y + dy, xx = x + dx;
                            if (zz < 0 || yy < 0 || xx < 0 || zz >= (std::int64_t)k ||
                                yy >= (std::int64_t)k || xx >= (std::int64_t)k)
                                continue;
                            sum += 1.0;
                            const std::uint64_t i = (zz * k + yy) * k + xx;
                            if (i > j) col.push_back({i, -1.0});
                        }
                col.insert(col.begin(), {j, 1.5 * std::max(sum, 1.0)});
                std::sort(col.begin(), col.end());
                for (const auto& [i, v] : col) {
                    a.row_idx.push_back(i);
                    if constexpr (std::is_same_v<T, double>) a.values.push_back(v);
                    else a.values.push_back(i == j ? T(v, 0.1) : T(v, 0.0));
                }
                a.col_ptr.push_back(a.row_idx.size());
            }
    return a;
}

/// Nominal multiply-adds of the factorization of the analysis.
double factor_madds(const LdltSymbolic& sym) {
    double m = 0;
    for (const auto& [c0, r0] : sym.front_dims()) {
        const double c = static_cast<double>(c0), b = static_cast<double>(r0 - c0);
        m += c * c * c / 3 + c * c * b + c * b * (b + 1) / 2;
    }
    return m;
}

template <class T>
double gemm_rate(std::size_t m, std::size_t n, std::size_t k, int runs) {
    std::vector<T> a(m * k), b(k * n), c(m * n);
    testing::Rng rng(3);
    for (auto& x : a) x = T(rng.uniform());
    for (auto& x : b) x = T(rng.uniform());
    double best = 1e300;
    for (int r = 0; r <= runs; ++r) {
        const auto t0 = Clock::now();
        dense::gemm<T>(m, n, k, {c.data(), (std::ptrdiff_t)m, 1}, false,
                       {a.data(), (std::ptrdiff_t)m, 1}, {b.data(), (std::ptrdiff_t)k, 1}, T(1),
                       T(1), dense::GemmMode{});
        if (r > 0) best = std::min(best, seconds_since(t0));
    }
    const double per = std::is_same_v<T, double> ? 2.0 : 8.0;
    return per * double(m) * double(n) * double(k) / best / 1e9;
}

std::string match;  // --match: run only the rows whose label contains it

template <class T>
void run_grid(const char* name, std::uint64_t k, bool wide, std::uint64_t threads, int runs,
              double gemm_square) {
    const std::string label =
        std::string(name) + (std::is_same_v<T, double> ? " float64" : " complex128");
    if (!match.empty() && label.find(match) == std::string::npos) return;
    const auto a = grid<T>(k, wide);
    numeric::SolverSettings s;
    s.race.ordering = symbolic::OrderingMethod::MetisND;
    auto t0 = Clock::now();
    auto sym = LdltSymbolic::analyze(a, s);
    const double t_an = seconds_since(t0);
    if (!sym) {
        std::printf("%s: analysis failed: %s\n", name, sym.error().display().c_str());
        return;
    }
    const double per = std::is_same_v<T, double> ? 2.0 : 8.0;
    const double flops = per * factor_madds(*sym);
    double best[2] = {1e300, 1e300};
    const std::uint64_t counts[2] = {1, threads};
    numeric::ldlt::BkPools<T> pools;
    for (int w = 0; w < 2; ++w) {
        s.threads = {parallel::Threads::Fixed, counts[w]};
        for (int r = 0; r < runs; ++r) {
            t0 = Clock::now();
            auto f = numeric::ldlt::factor_numeric<T>(sym->analysis(), a, std::nullopt, s,
                                                      std::nullopt, pools);
            const double t = seconds_since(t0);
            if (!f) {
                std::printf("%s: factor failed: %s\n", name, f.error().display().c_str());
                return;
            }
            best[w] = std::min(best[w], t);
        }
    }
    const double r1 = flops / best[0] / 1e9, rn = flops / best[1] / 1e9;
    std::printf("%-10s %-10s n=%-7llu sn=%-6zu analyze %6.2f s  flops %8.3g  1w %7.3f s %6.1f GF/s"
                "  %lluw %7.3f s %6.1f GF/s  speedup %5.2f  1w/gemm %4.0f%%\n",
                name, std::is_same_v<T, double> ? "float64" : "complex128",
                (unsigned long long)a.n, sym->front_dims().size(), t_an, flops, best[0], r1,
                (unsigned long long)threads, best[1], rn, best[0] / best[1],
                100 * r1 / gemm_square);
    std::fflush(stdout);
}

template <class T>
std::uint64_t held_bytes(const numeric::ldlt::LdltSolver<T>& f) {
    const auto& p = f.pivots();
    return f.plan().heap_bytes() + sizeof(T) * (p.diag.capacity() + p.offdiag.capacity()) +
           p.two_by_two.capacity() + 8 * (p.perm.capacity() + p.parents.capacity()) +
           8 * f.scale().size();
}

template <class T>
void run_handle(const char* name, std::uint64_t k, bool wide, std::uint64_t threads, int runs) {
    const std::string label =
        std::string(name) + (std::is_same_v<T, double> ? " float64" : " complex128");
    if (!match.empty() && label.find(match) == std::string::npos) return;
    const auto a = grid<T>(k, wide);
    numeric::SolverSettings s;
    s.race.ordering = symbolic::OrderingMethod::MetisND;
    s.threads = {parallel::Threads::Fixed, threads};
    auto t0 = Clock::now();
    auto sym = LdltSymbolic::analyze(a, s);
    const double t_an = seconds_since(t0);
    if (!sym) {
        std::printf("%s: analysis failed: %s\n", name, sym.error().display().c_str());
        return;
    }
    // The plan before anything was factored, then the first factorization under the counter.
    const MemoryPlan plan = sym->template memory_plan<T>(s, 1);
    counting::start();
    t0 = Clock::now();
    auto f = sym->factor(a, s);
    double t_factor = seconds_since(t0);
    const std::uint64_t measured = counting::stop();
    if (!f) {
        std::printf("%s: factor failed: %s\n", name, f.error().display().c_str());
        return;
    }
    for (int r = 1; r < runs; ++r) {
        t0 = Clock::now();
        auto g = sym->factor(a, s);
        t_factor = std::min(t_factor, seconds_since(t0));
    }
    double t_refactor = 1e300;
    for (int r = 0; r < runs; ++r) {
        t0 = Clock::now();
        if (!sym->refactor(a, s, *f)) {
            std::printf("%s: refactor failed\n", name);
            return;
        }
        t_refactor = std::min(t_refactor, seconds_since(t0));
    }
    std::vector<T> b(8 * a.n, T(1));
    double t_solve[2] = {1e300, 1e300};
    for (int r = 0; r <= runs; ++r) {
        for (int w = 0; w < 2; ++w) {
            const std::size_t nrhs = w == 0 ? 1 : 8;
            t0 = Clock::now();
            auto x = f->solve_many(std::span<const T>(b).first(nrhs * a.n), nrhs);
            const double t = seconds_since(t0);
            if (!x) {
                std::printf("%s: solve failed\n", name);
                return;
            }
            if (r > 0) t_solve[w] = std::min(t_solve[w], t);
        }
    }
    const double streamed =
        2.0 * double(sizeof(T) * f->plan().values.size() + 4 * f->plan().rows.size());
    const MemoryEstimate est = sym->template estimate_memory<T>();
    std::printf("%-10s %-10s n=%-7llu %lluw analyze %6.2f s  factor %7.3f s  refactor %7.3f s  "
                "solve1 %7.2f ms %5.1f GB/s  solve8 %7.2f ms %5.1f GB/s  factor MB est %8.1f "
                "held %8.1f  peak MB plan %8.1f measured %8.1f%s\n",
                name, std::is_same_v<T, double> ? "float64" : "complex128",
                (unsigned long long)a.n, (unsigned long long)threads, t_an, t_factor, t_refactor,
                1e3 * t_solve[0], streamed / t_solve[0] / 1e9, 1e3 * t_solve[1],
                streamed / t_solve[1] / 1e9, est.factor_bytes / 1e6, held_bytes(*f) / 1e6,
                plan.factor_peak_bytes / 1e6, measured / 1e6,
                plan.factor_peak_bytes < measured ? "  BELOW" : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--calibrated")) return calibrated::run(argc, argv);
    bool quick = false, full = false, handle_only = false;
    std::uint64_t threads = 8;
    int runs = 2;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--full")) full = true;
        else if (!std::strcmp(argv[i], "--handle")) handle_only = true;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--match") && i + 1 < argc) match = argv[++i];
    }
    if (std::ifstream load("/proc/loadavg"); load) {
        std::string l;
        std::getline(load, l);
        std::printf("load average: %s  (cores %zu)\n", l.c_str(), parallel::all_cores());
    }
    if (!handle_only) {
        const double gd = gemm_rate<double>(2000, 2000, 2000, 2);
        const double gdp = gemm_rate<double>(4000, 256, 256, 3);
        const double gz = gemm_rate<std::complex<double>>(1000, 1000, 1000, 2);
        const double gzp = gemm_rate<std::complex<double>>(4000, 256, 256, 3);
        std::printf("gemm 1t float64: square %.1f GF/s, panel %.1f GF/s;  complex128: square "
                    "%.1f GF/s, panel %.1f GF/s\n",
                    gd, gdp, gz, gzp);
        std::fflush(stdout);

        run_grid<double>("7pt 47^3", 47, false, threads, runs, gd);
        if (!(quick && match.empty())) {
            run_grid<double>("7pt 64^3", 64, false, threads, runs, gd);
            run_grid<double>("27pt 47^3", 47, true, threads, runs, gd);
            run_grid<std::complex<double>>("7pt 47^3", 47, false, threads, runs, gz);
            run_grid<std::complex<double>>("7pt 64^3", 64, false, threads, runs, gz);
            run_grid<std::complex<double>>("27pt 47^3", 47, true, threads, runs, gz);
            if (full) {
                run_grid<double>("27pt 64^3", 64, true, threads, runs, gd);
                run_grid<std::complex<double>>("27pt 64^3", 64, true, threads, runs, gz);
            }
        }
    }

    // The factor handle.
    run_handle<double>("7pt 32^3", 32, false, threads, runs);
    run_handle<std::complex<double>>("7pt 32^3", 32, false, threads, runs);
    run_handle<double>("7pt 47^3", 47, false, threads, runs);
    if (quick && match.empty()) return 0;
    run_handle<double>("27pt 32^3", 32, true, threads, runs);
    run_handle<std::complex<double>>("7pt 47^3", 47, false, threads, runs);
    run_handle<double>("7pt 64^3", 64, false, threads, runs);
    if (full) run_handle<std::complex<double>>("27pt 47^3", 47, true, threads, runs);
    return 0;
}
