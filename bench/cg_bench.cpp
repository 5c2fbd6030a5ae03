// COCG and COCR on the damped 2-D Helmholtz family h²(L − k²(1 − 0.01i)I), ten points per
// wavelength, preconditioned by the KLU factor of the shifted Laplacian h²(L − k²(1 − 0.5i)I),
// complex128, from 10^4 to 2.5·10^5 unknowns.
//
// For each size and method: the steps to ‖r‖/‖b‖ ≤ 1e-8 (at most 1500; "final" is the last
// ratio) and the time per step split into the
// preconditioner (M⁻¹), the operator product (A) and the method's own work (forms, norms and
// updates: the rest). The own work is compared with the same steps written with OpenBLAS
// level-1 calls (zdotu, zdotc for the norm, zaxpy, zaxpby; one thread), run for a fixed number
// of steps with the same M⁻¹ and A: a reference only, its sums are in no fixed order. The
// comparison takes the best of five runs of 40 steps each for both (the machine may be
// shared); the split of the full solve is its average over all steps.
//
//   cg_bench [max_unknowns]
//
// Figures are wall-clock microseconds per step.

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <span>
#include <utility>
#include <string_view>

#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/cg_detail.hpp"
#include "support/helmholtz.hpp"

namespace {

using namespace tovek;
using namespace tovek::numeric::krylov;
using numeric::klu::KluSettings;
using numeric::klu::KluSolver;
using C = std::complex<double>;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

/// The operator product, timed.
class TimedOperator final : public LinearOperator<C> {
public:
    explicit TimedOperator(const sparse::GeneralCsc<C>& a) : a_(a) {}
    mutable double seconds = 0;

private:
    std::uint64_t do_n() const noexcept override { return a_.n; }
    // The product of the library's operator for this matrix (`GeneralCsc::matvec`).
    void do_apply(std::span<const C> x, std::span<C> y) const override {
        const auto t = Clock::now();
        a_.matvec(x, y);
        seconds += seconds_since(t);
    }
    void do_apply_block(std::span<const C>, std::span<C>, std::size_t) const override {
        std::abort();  // the single-vector methods make no block products
    }
    const sparse::GeneralCsc<C>& a_;
};

/// The factor's application, timed.
struct TimedFactor {
    const KluSolver<C>& f;
    mutable double seconds = 0;

