// The LU analysis stage by stage: validation and matching gate, row matching, symmetrized
// pattern, supernodal analysis (ordering race, tree, supernodes), left-looking schedule, exact
// L/U structure, and the first memory estimate, on 2-D and 3-D upwind convection-diffusion
// grids, on a 2-D grid whose rows are shifted so that its diagonal is empty (the matching
// runs), and on the real matrices of the shared collection.
//
// The last two columns relate the work the LU path adds around the shared supernodal analysis
// (symmetrized pattern + exact structure + first estimate) to that analysis, without and with
// the schedule (which the numeric phase would build anyway).
//
// Usage: lu_analysis_bench [--quick] [--threads T]   (--quick skips the largest grids; T
// workers, 4 by default)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "numeric/lu/lu_symbolic.hpp"
#include "parallel/runner.hpp"
#include "support/convection_diffusion.hpp"
#include "support/matrix_market.hpp"
#include "support/triplets.hpp"

namespace {

using namespace tovek;

// Row i becomes row (i + 1) mod n: the diagonal moves off the diagonal, the gate fires.
sparse::GeneralCsc<double> shift_rows(sparse::GeneralCsc<double> a) {
    for (std::size_t j = 0; j < a.n; ++j) {
        const auto b = a.col_ptr[j], e = a.col_ptr[j + 1];
        std::vector<std::pair<std::uint64_t, double>> col;
        for (auto k = b; k < e; ++k) col.push_back({(a.row_idx[k] + 1) % a.n, a.values[k]});
        std::sort(col.begin(), col.end());
        for (auto k = b; k < e; ++k) {
            a.row_idx[k] = col[k - b].first;
            a.values[k] = col[k - b].second;
        }
    }
    return a;
}

void run(const std::string& name, const sparse::GeneralCsc<double>& a, std::size_t threads) {
    numeric::SolverSettings settings;
    settings.threads = parallel::Threads{parallel::Threads::Fixed, threads};
    numeric::lu::LuAnalysisTimes t;
    const auto start = std::chrono::steady_clock::now();
    auto lu = parallel::in_scoped_pool(threads, 0, [&] {
        return numeric::lu::LuSymbolic::analyze(a, settings, t);
    });
    const auto mid = std::chrono::steady_clock::now();
    if (!lu) {
        std::printf("%-24s failed: %s\n", name.c_str(), lu.error().display().c_str());
        return;
    }
    const MemoryEstimate est = (*lu)->estimate_memory<double>();
    const auto end = std::chrono::steady_clock::now();
    const double analyze = std::chrono::duration<double, std::milli>(mid - start).count();
    const double estimate = std::chrono::duration<double, std::milli>(end - mid).count();
    const double added = t.symmetrize + t.structure + estimate;
    std::printf("%-24s %8llu %9llu %7.1f %8.1f %8.1f %9.1f %8.1f %8.1f %8.1f %9.1f %6.2f %6.2f "
                "%11.3g\n",
                name.c_str(), (unsigned long long)a.n, (unsigned long long)a.nnz(), t.gate,
                t.matching, t.symmetrize, t.supernodal, t.schedule, t.structure, estimate,
                analyze + estimate, added / t.supernodal,
                (added + t.schedule) / t.supernodal, double(est.factor_nnz));
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::size_t threads = 4;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::strtoul(argv[++i], nullptr, 10);
    }
    std::printf("LU analysis stages in ms, %zu workers\n", threads);
    std::printf("%-24s %8s %9s %7s %8s %8s %9s %8s %8s %8s %9s %6s %6s %11s\n", "matrix", "n",
                "nnz", "gate", "matching", "sympat", "supernod", "schedule", "exact", "estimate", "total",
                "add/sn", "+sch/sn", "E entries");
    std::vector<std::size_t> g2 = {250, 500, 1000}, g3 = {40, 67};
    if (quick) g2 = {250, 500}, g3 = {40};
    for (std::size_t g : g2)
        run("cd2d " + std::to_string(g) + "^2", testing::convection_diffusion<double>(g, 100.0),
            threads);
    for (std::size_t k : g3)
        run("cd3d " + std::to_string(k) + "^3", testing::convection_diffusion_3d(k, 100.0), threads);
    run("cd2d 500^2 rows shifted",
        shift_rows(testing::convection_diffusion<double>(500, 100.0)), threads);
    if (const auto dir = testing::test_data_dir()) {
        for (const char* name : testing::shared_real_matrices)
            if (auto a = testing::read_matrix_market<double>(*dir / name)) run(name, *a, threads);
    }
    return 0;
}
