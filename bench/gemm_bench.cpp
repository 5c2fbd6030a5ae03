// The dense product front end against a direct BLAS call, in GFLOP/s, for real and complex
// doubles on a square shape and three panel shapes.
//
//   direct 1t   cblas_?gemm with the library at one thread (what the front end calls)
//   front 1t    dense::gemm, serial mode (complex: the 3M route wherever the gate passes)
//   kernel 1t   dense::kernel_gemm, serial (complex only: the complex kernel without 3M)
//   direct Nt   cblas_?gemm with the library's own N threads, for reference
//   indep Nt    N threads each making its own direct 1t product at once, summed: what the
//               machine gives N independent serial calls (clock speed under load, memory
//               bandwidth), not a bound on one split product, whose operands are shared
//   front Nt    dense::gemm, parallel mode, inside a scoped pool of N workers
//
// Flops are nominal: 2·m·n·k for reals, 8·m·n·k for complexes, whatever the route. Each figure
// is the best of several timed runs after one warm-up run. Two scaling columns: the parallel
// rate over N times the serial front end's rate (ideal linear scaling), and over indep Nt.
//
// Usage: gemm_bench [--quick] [--threads N]   (N defaults to all cores)

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <cblas.h>

#include "dense/gemm_backend.hpp"
#include "dense/kernel_settings.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"

namespace {

using tovek::dense::GemmMode;
using tovek::dense::StridedBlock;
using Clock = std::chrono::steady_clock;

struct Options {
    bool quick = false;
    std::size_t threads = 0;
};

/// Best seconds of `f` over runs after one warm-up: at least `min_runs` runs and, unless quick,
/// at least half a second of runs in all.
double best_seconds(const std::function<void()>& f, bool quick) {
    f();
    double best = 1e300;
    double total = 0;
    const int min_runs = quick ? 2 : 3;
    for (int run = 0; run < min_runs || (!quick && total < 0.5 && run < 50); ++run) {
        const auto start = Clock::now();
        f();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::min(best, s);
        total += s;
    }
    return best;
}

void direct(std::size_t m, std::size_t n, std::size_t k, const double* a, const double* b,
            double* c) {
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(k), 1.0, a, static_cast<int>(m), b,
                static_cast<int>(k), 0.0, c, static_cast<int>(m));
}
void direct(std::size_t m, std::size_t n, std::size_t k, const std::complex<double>* a,
            const std::complex<double>* b, std::complex<double>* c) {
    const std::complex<double> one(1, 0), zero;
    cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(k), &one, a, static_cast<int>(m), b,
                static_cast<int>(k), &zero, c, static_cast<int>(m));
}

template <class T>
void run_shape(const char* scalar, std::size_t m, std::size_t n, std::size_t k,
               const Options& opt, tovek::parallel::ScopedPool& pool) {
    constexpr bool complex = !std::is_floating_point_v<T>;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    const auto fill = [&](std::vector<T>& v) {
        for (auto& x : v) {
            if constexpr (complex) x = T(u(rng), u(rng));
            else x = u(rng);
        }
    };
    std::vector<T> a(m * k), b(k * n), c(m * n);
    fill(a);
    fill(b);
    const StridedBlock<const T> va{a.data(), static_cast<std::ptrdiff_t>(m), 1};
    const StridedBlock<const T> vb{b.data(), static_cast<std::ptrdiff_t>(k), 1};
    const StridedBlock<T> vc{c.data(), static_cast<std::ptrdiff_t>(m), 1};
    const T zero{}, one{1};
    const tovek::dense::KernelSettings kernels;
    const GemmMode serial(false, 0, kernels);
    const GemmMode parallel(true, 0, kernels);
    const double flops = (complex ? 8.0 : 2.0) * static_cast<double>(m) * n * k;
    const auto rate = [&](double seconds) { return flops / seconds * 1e-9; };
    const std::size_t workers = pool.threads();

    openblas_set_num_threads(1);
    const auto direct_call = [&] { direct(m, n, k, a.data(), b.data(), c.data()); };
    const double direct1 = rate(best_seconds(direct_call, opt.quick));
    const double front1 = rate(best_seconds(
        [&] { tovek::dense::gemm(m, n, k, vc, false, va, vb, zero, one, serial); }, opt.quick));
    double kernel1 = 0;
    if constexpr (complex)
        kernel1 = rate(best_seconds(
            [&] { tovek::dense::kernel_gemm(m, n, k, vc, false, va, vb, zero, one, false); },
            opt.quick));
    std::vector<std::vector<T>> outs(workers, std::vector<T>(m * n));
    const double independent = static_cast<double>(workers) * rate(best_seconds(
        [&] {
            std::vector<std::thread> threads;
            for (std::size_t w = 0; w < workers; ++w)
                threads.emplace_back(
                    [&, w] { direct(m, n, k, a.data(), b.data(), outs[w].data()); });
            for (auto& t : threads) t.join();
        },
        opt.quick));
    outs.clear();
    openblas_set_num_threads(static_cast<int>(workers));
    const double directn = rate(best_seconds(direct_call, opt.quick));
    openblas_set_num_threads(1);
    const double frontn = rate(best_seconds(
        [&] {
            tovek::parallel::enter(pool, [&] {
                tovek::dense::gemm(m, n, k, vc, false, va, vb, zero, one, parallel);
            });
        },
        opt.quick));
    const auto grid = tovek::dense::detail::tile_grid(m, n, k);

    const std::string shape = std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n);
    const std::string kernel = complex ? std::to_string(static_cast<int>(kernel1 + 0.5)) : "-";
    std::printf("%-10s %-14s %9.1f %9.1f %6.1f%% %9s %9.1f %10.1f %9.1f %6.1f%% %6.1f%% "
                "%5zux%-3zu\n",
                scalar, shape.c_str(), direct1, front1, 100 * front1 / direct1, kernel.c_str(),
                directn, independent, frontn, 100 * frontn / (static_cast<double>(workers) * front1),
                100 * frontn / independent, grid.row_pieces, grid.col_pieces);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) opt.quick = true;
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            opt.threads = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
    }
    const std::size_t workers =
        opt.threads != 0 ? opt.threads : tovek::parallel::all_cores();
    const auto pool = tovek::parallel::ScopedPool::build(workers, 0);
    if (!pool) {
        std::fprintf(stderr, "no pool of %zu workers\n", workers);
        return 1;
    }
    std::printf("GFLOP/s (m x k x n), N = %zu workers; linear = front Nt / (N x front 1t), "
                "of indep = front Nt / indep Nt\n",
                workers);
    std::printf("%-10s %-14s %9s %9s %7s %9s %9s %10s %9s %7s %7s %9s\n", "scalar", "shape",
                "direct 1t", "front 1t", "ratio", "kernel 1t", "direct Nt", "indep Nt",
                "front Nt", "linear", "indep", "tiles");
    struct Shape {
        std::size_t m, k, n;
    };
    // m x k x n: square, tall panel times small block, small block times wide panel, and a
    // long inner dimension (the hardest to cut: only 200 x 200 entries to share).
    const Shape shapes[] = {
        {2000, 2000, 2000}, {5000, 200, 200}, {200, 200, 5000}, {200, 5000, 200}};
    for (const auto& s : shapes) run_shape<double>("float64", s.m, s.n, s.k, opt, *pool);
    for (const auto& s : shapes)
        run_shape<std::complex<double>>("complex128", s.m, s.n, s.k, opt, *pool);
    return 0;
}
