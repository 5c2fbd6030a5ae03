// The symbolic analysis per ordering choice: wall time of `symbolic::analyze` and the factor it
// predicts (nnz(L), diagonal included) on grid Laplacians and on the real matrices of the
// shared collection, for each single method and for the race (Auto), beside minimum degree on
// the uncompressed graph (the ordering graph told never to compress) and on the graph always
// compressed (every class of indistinguishable vertices one vertex, however few merge).
//
// Minimum degree and minimum fill order the quotient graph of indistinguishable vertices with
// every group taken as one vertex, so their fill can differ from the same method run on the
// full graph; the last column shows that ratio for minimum degree.
//
// First, the split by stage of the whole L D L^T and LU analyses (the race, default settings)
// of a 3-D and a 2-D grid Laplacian, beside their numeric factorization: the stages the
// analysis times at debug level (captured from the log), validation, levels and the memory
// estimate timed here. Stages of the race's candidates run side by side, so their sum can
// exceed the wall time.
//
// Then the automatic road: one-shot `AutoSolver::factor` of the same grids (symmetric and
// unsymmetric values) beside the direct L D L^T or LU road, with the stages of the routing KLU
// analysis.
//
// Usage: analysis_bench [--quick] [--stages-only | --auto-only] [--threads T]   (--quick skips
// the largest grids; the analysis runs on a pool of T workers, 4 by default)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <map>
#include <optional>
#include <memory>
#include <mutex>

#include "logging.hpp"
#include "numeric/auto/auto_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/lu/lu_solver.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "support/matrix_market.hpp"
#include "symbolic/analyze.hpp"

namespace {

using tovek::sparse::CscPattern;
using tovek::symbolic::OrderingMethod;
using tovek::symbolic::OrderingSettings;

struct Named {
    std::string name;
    CscPattern pattern;  // lower triangle with diagonal
};

// The lower triangle of a (2r+1)^d-point stencil on a k^d grid: r = 1 with `full` false is
// the 5- or 7-point Laplacian, `full` true the 9- or 27-point one.
Named grid(std::uint64_t k, int dims, bool full) {
    const std::uint64_t n = dims == 2 ? k * k : k * k * k;
    Named out;
    out.name = (dims == 2 ? "grid2d " : "grid3d ") + std::to_string(k) + "^" +
               std::to_string(dims) + (full ? (dims == 2 ? " 9pt" : " 27pt") : "");
    out.pattern.n = n;
    out.pattern.col_ptr.push_back(0);
    const auto k64 = static_cast<std::int64_t>(k);
    for (std::uint64_t v = 0; v < n; ++v) {
        const std::int64_t x = v % k, y = (v / k) % k, z = v / (k * k);
        std::vector<std::uint64_t> rows;
        for (std::int64_t dz = dims == 3 ? -1 : 0; dz <= (dims == 3 ? 1 : 0); ++dz)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const int away = (dx != 0) + (dy != 0) + (dz != 0);
                    if (!full && away > 1) continue;
                    const std::int64_t a = x + dx, b = y + dy, c = z + dz;
                    if (a < 0 || b < 0 || c < 0 || a >= k64 || b >= k64 || c >= k64) continue;
                    const auto u = static_cast<std::uint64_t>(a + b * k64 + c * k64 * k64);
                    if (u >= v) rows.push_back(u);
                }
        std::sort(rows.begin(), rows.end());
        out.pattern.row_idx.insert(out.pattern.row_idx.end(), rows.begin(), rows.end());
        out.pattern.col_ptr.push_back(out.pattern.row_idx.size());
    }
    return out;
}

struct Run {
    double ms = 0;
    std::uint64_t nnz = 0;
    OrderingMethod winner = OrderingMethod::Auto;
    bool ok = false;
    std::string error;
};

// Best of `reps` runs.
Run measure(const CscPattern& p, const OrderingSettings& s, int reps) {
    Run best;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto f = tovek::symbolic::analyze(p.n, p.col_ptr, p.row_idx, s, {});
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (!f) {
            best.error = f.error().display();
            return best;
        }
        if (!best.ok || ms < best.ms) best.ms = ms;
        best.ok = true;
        best.nnz = f->factor_nnz;
        best.winner = f->ordering;
    }
    return best;
}

std::string cell(const Run& r) {
    if (!r.ok) return "failed";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4g M / %.1f ms", static_cast<double>(r.nnz) / 1e6, r.ms);
    return buf;
}

