// Flexible GMRES figures on 2-D upwind convection-diffusion (the KLU factor at 0.9× the velocity
// as preconditioner) and on the unsymmetric matrices of the test data.
//
// 1. Time per Arnoldi step, split into the preconditioner (M⁻¹), the operator (A) and the rest
//    of the step (orthogonalisation, basis scaling, rotations), at restart 20 and 80: each run
//    makes two full cycles (a tolerance that is never met), timed by wrappers around the
//    preconditioner and the operator; the rest is the solve's time minus theirs, less the two
//    cycle-start products and residuals.
// 2. One cycle of orthogonalisation at restart 20 alone: the solver's fused modified
//    Gram–Schmidt passes against the same modified Gram–Schmidt written with OpenBLAS
//    ddot/daxpy (single-threaded), per step.
// 3. Iterations and true residuals on the shared unsymmetric matrices with the factor of a copy
//    perturbed by 0.1%.
//
//   gmres_bench [max_unknowns]
//
// Built with -DTOVEK_BUILD_BENCH=ON; figures are wall-clock milliseconds, best of several runs.

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/gmres_impl.hpp"
#include "numeric/krylov/gmres_kernels.hpp"
#include "support/convection_diffusion.hpp"
#include "support/matrix_market.hpp"

namespace {

using namespace tovek;
using namespace tovek::numeric;
using Clock = std::chrono::steady_clock;
using sparse::GeneralCsc;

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

klu::KluSolver<double> klu_of(const GeneralCsc<double>& a) {
    const klu::KluSettings s;
    auto sym = klu::KluSymbolic::analyze(a, s);
    if (!sym) std::abort();
    auto f = klu::factor(*sym, a, s);
    if (!f) std::abort();
    return std::move(*f);
}

/// A factor preconditioner whose applications are timed.
struct TimedFactor {
    const klu::KluSolver<double>* f;
    double* ms;
    Result<void> apply(std::span<const double> r, std::span<double> z) const {
        const auto t = Clock::now();
        auto out = f->apply(r, z);
        *ms += ms_since(t);
        return out;
    }
    Result<void> apply_block(std::span<const double> r, std::span<double> z, std::size_t k,
                             std::size_t n) const {
        return f->apply_block(r, z, k, n);
    }
    auto threads() const { return f->threads(); }
};

/// The operator product, timed.
class TimedOperator : public krylov::LinearOperator<double> {
public:
    TimedOperator(const GeneralCsc<double>& a, double* ms) : a_(a), ms_(ms) {}

private:
    std::uint64_t do_n() const noexcept override { return a_.n; }
    void do_apply(std::span<const double> x, std::span<double> y) const override {
        const auto t = Clock::now();
        a_.matvec(x, y);
        *ms_ += ms_since(t);
    }
    void do_apply_block(std::span<const double>, std::span<double>, std::size_t) const override {}
    const GeneralCsc<double>& a_;
    double* ms_;
};

void step_breakdown(std::size_t grid) {
    const GeneralCsc<double> a = testing::convection_diffusion<double>(grid, 400);
    const klu::KluSolver<double> factor = klu_of(testing::convection_diffusion<double>(grid, 360));
    const std::size_t n = a.n;
    Vec<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = 1 + std::sin(0.01 * static_cast<double>(i));
    for (const std::size_t restart : {20, 80}) {
        const std::size_t steps = 2 * restart;
        double best_total = 1e300, p_ms = 0, a_ms = 0;
        for (int run = 0; run < 3; ++run) {
            double pm = 0, am = 0;
            const TimedOperator op(a, &am);
            const auto start = Clock::now();
            auto r = krylov::gmres<double>(op, b, TimedFactor{&factor, &pm},
                                           krylov::standard_settings(-1.0, steps, restart));
            const double total = ms_since(start);
            if (!r || r->iters != steps) std::abort();
            if (total < best_total) best_total = total, p_ms = pm, a_ms = am;
        }
        // The cycle-start products (3) are in a_ms; count them out of the per-step operator time.
        const double a_step = a_ms / static_cast<double>(steps + 3);
        const double rest = (best_total - p_ms - a_ms) / static_cast<double>(steps);
        fmt::print("{:>8} {:>4} {:>10.4f} {:>10.4f} {:>10.4f} {:>10.4f}\n", n, restart,
                   p_ms / static_cast<double>(steps), a_step, rest, best_total / steps);
    }
}

/// One cycle of modified Gram–Schmidt at restart m over a random basis: the solver's passes.
double fused_mgs(std::size_t n, std::size_t m, const Vec<double>& basis, const Vec<double>& w0,
                 Vec<double>& w, Vec<double>& h) {
    using namespace krylov::detail;
    double sink = 0;
    for (std::size_t j = 0; j < m; ++j) {
        std::copy(w0.begin(), w0.end(), w.begin());
        auto [alpha, eta0] = dot_conj_and_sum_squares(basis.data(), w.data(), n);
        for (std::size_t i = 0;; ++i) {
            h[i] = alpha;
            if (i == j) {
                sink += subtract_then_sum_squares(w.data(), basis.data() + i * n, alpha, n) + eta0;
                break;
            }
            alpha = subtract_then_dot(w.data(), basis.data() + i * n, alpha,
                                      basis.data() + (i + 1) * n, n);
        }
    }
    return sink;
}

/// The same passes with OpenBLAS: ‖w‖² by ddot, then per basis vector ddot and daxpy, then ‖w‖².
double blas_mgs(std::size_t n, std::size_t m, const Vec<double>& basis, const Vec<double>& w0,
                Vec<double>& w, Vec<double>& h) {
    const int nn = static_cast<int>(n);
    double sink = 0;
    for (std::size_t j = 0; j < m; ++j) {
        std::copy(w0.begin(), w0.end(), w.begin());
        const double eta0 = cblas_ddot(nn, w.data(), 1, w.data(), 1);
        for (std::size_t i = 0; i <= j; ++i) {
            h[i] = cblas_ddot(nn, basis.data() + i * n, 1, w.data(), 1);
            cblas_daxpy(nn, -h[i], basis.data() + i * n, 1, w.data(), 1);
        }
        sink += cblas_ddot(nn, w.data(), 1, w.data(), 1) + eta0;
    }
    return sink;
}

void mgs_comparison(std::size_t n) {
    constexpr std::size_t m = 20;
    Vec<double> basis(n * (m + 1)), w0(n), w(n), h(m + 1);
    for (std::size_t k = 0; k < basis.size(); ++k)
        basis[k] = std::sin(0.37 * static_cast<double>(k)) * 1e-3;
    for (std::size_t k = 0; k < n; ++k) w0[k] = std::cos(0.11 * static_cast<double>(k));
    // The copies of w0 are the same in both; time them alone and count them out.
    const double copy_ms = best_ms(5, [&] {
        for (std::size_t j = 0; j < m; ++j) std::copy(w0.begin(), w0.end(), w.begin());
    });
    volatile double sink = 0;
    const double ours =
        best_ms(5, [&] { sink = sink + fused_mgs(n, m, basis, w0, w, h); }) - copy_ms;
    const double blas =
        best_ms(5, [&] { sink = sink + blas_mgs(n, m, basis, w0, w, h); }) - copy_ms;
    fmt::print("{:>8} {:>10.4f} {:>10.4f} {:>8.2f}\n", n, ours / m, blas / m, ours / blas);
}

void shared_matrices() {
    const auto dir = testing::test_data_dir();
    if (!dir) return;
    fmt::print("\nshared unsymmetric matrices, factor of a copy perturbed by 0.1%, tol 1e-10\n");
    fmt::print("{:<14} {:>6} {:>6} {:>12} {:>10} {:>12}\n", "matrix", "n", "iters", "true res",
               "stop", "exact-factor");
    for (const char* name : {"rajat11.mtx", "qh882.mtx", "bp_200.mtx", "nnc666.mtx", "fs_183_1.mtx",
                             "e05r0200.mtx", "cage8.mtx", "fidapex6.mtx", "sherman5.mtx"}) {
        const auto a = testing::read_matrix_market<double>(*dir / name);
        if (!a) continue;
        GeneralCsc<double> near = *a;
        for (std::size_t p = 0; p < near.values.size(); ++p)
            near.values[p] *= 1 + 1e-3 * std::sin(1.0 + 7.0 * static_cast<double>(p));
        const krylov::GeneralCscOperator<double> op(*a);
        Vec<double> b(a->n);
        for (std::size_t i = 0; i < a->n; ++i) b[i] = 1 + std::sin(0.01 * static_cast<double>(i));
        const auto settings = krylov::standard_settings(1e-10, 400);
        const auto r = krylov::gmres<double>(op, b, klu_of(near), settings);
        const auto exact = krylov::gmres<double>(op, b, klu_of(*a), settings);
        if (!r || !exact) continue;
        fmt::print("{:<14} {:>6} {:>6} {:>12.3g} {:>10} {:>6} {:>9.2g}\n", name, a->n, r->iters,
                   r->final_res, krylov::stop_text(r->stop), exact->iters, exact->final_res);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t max_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250000;
    openblas_set_num_threads(1);
    fmt::print("convection-diffusion, KLU factor at 0.9x the velocity; ms per Arnoldi step\n");
    fmt::print("{:>8} {:>4} {:>10} {:>10} {:>10} {:>10}\n", "n", "m", "M^-1", "A", "orth+rest",
               "total");
    for (const std::size_t grid : {100, 316, 500})
        if (grid * grid <= max_n) step_breakdown(grid);
    fmt::print("\nmodified Gram-Schmidt, one cycle at restart 20; ms per step\n");
    fmt::print("{:>8} {:>10} {:>10} {:>8}\n", "n", "fused", "blas", "ratio");
    for (const std::size_t n : {10000, 31623, 100000, 250000, 1000000})
        if (n <= std::max<std::size_t>(max_n, 1000000)) mgs_comparison(n);
    shared_matrices();
    return 0;
}
