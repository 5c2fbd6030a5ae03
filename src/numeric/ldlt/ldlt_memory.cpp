// The L D L^T memory plan and its cached estimate, closed formulas over the supernodes.
//
// Notation: s the scalar's size, n the order, nnz the stored entries of the lower triangle,
// N the supernodes; per supernode i its columns c_i, front height h_i (its row structure in
// the left-looking schedule, own columns included) and rows below b_i = h_i − c_i;
// E = Σ c_i·h_i, R = Σ h_i, O = Σ b_i, K = Σ c_i; t the settings' worker count.
//
//   G = 16 n + 12 nnz + 16, Q = 32 n + 28 nnz   (the input program, until a factorization
//                                                built it; then both 0)
//   F = (2s + 17) n + s E + 8 N + L_struct     (D, flags, permutation and scale per column;
//                                                the panels; a word per supernode; the plan)
//   A = C + P + W + (2s + 1) K + 8 R + 176 N + (2s + 25) n + s nnz + s E + 4 O
//   B = F + L_build + 24 N + 4 O
//   factor_peak = max(max(A, B) + G, Q) + 512 KiB,  solve = nrhs (2 n + L_rhs) s,
//   kept = W_kept + P
// with (L_struct, L_build, L_rhs) the solve plan's `layout_size` for all cores, u_i and q_i the
// node scratch and complex planes of `ll_node_scratch`, (W, W_kept) = `worker_bytes` over the
// (q_i, 1), P = `pooled_bytes`(4, t, max u_i) and C = `concurrent_peak` of the u_i.
// Every sum and product saturates: an uncapped automatic budget resolves to 2^64 − 1 workers.

#include <algorithm>
#include <complex>
#include <initializer_list>
#include <mutex>

#include "memory.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/ldlt/node_scratch.hpp"
#include "numeric/ldlt/update_route.hpp"
#include "numeric/supernodal/layout_size.hpp"
#include "numeric/supernodal/node.hpp"
#include "parallel/loops.hpp"
#include "parallel/pool.hpp"
#include "symbolic/supernode/supernodes.hpp"

