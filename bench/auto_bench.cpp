// The automatic path against the paths it chooses between, on a mixed suite: generated
// circuits, 2-D and 3-D Laplacians and upwind convection-diffusion grids, and the matrices of
// the shared collection. For every matrix: the predicted KLU flops per predicted entry f, the
// route the default threshold takes, and the factorization time from an analysis (best of R
// runs, default settings) on the automatic path, KLU, supernodal LU and, for symmetric values,
// L D L^T. The target: wherever the faster of KLU and the supernodal paths takes at least 5 ms,
// the automatic factorization is within 10% of it. Matrices where the threshold picks the
// slower route are listed at the end with their figures.
//
// Usage: auto_bench [--quick] [--full] [--no-klu] [--runs R] [--match TEXT]
//   --no-klu: KLU's factorization is not timed (minutes on the large 3-D grids).
//   --quick: orders up to 10^4 only; default: up to ~10^5; --full: the orders of 10^6 as well
//   (KLU on the large grids takes many minutes and GB). Rows print as they are measured.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "numeric/auto/auto_solver.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/lu/lu_solver.hpp"
#include "sparse/csc.hpp"
#include "sparse/layout.hpp"
#include "support/circuit_gen.hpp"
#include "support/convection_diffusion.hpp"
#include "support/matrix_market.hpp"
#include "support/triplets.hpp"

namespace {

using namespace tovek;
using numeric::automatic::AutoBackend;
using numeric::automatic::AutoSettings;
using numeric::automatic::AutoSolver;
using numeric::automatic::AutoSymbolic;
using Clock = std::chrono::steady_clock;
using sparse::GeneralCsc;

constexpr double nan_ms = std::numeric_limits<double>::quiet_NaN();

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Best wall time of `runs` calls of `body`, NaN when any call fails. A call of more than ten
// seconds is not repeated: its noise is small against the gaps it decides.
double best_ms(int runs, const std::function<bool()>& body) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        if (!body()) return nan_ms;
        best = std::min(best, ms_since(t0));
        if (best > 10000.0) break;
    }
    return best;
}

struct Row {
    std::string name;
    std::size_t n = 0, nnz = 0;
    double f = 0.0;
    bool supernodal = false;
    std::string backend;
    double t_auto = nan_ms, t_klu = nan_ms, t_lu = nan_ms, t_ldlt = nan_ms;
};

Row measure(const std::string& name, const GeneralCsc<double>& a, int runs, bool time_klu) {
    Row row;
    row.name = name;
    row.n = a.n;
    row.nnz = a.nnz();
    const AutoSettings settings;
    auto layout = sparse::CscLayout::of(a);
    if (!layout) return row;
    auto sym = AutoSymbolic::analyze<double>(*layout, a.values, settings);
    if (!sym) {
        std::printf("%-22s analysis failed: %s\n", name.c_str(), sym.error().display().c_str());
        return row;
    }
    row.supernodal = *(*sym)->is_supernodal();
    std::shared_ptr<const AutoSymbolic> shared = *sym;
    // The factorization proper: a fresh factor over the shared analysis with the values written
    // in (the caller's part, untimed), then `refactor`, which factors on the routed backend.
    row.t_auto = std::numeric_limits<double>::infinity();
    for (int r = 0; r < runs && !std::isnan(row.t_auto); ++r) {
        auto s = AutoSolver<double>::over(shared);
        std::ranges::copy(a.values, s.values().begin());
        const auto t0 = Clock::now();
        auto b = s.refactor(settings);
        const double ms = ms_since(t0);
        if (!b) {
            row.t_auto = nan_ms;
            break;
        }
        row.backend = std::string(numeric::automatic::backend_name(*b));
        row.t_auto = std::min(row.t_auto, ms);
        if (row.t_auto > 10000.0) break;
    }

    auto klu_sym = numeric::klu::KluSymbolic::analyze(a, settings.klu);
    if (klu_sym) {
        row.f = static_cast<double>(klu_sym->predicted_flops) /
                static_cast<double>(std::max<std::size_t>(klu_sym->predicted_nnz, 1));
        if (time_klu) row.t_klu = best_ms(runs, [&] {
            return numeric::klu::factor(*klu_sym, a, settings.klu).has_value();
        });
    }
    auto lu_sym = numeric::lu::LuSymbolic::analyze(a, settings.supernodal);
    if (lu_sym) {
        row.t_lu = best_ms(runs, [&] {
            return (*lu_sym)->factor(a, settings.supernodal).has_value();
        });
    }
    const auto mirror = layout->transpose_slots();
    if (mirror && numeric::automatic::values_symmetric<double>(a.values, *mirror, 0.0)) {
        sparse::CscMatrix<double> lower;
        lower.n = a.n;
        lower.col_ptr.push_back(0);
        for (std::size_t j = 0; j < a.n; ++j) {
            for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
                if (a.row_idx[p] >= j) {
                    lower.row_idx.push_back(a.row_idx[p]);
                    lower.values.push_back(a.values[p]);
                }
            }
            lower.col_ptr.push_back(lower.row_idx.size());
        }
        auto ldlt_sym = numeric::ldlt::LdltSymbolic::analyze(lower, settings.supernodal);
        if (ldlt_sym) {
            row.t_ldlt = best_ms(runs, [&] {
                return ldlt_sym->factor(lower, settings.supernodal).has_value();
            });
        }
    }
    return row;
}

