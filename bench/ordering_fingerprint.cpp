// Fingerprints of the orderings: a 64-bit hash of every permutation that the symbolic analysis
// and the nested-dissection library produce on a fixed set of grids and of the shared test
// matrices, per method and per worker count. Two builds order alike exactly when their
// outputs are equal line by line (`diff`); the wall times beside the hashes are for a glance.
//
// Lines: "<input> <what> t=<workers> <hash> nnz=<predicted nnz(L)> <seconds>". The analysis
// lines hash the postordered permutation, the predicted factor size and the winning method;
// the "nd" lines hash the library's own elimination order (with default options, or with
// parallel thresholds lowered so that small graphs take the parallel paths too).
//
// Usage: ordering_fingerprint [--quick] [--threads 1,2,7] [--only NAME] [--what WHAT]
//   --quick      skips the inputs of 10^6 vertices
//   --only NAME  only the input of that name (e.g. grid3d_100)
//   --what WHAT  only the lines of that kind (e.g. nd, race, Amd)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nested_dissection/nested_dissection.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "sparse/csc.hpp"
#include "support/matrix_market.hpp"
#include "symbolic/analyze.hpp"
#include "symbolic/nd_executor.hpp"

namespace {

using tovek::sparse::CscPattern;
using tovek::symbolic::OrderingMethod;
using tovek::symbolic::OrderingSettings;

struct Input {
    std::string name;
    CscPattern full;  // both triangles with the diagonal, rows ascending
    bool large = false;
};

// FNV-1a over 64-bit words.
struct Hash {
    std::uint64_t h = 1469598103934665603ULL;
    void add(std::uint64_t x) {
        for (int b = 0; b < 8; ++b) {
            h ^= (x >> (8 * b)) & 0xff;
            h *= 1099511628211ULL;
        }
    }
};

// The full pattern of a (2r+1)^d-point stencil on a k^d grid with `dofs` unknowns per point
// (every unknown of a point coupled with every unknown of its neighbours and its own).
Input grid(std::uint64_t k, int dims, bool box, std::uint64_t dofs = 1) {
    Input in;
    in.name = (dims == 2 ? "grid2d_" : "grid3d_") + std::to_string(k) + (box ? "_box" : "") +
              (dofs > 1 ? "_dof" + std::to_string(dofs) : "");
    const std::uint64_t points = dims == 2 ? k * k : k * k * k;
    const auto k64 = static_cast<std::int64_t>(k);
    in.full.n = points * dofs;
    in.full.col_ptr.push_back(0);
    std::vector<std::uint64_t> nbrs;
    for (std::uint64_t v = 0; v < points; ++v) {
        const std::int64_t x = v % k, y = (v / k) % k, z = dims == 2 ? 0 : v / (k * k);
        nbrs.clear();
        for (std::int64_t dz = dims == 3 ? -1 : 0; dz <= (dims == 3 ? 1 : 0); ++dz)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    if (!box && (dx != 0) + (dy != 0) + (dz != 0) > 1) continue;
                    const std::int64_t a = x + dx, b = y + dy, c = z + dz;
                    if (a < 0 || b < 0 || c < 0 || a >= k64 || b >= k64 || c >= k64) continue;
                    nbrs.push_back(static_cast<std::uint64_t>(a + b * k64 + c * k64 * k64));
                }
        for (std::uint64_t d = 0; d < dofs; ++d) {
            for (const std::uint64_t u : nbrs)  // ascending, since the stencil walks upward
                for (std::uint64_t e = 0; e < dofs; ++e) in.full.row_idx.push_back(u * dofs + e);
            in.full.col_ptr.push_back(in.full.row_idx.size());
        }
    }
    in.large = in.full.n >= 1000000;
    return in;
}

