// Nested dissection against minimum degree (and METIS's nested dissection when a peer run
// left its permutations): wall time and predicted factor entries on grid Laplacians and on
// the symmetric test matrices.
//
// The factor size is nnz(L), diagonal included: the sum of the column counts of the ordered
// pattern, computed by the symbolic analysis's own `structure` for every method alike.
//
// Usage: nd_bench [--quick] [--only NAME] [--dump DIR] [--peers DIR]
//   --quick      smaller grids only
//   --only NAME  only the pattern of that name (e.g. grid3d_100)
//   --dump DIR   only write each pattern to DIR/<name>.csc for the peer script and stop
//                (int64 n, int64 nnz, int32 col_ptr[n + 1], int32 row_idx[nnz]; diagonal kept)
//   --peers DIR  read DIR/<name>.perm (int32 elimination order) and DIR/<name>.time (seconds)
//                written by bench/nd_peers.py, and report them as METIS's columns

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nested_dissection/nested_dissection.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "ordering_core/amd.hpp"
#include "sparse/csc.hpp"
#include "support/matrix_market.hpp"
#include "support/ordering_patterns.hpp"
#include "symbolic/nd_executor.hpp"
#include "symbolic/ordering_graph.hpp"

namespace {

using Perm = std::vector<std::int32_t>;
using tovek::testing::OwnedPattern;

// A test pattern and its label. The name is also the key that --only matches and the stem of the
// files that dump writes and read_peer looks for, so renaming one here parts it from its peer
// results.
struct Named {
    std::string name;
    OwnedPattern pattern;
};

// The (k x k) 5-point, (k x k x k) 7-point or 27-point grid pattern, diagonal included, built
// column by column (rows ascending) without an edge list.
OwnedPattern stencil_grid(int k, int dims, bool full_box) {
    // Vertex numbers are computed in long, but row indices and column ends are narrowed to 32
    // bits, so the entry count has to fit an int32. The largest grid used here, 80^3 with 27
    // points, has 238^3 = 13,481,272 entries.
    const long kk = k;
    const long n = dims == 2 ? kk * kk : kk * kk * kk;
    OwnedPattern p;
    p.n = static_cast<std::size_t>(n);
    p.col_ptr.reserve(p.n + 1);
    // Only the end of each column is appended in this loop, so the leading 0 of col_ptr has to
    // come from the freshly constructed OwnedPattern.
    for (long v = 0; v < n; ++v) {
        // Inverse of v = x + k * (y + k * z): with k = 300 in two dimensions, v = 605 gives x = 5,
        // y = 2.
        const long x = v % kk, y = (v / kk) % kk, z = dims == 2 ? 0 : v / (kk * kk);
        // In two dimensions the dz loop shrinks to the single value 0, so z stays 0 and passes the
        // range test.
        const int zr = dims == 2 ? 0 : 1;
        // dz is outermost and dx innermost so that row numbers come out ascending without a sort.
        // With k = 10 the 7-point column of v = 555 is 455, 545, 554, 555, 556, 565, 655.
        for (int dz = -zr; dz <= zr; ++dz) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    // Counts the axes along which the neighbour differs: 0 is the diagonal and 1 a
                    // face neighbour. Two or three are edge and corner neighbours, kept only for
                    // the full box.
                    const int nonzero = (dx != 0) + (dy != 0) + (dz != 0);
                    if (!full_box && nonzero > 1) continue;
                    const long xx = x + dx, yy = y + dy, zz = z + dz;
                    // Without this clipping a vertex on the border x = k - 1 would be joined to v
                    // + 1, which is the first vertex of the next grid line.
                    if (xx < 0 || yy < 0 || zz < 0 || xx >= kk || yy >= kk || zz >= kk) continue;
                    p.row_idx.push_back(static_cast<std::int32_t>(xx + kk * (yy + kk * zz)));
                }
            }
        }
        p.col_ptr.push_back(static_cast<std::int32_t>(p.row_idx.size()));
    }
    return p;
}

// Converts the indices element by element to the types of the pattern that the symbolic analysis
// takes. main does this once per pattern, outside the timed calls, and uses the copy for each
// factor count.
tovek::sparse::CscPattern wide(const OwnedPattern& p) {
    tovek::sparse::CscPattern w;
    w.n = p.n;
    w.col_ptr.assign(p.col_ptr.begin(), p.col_ptr.end());
    w.row_idx.assign(p.row_idx.begin(), p.row_idx.end());
    return w;
}