// The faster supernodal time: L D L^T for symmetric values when it succeeded, else LU.
double supernodal_ms(const Row& r) {
    if (!std::isnan(r.t_ldlt)) return std::isnan(r.t_lu) ? r.t_ldlt : std::min(r.t_ldlt, r.t_lu);
    return r.t_lu;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, full = false, time_klu = true;
    int runs = 3;
    std::string match;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--full")) full = true;
        else if (!std::strcmp(argv[i], "--no-klu")) time_klu = false;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--match") && i + 1 < argc) match = argv[++i];
    }

    struct Gen {
        std::string name;
        std::size_t n;
        std::function<GeneralCsc<double>()> make;
    };
    std::vector<Gen> gens;
    for (std::size_t nodes : {10000u, 100000u, 1000000u}) {
        gens.push_back({"circuit " + std::to_string(nodes), nodes, [nodes] {
                            testing::CircuitOptions o;
                            o.nodes = nodes;
                            return testing::circuit_matrix<double>(o);
                        }});
    }
    for (std::size_t g : {100u, 316u, 1000u}) {
        gens.push_back({"lap2d " + std::to_string(g), g * g,
                        [g] { return testing::convection_diffusion<double>(g, 0.0); }});
        gens.push_back({"cd2d " + std::to_string(g), g * g,
                        [g] { return testing::convection_diffusion<double>(g, 50.0); }});
    }
    for (std::size_t k : {22u, 46u, 100u}) {
        // A unit reaction on the diagonal keeps the Laplacian well away from singular.
        gens.push_back({"lap3d " + std::to_string(k), k * k * k,
                        [k] { return testing::convection_diffusion_3d(k, 0.0, 1.0); }});
        gens.push_back({"cd3d " + std::to_string(k), k * k * k,
                        [k] { return testing::convection_diffusion_3d(k, 50.0, 1.0); }});
    }

    std::vector<Row> rows;
    std::printf("%-18s %9s %10s %9s %-10s %-5s %10s %10s %10s %10s %7s\n", "matrix", "n", "nnz",
                "f", "route", "took", "auto ms", "klu ms", "lu ms", "ldlt ms", "auto/best");
    const auto best_of = [](const Row& r) {
        const double sn = supernodal_ms(r);
        return std::isnan(r.t_klu) ? sn : std::isnan(sn) ? r.t_klu : std::min(r.t_klu, sn);
    };
    const auto print = [&](const Row& r) {
        std::printf("%-18s %9zu %10zu %9.1f %-10s %-5s %10.2f %10.2f %10.2f %10.2f %7.2f\n",
                    r.name.c_str(), r.n, r.nnz, r.f, r.supernodal ? "supernodal" : "klu",
                    r.backend.c_str(), r.t_auto, r.t_klu, r.t_lu, r.t_ldlt, r.t_auto / best_of(r));
        std::fflush(stdout);
    };
    const auto take = [&](const std::string& name) {
        return match.empty() || name.find(match) != std::string::npos;
    };
    for (const auto& g : gens) {
        if (quick && g.n > 20000) continue;
        if (!full && g.n > 200000) continue;
        if (!take(g.name)) continue;
        rows.push_back(measure(g.name, g.make(), runs, time_klu));
        print(rows.back());
    }
    if (const auto dir = testing::test_data_dir()) {
        for (const auto& e : std::filesystem::directory_iterator(*dir)) {
            if (e.path().extension() != ".mtx") continue;
            const std::string name = e.path().filename().string();
            if (!take(name)) continue;
            auto a = testing::read_matrix_market<double>(e.path());
            if (!a) continue;  // complex files are read by the complex benches
            rows.push_back(measure(name, *a, runs, time_klu));
            print(rows.back());
        }
    }

    std::vector<const Row*> wrong;
    std::vector<const Row*> missed;
    for (const auto& r : rows) {
        const double sn = supernodal_ms(r);
        const double best = best_of(r);
        const double ratio = r.t_auto / best;
        const bool klu_faster = r.t_klu <= sn || std::isnan(sn);
        if (!std::isnan(best) && (r.supernodal == klu_faster)) wrong.push_back(&r);
        if (best >= 5.0 && !(ratio <= 1.10)) missed.push_back(&r);
    }
    std::printf("\nthe threshold (25.0) picks the slower route on %zu matrices:\n", wrong.size());
    for (const Row* r : wrong)
        std::printf("  %-18s f=%.1f route=%s klu=%.2f ms supernodal=%.2f ms\n", r->name.c_str(),
                    r->f, r->supernodal ? "supernodal" : "klu", r->t_klu, supernodal_ms(*r));
    std::printf("target (auto within 10%% of the faster path where it takes >= 5 ms) missed on "
                "%zu matrices\n", missed.size());
    for (const Row* r : missed)
        std::printf("  %-18s auto=%.2f ms klu=%.2f ms supernodal=%.2f ms\n", r->name.c_str(),
                    r->t_auto, r->t_klu, supernodal_ms(*r));
    return 0;
}
