// Recycled GMRES against flexible GMRES on sequences of slowly changing systems, both
// preconditioned by the KLU factor of the first matrix of the sequence:
//
// - convection-diffusion (float64), 2-D upwind, velocity drifting by a fixed step per system;
// - Helmholtz (complex128), h²(L − k²(1 − d·i) I), the wavenumber drifting by a fixed step.
//
// Flexible GMRES starts every system from the previous solution; recycled GMRES does the same and
// also carries its deflation space (recycle(10)) from one system to the next. Both use restart 30
// and the same tolerance. Per system: Arnoldi steps, preconditioner applications (the factor's
// solve counter, which includes every cycle's rebuild of M⁻¹U) and wall time (best of three runs
// of the whole sequence); totals and the cut at the end.
//
//   recycle_bench [grid [cd_velocity cd_step [hz_step hz_damping]]]
//   (defaults 100, 300, 0.04, 0.01, 0.01: n = 10,000)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/recycle.hpp"
#include "support/convection_diffusion.hpp"
#include "support/helmholtz.hpp"
#include "support/triplets.hpp"

namespace {

using namespace tovek;
using namespace tovek::numeric;
using Clock = std::chrono::steady_clock;
using sparse::GeneralCsc;

template <Scalar T>
klu::KluSolver<T> klu_of(const GeneralCsc<T>& a) {
    const klu::KluSettings s;
    auto sym = klu::KluSymbolic::analyze(a, s);
    if (!sym) std::abort();
    auto f = klu::factor(*sym, a, s);
    if (!f) std::abort();
    return std::move(*f);
}

/// h²(L − κ(1 − d·i) I) on the m × m grid, κ = (k h)² given directly.
GeneralCsc<std::complex<double>> helmholtz(std::size_t m, double kh2, double damping) {
    using C = std::complex<double>;
    std::vector<testing::Triplet<C>> t;
    const C diag(4 - kh2, kh2 * damping);
    for (std::size_t y = 0; y < m; ++y)
        for (std::size_t x = 0; x < m; ++x) {
            const std::size_t i = x + m * y;
            t.push_back({i, i, diag});
            if (x > 0) t.push_back({i - 1, i, C(-1)});
            if (x + 1 < m) t.push_back({i + 1, i, C(-1)});
            if (y > 0) t.push_back({i - m, i, C(-1)});
            if (y + 1 < m) t.push_back({i + m, i, C(-1)});
        }
    return testing::compress_triplets<C>(m * m, std::move(t));
}

struct Figures {
    std::size_t iters = 0;
    std::uint64_t applications = 0;
    double ms = 1e300;
    bool converged = true;
};

template <Scalar T>
void run(const char* title, const std::vector<GeneralCsc<T>>& seq, const Vec<T>& b, double tol,
         std::size_t max_systems) {
    const auto m = klu_of(seq.front());
    const std::size_t count = std::min(seq.size(), max_systems);
    std::vector<Figures> plain(count), recycled(count);
    const krylov::KrylovSettings settings = krylov::standard_settings(tol, 3000, 30);
    for (int rep = 0; rep < 3; ++rep) {
        std::optional<Vec<T>> prev;
        for (std::size_t i = 0; i < count; ++i) {
            const krylov::GeneralCscOperator<T> op(seq[i]);
            const auto c0 = m.counter().snapshot().calls;
            const auto t0 = Clock::now();
            auto r = krylov::gmres<T>(op, b, m, settings,
                                      prev ? std::optional<std::span<const T>>(*prev) : std::nullopt);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!r) std::abort();
            plain[i] = {r->iters, m.counter().snapshot().calls - c0, std::min(plain[i].ms, ms),
                        r->converged};
            prev = std::move(r->x);
        }
        prev.reset();
        krylov::recycle::RecycleSpace<T> space;
        space.k = 10;
        for (std::size_t i = 0; i < count; ++i) {
            const krylov::GeneralCscOperator<T> op(seq[i]);
            const auto c0 = m.counter().snapshot().calls;
            const auto t0 = Clock::now();
            auto r = krylov::recycle::gmres_recycled<T>(
                op, b, m, settings, prev ? std::optional<std::span<const T>>(*prev) : std::nullopt,
                space);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!r) std::abort();
            recycled[i] = {r->iters, m.counter().snapshot().calls - c0,
                           std::min(recycled[i].ms, ms), r->converged};
            prev = std::move(r->x);
        }
    }
    fmt::print("\n{} (n = {}, tol {:g}, restart 30, recycle(10))\n\n", title, seq.front().n, tol);
    fmt::print("| system | GMRES steps | recycled steps | cut | GMRES M⁻¹ | recycled M⁻¹ | GMRES ms | "
               "recycled ms |\n|---|---|---|---|---|---|---|---|\n");
    Figures tp, tr;
    for (std::size_t i = 0; i < count; ++i) {
        const Figures& p = plain[i];
        const Figures& r = recycled[i];
        fmt::print("| {} | {}{} | {}{} | {:.0f}% | {} | {} | {:.1f} | {:.1f} |\n", i, p.iters,
                   p.converged ? "" : "*", r.iters, r.converged ? "" : "*",
                   p.iters ? 100.0 * (1.0 - double(r.iters) / double(p.iters)) : 0.0,
                   p.applications, r.applications, p.ms, r.ms);
        tp.iters += p.iters;
        tr.iters += r.iters;
        tp.applications += p.applications;
        tr.applications += r.applications;
        tp.ms = (i == 0 ? 0 : tp.ms) + p.ms;
        tr.ms = (i == 0 ? 0 : tr.ms) + r.ms;
    }
    fmt::print("| total | {} | {} | {:.0f}% | {} | {} | {:.1f} | {:.1f} |\n", tp.iters, tr.iters,
               100.0 * (1.0 - double(tr.iters) / double(tp.iters)), tp.applications,
               tr.applications, tp.ms, tr.ms);
    fmt::print("(* not converged within the budget)\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t g = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const double v0 = argc > 2 ? std::atof(argv[2]) : 300;
    const double cd_step = argc > 3 ? std::atof(argv[3]) : 0.04;
    const double hz_step = argc > 4 ? std::atof(argv[4]) : 0.01;
    const double damping = argc > 5 ? std::atof(argv[5]) : 0.01;
    const std::size_t systems = 10;
    std::vector<GeneralCsc<double>> cd;
    for (std::size_t i = 0; i < systems; ++i)
        cd.push_back(testing::convection_diffusion<double>(g, v0 * (1 + cd_step * double(i))));
    run<double>(fmt::format("Convection-diffusion, float64, velocity {}·(1 + {} i)", v0, cd_step).c_str(), cd,
                testing::helmholtz_rhs<double>(g), 1e-10, systems);

    // The same sequence in complex128 (reaction term i·h², negligible): the real run takes its
    // Ritz vectors as real parts of complex inverse-iteration vectors of unfixed phase, the
    // complex run takes them whole.
    std::vector<GeneralCsc<std::complex<double>>> cdc;
    for (std::size_t i = 0; i < systems; ++i)
        cdc.push_back(testing::convection_diffusion<std::complex<double>>(
            g, v0 * (1 + cd_step * double(i))));
    run<std::complex<double>>(
        fmt::format("Convection-diffusion, complex128, velocity {}·(1 + {} i)", v0, cd_step).c_str(),
        cdc, testing::helmholtz_rhs<std::complex<double>>(g), 1e-10, systems);

    std::vector<GeneralCsc<std::complex<double>>> hz;
    for (std::size_t i = 0; i < systems; ++i)
        hz.push_back(helmholtz(g, testing::helmholtz_kh2 * (1 + hz_step * double(i)), damping));
    run<std::complex<double>>(
        fmt::format("Helmholtz, complex128, (kh)² = (2π/10)²·(1 + {} i), damping {}", hz_step, damping)
            .c_str(),
                              hz, testing::helmholtz_rhs<std::complex<double>>(g), 1e-10, systems);
    return 0;
}