// Fill depends on the elimination order alone once the pattern is fixed. For a path of three
// vertices the natural order gives column counts 2, 2, 1, in all 5, while eliminating the middle
// vertex first gives 3, 2, 1, in all 6.
std::uint64_t factor_nnz(const tovek::sparse::CscPattern& p, const Perm& perm) {
    tovek::Vec<std::uint64_t> order(perm.begin(), perm.end());
    const auto s = tovek::symbolic::structure(p, std::move(order));
    // The type of the initial value is the type of the running sum, so a plain 0 would add up in
    // int.
    return std::accumulate(s.col_counts.begin(), s.col_counts.end(), std::uint64_t{0});
}

// Runs f once and hands its permutation back with the time. Whatever f does is inside the
// measurement, which for nd includes entering the pool and making the executor.
template <class F>
std::pair<double, Perm> timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    Perm perm = f();
    const auto t1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), std::move(perm)};
}

// The caller chooses the pool, while seed and options stay the same. That is what lets main
// compare the one-worker and all-cores permutations for equality.
Perm nd(const OwnedPattern& p, tovek::parallel::ScopedPool& pool) {
    return tovek::parallel::enter(pool, [&] {
        const tovek::symbolic::PoolExecutor executor;
        tovek_metis::NdOptions options;
        options.seed = 1;  // the settings' default nd_seed
        return tovek_metis::metis_order_full(p.view(), options, executor).value().perm;
    });
}

// Writes the arrays raw, in the byte order of the machine. A path of three vertices has n = 3 and
// nnz = 7, so its file takes 16 + 4 * 4 + 7 * 4 = 60 bytes.
void dump(const std::filesystem::path& dir, const Named& m) {
    std::ofstream out(dir / (m.name + ".csc"), std::ios::binary);
    const std::int64_t n = static_cast<std::int64_t>(m.pattern.n);
    const std::int64_t nnz = static_cast<std::int64_t>(m.pattern.row_idx.size());
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    out.write(reinterpret_cast<const char*>(&nnz), sizeof nnz);
    out.write(reinterpret_cast<const char*>(m.pattern.col_ptr.data()),
              static_cast<std::streamsize>(m.pattern.col_ptr.size() * sizeof(std::int32_t)));
    out.write(reinterpret_cast<const char*>(m.pattern.row_idx.data()),
              static_cast<std::streamsize>(m.pattern.row_idx.size() * sizeof(std::int32_t)));
}

struct Peer {
    double seconds = 0.0;
    Perm perm;
};