namespace tovek::numeric::ldlt {

namespace {

std::uint64_t sum_sat(std::initializer_list<std::uint64_t> terms) noexcept {
    std::uint64_t s = 0;
    for (std::uint64_t t : terms) s = add_sat(s, t);
    return s;
}

std::span<const std::uint32_t> rows_of(const supernodal::LlSchedule& schedule, std::size_t s) {
    const std::uint64_t lo = schedule.sn_ptr[s], hi = schedule.sn_ptr[s + 1];
    return std::span<const std::uint32_t>(schedule.sn_rows).subspan(lo, hi - lo);
}

// The scratch one worker holds while factoring supernode t: the update plan the node job
// builds (its spans, tile and route), replayed by size; `top` as `top_of_tree` gives it.
template <Scalar T>
NodeScratch node_scratch(const supernodal::SymbolicInner& body,
                         const supernodal::LlSchedule& schedule, std::size_t t, bool top,
                         const dense::KernelSettings& kernels, std::uint64_t threads) {
    const auto& sn = body.symbolic.supernodes[t];
    const std::uint64_t u0 = schedule.upd_ptr[t], u1 = schedule.upd_ptr[t + 1];
    const std::span<const std::uint32_t> sources =
        std::span<const std::uint32_t>(schedule.upd_src).subspan(u0, u1 - u0);
    const supernodal::CmodPlan plan(
        body.symbolic, t, sources,
        [&schedule](std::uint32_t s) {
            const auto r = rows_of(schedule, s);
            return supernodal::SourceLists(r, r);
        },
        false, kernels);
    Vec<ScratchSpan> spans;
    spans.reserve(plan.spans().size());
    std::uint64_t flops = 0;
    for (const supernodal::Span& sp : plan.spans()) {
        const std::uint64_t c = body.symbolic.supernodes[sp.src].ncols;
        const auto r = rows_of(schedule, sp.src);
        spans.push_back(ScratchSpan{c, r.size(), r.subspan(c), sp.l_lo, sp.l_hi});
        flops += c * (r.size() - c - sp.l_lo) * (sp.l_hi - sp.l_lo);
    }
    const std::uint64_t nrow = rows_of(schedule, t).size();
    const UpdateRoute route =
        update_route(plan.parallel(), top, flops, sn.ncols, nrow, plan.tile(), kernels);
    // The update reads neither fork gate; the column division takes those `cdiv_kernels` gives.
    return ll_node_scratch<T>(sn.ncols, sn.first, nrow, spans, route.grid, route.split,
                              route.tile, cdiv_kernels(top, kernels), threads);
}

}  // namespace

template <Scalar T>
MemoryPlan LdltSymbolic::memory_plan(const SolverSettings& settings, std::uint64_t nrhs) const {
    // 1.-3. The plan's worker count; the schedule (built here on first use, and counted).
    const std::uint64_t t = settings.resolved_threads();
    MemoryPlan plan;
    plan.threads = t;
    plan.nrhs = nrhs;
    const supernodal::SymbolicInner* body = analysis_.body();
    if (body == nullptr) return plan;
    const auto built = analysis_.ll_schedule();
    TOVEK_CHECK(built && *built != nullptr, "an analysis that exists has its schedule");
    const supernodal::LlSchedule& schedule = **built;
    plan.analysis_bytes = heap_bytes();

    // 4.-5. Sizes per supernode.
    const dense::KernelSettings kernels = settings.kernel().kernels;
    const auto& sns = body->symbolic.supernodes;
    const std::uint64_t N = sns.size(), n = analysis_.n(), nnz = nnz_, s = sizeof(T);
    std::uint64_t E = 0, R = 0, O = 0, K = 0;
    constexpr std::uint64_t none = ~std::uint64_t{0};
    Vec<std::uint8_t> keep(N);
    Vec<std::uint64_t> ncols, below, last_below;
    for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t c = sns[i].ncols;
        const auto rows = rows_of(schedule, i);
        const std::uint64_t h = rows.size(), b = h - c;
        E = add_sat(E, mul_sat(c, h));
        R = add_sat(R, h);
        O = add_sat(O, b);
        K = add_sat(K, c);
        keep[i] = c != 0;
        if (c == 0) continue;
        ncols.push_back(c);
        below.push_back(b);
        last_below.push_back(b != 0 ? *std::max_element(rows.begin() + c, rows.end()) : none);
    }

    // 6.-7. The solve plan over the supernodes with columns, sized for the machine's cores.
    const Vec<std::uint64_t> parents = symbolic::supernode::supernode_parents(sns, keep);
    const supernodal::LayoutSize layout = supernodal::layout_size(
        parents, ncols, below, last_below, settings.solve, parallel::all_cores());

    // 8. The input program, until a factorization of this analysis has built it.
    const bool program_built = body->input_if_built() != nullptr;
    const std::uint64_t g = program_built ? 0 : sum_sat({mul_sat(16, n), mul_sat(12, nnz), 16});
    const std::uint64_t q = program_built ? 0 : add_sat(mul_sat(32, n), mul_sat(28, nnz));

    // 9. The finished factor.
    const std::uint64_t per_column = add_sat(mul_sat(2, s), 17);
    const std::uint64_t f = sum_sat({mul_sat(per_column, n), mul_sat(s, E), mul_sat(8, N),
                                     layout.plan_bytes});

