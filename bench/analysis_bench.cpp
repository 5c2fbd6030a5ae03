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
// Usage: analysis_bench [--quick] [--threads T]   (--quick skips the largest grids; the
// analysis runs on a pool of T workers, 4 by default)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "sparse/csc.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::size_t threads = 4;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            threads = std::stoul(argv[++i]);
    }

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
