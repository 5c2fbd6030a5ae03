// Block GMRES against separate flexible-GMRES solves, 8 right-hand sides.
//
// 1. Convection-diffusion (float64, grid g × g, n ≈ 10^5, velocity 400) and Helmholtz
//    (complex128, same grid, damping 0.01), each preconditioned by the KLU factor of a nearby
//    matrix (velocity 360; damping 0.02): one block solve of the 8 columns against 8
//    flexible-GMRES solves with the same factor. Reported: wall time (best of three), block
//    steps against the single solves' steps, preconditioner calls, the worst final residual.
// 2. No preconditioner, a fixed 200 steps at restart 20 on the convection-diffusion block,
//    run inside a pool of 1 and of 8 workers: the orthogonalisation passes spread over the
//    pool the caller is in.
//
//   block_gmres_bench [grid]
//
// Built with -DTOVEK_BUILD_BENCH=ON; figures are wall-clock milliseconds.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <vector>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/block_gmres.hpp"
#include "numeric/krylov/gmres.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "support/convection_diffusion.hpp"
#include "support/helmholtz.hpp"

namespace {

using namespace tovek;
using namespace tovek::numeric;
using Clock = std::chrono::steady_clock;
using sparse::GeneralCsc;

constexpr std::size_t nrhs = 8;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class F>
double best_ms(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, ms_since(start));
    }
    return best;
}

template <Scalar T>
klu::KluSolver<T> klu_of(const GeneralCsc<T>& a) {
    const klu::KluSettings s;
    auto sym = klu::KluSymbolic::analyze(a, s);
    if (!sym) std::abort();
    auto f = klu::factor(*sym, a, s);
    if (!f) std::abort();
    return std::move(*f);
}

/// Eight different smooth loads of length n.
template <Scalar T>
Vec<T> loads(std::size_t n) {
    Vec<T> b(n * nrhs);
    for (std::size_t c = 0; c < nrhs; ++c)
        for (std::size_t i = 0; i < n; ++i)
            b[c * n + i] = tovek::from_real<T>(static_cast<real_t<T>>(
                1 + std::sin(0.01 * static_cast<double>(i) * (1 + 0.1 * c) + c)));
    return b;
}

template <Scalar T>
void compare(const char* name, const GeneralCsc<T>& a, const GeneralCsc<T>& near) {
    const klu::KluSolver<T> factor = klu_of(near);
    const krylov::GeneralCscOperator<T> op(a);
    const std::size_t n = a.n;
    const Vec<T> b = loads<T>(n);
    const krylov::KrylovSettings s = krylov::standard_settings(1e-8, 400);

    std::size_t single_steps = 0, single_max = 0;
    double single_res = 0;
    const auto calls_before = factor.diagnostics().solves.calls;
    const double single_ms = best_ms(3, [&] {
        single_steps = single_max = 0;
        single_res = 0;
        for (std::size_t c = 0; c < nrhs; ++c) {
            const auto r = krylov::gmres<T>(op, std::span<const T>(b).subspan(c * n, n), factor, s);
            if (!r) std::abort();
            single_steps += r->iters;
            single_max = std::max(single_max, r->iters);
            single_res = std::max(single_res, r->final_res);
        }
    });
    const auto single_calls = (factor.diagnostics().solves.calls - calls_before) / 3;

    std::size_t block_steps = 0;
    double block_res = 0;
    const auto block_before = factor.diagnostics().solves.calls;
    const double block_ms = best_ms(3, [&] {
        const auto r = krylov::block::gmres_block<T>(op, b, nrhs, factor, s);
        if (!r) std::abort();
        block_steps = r->iters;
        block_res = *std::max_element(r->final_res.begin(), r->final_res.end());
    });
    const auto block_calls = (factor.diagnostics().solves.calls - block_before) / 3;

    fmt::print("{:<26} n={:>7}  8 single: {:>8.1f} ms  steps {:>4} (max {:>3})  M calls {:>5}  res {:.1e}\n",
               name, n, single_ms, single_steps, single_max, single_calls, single_res);
    fmt::print("{:<26} {:>9}  block:    {:>8.1f} ms  steps {:>4}            M calls {:>5}  res {:.1e}"
               "  speed-up {:.2f}x\n",
               "", "", block_ms, block_steps, block_calls, block_res, single_ms / block_ms);
}

void unpreconditioned(std::size_t grid) {
    const GeneralCsc<double> a = testing::convection_diffusion<double>(grid, 400);
    const krylov::GeneralCscOperator<double> op(a);
    const Vec<double> b = loads<double>(a.n);
    const krylov::KrylovSettings s = krylov::standard_settings(1e-300, 200, 20);
    for (const std::size_t workers : {1, 8}) {
        const parallel::PoolHandle pool = parallel::ScopedPool::build(workers, 0);
        if (!pool) std::abort();
        const double ms = best_ms(3, [&] {
            parallel::enter(*pool, [&] {
                const auto r =
                    krylov::block::gmres_block<double>(op, b, nrhs, krylov::NoPreconditioner{}, s);
                if (!r) std::abort();
            });
        });
        fmt::print("no preconditioner, 200 steps, restart 20, {} worker(s): {:8.1f} ms ({:.2f} ms/step)\n",
                   workers, ms, ms / 200);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t grid = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 316;
    compare<double>("convection-diffusion f64", testing::convection_diffusion<double>(grid, 400),
                    testing::convection_diffusion<double>(grid, 360));
    compare<std::complex<double>>("Helmholtz c128",
                                  testing::helmholtz_2d<std::complex<double>>(grid, 0.01),
                                  testing::helmholtz_2d<std::complex<double>>(grid, 0.02));
    unpreconditioned(grid);
    return 0;
}