// ---- The split by stage ----

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Collects the debug timing lines "label: X ms"; repeated labels add up, in order of first
// appearance.
class StageSink final : public tovek::LogSink {
public:
    void emit(tovek::LogLevel level, std::string_view message) override {
        if (level != tovek::LogLevel::Debug || !message.ends_with(" ms")) return;
        const auto colon = message.rfind(": ");
        if (colon == std::string_view::npos) return;
        const std::string label(message.substr(0, colon));
        const double ms = std::strtod(std::string(message.substr(colon + 2)).c_str(), nullptr);
        std::lock_guard lock(mutex_);
        auto [it, fresh] = index_.try_emplace(label, stages_.size());
        if (fresh) stages_.emplace_back(label, 0.0);
        stages_[it->second].second += ms;
    }
    std::vector<std::pair<std::string, double>> take() {
        std::lock_guard lock(mutex_);
        index_.clear();
        return std::exchange(stages_, {});
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::size_t> index_;
    std::vector<std::pair<std::string, double>> stages_;
};

// A diagonally dominant Laplacian on the lower pattern: 2 d + 1 on the diagonal, -1 off it.
tovek::sparse::CscMatrix<double> laplacian(const CscPattern& lower, int dims) {
    tovek::sparse::CscMatrix<double> a;
    a.n = lower.n;
    a.col_ptr.assign(lower.col_ptr.begin(), lower.col_ptr.end());
    a.row_idx.assign(lower.row_idx.begin(), lower.row_idx.end());
    a.values.resize(a.row_idx.size());
    for (std::uint64_t j = 0; j < a.n; ++j)
        for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            a.values[p] = a.row_idx[p] == j ? 2.0 * dims + 1.0 : -1.0;
    return a;
}

// The whole matrix of a lower triangle, with the upper entries scaled by `skew` (1: symmetric;
// otherwise unsymmetric values on a symmetric pattern).
tovek::sparse::GeneralCsc<double> full(const tovek::sparse::CscMatrix<double>& l, double skew) {
    const std::uint64_t n = l.n;
    std::vector<std::uint64_t> count(n + 1, 0);
    for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t p = l.col_ptr[j]; p < l.col_ptr[j + 1]; ++p) {
            ++count[j + 1];
            if (l.row_idx[p] != j) ++count[l.row_idx[p] + 1];
        }
    for (std::uint64_t j = 0; j < n; ++j) count[j + 1] += count[j];
    tovek::sparse::GeneralCsc<double> a;
    a.n = n;
    a.col_ptr.assign(count.begin(), count.end());
    a.row_idx.resize(count[n]);
    a.values.resize(count[n]);
    std::vector<std::uint64_t> next(count.begin(), count.end() - 1);
    // Column-major sweep: the upper entries (i, r) of row i < r arrive in ascending column
    // order before column r's own lower entries, so every column ends up sorted.
    for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t p = l.col_ptr[j]; p < l.col_ptr[j + 1]; ++p) {
            const std::uint64_t r = l.row_idx[p];
            a.row_idx[next[j]] = r;
            a.values[next[j]++] = l.values[p];
            if (r != j) {
                a.row_idx[next[r]] = j;
                a.values[next[r]++] = skew * l.values[p];
            }
        }
    return a;
}

