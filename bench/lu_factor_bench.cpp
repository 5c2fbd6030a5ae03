// The numeric LU driver on 2-D and 3-D upwind convection-diffusion grids: factor time and rate
// on 1 and more workers, beside the single-thread dgemm rate of the same run.
//
// Rate: multiply-adds of the exact structure, per pivot j of a supernode with an L list of L
// rows and a U list of U columns, (L − 1 − j) × (U − 1 − j) (the entries of L below the pivot
// times the entries of U right of it), over the wall time of the driver (analysis, scatter and
// packing not included; the panels' zero-fill is). dgemm: m·n·k per second of one serial
// 2048 × 2048 × 256 product through the GEMM front end.
//
// Usage: lu_factor_bench [--quick] [--threads T] [--reps R] [--only NAME]   (--quick: only the
// small grids; T: the largest worker count, 8 by default; R: best of R runs, 2 by default;
// NAME: only the grids whose name contains it, such as "cd3d 46")

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "numeric/lu/left_looking.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "parallel/runner.hpp"
#include "support/convection_diffusion.hpp"
#include "support/triplets.hpp"

namespace {

using namespace tovek;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// m·n·k per second of one serial product, best of three.
double dgemm_rate() {
    const std::size_t m = 2048, n = 2048, k = 256;
    std::vector<double> a(m * k, 0.5), b(k * n, 0.25), c(m * n, 0.0);
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
        const auto t0 = Clock::now();
        dense::gemm<double>(m, n, k, {c.data(), (std::ptrdiff_t)m, 1}, true,
                            {a.data(), (std::ptrdiff_t)m, 1}, {b.data(), (std::ptrdiff_t)k, 1},
                            1.0, -1.0, dense::GemmMode{});
        best = std::min(best, seconds(t0, Clock::now()));
    }
    return double(m) * double(n) * double(k) / best;
}

double structure_madds(const numeric::lu::LuSymbolic& lu) {
    const auto& sns = lu.analysis().body()->symbolic.supernodes;
    const auto& st = lu.structure();
    double total = 0;
    for (std::size_t s = 0; s < sns.size(); ++s) {
        const double L = double(st.l_list(s).size()), U = double(st.u_list(s).size());
        for (std::uint64_t j = 0; j < sns[s].ncols; ++j)
            total += (L - 1 - double(j)) * (U - 1 - double(j));
    }
    return total;
}

void run(const std::string& name, const sparse::GeneralCsc<double>& a,
         const std::vector<std::size_t>& workers, int reps, double gemm) {
    numeric::SolverSettings settings;
    auto sym = numeric::lu::LuSymbolic::analyze(a, settings);
    if (!sym) {
        std::printf("%-16s analysis failed: %s\n", name.c_str(), sym.error().display().c_str());
        return;
    }
    const auto& lu = **sym;
    const auto& program = lu.input_program(a.col_ptr, a.row_idx);
    const Vec<double> values = program.values<double>(std::span<const double>(a.values));
    const Vec<double> ones(a.n, 1.0);
    const double madds = structure_madds(lu);
    const numeric::KernelContext ctx = settings.kernel();
    double t1 = 0;
    for (std::size_t w : workers) {
        double best = 1e300;
        std::uint64_t nnz = 0;
        for (int r = 0; r < reps; ++r) {
            numeric::lu::LuPools<double> pools;
            const auto t0 = Clock::now();
            auto f = parallel::in_scoped_pool(w, 0, [&] {
                return numeric::lu::factor_lu_left_looking<double>(
                    lu.analysis(), *lu.schedule(), lu.structure(), program, values, ones, ones,
                    {}, std::nullopt, ctx, std::nullopt, pools);
            });
            const double t = seconds(t0, Clock::now());
            if (!f) {
                std::printf("%-16s factor failed: %s\n", name.c_str(), f.error().display().c_str());
                return;
            }
            nnz = f->factor_nnz();
            best = std::min(best, t);
        }
        if (w == workers.front()) t1 = best;
        const double rate = madds / best;
        std::printf("%-16s %9llu %11.4g %11.4g %3zu %9.3f %9.3f %9.3f %7.1f%% %7.2fx\n",
                    name.c_str(), (unsigned long long)a.n, double(nnz), madds, w, best,
                    rate / 1e9, gemm / 1e9, 100 * rate / gemm, t1 / best);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only;
    std::size_t threads = 8;
    int reps = 2;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
    }
    const double gemm = parallel::in_scoped_pool(1, 0, [] { return dgemm_rate(); });
    std::printf("LU numeric driver, best of %d; rates in 10^9 multiply-adds per second\n", reps);
    std::printf("%-16s %9s %11s %11s %3s %9s %9s %9s %8s %8s\n", "matrix", "n", "factor nnz",
                "madds", "w", "seconds", "rate", "dgemm 1t", "of dgemm", "speedup");
    const std::vector<std::size_t> workers = {1, threads};
    std::vector<std::size_t> g2 = {100, 316, 1000}, g3 = {22, 46, 67};
    if (quick) g2 = {100, 316}, g3 = {22, 32};
    const auto wanted = [&](const std::string& name) {
        return only.empty() || name.find(only) != std::string::npos;
    };
    for (std::size_t g : g2)
        if (wanted("cd2d " + std::to_string(g) + "^2"))
        run("cd2d " + std::to_string(g) + "^2", testing::convection_diffusion<double>(g, 100.0),
            workers, reps, gemm);
    for (std::size_t k : g3)
        if (wanted("cd3d " + std::to_string(k) + "^3"))
        run("cd3d " + std::to_string(k) + "^3", testing::convection_diffusion_3d(k, 100.0), workers,
            reps, gemm);
    return 0;
}