// A matrix's pattern made symmetric, diagonal added, rows ascending.
CscPattern symmetric_with_diagonal(const CscPattern& a) {
    std::vector<std::vector<std::uint64_t>> cols(a.n);
    for (std::uint64_t j = 0; j < a.n; ++j) {
        cols[j].push_back(j);
        for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            cols[j].push_back(a.row_idx[p]);
            cols[a.row_idx[p]].push_back(j);
        }
    }
    CscPattern out;
    out.n = a.n;
    out.col_ptr.push_back(0);
    for (auto& c : cols) {
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        out.row_idx.insert(out.row_idx.end(), c.begin(), c.end());
        out.col_ptr.push_back(out.row_idx.size());
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void line(const Input& in, const std::string& what, std::size_t threads, std::uint64_t hash,
          std::uint64_t nnz, double s) {
    std::printf("%-22s %-18s t=%zu %016llx nnz=%llu %.3f\n", in.name.c_str(), what.c_str(),
                threads, static_cast<unsigned long long>(hash),
                static_cast<unsigned long long>(nnz), s);
    std::fflush(stdout);
}

void analysis(const Input& in, const std::string& what, const OrderingSettings& s,
              tovek::parallel::ScopedPool& pool, std::size_t threads) {
    const auto t0 = std::chrono::steady_clock::now();
    auto f = tovek::parallel::enter(pool, [&] {
        return tovek::symbolic::analyze(in.full.n, in.full.col_ptr, in.full.row_idx, s, {});
    });
    const double sec = seconds_since(t0);
    Hash h;
    if (!f) {
        for (const char c : f.error().display()) h.add(static_cast<unsigned char>(c));
        line(in, what + "(error)", threads, h.h, 0, sec);
        return;
    }
    for (const std::uint64_t v : f->perm) h.add(v);
    h.add(f->factor_nnz);
    h.add(static_cast<std::uint64_t>(f->ordering));
    line(in, what, threads, h.h, f->factor_nnz, sec);
}

void nd(const Input& in, const std::string& what, const tovek_metis::NdOptions& options,
        tovek::parallel::ScopedPool& pool, std::size_t threads) {
    std::vector<std::int32_t> col_ptr(in.full.col_ptr.begin(), in.full.col_ptr.end());
    std::vector<std::int32_t> rows(in.full.row_idx.begin(), in.full.row_idx.end());
    const auto view = *tovek_ordering_core::CscPattern::create(in.full.n, col_ptr, rows);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = tovek::parallel::enter(pool, [&] {
        const tovek::symbolic::PoolExecutor executor;
        return tovek_metis::metis_order_full(view, options, executor);
    });
    const double sec = seconds_since(t0);
    Hash h;
    if (out) {
        for (const std::int32_t v : out->perm) h.add(static_cast<std::uint64_t>(v));
        const auto& st = out->stats;
        for (const std::uint32_t c : {st.levels, st.components, st.separator_vertices,
                                      st.refine_passes, st.two_hop_levels, st.leaves})
            h.add(c);
    }
    line(in, what, threads, h.h, 0, sec);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only, what;
    std::vector<std::size_t> thread_counts = {1, 2, 7};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            thread_counts.clear();
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                thread_counts.push_back(std::strtoul(p, &end, 10));
                p = *end == ',' ? end + 1 : end;
            }
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--what") == 0 && i + 1 < argc) {
            what = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ordering_fingerprint [--quick] [--threads 1,2,7] "
                                 "[--only NAME] [--what WHAT]\n");
            return 2;
        }
    }

    std::vector<std::function<Input()>> makers = {
        [] { return grid(60, 2, false); },    [] { return grid(300, 2, false); },
        [] { return grid(300, 2, true); },    [] { return grid(20, 3, false); },
        [] { return grid(40, 3, false); },    [] { return grid(47, 3, false); },
        [] { return grid(30, 3, true); },     [] { return grid(15, 3, false, 3); },
    };
    if (!quick) {
        makers.push_back([] { return grid(1000, 2, false); });
        makers.push_back([] { return grid(100, 3, false); });
    }
    if (const auto dir = tovek::testing::test_data_dir()) {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(*dir))
            if (e.path().extension() == ".mtx") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            makers.push_back([f] {
                auto p = tovek::testing::read_matrix_market_pattern(f);
                Input in;
                in.name = f.stem().string();
                if (p) in.full = symmetric_with_diagonal(*p);
                return in;
            });
        }
    }

    std::vector<std::shared_ptr<tovek::parallel::ScopedPool>> pools;
    for (const std::size_t t : thread_counts) pools.push_back(tovek::parallel::ScopedPool::build(t, 0));

    const auto wanted = [&](const std::string& kind) { return what.empty() || what == kind; };
    for (const auto& make : makers) {
        const Input in = make();
        if (in.full.n == 0 || (!only.empty() && in.name != only)) continue;
        for (std::size_t ti = 0; ti < pools.size(); ++ti) {
            auto& pool = *pools[ti];
            const std::size_t t = thread_counts[ti];
            // The 10^6-vertex inputs: nested dissection and the race only (the race's cheap
            // candidates run anyway), on the first and last worker counts.
            if (in.large && ti != 0 && ti + 1 != pools.size()) continue;
            for (const OrderingMethod m :
                 {OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm}) {
                // Serial methods: their worker count changes nothing.
                const std::string kind(tovek::symbolic::debug_name(m));
                if (ti != 0 || in.large) break;
                if (!wanted(kind)) continue;
                OrderingSettings s;
                s.ordering = m;
                analysis(in, kind, s, pool, t);
            }
            for (const std::uint64_t seed : {1, 7}) {
                if (!wanted("MetisND") || (in.large && seed != 1)) break;
                OrderingSettings s;
                s.ordering = OrderingMethod::MetisND;
                s.nd_seed = seed;
                analysis(in, "MetisND_seed" + std::to_string(seed), s, pool, t);
            }
            if (!(in.large && in.name.starts_with("grid3d")) && wanted("race")) {
                OrderingSettings s;
                analysis(in, "race", s, pool, t);
                if (!in.large) {
                    s.nd_ensemble = true;
                    s.race_nd_min_n = 1000;
                    s.race_nd_min_work = 1000000;
                    s.race_ensemble_min_flops = 1000000;
                    analysis(in, "race_ensemble", s, pool, t);
                }
            }
            if (wanted("nd")) {
                tovek_metis::NdOptions o;
                o.seed = 3;
                nd(in, "nd", o, pool, t);
                if (!in.large) {
                    o.nd_parallel_min_vertices = 300;
                    o.nd_parallel_min_edges = 2000;
                    nd(in, "nd_low_gates", o, pool, t);
                }
            }
        }
    }
    return 0;
}