// Returns nothing when either file can't be opened, when the permutation is too short, or when it
// isn't a permutation of 0 to n - 1. main then prints dashes in the peer columns and carries on.
std::optional<Peer> read_peer(const std::filesystem::path& dir, const Named& m) {
    std::ifstream perm_file(dir / (m.name + ".perm"), std::ios::binary);
    std::ifstream time_file(dir / (m.name + ".time"));
    if (!perm_file || !time_file) return std::nullopt;
    Peer peer;
    // The size comes from the pattern and not from the file, so the read asks for exactly n
    // entries. A shorter file sets the stream's fail state, which is tested below.
    peer.perm.resize(m.pattern.n);
    perm_file.read(reinterpret_cast<char*>(peer.perm.data()),
                   static_cast<std::streamsize>(peer.perm.size() * sizeof(std::int32_t)));
    time_file >> peer.seconds;
    if (!perm_file || !tovek::testing::is_permutation(peer.perm, m.pattern.n)) return std::nullopt;
    return peer;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::optional<std::filesystem::path> dump_dir, peer_dir;
    std::optional<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
            dump_dir = argv[++i];
            // The directory is made during parsing because dump opens its files in it and an
            // ofstream creates no directories. One that exists already is no error.
            std::filesystem::create_directories(*dump_dir);
        } else if (std::strcmp(argv[i], "--peers") == 0 && i + 1 < argc) {
            peer_dir = argv[++i];
        } else {
            // An option whose value is missing also ends up here, since its branch requires i + 1
            // < argc.
            std::fprintf(stderr,
                         "usage: nd_bench [--quick] [--only NAME] [--dump DIR] [--peers DIR]\n");
            return 2;
        }
    }

    // Patterns are stored as functions and built one at a time in the main loop, so the large
    // grids are not all in memory together.
    std::vector<std::function<Named()>> makers;
    const auto grid = [&](std::string name, int k, int dims, bool box) {
        // Filtering here means that an unwanted grid is never built. With --quick only the small
        // names are registered, so "--quick --only grid3d_100" matches no grid.
        if (!only || *only == name) {
            makers.push_back([=] { return Named{name, stencil_grid(k, dims, box)}; });
        }
    };
    if (quick) {
        grid("grid2d_300", 300, 2, false);
        grid("grid3d_40", 40, 3, false);
        grid("grid3d27_30", 30, 3, true);
    } else {
        grid("grid2d_1000", 1000, 2, false);
        grid("grid3d_100", 100, 3, false);
        grid("grid3d27_50", 50, 3, true);
        grid("grid3d27_80", 80, 3, true);
    }
    if (const auto data = tovek::testing::test_data_dir()) {
        for (const char* file : {"494_bus", "LUNDA", "plat362", "bcsstk19", "bcsstk09",
                                 "bcsstm10", "bcsstk21", "mhd1280b"}) {
            if (only && *only != file) continue;
            // Captured by value because the function runs after data and the loop variable have
            // gone out of scope.
            makers.push_back([=] {
                const auto path = *data / (std::string(file) + ".mtx");
                auto a = tovek::testing::read_matrix_market_pattern(path);
                // A matrix that can't be read becomes an empty pattern, which the main loop passes
                // over.
                return Named{file, a ? tovek::testing::symmetrised(*a) : OwnedPattern{}};
            });
        }
    }

    // hardware_concurrency may return 0 when the count is unknown, so at least one worker is
    // requested.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const auto all = tovek::parallel::ScopedPool::build(cores, 0);
    const auto one = tovek::parallel::ScopedPool::build(1, 0);

    if (!dump_dir) {
        std::printf("%-12s %8s %9s | %7s %12s | %7s %7s %12s %6s | %7s %12s | %7s %7s\n", "pattern",
                "n", "nnz(A)", "amd s", "nnz(L)", "nd1 s", "nd* s", "nnz(L)", "1==*",
                "metis s", "nnz(L)", "nd/amd", "nd/met");
    }
    for (const auto& make : makers) {
        const Named m = make();
        if (m.pattern.n == 0) continue;
        if (dump_dir) {
            dump(*dump_dir, m);
            continue;
        }
        const auto w = wide(m.pattern);
        const auto view = m.pattern.view();

        // Only the orderings are timed; the factor counts follow outside the clock.
        const auto [amd_s, amd_perm] = timed([&] { return tovek_amd::amd_order(view).value(); });
        const auto [nd1_s, nd1_perm] = timed([&] { return nd(m.pattern, *one); });
        const auto [ndp_s, ndp_perm] = timed([&] { return nd(m.pattern, *all); });
        const std::uint64_t amd_nnz = factor_nnz(w, amd_perm);
        // Counted for the all-cores permutation only. When the "1==*" column says yes, the same
        // count holds for the one-worker run.
        const std::uint64_t nd_nnz = factor_nnz(w, ndp_perm);
        const std::optional<Peer> peer = peer_dir ? read_peer(*peer_dir, m) : std::nullopt;
        // The 0 is a filler: without a peer it is neither printed nor used as a divisor.
        const std::uint64_t met_nnz = peer ? factor_nnz(w, peer->perm) : 0;

        // The dashes fill the same 7 + 1 + 12 characters as the numbers that replace them, which
        // keeps the table aligned.
        char met[64] = "      -            -";
        char ratio[16] = "      -";
        if (peer) {
            std::snprintf(met, sizeof met, "%7.3f %12llu", peer->seconds,
                          static_cast<unsigned long long>(met_nnz));
            // Below 1 means that nd predicts the smaller factor: 0.900 is ten percent fewer
            // entries than the peer's.
            std::snprintf(ratio, sizeof ratio, "%7.3f",
                          static_cast<double>(nd_nnz) / static_cast<double>(met_nnz));
        }
        std::printf("%-12s %8zu %9zu | %7.3f %12llu | %7.3f %7.3f %12llu %6s | %s | %7.3f %s\n",
                    m.name.c_str(), m.pattern.n, m.pattern.row_idx.size(), amd_s,
                    static_cast<unsigned long long>(amd_nnz), nd1_s, ndp_s,
                    static_cast<unsigned long long>(nd_nnz),
                    nd1_perm == ndp_perm ? "yes" : "NO", met,
                    static_cast<double>(nd_nnz) / static_cast<double>(amd_nnz), ratio);
        // Shows each row as soon as it is done, even when the output goes to a file or a pipe.
        std::fflush(stdout);
    }
    if (!dump_dir) {
        std::printf("threads: nd1 = 1, nd* = %zu (pool of all cores); amd runs serially\n",
                    cores);
    }
    return 0;
}
