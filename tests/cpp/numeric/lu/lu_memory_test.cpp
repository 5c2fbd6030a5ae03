// The LU memory plan, its cached estimate and the node scratch replay: hand-computed plans,
// the effect of the input program, saturation, the cache, and both update routes of the node
// scratch against a direct reading of the kernel's decisions.

#include "numeric/lu/lu_memory.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dense/gemm_backend.hpp"
#include "memory.hpp"
#include "numeric/lu/lu_fixtures.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "numeric/supernodal/layout_size.hpp"
#include "parallel/pool.hpp"
#include "support/convection_diffusion.hpp"
#include "support/random_sparse.hpp"

namespace {

using namespace tovek;
namespace tt = tovek::testing;
using numeric::lu::LuSymbolic;
using numeric::lu::NodeScratch;
using U64s = std::vector<std::uint64_t>;
// All ones has two uses: it is the entry given to layout_size for each root, and in
// reference_scratch it is a gate no work count reaches, which keeps a product serial.
constexpr std::uint64_t none = ~std::uint64_t{0};

// A failed analysis is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value, and comes back as null. Callers therefore assert the pointer before they use
// it.
std::shared_ptr<const LuSymbolic> analyze(const sparse::GeneralCsc<double>& a,
                                          const numeric::SolverSettings& s = {}) {
    auto lu = LuSymbolic::analyze(a, s);
    EXPECT_TRUE(lu.has_value());
    return lu ? *lu : nullptr;
}

TEST(LuMemoryPlan, TinyPlansMatchHandComputedFigures) {
    // float64 (8 bytes), 2 workers, 3 right-hand sides. Neither analysis has update sources,
    // so every node needs one panel-width buffer: 32 × 8 = 256 bytes.
    struct Case {
        const char* name;
        sparse::GeneralCsc<double> a;
        U64s ncols;                     // per supernode; no rows below or columns right
        std::uint64_t factor_fixed;     // 8 (E + n) + 32 n + 8 N
        std::uint64_t f_extra;          // 48 N + 4 (SL + SU)
        // 144 N + 48 n + 8 (nnz + E) + 8 R + 4 (SL + SU) + W1 + peak + pool
        std::uint64_t m;
        // Bytes: g is 16 n + 12 nnz + 16, q is 28 nnz + 48 n, and kept is W2 + pool. For the
        // identity that gives g = 64 + 48 + 16 = 128, q = 112 + 192 = 304 and kept = 64 + 3072 =
        // 3136.
        std::uint64_t g, q, kept;
    };
    std::vector<std::pair<std::size_t, std::size_t>> identity, dense;
    for (std::size_t i = 0; i < 4; ++i) identity.push_back({i, i});
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) dense.push_back({i, j});
    // 3072 bytes, built on the 256-byte panel buffer. The amount enters both m and kept, because
    // it is part of the factorization's peak and also stays behind afterwards.
    const std::uint64_t pool = 3 * 2 * 256 * 2;
    const std::vector<Case> cases = {
        // n 4, nnz 4, N 4, E 8, R 4; W1 = 2 (16·4 + 2^20), W2 = 2 · 8 · 4; peak: four roots.
        {"identity 4x4", tt::pattern_of(4, identity), {1, 1, 1, 1}, 8 * 12 + 128 + 32, 192,
         576 + 192 + 8 * 12 + 32 + 2 * (64 + 1048576) + 4 * 256 + pool, 64 + 48 + 16,
         112 + 192, 64 + pool},
        // n 3, nnz 9, N 1, E 18, R 3; W1 = 2 (16·3 + 2^20), W2 = 2 · 8 · 3; peak: one node.
        {"dense 3x3", tt::pattern_of(3, dense), {3}, 8 * 21 + 96 + 8, 48,
         144 + 144 + 8 * 27 + 24 + 2 * (48 + 1048576) + 256 + pool, 48 + 108 + 16, 252 + 144,
         48 + pool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lu = analyze(c.a);
        ASSERT_TRUE(lu);
        // With no rows below and no columns right, each supernode is a root of its own, so the
        // same two constant vectors describe the forest for both matrices.
        const U64s zeros(c.ncols.size(), 0), roots(c.ncols.size(), none);
        const auto layout = numeric::supernodal::layout_size(roots, c.ncols, zeros, roots, {},
                                                             parallel::all_cores());

        const MemoryPlan plan = lu->memory_plan<double>(tt::with_threads(2), 3);

        // The layout's plan counts twice, as the factor handle has an L plan and a U plan. Its
        // build_bytes are temporary and so enter the peak through f but not the factor itself.
        const std::uint64_t factor = c.factor_fixed + 2 * layout.plan_bytes;
        const std::uint64_t f = factor + c.f_extra + layout.build_bytes;
        EXPECT_EQ(plan.threads, 2u);
        EXPECT_EQ(plan.nrhs, 3u);
        EXPECT_EQ(plan.analysis_bytes, lu->heap_bytes());
        EXPECT_EQ(plan.analysis_growth_bytes, c.g);
        EXPECT_EQ(plan.factor_bytes, factor);
        // The growth g is held on top of the larger of f and m, while q stands as a peak of its
        // own. The larger of the two sums gets a flat 512 KiB added.
        EXPECT_EQ(plan.factor_peak_bytes, std::max(c.g + std::max(f, c.m), c.q) + 524288);
        EXPECT_EQ(plan.solve_bytes, 8 * 3 * (2 * c.a.n + layout.work_entries));
        EXPECT_EQ(plan.kept_bytes, c.kept);
    }
}

TEST(LuMemoryPlan, BuildingTheInputProgramRemovesItsTerms) {
    const auto a = tt::random_general<double>(300, 3, {.density = 0.01});
    const auto lu = analyze(a);
    ASSERT_TRUE(lu);
    // The same formulas as g and q in the hand-computed cases, here on a random matrix: n = 4 and
    // nnz = 4 would give 128 and 304.
    const std::uint64_t g = 16 * a.n + 12 * a.nnz() + 16, q = 28 * a.nnz() + 48 * a.n;
    const MemoryPlan before = lu->memory_plan<double>({}, 1);

    // This call changes what the analysis holds, so the first plan has to be taken before it. From
    // here on the program counts as analysis bytes and no longer as growth.
    const auto& program = lu->input_program(a.col_ptr, a.row_idx);
    const MemoryPlan after = lu->memory_plan<double>({}, 1);

    EXPECT_EQ(before.analysis_growth_bytes, g);
    EXPECT_EQ(after.analysis_growth_bytes, 0u);
    EXPECT_EQ(after.analysis_bytes, before.analysis_bytes + program.heap_bytes());
    // after: max(F, M) + 512 KiB; before: max(G + max(F, M), Q) + 512 KiB.
    EXPECT_EQ(before.factor_peak_bytes,
              std::max(g + (after.factor_peak_bytes - 524288), q) + 524288);
    // Putting the three changed fields back and comparing whole plans shows that no other field
    // moved.
    MemoryPlan same = after;
    same.analysis_bytes = before.analysis_bytes;
    same.analysis_growth_bytes = before.analysis_growth_bytes;
    same.factor_peak_bytes = before.factor_peak_bytes;
    EXPECT_EQ(same, before);
}

TEST(LuMemoryPlan, RightHandSidesAndUncappedWorkers) {
    const auto lu = analyze(tt::convection_diffusion<double>(12, 50.0));
    ASSERT_TRUE(lu);
    const MemoryPlan one = lu->memory_plan<double>({}, 1);
    numeric::SolverSettings uncapped;
    uncapped.threads = parallel::Threads::unbounded();

    // Zero right-hand sides are accepted and need no solve memory. The plan for one right-hand
    // side then differs in nrhs and solve_bytes alone, which the patched copy below checks.
    const MemoryPlan none_rhs = lu->memory_plan<double>({}, 0);
    const MemoryPlan huge = lu->memory_plan<double>(uncapped, 1);

    EXPECT_EQ(none_rhs.solve_bytes, 0u);
    MemoryPlan rest = none_rhs;
    rest.nrhs = 1;
    rest.solve_bytes = one.solve_bytes;
    EXPECT_EQ(rest, one);
    // An uncapped budget plans the workers that can run; the factor does not change.
    numeric::SolverSettings limit;
    limit.threads = {parallel::Threads::Fixed, parallel::worker_limit()};
    EXPECT_EQ(huge.threads, parallel::worker_limit());
    EXPECT_EQ(huge, lu->memory_plan<double>(limit, 1));
    // More workers may raise the peak and the kept buffers, but the bytes of the factor and of the
    // analysis do not depend on the budget.
    EXPECT_EQ(huge.factor_bytes, one.factor_bytes);
    EXPECT_EQ(huge.analysis_bytes, one.analysis_bytes);
}

TEST(LuMemoryPlan, EmptyAnalysisGivesZeroFigures) {
    sparse::GeneralCsc<double> a;
    // Order zero still needs one column pointer, the closing 0 of an empty list of columns.
    a.col_ptr.assign({0});
    const auto lu = analyze(a);
    ASSERT_TRUE(lu);

    const MemoryPlan plan = lu->memory_plan<std::complex<double>>(tt::with_threads(3), 2);
    const MemoryEstimate est = lu->estimate_memory<std::complex<double>>();

    // The worker count is capped at worker_limit() even with nothing to do, and nrhs is reported
    // as asked. The six byte figures are zero, without the fixed 512 KiB of a nonempty plan.
    EXPECT_EQ(plan, (MemoryPlan{std::min<std::uint64_t>(3, parallel::worker_limit()), 2, 0, 0, 0,
                                0, 0, 0}));
    // Just the value size survives, 16 bytes for a complex double. The empty estimate is cached
    // like any other.
    EXPECT_EQ(est, (MemoryEstimate{16, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(lu->cached_estimates(), 1u);
}

TEST(LuMemoryEstimate, UsesTheDefaultsOnAllCoresAndCachesPerScalarKind) {
    const auto a = tt::convection_diffusion<double>(10, 20.0);
    const auto lu = analyze(a);
    ASSERT_TRUE(lu);
    numeric::SolverSettings all;
    // A fixed count of 0 asks for all cores, which is the budget the estimate has to assume,
    // together with one right-hand side.
    all.threads = parallel::Threads{parallel::Threads::Fixed, 0};
    const MemoryPlan plan = lu->memory_plan<double>(all, 1);

    const MemoryEstimate f64 = lu->estimate_memory<double>();
    const MemoryEstimate c64 = lu->estimate_memory<std::complex<float>>();

    std::uint64_t entries = 0, flops = 0;
    const auto& s = lu->structure();
    const auto& sns = lu->analysis().body()->symbolic.supernodes;
    for (std::size_t j = 0; j < s.size(); ++j) {
        // Both lists include the supernode's own c columns, so the diagonal block is counted once
        // for L and once for U. One dense supernode of three columns gives 3 · (3 + 3) = 18
        // entries and 3 · 3 · 3 = 27 flops.
        const std::uint64_t c = sns[j].ncols, L = s.l_list(j).size(), U = s.u_list(j).size();
        entries += c * (L + U);
        flops += L * c * U;
    }
    EXPECT_EQ(f64, (MemoryEstimate{8, entries, plan.factor_bytes, 8 * entries, 8 * entries,
                                   plan.peak_bytes(), flops, 0, 0}));
    EXPECT_EQ(c64.value_bytes, 8u);
    EXPECT_EQ(c64.factor_nnz, entries);
    EXPECT_EQ(c64.factor_value_bytes, 8 * entries);
    EXPECT_EQ(c64.plan_value_bytes, 8 * entries);
    EXPECT_EQ(lu->cached_estimates(), 2u);  // same scalar size, two kinds
    // A repeated call must return the same figures and leave the cache count at two.
    EXPECT_EQ(lu->estimate_memory<double>(), f64);
    EXPECT_EQ(lu->cached_estimates(), 2u);
}

TEST(LuMemoryEstimate, ConcurrentFirstCallersAgreeAndCacheOnce) {
    const auto lu = analyze(tt::convection_diffusion<double>(30, 5.0));
    ASSERT_TRUE(lu);
    std::vector<MemoryEstimate> got(8);

    std::vector<std::thread> threads;
    // Each thread writes its own slot, and the slots are read after the joins, so the one thing
    // the threads share is the analysis with its cache.
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = lu->estimate_memory<double>(); });
    for (auto& t : threads) t.join();

    for (const auto& e : got) EXPECT_EQ(e, got[0]);
    // Several threads may find the cache empty at once, yet just one entry may remain.
    EXPECT_EQ(lu->cached_estimates(), 1u);
}

// The node scratch read directly off the node kernel's decisions, with linear scans instead
// of bisection and the spans recomputed from the structure.
template <class T>
NodeScratch reference_scratch(const LuSymbolic& lu, std::size_t t,
                              const dense::KernelSettings& k, std::uint64_t threads) {
    // Split planes exist for complex products alone. For a real T the plane figures below stay 0
    // and plane_buffers stays 1.
    constexpr bool complex = tovek::is_complex_v<T>;
    const auto& sym = lu.analysis().body()->symbolic;
    const auto& sched = *lu.schedule();
    const auto& st = lu.structure();
    const std::uint64_t c = sym.supernodes[t].ncols, f = sym.supernodes[t].first, e = f + c;
    // Lt counts the rows of L with the diagonal block included, whereas ut leaves the c own
    // columns out and counts just those to the right.
    const std::uint64_t Lt = st.l_list(t).size(), ut = st.u_list(t).size() - c;
    // The wide panel is taken when the supernode has enough columns and the wide width really is
    // larger. Otherwise the normal width holds, even for a node narrower than that.
    const std::uint64_t pw =
        c >= k.wide_panel_min_ncol && k.lu_panel_nb < k.wide_panel_nb ? k.wide_panel_nb
                                                                       : k.lu_panel_nb;
    // In an ascending list the number of entries less than x is also the position of the first
    // entry not less than x, so a plain count replaces the bisection.
    const auto below = [](const auto& list, std::uint64_t x) {
        std::uint64_t m = 0;
        for (auto v : list) m += v < x;
        return m;
    };
    // One source's lists cut at the target's columns [f, e): positions l_lo to l_hi are rows
    // inside the target and those from l_hi on lie below it. The u fields do the same for columns.
    // cs, ls and us are the source's width and the list lengths without its own columns.
    struct Sp {
        std::uint64_t l_lo, l_hi, u_lo, u_hi, cs, ls, us;
        std::vector<std::uint32_t> cb;
    };
    std::vector<Sp> spans;
    std::uint64_t total = 0;
    for (std::uint64_t p = sched.upd_ptr[t]; p < sched.upd_ptr[t + 1]; ++p) {
        const std::uint32_t d = sched.upd_src[p];
        const std::uint64_t cs = sym.supernodes[d].ncols;
        const auto rb = st.l_list(d).subspan(cs), cb = st.u_list(d).subspan(cs);
        Sp s{below(rb, f), below(rb, e), below(cb, f), below(cb, e), cs, rb.size(), cb.size(),
             {cb.begin(), cb.end()}};
        // Two products per source: rows from l_lo down times columns inside the target, then rows
        // inside times columns to the right. With cs = 2, l_lo = 1, l_hi = 3, ls = 5, u_lo = 0,
        // u_hi = 1 and us = 4 this is 2 · (1 · 4 + 2 · 3) = 20.
        const std::uint64_t fl = cs * ((s.u_hi - s.u_lo) * (s.ls - s.l_lo) +
                                       (s.l_hi - s.l_lo) * (s.us - s.u_hi));
        if (fl == 0) continue;
        total += fl;
        spans.push_back(std::move(s));
    }
    // The inner max keeps a cmod_tiles of 0 from dividing by zero. With cmod_tiles = 4 and a
    // minimum of 1, ten columns give 10 / 4 = 2 columns a tile, if the maximum allows it.
    const std::uint64_t tile =
        std::min(std::max(c / std::max<std::uint64_t>(k.cmod_tiles, 1), k.cmod_tile_min),
                 k.cmod_tile_max);
    const bool par = total >= std::max(k.par_gemm, k.fork_min_flops);
    // Splitting needs room for two full tiles as well as enough work. A parallel node that is too
    // narrow stays on the unsplit route, where single products may run in parallel.
    const bool split = par && c >= 2 * tile;
    const std::uint64_t tw = std::max<std::uint64_t>(threads, 1);
    const auto sp = [&](std::uint64_t m, std::uint64_t n, std::uint64_t kk, bool p) {
        return complex ? dense::split_plane_entries(m, n, kk, p, k) : 0;
    };
    std::uint64_t planes = 0;
    // Work inside the node may fork if the whole node reaches fork_min_flops. If it does not, the
    // gate becomes unreachable and each panel product counts as serial.
    const std::uint64_t h = c * c * Lt >= k.fork_min_flops ? k.par_cdiv : none;
    // The last panel has no columns after it and needs no product, so the loop stops before it.
    // With c = 5 and pw = 2 it runs for a = 0 and a = 2.
    for (std::uint64_t a = 0; a + pw < c; a += pw) {
        const std::uint64_t b = a + pw;
        if (Lt > b) planes = std::max(planes, sp(Lt - b, c - b, pw, (Lt - b) * (c - b) * pw >= h));
        if (ut > 0) planes = std::max(planes, sp(c - b, ut, pw, pw * (c - b) * ut >= h));
    }
    if (!split) {
        std::uint64_t lc = 0, uc = 0;
        for (const Sp& s : spans) {
            const std::uint64_t ln = (s.u_hi - s.u_lo) * (s.ls - s.l_lo);
            const std::uint64_t un = (s.us - s.u_hi) * (s.l_hi - s.l_lo);
            // A source with less work than the scalar gate needs no buffer, so it must not enlarge
            // lc, uc or the planes.
            if ((ln + un) * s.cs < k.scalar_gate) continue;
            if (s.ls != s.l_lo && s.u_hi != s.u_lo) {
                // The size is carried from source to source through grown instead of a plain
                // maximum, so the sources have to be taken in schedule order.
                lc = tovek::grown(lc, ln);
                planes = std::max(planes, sp(s.ls - s.l_lo, s.u_hi - s.u_lo, s.cs,
                                             par && ln * s.cs >= k.par_gemm));
            }
            if (s.l_hi != s.l_lo && s.us != s.u_hi) {
                uc = tovek::grown(uc, un);
                planes = std::max(planes, sp(s.l_hi - s.l_lo, s.us - s.u_hi, s.cs,
                                             par && un * s.cs >= k.par_gemm));
            }
        }
        // The L buffer, the panel buffer and the U buffer exist side by side, hence the sum.
        // Without sources only pw entries remain.
        return {(lc + pw + uc) * sizeof(T), planes, 1};
    }
    // Rounded up, so a short last tile counts: five columns in tiles of two give three tiles.
    std::uint64_t nl = (c + tile - 1) / tile, lmax = 0, tplanes = 0;
    for (std::uint64_t i = 0; i < nl; ++i) {
        const std::uint64_t g0 = f + i * tile, g1 = f + std::min((i + 1) * tile, c);
        std::uint64_t acc = 0;
        for (const Sp& s : spans) {
            std::uint64_t kk = 0;
            for (std::uint64_t q = s.u_lo; q < s.u_hi; ++q) kk += s.cb[q] >= g0 && s.cb[q] < g1;
            acc = tovek::grown(acc, kk * (s.ls - s.l_lo));
            // Products within a tile are sized as serial, because here the tiles are what runs in
            // parallel.
            if (s.ls > s.l_lo && kk > 0)
                tplanes = std::max(tplanes, sp(s.ls - s.l_lo, kk, s.cs, false));
        }
        lmax = std::max(lmax, acc);
    }
    std::uint64_t nu = 0, umax = 0;
    if (ut > 0) {
        const std::uint64_t w =
            std::min(std::max(ut / std::max<std::uint64_t>(k.cmod_tiles, 1), k.cmod_tile_min),
                     k.cmod_tile_max);
        nu = (ut + w - 1) / w;
        const auto ul = st.u_list(t);
        for (std::uint64_t b = 0; b < nu; ++b) {
            // Tiles to the right are cut by position in the target's column list, then turned into
            // column numbers to match the sources. The last tile has no next column and takes the
            // largest 32-bit value as its open end.
            const std::uint64_t lo = ul[c + b * w];
            const std::uint64_t end = c + std::min((b + 1) * w, ut);
            const std::uint64_t hi = end < ul.size() ? ul[end] : 4294967295u;
            std::uint64_t acc = 0;
            for (const Sp& s : spans) {
                std::uint64_t kk = 0;
                for (std::uint64_t q = s.u_hi; q < s.us; ++q) kk += s.cb[q] >= lo && s.cb[q] < hi;
                acc = tovek::grown(acc, kk * (s.l_hi - s.l_lo));
                if (s.l_hi > s.l_lo && kk > 0)
                    tplanes = std::max(tplanes, sp(s.l_hi - s.l_lo, kk, s.cs, false));
            }
            umax = std::max(umax, acc);
        }
    }
    // Each running worker holds one buffer, and no more can run than there are tiles. The two
    // stages share the space, so the larger counts: lmax = 40 on 3 tiles and umax = 50 on 2 tiles
    // with 4 workers give max(120, 100) + pw.
    const std::uint64_t entries = std::max(lmax * std::min(tw, nl), umax * std::min(tw, nu)) + pw;
    NodeScratch out{entries * sizeof(T), std::max(planes, tplanes), 1};
    // Several plane buffers are counted just when a tile needs more than the panel products do. On
    // a tie the single buffer stands.
    if (complex && tplanes > planes) out.plane_buffers = std::min(tw, std::max(nl, nu));
    return out;
}

// Compares the two results supernode by supernode. ASSERT leaves this helper at the first
// mismatch, but the calling test goes on with its next combination.
template <class T>
void expect_node_scratch_matches(const LuSymbolic& lu, const dense::KernelSettings& k,
                                 std::uint64_t threads) {
    const auto& sym = lu.analysis().body()->symbolic;
    for (std::size_t t = 0; t < sym.supernodes.size(); ++t)
        ASSERT_EQ(numeric::lu::lu_node_scratch<T>(t, sym, *lu.schedule(), lu.structure(), k,
                                                   threads),
                  reference_scratch<T>(lu, t, k, threads))
            << "supernode " << t;
}

TEST(LuNodeScratch, BothRoutesFollowTheKernelDecisions) {
    // Strongly unsymmetric: exact lists differ from the symmetric ones.
    const auto a = tt::convection_diffusion<double>(24, 200.0);
    const auto lu = analyze(a);
    ASSERT_TRUE(lu);
    const dense::KernelSettings defaults;
    // Gates forced low: every plan with work is parallel and splits from two columns on, and
    // every serial complex product takes the three-real-product route.
    dense::KernelSettings low;
    low.par_gemm = 1;
    low.fork_min_flops = 1;
    low.par_cdiv = 1;
    low.scalar_gate = 0;
    low.cmod_tile_min = 1;
    low.cmod_tiles = 4;
    low.lu_panel_nb = 2;
    low.complex_split_min_ratio = 0;
    low.complex_split_tile = 3;

    for (std::uint64_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        expect_node_scratch_matches<double>(*lu, defaults, threads);
        expect_node_scratch_matches<std::complex<float>>(*lu, defaults, threads);
        expect_node_scratch_matches<double>(*lu, low, threads);
        expect_node_scratch_matches<std::complex<double>>(*lu, low, threads);
    }
    // The forced gates did reach the tiled route, with more than one tile buffer in use.
    const auto& sym = lu->analysis().body()->symbolic;
    std::uint64_t multi = 0;
    for (std::size_t t = 0; t < sym.supernodes.size(); ++t) {
        // The complex type is needed here, as a real node never reports more than one plane
        // buffer.
        const NodeScratch r = numeric::lu::lu_node_scratch<std::complex<double>>(
            t, sym, *lu->schedule(), lu->structure(), low, 3);
        multi += r.plane_buffers > 1;
    }
    EXPECT_GT(multi, 0u);
}

TEST(LuNodeScratch, NodeWithoutSourcesNeedsOnePanelWidth) {
    const auto lu = analyze(tt::tridiagonal(5));
    ASSERT_TRUE(lu);
    const auto& sym = lu->analysis().body()->symbolic;
    ASSERT_EQ(lu->schedule()->upd_ptr[1], 0u);  // the first supernode has no sources

    const NodeScratch r =
        numeric::lu::lu_node_scratch<float>(0, sym, *lu->schedule(), lu->structure(), {}, 4);

    // 32 columns of 4-byte floats, no planes and one buffer. Four workers do not multiply it,
    // because a node without update work is not split.
    EXPECT_EQ(r, (NodeScratch{32 * 4, 0, 1}));
}

}  // namespace
