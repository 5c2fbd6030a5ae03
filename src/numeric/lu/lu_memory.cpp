// The LU memory plan, its cached estimate and the node scratch replay behind both.
//
// The figures are listed in lu_memory.hpp. Every sum and product saturates at 2^64 − 1: the
// worker count of an uncapped automatic budget is 2^64 − 1, and wrapping would report a small
// number for a request that cannot be met.

#include "numeric/lu/lu_memory.hpp"

#include <algorithm>
#include <initializer_list>

#include "dense/gemm_backend.hpp"
#include "memory.hpp"
#include "numeric/lu/lu_gates.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "numeric/supernodal/layout_size.hpp"
#include "numeric/supernodal/node.hpp"
#include "parallel/loops.hpp"
#include "parallel/pool.hpp"
#include "symbolic/supernode/supernodes.hpp"

namespace tovek::numeric::lu {

namespace {

// Predicts the bytes a supernodal LU factorization and its solves will need, working from list
// lengths and the update schedule without touching a matrix value. The per-node replay walks the
// spans the node kernel would apply and records the largest buffers they call for. The plan runs
// that replay for every supernode, feeds the results to the worker, pool and tree-peak figures,
// and adds the sizes of the factor, the index lists and the two solve layouts. The estimate is the
// same plan under fixed default settings, kept per scalar type behind a mutex. The schedule has to
// exist before the analysis is measured, because its bytes are part of that figure.
std::uint64_t sum_sat(std::initializer_list<std::uint64_t> terms) noexcept {
    std::uint64_t s = 0;
    for (std::uint64_t t : terms) s = add_sat(s, t);
    return s;
}

// The sizes of the structure that the plan and the estimate add up (see lu_memory.hpp).
struct StructureSums {
    std::uint64_t entries = 0;  // E
    std::uint64_t below = 0;    // SL
    std::uint64_t right = 0;    // SU
    std::uint64_t l_total = 0;  // R
    std::uint64_t flops = 0;    // sum of L_j × c_j × U_j
};

// Both lists of a supernode begin with its own c columns, so L − c and U − c cannot wrap. With c =
// 2, L = 5 and U = 4, l is 3 and u is 2; entries grow by 2 × (4 + 3 + 2) = 18, which is the 5 × 2
// L panel plus the 2 × 4 U panel, and flops grow by 5 × 2 × 4 = 40. The diagonal block is thus
// counted in both panels.
StructureSums structure_sums(const symbolic::SymbolicFactorization& symbolic,
                             const LuStructure& structure) {
    StructureSums s;
    for (std::size_t j = 0; j < symbolic.supernodes.size(); ++j) {
        const std::uint64_t c = symbolic.supernodes[j].ncols;
        const std::uint64_t L = structure.l_list(j).size(), U = structure.u_list(j).size();
        const std::uint64_t l = L - c, u = U - c;
        s.entries = add_sat(s.entries, mul_sat(c, sum_sat({2 * c, l, u})));
        s.below = add_sat(s.below, l);
        s.right = add_sat(s.right, u);
        s.l_total = add_sat(s.l_total, L);
        s.flops = add_sat(s.flops, mul_sat(mul_sat(L, c), U));
    }
    return s;
}

}  // namespace

// Follows the same plan, gates and tile functions as the numeric kernel, so a change to the
// kernel's buffer use has to be mirrored here or the predicted peak drifts from the real one. The
// plan's split flag picks one of two routes, and each returns its own record.
template <Scalar T>
NodeScratch lu_node_scratch(std::uint64_t t, const symbolic::SymbolicFactorization& symbolic,
                            const supernodal::LlSchedule& schedule, const LuStructure& structure,
                            const dense::KernelSettings& kernels, std::uint64_t threads) {
    constexpr bool complex = tovek::is_complex_v<T>;
    const auto& sn = symbolic.supernodes[t];
    const std::uint64_t c = sn.ncols, f = sn.first;
    const std::uint64_t Lt = structure.l_list(t).size();
    const std::uint64_t ut = structure.u_list(t).size() - c;
    const std::uint64_t pw = lu_panel_width(kernels, c);
    const std::uint64_t tw = std::max<std::uint64_t>(threads, 1);
    const supernodal::CmodPlan plan = lu_cmod_plan(symbolic, schedule, structure, t, kernels);
    // A source's column count and its lists after its own columns.
    struct Source {
        std::uint64_t c;
        std::span<const std::uint32_t> below, right;
    };
    // Dropping the first cd entries makes the span offsets l_lo, l_hi, u_lo and u_hi index
    // straight into these lists.
    const auto source = [&](std::uint64_t d) {
        const std::uint64_t cd = symbolic.supernodes[d].ncols;
        return Source{cd, structure.l_list(d).subspan(cd), structure.u_list(d).subspan(cd)};
    };

    // Complex products that the front end may run as three real products on thread-local
    // planes: first the panel factorization's two trailing products per panel that has columns
    // after it.
    std::uint64_t planes = 0;
    if constexpr (complex) {
        const std::uint64_t gate = lu_fork_gate(kernels, c, Lt);
        // A step of at least 1 keeps the loop below advancing even if the panel width is 0.
        const std::uint64_t step = std::max<std::uint64_t>(pw, 1);
        // Stops before the last panel, which has no columns after it and so no trailing product.
        // With c = 10 and step = 4 the panels at 0 and 4 are visited; at 8 the test 12 < 10 ends
        // the loop, so k is a full step in every pass.
        for (std::uint64_t a = 0; a + step < c; a += step) {
            const std::uint64_t e = a + step, k = e - a;
            if (Lt > e) {
                const bool par = mul_sat(mul_sat(Lt - e, c - e), k) >= gate;
                planes = std::max(planes,
                                  dense::split_plane_entries(Lt - e, c - e, k, par, kernels));
            }
            if (ut > 0) {
                const bool par = mul_sat(mul_sat(k, c - e), ut) >= gate;
                planes = std::max(planes, dense::split_plane_entries(c - e, ut, k, par, kernels));
            }
        }
    }

    if (!plan.split()) {
        // Serial route: one L and one U buffer, reused from span to span.
        std::uint64_t lc = 0, uc = 0;
        for (const supernodal::Span& sp : plan.spans()) {
            const Source s = source(sp.src);
            const LuSpanShape shape = LuSpanShape::of(sp, s.c, s.below.size(), s.right.size());
            // Such a span runs as scalar loops straight on the panels and needs neither a buffer
            // nor planes.
            if (!shape.uses_products(kernels)) continue;
            if (shape.has_l_part()) {
                // The capacity left by earlier spans is the input for the next one, so spans must
                // be replayed in plan order to end at the size the kernel reaches.
                lc = tovek::grown(lc, shape.l_entries());
                const bool par = shape.l_parallel(kernels, plan.parallel());
                if constexpr (complex)
                    planes = std::max(planes, dense::split_plane_entries(shape.rows, shape.w, s.c,
                                                                         par, kernels));
            }
            if (shape.has_u_part()) {
                uc = tovek::grown(uc, shape.u_entries());
                const bool par = shape.u_parallel(kernels, plan.parallel());
                if constexpr (complex)
                    planes = std::max(
                        planes, dense::split_plane_entries(shape.h, shape.r, s.c, par, kernels));
            }
        }
        const std::uint64_t bytes = mul_sat(sum_sat({lc, pw, uc}), sizeof(T));
        return {bytes, complex ? planes : 0, 1};
    }

    // Tiled route: every tile task holds one buffer, grown over the spans; all tile products
    // are serial.
    std::uint64_t tplanes = 0;
    // Keeps the division that follows from dividing by zero.
    const std::uint64_t tile = std::max<std::uint64_t>(plan.tile(), 1);
    const std::uint64_t nl = ceil_div(c, tile);
    std::uint64_t lmax = 0;
    for (std::uint64_t i = 0; i < nl; ++i) {
        const auto [g0, g1] = lu_l_tile(f, c, tile, i);
        std::uint64_t acc = 0;
        for (const supernodal::Span& sp : plan.spans()) {
            const Source s = source(sp.src);
            // Only source columns that land in this tile take buffer space. If the span's U
            // columns are 10, 11 and 14 and the tile holds 10 and 11, k is 2; with 5 rows the
            // buffer must hold 10 entries.
            const std::uint64_t k = count_in(s.right.subspan(sp.u_lo, sp.u_hi - sp.u_lo), g0, g1);
            // Runs to the end of the source's list, not to l_hi, because the L side updates the
            // node's own rows and those below them together.
            const std::uint64_t rows = s.below.size() - sp.l_lo;
            acc = tovek::grown(acc, mul_sat(k, rows));
            if (complex && rows > 0 && k > 0)
                tplanes = std::max(tplanes,
                                   dense::split_plane_entries(rows, k, s.c, false, kernels));
        }
        lmax = std::max(lmax, acc);
    }
    std::uint64_t nu = 0, umax = 0;
    // Without columns to the right, nu and umax stay 0 and the U term of the total vanishes.
    if (ut > 0) {
        const std::uint64_t width = std::max<std::uint64_t>(lu_u_tile_width(kernels, ut), 1);
        nu = ceil_div(ut, width);
        for (std::uint64_t b = 0; b < nu; ++b) {
            const auto [lo, hi] = lu_u_tile(structure.u_list(t), c, width, b);
            std::uint64_t acc = 0;
            for (const supernodal::Span& sp : plan.spans()) {
                const Source s = source(sp.src);
                // Entries from u_hi on lie right of node t; they pair with only the h source rows
                // that fall inside t.
                const std::uint64_t k = count_in(s.right.subspan(sp.u_hi), lo, hi);
                const std::uint64_t h = sp.l_hi - sp.l_lo;
                acc = tovek::grown(acc, mul_sat(k, h));
                if (complex && h > 0 && k > 0)
                    tplanes = std::max(tplanes,
                                       dense::split_plane_entries(h, k, s.c, false, kernels));
            }
            umax = std::max(umax, acc);
        }
    }
    // The L and U tile buffers are combined by maximum, not by sum, and no more tasks hold a
    // buffer than there are workers or tiles. With tw = 4, lmax = 600, nl = 3, umax = 500 and nu =
    // 8 this is max(1800, 2000), and a panel width of 32 makes it 2032 entries.
    const std::uint64_t entries =
        add_sat(std::max(mul_sat(lmax, std::min(tw, nl)), mul_sat(umax, std::min(tw, nu))), pw);
    NodeScratch out{mul_sat(entries, sizeof(T)), 0, 1};
    if constexpr (complex) {
        out.plane_entries = std::max(planes, tplanes);
        // Several plane buffers count only if a tile product is strictly the largest; on a tie the
        // count stays 1. With tw = 8, nl = 3 and nu = 5 it becomes 5.
        if (tplanes > planes) out.plane_buffers = std::min(tw, std::max(nl, nu));
    }
    return out;
}

// Needs the schedule first, then the solve layouts, then the per-node scratch, and only then adds
// up the totals. The node figures depend on the resolved thread count, while the solve layouts are
// sized for all cores.
template <Scalar T>
MemoryPlan LuSymbolic::memory_plan(const SolverSettings& settings, std::uint64_t nrhs) const {
    const std::uint64_t threads = settings.resolved_threads();
    MemoryPlan plan;
    plan.threads = threads;
    plan.nrhs = nrhs;
    const supernodal::SymbolicInner* body = analysis_.body();
    // An analysis without a body yields a plan with only the thread count and nrhs filled in.
    if (body == nullptr) return plan;
    const auto built = analysis_.ll_schedule();
    TOVEK_CHECK(built && *built != nullptr, "an analysis that exists has its schedule");
    const supernodal::LlSchedule& schedule = **built;
    plan.analysis_bytes = heap_bytes();  // after the schedule, which it counts

    const dense::KernelSettings kernels = settings.kernel().kernels;
    const auto& sns = body->symbolic.supernodes;
    const std::uint64_t N = sns.size(), n = n_, nnz = nnz_, st = sizeof(T);
    const StructureSums sums = structure_sums(body->symbolic, structure_);

    // Solve-plan layouts over the supernodes with columns, for all cores. The last row (or
    // column) of each list tells the layout how far up the tree its buffer reaches.
    constexpr std::uint64_t none = ~std::uint64_t{0};
    // Supernodes without columns are left out of the layout arrays. Column counts 3, 0, 2 give
    // keep = 1, 0, 1 and ncols = 3, 2; the parents are computed with the same mask so that they
    // describe the same reduced set.
    Vec<std::uint8_t> keep(N);
    Vec<std::uint64_t> ncols, below, right, last_below, last_right;
    for (std::size_t j = 0; j < N; ++j) {
        const std::uint64_t c = sns[j].ncols;
        keep[j] = c != 0;
        if (c == 0) continue;
        const auto l = structure_.l_list(j), u = structure_.u_list(j);
        ncols.push_back(c);
        below.push_back(l.size() - c);
        right.push_back(u.size() - c);
        // Row 0 is a valid index, so an empty list is marked by the largest 64-bit value instead.
        last_below.push_back(l.size() > c ? l.back() : none);
        last_right.push_back(u.size() > c ? u.back() : none);
    }
    const Vec<std::uint64_t> parents = symbolic::supernode::supernode_parents(sns, keep);
    const std::uint64_t cores = parallel::all_cores();
    const supernodal::LayoutSize lp =
        supernodal::layout_size(parents, ncols, below, last_below, settings.solve, cores);
    const supernodal::LayoutSize up =
        supernodal::layout_size(parents, ncols, right, last_right, settings.solve, cores);

    // The input program, until a factorization has built it.
    const bool program_built = input_program_.peek() != nullptr;
    // With n = 1000 and nnz = 5000, g is 16000 + 60000 + 16 = 76016 and q is 140000 + 48000 =
    // 188000. Both drop to 0 once the program exists, since the analysis then holds it.
    const std::uint64_t g = program_built ? 0 : sum_sat({mul_sat(16, n), mul_sat(12, nnz), 16});
    const std::uint64_t q = program_built ? 0 : add_sat(mul_sat(28, nnz), mul_sat(48, n));

    // Node scratch of every supernode, its worker-thread and pooled share and the tree peak.
    // Independent per supernode, so on the current pool; combined in supernode order.
    Vec<NodeScratch> nodes(N);
    Vec<ScratchDemand> demands(N);
    // Each iteration writes only its own slot of nodes, so no lock is needed.
    parallel::for_each(N, 256, [&](std::size_t j) {
        nodes[j] = lu_node_scratch<T>(j, body->symbolic, schedule, structure_, kernels, threads);
    });
    std::uint64_t largest = 0;
    for (std::size_t j = 0; j < N; ++j) {
        demands[j] = {nodes[j].plane_entries, nodes[j].plane_buffers};
        largest = std::max(largest, nodes[j].node_bytes);
    }
    const WorkerBytes workers = worker_bytes<T>(n, 2, threads, demands);
    const std::uint64_t pool = pooled_bytes(3, threads, largest);
    // Indexed by the original supernode numbers, including those without columns, because the
    // children lists use that numbering; the reduced arrays above would not match.
    const std::uint64_t peak = concurrent_peak(
        N, [&](std::size_t i) -> const Vec<std::uint64_t>& { return sns[i].children; }, threads,
        [&](std::size_t i) { return nodes[i].node_bytes; });

    const std::uint64_t lists = mul_sat(4, add_sat(sums.below, sums.right));
    plan.analysis_growth_bytes = g;
    plan.factor_bytes = sum_sat({mul_sat(st, add_sat(sums.entries, n)), mul_sat(32, n),
                                 mul_sat(8, N), lp.plan_bytes, up.plan_bytes});
    // Only the larger build cost counts, because the L plan and the U plan are built one after the
    // other.
    const std::uint64_t f = sum_sat({plan.factor_bytes, mul_sat(48, N), lists,
                                     std::max(lp.build_bytes, up.build_bytes)});
    const std::uint64_t m =
        sum_sat({mul_sat(144, N), mul_sat(48, n), mul_sat(st, add_sat(nnz, sums.entries)),
                 mul_sat(8, sums.l_total), lists, workers.working, peak, pool});
    // q competes with the whole later phase rather than adding to it. Taking g = 76016, q = 188000
    // and max(f, m) = 100000, the later phase reaches 176016, so q wins and the result is 188000 +
    // 524288 = 712288.
    plan.factor_peak_bytes = add_sat(std::max(add_sat(g, std::max(f, m)), q), 524288);
    // The forward and backward sweeps run in turn, so the larger work area serves for both. For
    // 8-byte scalars, n = 1000, nrhs = 2 and work areas of 300 and 200 entries, this is 16 × 2300
    // = 36800 bytes.
    plan.solve_bytes = mul_sat(mul_sat(st, nrhs),
                               add_sat(mul_sat(2, n), std::max(lp.work_entries, up.work_entries)));
    plan.kept_bytes = add_sat(workers.kept, pool);
    return plan;
}

// The numeric step asks for this before it has a worker count, since the automatic count is
// derived from it; the result therefore must not depend on the caller's settings.
template <Scalar T>
MemoryEstimate LuSymbolic::estimate_memory() const {
    // The size alone is ambiguous: float64 and complex64 both take 8 bytes but need different
    // scratch.
    const std::pair<std::uint64_t, bool> key{sizeof(T), tovek::is_complex_v<T>};
    {
        std::lock_guard lock(estimates_mutex_);
        for (const auto& [k, e] : estimates_)
            if (k == key) return e;
    }
    // Computed without the lock: two first callers may both get here; both results are equal.
    MemoryEstimate est;
    est.value_bytes = sizeof(T);
    if (const supernodal::SymbolicInner* body = analysis_.body()) {
        // Fixed settings and a single right-hand side are what allow the cache key to hold nothing
        // but the scalar type.
        SolverSettings defaults;
        defaults.threads = parallel::Threads{parallel::Threads::Fixed, 0};
        const MemoryPlan plan = memory_plan<T>(defaults, 1);
        const StructureSums sums = structure_sums(body->symbolic, structure_);
        est.factor_nnz = sums.entries;
        est.factor_bytes = plan.factor_bytes;
        // The panels' values move into the two solve plans whole, so both figures are E·s.
        est.factor_value_bytes = mul_sat(sums.entries, sizeof(T));
        est.plan_value_bytes = est.factor_value_bytes;
        est.transient_peak_bytes = plan.peak_bytes();
        est.factor_flops = sums.flops;
    }
    std::lock_guard lock(estimates_mutex_);
    // Looks again under the lock, as another caller may have stored the same key meanwhile; each
    // key is kept once.
    const bool present = std::any_of(estimates_.begin(), estimates_.end(),
                                     [&](const auto& entry) { return entry.first == key; });
    if (!present) estimates_.emplace_back(key, est);
    return est;
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template NodeScratch lu_node_scratch<T>(                                                  \
        std::uint64_t, const symbolic::SymbolicFactorization&, const supernodal::LlSchedule&, \
        const LuStructure&, const dense::KernelSettings&, std::uint64_t);                     \
    template MemoryPlan LuSymbolic::memory_plan<T>(const SolverSettings&, std::uint64_t) const; \
    template MemoryEstimate LuSymbolic::estimate_memory<T>() const;
// The template bodies live in this source file, so callers elsewhere, such as the LU solver, link
// against these instantiations. A scalar type missing from the list would fail at link time.
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::lu