    // 10.-13. Node scratch, worker threads, pools and the concurrent peak of the tree.
    // Each supernode's scratch replays its own update plan: independent, so on the current
    // pool; the figures are then combined in supernode order.
    Vec<NodeScratch> nodes(N);
    Vec<ScratchDemand> demands(N);
    const Vec<std::uint8_t> top = top_of_tree(sns, schedule);
    parallel::for_each(N, 256, [&](std::size_t i) {
        nodes[i] = node_scratch<T>(*body, schedule, i, top[i] != 0, kernels, t);
    });
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < N; ++i) {
        demands[i] = {nodes[i].plane_entries, 1};
        largest = std::max(largest, nodes[i].node_bytes);
    }
    const WorkerBytes workers = worker_bytes<T>(n, 1, t, demands);
    const std::uint64_t pool = N == 0 ? 0 : pooled_bytes(4, t, largest);
    const std::uint64_t peak = concurrent_peak(
        N, [&](std::size_t i) -> const Vec<std::uint64_t>& { return sns[i].children; }, t,
        [&](std::size_t i) { return nodes[i].node_bytes; });

    // 14.-16. The two candidate peaks and the plan.
    const std::uint64_t a = sum_sat({peak, pool, workers.working,
                                     mul_sat(add_sat(mul_sat(2, s), 1), K), mul_sat(8, R),
                                     mul_sat(176, N), mul_sat(per_column, n), mul_sat(8, n),
                                     mul_sat(s, nnz), mul_sat(s, E), mul_sat(4, O)});
    const std::uint64_t b = sum_sat({f, layout.build_bytes, mul_sat(24, N), mul_sat(4, O)});
    plan.analysis_growth_bytes = g;
    plan.factor_bytes = f;
    plan.factor_peak_bytes = add_sat(std::max(add_sat(std::max(a, b), g), q), 524288);
    plan.kept_bytes = add_sat(workers.kept, pool);
    plan.solve_bytes =
        mul_sat(mul_sat(nrhs, add_sat(mul_sat(2, n), layout.work_entries)), s);
    return plan;
}

template <Scalar T>
MemoryEstimate LdltSymbolic::estimate_memory() const {
    const std::pair<std::uint64_t, bool> key{sizeof(T), tovek::is_complex_v<T>};
    EstimateCache& cache = *estimate_cache_;
    {
        std::lock_guard lock(cache.mutex);
        for (const auto& [k, e] : cache.entries)
            if (k == key) return e;
    }
    // Computed without the lock: two first callers may both get here; their results are equal.
    MemoryEstimate est;
    est.value_bytes = sizeof(T);
    if (const supernodal::SymbolicInner* body = analysis_.body()) {
        // The default knobs on all cores and one right-hand side, whatever the analysis adopted.
        SolverSettings defaults;
        defaults.threads = parallel::Threads{parallel::Threads::Fixed, 0};
        const MemoryPlan plan = memory_plan<T>(defaults, 1);
        const supernodal::LlSchedule& schedule = **analysis_.ll_schedule();

        // Flops per supernode f_i = c_i·h_i², and along the heaviest chain of descendants
        // p_i = f_i + max over children p_child; children carry lower indices than parents.
        const auto& sns = body->symbolic.supernodes;
        Vec<std::uint64_t> chain(sns.size(), 0);
        std::uint64_t e = 0, flops = 0, critical = 0;
        for (std::size_t i = 0; i < sns.size(); ++i) {
            const std::uint64_t c = sns[i].ncols, h = rows_of(schedule, i).size();
            const std::uint64_t fi = mul_sat(mul_sat(c, h), h);
            std::uint64_t below = 0;
            for (const std::uint64_t child : sns[i].children) below = std::max(below, chain[child]);
            chain[i] = add_sat(fi, below);
            e = add_sat(e, mul_sat(c, h));
            flops = add_sat(flops, fi);
            critical = std::max(critical, chain[i]);
        }
        est.factor_nnz = e;
        est.factor_bytes = plan.factor_bytes;
        est.transient_peak_bytes = plan.peak_bytes();
        est.factor_flops = flops;
        est.critical_path_flops = critical;
    }
    std::lock_guard lock(cache.mutex);
    const bool present = std::any_of(cache.entries.begin(), cache.entries.end(),
                                     [&](const auto& entry) { return entry.first == key; });
    if (!present) cache.entries.emplace_back(key, est);
    return est;
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template MemoryPlan LdltSymbolic::memory_plan<T>(const SolverSettings&, std::uint64_t)   \
        const;                                                                                \
    template MemoryEstimate LdltSymbolic::estimate_memory<T>() const;
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
