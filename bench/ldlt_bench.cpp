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
// The machine may be shared with other work: the load average is printed first.
//
// Usage: ldlt_bench [--quick] [--full] [--threads N] [--runs R] [--match TEXT]
//   --quick: the 7-point grid of n ~ 10^5 only; --full: adds the 27-point grid of 2.6·10^5;
//   --match: only the rows whose grid and type label contains TEXT (e.g. "27pt 64^3 float64").
// ldlt_bench --calibrated [...]: the automatic worker count against the fixed ones, on the
//   machine's calibration (ldlt_calibrated.hpp).

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "ldlt_calibrated.hpp"
#include "numeric/ldlt/ldlt_factor.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "parallel/pool.hpp"
#include "sparse/csc.hpp"
#include "support/rng.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--calibrated")) return calibrated::run(argc, argv);
    bool quick = false, full = false;
    std::uint64_t threads = 8;
    int runs = 2;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--full")) full = true;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--match") && i + 1 < argc) match = argv[++i];
    }
    if (std::ifstream load("/proc/loadavg"); load) {
        std::string l;
        std::getline(load, l);
        std::printf("load average: %s  (cores %zu)\n", l.c_str(), parallel::all_cores());
    }
    const double gd = gemm_rate<double>(2000, 2000, 2000, 2);
    const double gdp = gemm_rate<double>(4000, 256, 256, 3);
    const double gz = gemm_rate<std::complex<double>>(1000, 1000, 1000, 2);
    const double gzp = gemm_rate<std::complex<double>>(4000, 256, 256, 3);
    std::printf("gemm 1t float64: square %.1f GF/s, panel %.1f GF/s;  complex128: square %.1f "
                "GF/s, panel %.1f GF/s\n",
                gd, gdp, gz, gzp);
    std::fflush(stdout);

    run_grid<double>("7pt 47^3", 47, false, threads, runs, gd);
    if (quick && match.empty()) return 0;
    run_grid<double>("7pt 64^3", 64, false, threads, runs, gd);
    run_grid<double>("27pt 47^3", 47, true, threads, runs, gd);
    run_grid<std::complex<double>>("7pt 47^3", 47, false, threads, runs, gz);
    run_grid<std::complex<double>>("7pt 64^3", 64, false, threads, runs, gz);
    run_grid<std::complex<double>>("27pt 47^3", 47, true, threads, runs, gz);
    if (full) {
        run_grid<double>("27pt 64^3", 64, true, threads, runs, gd);
        run_grid<std::complex<double>>("27pt 64^3", 64, true, threads, runs, gz);
    }
    return 0;
}