void print_stages(const std::string& title, const std::vector<std::pair<std::string, double>>& stages,
                  double analysis_ms, double prepare_ms, double factor_ms) {
    std::printf("\n%s: analysis %.1f ms + schedule, input program and estimate not yet built "
                "%.1f ms; numeric factorization %.1f ms (all analysis / factor %.2f)\n\n",
                title.c_str(), analysis_ms, prepare_ms, factor_ms,
                (analysis_ms + prepare_ms) / factor_ms);
    std::printf("| stage | ms | share of the analysis |\n|---|---|---|\n");
    for (const auto& [label, ms] : stages)
        std::printf("| %s | %.1f | %.0f%% |\n", label.c_str(), ms,
                    100.0 * ms / (analysis_ms + prepare_ms));
    std::fflush(stdout);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs `analyze` (returns the stages it timed itself, the wall of the analysis proper and of
// the lazily built parts) `reps` times with the debug timings captured; prints the stages of
// the last run with the median walls, beside `factor` (wall of one numeric factorization).
template <class Analyze, class Factor>
void split(const std::string& title, int reps, Analyze&& analyze, Factor&& factor) {
    auto sink = std::make_shared<StageSink>();
    std::vector<double> walls, prepares;
    std::vector<std::pair<std::string, double>> stages;
    for (int r = 0; r < reps; ++r) {
        tovek::set_level(10);
        tovek::set_sink(sink);
        std::vector<std::pair<std::string, double>> own;
        double wall = 0, prepare = 0;
        analyze(own, wall, prepare);
        tovek::reset_sink();
        tovek::set_level(0);
        stages = sink->take();
        stages.insert(stages.begin(), own.begin(), own.end());
        walls.push_back(wall);
        prepares.push_back(prepare);
    }
    print_stages(title, stages, median(walls), median(prepares), factor());
}

// The L D L^T and LU analyses of the grid, each beside its numeric factorization.
void stage_split(const Named& in, int dims, std::size_t threads, int reps) {
    using namespace tovek::numeric;
    const auto lower = laplacian(in.pattern, dims);
    SolverSettings settings;
    settings.threads = tovek::parallel::Threads{tovek::parallel::Threads::Fixed, threads};

    std::optional<ldlt::LdltSymbolic> ldlt_sym;
    split("ldlt " + in.name, reps,
          [&](auto& own, double& wall, double& prepare) {
              auto t = Clock::now();
              const bool valid = lower.validate().has_value();
              own.emplace_back("validation (bench, inside the analysis)", valid ? ms_since(t) : -1);
              t = Clock::now();
              ldlt_sym.reset();
              auto sym = ldlt::LdltSymbolic::analyze(lower, settings);
              wall = ms_since(t);
              if (!sym) return;
              ldlt_sym.emplace(std::move(*sym));
              const auto t1 = Clock::now();
              const auto* body = ldlt_sym->analysis().body();
              (void)body->schedule();
              (void)body->symmetric_input(lower.col_ptr, lower.row_idx);
              t = Clock::now();
              (void)ldlt_sym->template estimate_memory<double>();
              own.emplace_back("memory estimate (bench)", ms_since(t));
              prepare = ms_since(t1);
          },
          [&] {
              const auto t = Clock::now();
              auto f = ldlt_sym->factor(lower, settings);
              return f ? ms_since(t) : -1.0;
          });
    ldlt_sym.reset();

    // Unsymmetric values on the same pattern, diagonally dominant: no row matching.
    const auto general = full(lower, 0.5);
    std::shared_ptr<const lu::LuSymbolic> lu_sym;
    split("lu " + in.name, reps,
          [&](auto& own, double& wall, double& prepare) {
              auto t = Clock::now();
              const bool valid = general.validate().has_value();
              own.emplace_back("validation (bench, inside the analysis)", valid ? ms_since(t) : -1);
              t = Clock::now();
              lu_sym.reset();
              auto sym = lu::LuSymbolic::analyze(general, settings);
              wall = ms_since(t);
              if (!sym) return;
              lu_sym = *sym;
              const auto t1 = Clock::now();
              (void)lu_sym->input_program(general.col_ptr, general.row_idx);
              t = Clock::now();
              (void)lu_sym->template estimate_memory<double>();
              own.emplace_back("memory estimate (bench)", ms_since(t));
              prepare = ms_since(t1);
          },
          [&] {
              const auto t = Clock::now();
              auto f = lu_sym->factor(general, settings);
              return f ? ms_since(t) : -1.0;
          });
}

// The automatic road beside the direct ones: one-shot a+f of `AutoSolver::factor` against the
// analysis + factorization of L D L^T (symmetric values) or LU, with the stages of the routing
// KLU analysis. Medians of `reps` runs.
void auto_road(const Named& in, int dims, std::size_t threads, int reps) {
    using namespace tovek::numeric;
    const auto lower = laplacian(in.pattern, dims);
    automatic::AutoSettings settings;
    settings.supernodal.threads = tovek::parallel::Threads{tovek::parallel::Threads::Fixed, threads};
    for (const double skew : {1.0, 0.5}) {
        const auto a = full(lower, skew);
        std::vector<double> klu_total, stage[5], road, direct;
        const char* names[5] = {"validate", "matching", "btf", "order", "permute"};
        for (int r = 0; r < reps; ++r) {
            klu::KluAnalysisTimes times;
            auto t = Clock::now();
            auto k = klu::KluSymbolic::analyze(a, settings.klu, times);
            klu_total.push_back(ms_since(t));
            const double parts[5] = {times.validate, times.matching, times.btf, times.order,
                                     times.permute};
            for (int i = 0; i < 5; ++i) stage[i].push_back(parts[i]);
            t = Clock::now();
            auto f = automatic::AutoSolver<double>::factor(a, settings);
            road.push_back(f ? ms_since(t) : -1.0);
            t = Clock::now();
            bool ok = false;
            if (skew == 1.0) {
                auto sym = ldlt::LdltSymbolic::analyze(lower, settings.supernodal);
                ok = sym && sym->factor(lower, settings.supernodal).has_value();
            } else {
                auto sym = lu::LuSymbolic::analyze(a, settings.supernodal);
                ok = sym && (*sym)->factor(a, settings.supernodal).has_value();
            }
            direct.push_back(ok ? ms_since(t) : -1.0);
        }
        std::printf("\nauto_factor %s, %s values: %.1f ms against %s a+f %.1f ms (%.2fx); routing "
                    "KLU analysis %.1f ms (",
                    in.name.c_str(), skew == 1.0 ? "symmetric" : "unsymmetric", median(road),
                    skew == 1.0 ? "ldlt" : "lu", median(direct), median(road) / median(direct),
                    median(klu_total));
        for (int i = 0; i < 5; ++i)
            std::printf("%s%s %.1f", i ? ", " : "", names[i], median(stage[i]));
        std::printf(")\n");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    bool stages_only = false;
    bool auto_only = false;
    std::size_t threads = 4;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--stages-only") == 0) stages_only = true;
        if (std::strcmp(argv[i], "--auto-only") == 0) auto_only = stages_only = true;
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            threads = std::stoul(argv[++i]);
    }

    std::printf("split by stage on %zu workers (median of 3 analyses)\n", threads);
    if (!auto_only) {
    stage_split(grid(quick ? 20 : 40, 3, false), 3, threads, 3);
    stage_split(grid(quick ? 300 : 1000, 2, false), 2, threads, 3);
    }
    auto_road(grid(quick ? 20 : 40, 3, false), 3, threads, 3);
    auto_road(grid(300, 2, false), 2, threads, 3);
    if (stages_only) return 0;

    std::vector<Named> inputs;
    for (std::uint64_t k : {100, 300, 1000})
        if (!quick || k < 1000) inputs.push_back(grid(k, 2, false));
    inputs.push_back(grid(300, 2, true));
    for (std::uint64_t k : {20, 40, 60})
        if (!quick || k < 60) inputs.push_back(grid(k, 3, false));
    inputs.push_back(grid(20, 3, true));
    if (!quick) inputs.push_back(grid(40, 3, true));
    if (const auto dir = tovek::testing::test_data_dir()) {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(*dir))
            if (e.path().extension() == ".mtx") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            auto p = tovek::testing::read_matrix_market_pattern(f.string());
            if (p) inputs.push_back({f.stem().string(), std::move(*p)});
        }
    }

    const auto pool = tovek::parallel::ScopedPool::build(threads, 0);
    std::printf("analysis on a pool of %zu workers; cells: predicted nnz(L) in millions / "
                "best wall time\n\n",
                threads);
    std::printf("| matrix | n | Amd | Amd uncompressed | Amf | Rcm | MetisND | race (winner) | "
                "Amd / uncompressed | race / uncompressed Amd | Amd always compressed / "
                "uncompressed |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& in : inputs) {
        const int reps = in.pattern.row_idx.size() < 200000 ? 3 : 1;
        const auto with = [&](OrderingMethod m, double ratio = 0.95) {
            OrderingSettings s;
            s.ordering = m;
            s.compress_max_ratio = ratio;
            return tovek::parallel::enter(*pool,
                                                   [&] { return measure(in.pattern, s, reps); });
        };
        const Run amd = with(OrderingMethod::Amd);
        const Run plain = with(OrderingMethod::Amd, 0.0);
        const Run forced = with(OrderingMethod::Amd, 1.0);
        const Run amf = with(OrderingMethod::Amf);
        const Run rcm = with(OrderingMethod::Rcm);
        const Run nd = with(OrderingMethod::MetisND);
        const Run race = with(OrderingMethod::Auto);
        const auto ratio = [&](const Run& a) {
            if (!a.ok || !plain.ok || plain.nnz == 0) return std::string("-");
            char buf[32];
            std::snprintf(buf, sizeof buf, "%+.1f%%",
                          100.0 * (static_cast<double>(a.nnz) / static_cast<double>(plain.nnz) - 1));
            return std::string(buf);
        };
        std::printf("| %s | %llu | %s | %s | %s | %s | %s | %s (%s) | %s | %s | %s |\n",
                    in.name.c_str(),
                    static_cast<unsigned long long>(in.pattern.n), cell(amd).c_str(),
                    cell(plain).c_str(), cell(amf).c_str(), cell(rcm).c_str(), cell(nd).c_str(),
                    cell(race).c_str(),
                    race.ok ? std::string(tovek::symbolic::debug_name(race.winner)).c_str() : "-",
                    ratio(amd).c_str(), ratio(race).c_str(), ratio(forced).c_str());
        std::fflush(stdout);
    }
    return 0;
}