    [[nodiscard]] Result<void> apply(std::span<const C> r, std::span<C> z) const {
        const auto t = Clock::now();
        auto out = f.apply(r, z);
        seconds += seconds_since(t);
        return out;
    }
    [[nodiscard]] Result<void> apply_block(std::span<const C> r, std::span<C> z, std::size_t k,
                                           std::size_t n) const {
        return f.apply_block(r, z, k, n);
    }
    [[nodiscard]] auto threads() const { return f.threads(); }
};

C dotu(const Vec<C>& x, const Vec<C>& y) {
    C out;
    cblas_zdotu_sub(static_cast<blasint>(x.size()), x.data(), 1, y.data(), 1, &out);
    return out;
}
double nrm(const Vec<C>& x) {
    C out;
    cblas_zdotc_sub(static_cast<blasint>(x.size()), x.data(), 1, x.data(), 1, &out);
    return std::sqrt(out.real());
}
void axpy(C a, const Vec<C>& x, Vec<C>& y) {
    cblas_zaxpy(static_cast<blasint>(x.size()), &a, x.data(), 1, y.data(), 1);
}
// y = x + b·y
void xpby(const Vec<C>& x, C b, Vec<C>& y) {
    const C one(1, 0);
    cblas_zaxpby(static_cast<blasint>(x.size()), &one, x.data(), 1, &b, y.data(), 1);
}

/// COCG with BLAS level-1 calls for `steps` steps; returns the last ratio (kept live).
double blas_cocg(const LinearOperator<C>& a, std::span<const C> b, const TimedFactor& m,
                 std::size_t steps) {
    const std::size_t n = b.size();
    Vec<C> x(n), r(b.begin(), b.end()), z(n), q(n);
    const double bn = nrm(r);
    (void)m.apply(r, z);
    Vec<C> p(z);
    C rho = dotu(r, z);
    double res = 1;
    for (std::size_t k = 0; k < steps; ++k) {
        a.apply(p, q);
        const C alpha = rho / dotu(p, q);
        axpy(alpha, p, x);
        axpy(-alpha, q, r);
        res = nrm(r) / bn;
        (void)m.apply(r, z);
        const C rho_new = dotu(r, z);
        xpby(z, rho_new / rho, p);
        rho = rho_new;
    }
    return res;
}

/// COCR with BLAS level-1 calls for `steps` steps.
double blas_cocr(const LinearOperator<C>& a, std::span<const C> b, const TimedFactor& m,
                 std::size_t steps) {
    const std::size_t n = b.size();
    Vec<C> x(n), r(b.begin(), b.end()), z(n), ap(n), u(n), au(n);
    const double bn = nrm(r);
    (void)m.apply(r, z);
    Vec<C> p(z);
    a.apply(p, ap);
    Vec<C> az(ap);
    C rho = dotu(z, az);
    double res = 1;
    for (std::size_t k = 0; k < steps; ++k) {
        (void)m.apply(ap, u);
        a.apply(u, au);
        const C alpha = rho / dotu(ap, u);
        axpy(alpha, p, x);
        axpy(-alpha, ap, r);
        axpy(-alpha, u, z);
        axpy(-alpha, au, az);
        res = nrm(r) / bn;
        const C rho_new = dotu(z, az);
        const C beta = rho_new / rho;
        xpby(z, beta, p);
        xpby(az, beta, ap);
        rho = rho_new;
    }
    return res;
}

struct Split {
    std::size_t steps;
    double final_res;
    double m, a, own;  // microseconds per step
};

// `run` returns (steps, final ratio).
template <class Run>
Split measure(const TimedOperator& op, const TimedFactor& m, Run run) {
    op.seconds = 0;
    m.seconds = 0;
    const auto t = Clock::now();
    const auto [steps, res] = run();
    const double total = seconds_since(t);
    const double per = 1e6 / static_cast<double>(steps == 0 ? 1 : steps);
    return {steps, res, m.seconds * per, op.seconds * per,
            (total - m.seconds - op.seconds) * per};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t max_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250'000;
    openblas_set_num_threads(1);
    constexpr std::size_t ref_steps = 40;
    // COCR stalls near 1e-6 on the larger grids (its z and A z are carried by recurrence), so
    // the budget is capped: the per-step split does not depend on it.
    constexpr std::size_t max_steps = 1500;
    fmt::print("{:>7} {:>5} {:>6} {:>9} {:>9} {:>9} {:>9} {:>9} {:>10} {:>7} {:>9}\n", "n",
               "meth", "steps", "final", "M^-1 us", "A us", "own us", "own40 us", "blas40 us",
               "own/bl", "own ns/n");
    for (const std::size_t grid : {100, 200, 317, 500}) {
        const std::size_t n = grid * grid;
        if (n > max_n) break;
        const auto a = testing::helmholtz_2d<C>(grid, 0.01);
        const auto shifted = testing::helmholtz_2d<C>(grid, 0.5);
        const Vec<C> b = testing::helmholtz_rhs<C>(grid);
        auto sym = numeric::klu::KluSymbolic::analyze(shifted, KluSettings{});
        if (!sym) return 1;
        auto f = numeric::klu::factor(*sym, shifted, KluSettings{});
        if (!f) return 1;
        const TimedOperator op(a);
        const TimedFactor m{*f};
        const KrylovSettings s = standard_settings(1e-8, max_steps);

        for (const bool is_cocg : {true, false}) {
            const auto ours = [&](const KrylovSettings& settings) {
                auto r = is_cocg ? cocg<C>(op, b, m, settings) : cocr<C>(op, b, m, settings);
                return r ? std::pair(r->iters, r->final_res) : std::pair(std::size_t{0}, -1.0);
            };
            const Split full = measure(op, m, [&] { return ours(s); });
            // Own work against the reference: the best of five runs of the same fixed number
            // of steps each (tol 0 never passes before the residual is exactly zero).
            double own = 1e300;
            double ref = 1e300;
            for (int rep = 0; rep < 5; ++rep) {
                own = std::min(own, measure(op, m, [&] {
                                        return ours(standard_settings(0.0, ref_steps));
                                    }).own);
                ref = std::min(ref, measure(op, m, [&] {
                                        const double res =
                                            is_cocg ? blas_cocg(op, b, m, ref_steps)
                                                    : blas_cocr(op, b, m, ref_steps);
                                        return std::pair(ref_steps, res);
                                    }).own);
            }
            fmt::print(
                "{:>7} {:>5} {:>6} {:>9.2g} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>10.1f} {:>7.2f} "
                "{:>9.2f}\n",
                n, is_cocg ? "cocg" : "cocr", full.steps, full.final_res, full.m, full.a,
                full.own, own, ref, own / ref, 1e3 * own / static_cast<double>(n));
            std::fflush(stdout);
        }
    }
    return 0;
}
