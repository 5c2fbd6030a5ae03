// Triangular-solve sweeps over supernodal factors of grid Laplacians (2-D five-point and 3-D
// seven-point, nested dissection by the analysis' own ordering race): time of one forward plus
// one backward sweep per right-hand side, for 1 and 8 right-hand sides, on 1 worker and on all
// cores. Each sweep streams every panel value once whatever nrhs, so the rate is reported as
// GB/s of factor data read: 2 × panel bytes / time of the two sweeps.
// Usage: solve_sweep_bench [reps] (default 5; the best of reps is reported).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/solve_plan.hpp"
#include "parallel/pool.hpp"
#include "support/rng.hpp"
#include "symbolic/supernode/supernodes.hpp"

using namespace tovek;
using numeric::supernodal::PanelFactor;
using numeric::supernodal::PlanWork;
using numeric::supernodal::SolvePlan;

namespace {

struct Grid {
    const char* name;
    std::uint64_t nx, ny, nz;
};

// The full symmetric pattern of the grid Laplacian, by columns.
void pattern(const Grid& g, std::vector<std::uint64_t>& col_ptr, std::vector<std::uint64_t>& rows) {
    auto id = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) { return (z * g.ny + y) * g.nx + x; };
    col_ptr = {0};
    rows.clear();
    for (std::uint64_t z = 0; z < g.nz; ++z)
        for (std::uint64_t y = 0; y < g.ny; ++y)
            for (std::uint64_t x = 0; x < g.nx; ++x) {
                std::vector<std::uint64_t> r = {id(x, y, z)};
                if (x > 0) r.push_back(id(x - 1, y, z));
                if (x + 1 < g.nx) r.push_back(id(x + 1, y, z));
                if (y > 0) r.push_back(id(x, y - 1, z));
                if (y + 1 < g.ny) r.push_back(id(x, y + 1, z));
                if (z > 0) r.push_back(id(x, y, z - 1));
                if (z + 1 < g.nz) r.push_back(id(x, y, z + 1));
                std::sort(r.begin(), r.end());
                rows.insert(rows.end(), r.begin(), r.end());
                col_ptr.push_back(rows.size());
            }
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Grid grids[] = {{"2-D 300x300", 300, 300, 1},
                          {"2-D 600x600", 600, 600, 1},
                          {"3-D 40x40x40", 40, 40, 40}};
    const std::uint64_t all = parallel::all_cores();
    std::printf("%-14s %9s %11s %5s %8s %8s %8s %12s %8s\n", "grid", "n", "panel_vals", "nrhs",
                "workers", "fwd_ms", "bwd_ms", "ms_per_rhs", "GB/s");
    for (const Grid& g : grids) {
        std::vector<std::uint64_t> col_ptr, rows;
        pattern(g, col_ptr, rows);
        const std::uint64_t n = col_ptr.size() - 1;
        const numeric::SolverSettings settings;
        auto a = numeric::supernodal::SupernodalAnalysis::analyze_with(n, col_ptr, rows, settings);
        if (!a) return 1;
        const auto& sym = a->body()->symbolic;
        auto sch = a->ll_schedule();
        if (!sch) return 1;
        // Panels of the factor's structure with values of a well-conditioned unit L.
        std::vector<std::uint8_t> keep;
        auto f = PanelFactor<double>::empty();
        f.n = n;
        testing::Rng rng(1);
        for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
            const std::uint64_t nc = sym.supernodes[s].ncols;
            keep.push_back(nc != 0);
            if (nc == 0) continue;
            const std::uint64_t lo = (*sch)->sn_ptr[s] + nc, hi = (*sch)->sn_ptr[s + 1];
            f.rows.insert(f.rows.end(), (*sch)->sn_rows.begin() + lo, (*sch)->sn_rows.begin() + hi);
            f.col_ptr.push_back(f.col_ptr.back() + static_cast<std::uint32_t>(nc));
            f.row_off.push_back(f.rows.size());
            f.val_off.push_back(f.val_off.back() + (hi - lo + nc) * nc);
        }
        f.values.resize(f.val_off.back());
        for (double& v : f.values) v = (rng.uniform() - 0.5) * 1e-2;
        const auto parents = symbolic::supernode::supernode_parents(sym.supernodes, keep);
        const auto plan = SolvePlan<double>::from_panels(std::move(f), parents, true, settings.solve);
        const double panel_bytes = 8.0 * static_cast<double>(plan.values.size());
        for (std::uint64_t nrhs : {1u, 8u})
            for (std::uint64_t workers : {std::uint64_t{1}, all}) {
                std::vector<double> b(n * nrhs, 1.0), x;
                PlanWork<double> work;
                const parallel::Threads threads{parallel::Threads::Fixed, workers};
                double best = 1e300, best_fwd = 1e300, best_bwd = 1e300;
                for (int r = 0; r < reps + 1; ++r) {  // the first run warms the pool and buffers
                    x = b;
                    const auto t0 = std::chrono::steady_clock::now();
                    plan.forward(nrhs, x, work, threads);
                    const auto t1 = std::chrono::steady_clock::now();
                    plan.backward(nrhs, x, work, threads);
                    const auto t2 = std::chrono::steady_clock::now();
                    if (r == 0) continue;
                    best = std::min(best, std::chrono::duration<double>(t2 - t0).count());
                    best_fwd = std::min(best_fwd, std::chrono::duration<double>(t1 - t0).count());
                    best_bwd = std::min(best_bwd, std::chrono::duration<double>(t2 - t1).count());
                }
                std::printf("%-14s %9llu %11zu %5llu %8llu %8.2f %8.2f %12.3f %8.2f\n", g.name,
                            (unsigned long long)n, plan.values.size(), (unsigned long long)nrhs,
                            (unsigned long long)workers, best_fwd * 1e3, best_bwd * 1e3,
                            best * 1e3 / static_cast<double>(nrhs), 2.0 * panel_bytes / best / 1e9);
            }
    }
    return 0;
}
