// The sweep drivers and the solve entry points of a solve plan.
//
// Forward sweep: every leaf subtree (one task each when parallel) runs its nodes in order,
// collecting what it owes the rows above it in its update buffer; then the top of the tree
// by the flow pass (parallel, tree-nested, with top nodes), which gathers those buffers
// itself, or by a fixed-order reduction of the buffers into x followed by the level pass.
// Backward sweep: the top of the tree first, then the leaf subtrees, root first within each.
// The reduction runs after all subtrees in ascending subtree and row order, so neither the
// worker count nor the parallel decision changes a bit.

#include <algorithm>

#include "numeric/supernodal/solve_plan.hpp"
#include "parallel/slices.hpp"

namespace tovek::numeric::supernodal {

namespace {

using u64 = std::uint64_t;

// Runs the nodes in ascending order because a row with slot absent32 is subtracted from x at once,
// so a later node of the subtree must find its columns already updated. Updates for rows above the
// subtree go into this subtree's own buffer instead of x, which is what lets several subtrees run
// at the same time on one x.
template <Scalar T>
void run_subtree_forward(const SolvePlan<T>& plan, const Subtree& st, u64 nrhs, std::span<T> x,
                         Scratch<T>& w) {
    // The node steps add into this buffer, so it must start at zero. Clearing first makes the
    // resize fill every entry; a resize alone would keep sums from the previous sweep. With 3 rows
    // and nrhs 2 it holds 6 values, row j and right-hand side k at j·2 + k.
    w.subtree_update.clear();
    w.subtree_update.resize(st.rows.size() * nrhs, T{});
    for (std::uint32_t v : st.nodes) {
        if (nrhs == 1) plan.fwd_node(v, x, std::span<T>(w.subtree_update), w.node_update);
        else plan.fwd_node_block(v, nrhs, x, std::span<T>(w.subtree_update), w.node_update);
    }
}

// Each node reads x at its off-diagonal rows, which are columns of later nodes, so those must
// already be final: hence the reverse order, and hence the top of the tree has to be finished
// before this runs. No update buffer is needed, since a node only gathers from above and solves
// its own columns.
template <Scalar T>
void run_subtree_backward(const SolvePlan<T>& plan, const Subtree& st, u64 nrhs, std::span<T> x,
                          Scratch<T>& w) {
    // The test comes before the decrement, so the unsigned index runs from size − 1 down to 0 and
    // an empty list is skipped.
    for (std::size_t i = st.nodes.size(); i-- > 0;) {
        if (nrhs == 1) plan.bwd_node(st.nodes[i], x, w.gathered);
        else plan.bwd_node_block(st.nodes[i], nrhs, x, w.gathered);
    }
}

// Needs a prior `fit` on the same plan and workspace, which sizes the scratch and sets
// `work.parallel`. Scratch s belongs to subtree s in both branches, and the flow pass relies on
// that: its gather pairs look the buffers up by subtree number after this phase.
template <Scalar T>
void forward_sweep(const SolvePlan<T>& plan, u64 nrhs, std::span<T> x, PlanWork<T>& work,
                   std::string_view name) {
    PhaseTrace trace = PhaseTrace::start();
    const std::size_t S = plan.subtrees.size();
    TOVEK_CHECK(work.subtree_scratch.size() >= S, "fit sized the subtree scratch");
    // The workspace never shrinks and may have served a larger plan, so the scratch is cut to S
    // entries to pair one to one with the subtrees.
    const std::span<Scratch<T>> scratch = std::span(work.subtree_scratch).first(S);
    if (work.parallel) {
        parallel::zip_mut(plan.subtrees, scratch,
                          [&](std::size_t, const Subtree& st, Scratch<T>& w) {
                              run_subtree_forward(plan, st, nrhs, x, w);
                          });
    } else {
        for (std::size_t s = 0; s < S; ++s) run_subtree_forward(plan, plan.subtrees[s], nrhs, x, scratch[s]);
    }
    trace.lap("fwd-subtrees");
    // The flow pass subtracts the subtree buffers itself as it reaches each top node, so the
    // reduction below must not run as well, or every update would count twice.
    if (work.parallel && !(plan.flags & 1) && !plan.flow_nodes.empty()) {
        plan.top_forward_flow(nrhs, x, work);
    } else {
        // Runs on one thread because subtrees can share ancestor rows and the rounding depends on
        // the order of subtraction. With rows {7, 9} and nrhs 2, j = 1 and k = 0 subtracts b[2]
        // from x[18].
        for (std::size_t s = 0; s < S; ++s) {
            const auto& rows = plan.subtrees[s].rows;
            const T* b = scratch[s].subtree_update.data();
            for (std::size_t j = 0; j < rows.size(); ++j) {
                T* xr = x.data() + u64{rows[j]} * nrhs;
                for (u64 k = 0; k < nrhs; ++k) xr[k] = sub(xr[k], b[j * nrhs + k]);
            }
        }
        trace.lap("fwd-reduce");
        plan.top_forward(nrhs, x, work);
    }
    trace.lap("fwd-top");
    std::move(trace).finish(name, work.parallel);
}

// The top passes leave final values in the columns of the top nodes. The subtrees then only read
// those and write their own columns, so they can run side by side without buffers or a reduction.
template <Scalar T>
void backward_sweep(const SolvePlan<T>& plan, u64 nrhs, std::span<T> x, PlanWork<T>& work,
                    std::string_view name) {
    PhaseTrace trace = PhaseTrace::start();
    if (work.parallel && !(plan.flags & 1) && !plan.flow_nodes.empty())
        plan.top_backward_flow(nrhs, x, work);
    else
        plan.top_backward(nrhs, x, work);
    trace.lap("bwd-top");
    const std::size_t S = plan.subtrees.size();
    TOVEK_CHECK(work.subtree_scratch.size() >= S, "fit sized the subtree scratch");
    const std::span<Scratch<T>> scratch = std::span(work.subtree_scratch).first(S);
    if (work.parallel) {
        parallel::zip_mut(plan.subtrees, scratch,
                          [&](std::size_t, const Subtree& st, Scratch<T>& w) {
                              run_subtree_backward(plan, st, nrhs, x, w);
                          });
    } else {
        for (std::size_t s = 0; s < S; ++s) run_subtree_backward(plan, plan.subtrees[s], nrhs, x, scratch[s]);
    }
    trace.lap("bwd-subtrees");
    std::move(trace).finish(name, work.parallel);
}

}  // namespace

template <Scalar T>
void SolvePlan<T>::fit(PlanWork<T>& work, std::uint64_t nrhs,
                       const parallel::Threads& threads) const {
    // The level passes hand one node scratch to each node of a level, so the widest level sets the
    // count. The flow passes need one per flow node and grow the list themselves.
    std::size_t widest = 0;
    for (const auto& l : levels) widest = std::max(widest, l.size());
    // Only the size matters here: the forward flow pass resets every counter to its node's child
    // count before it starts.
    if (work.pending.size() < flow_nodes.size()) work.pending.resize(flow_nodes.size(), 0);
    if (work.subtree_scratch.size() < subtrees.size()) work.subtree_scratch.resize(subtrees.size());
    if (work.node_scratch.size() < widest) work.node_scratch.resize(widest);
    // The cap of an automatic budget counts as its size: no predictor runs for a solve.
    const u64 t = threads.resolve(parallel::solve_predictor);
    // Saturating: min(nrhs, 4) × entries cannot wrap for any plan that fits in memory.
    const u64 weight = std::min<u64>(nrhs, 4) * values.size();
    // The decision is stored in the workspace and read by all drivers, so `fit` has to run again
    // when the plan, nrhs or thread budget changes. For 1000 stored entries, nrhs 1 weighs 1000
    // and nrhs 8 weighs 4000, so a threshold of 3000 keeps the first sequential and lets the
    // second run in parallel.
    work.parallel = t >= 2 && weight >= settings.solve_par_min_work;
}

template <Scalar T>
void SolvePlan<T>::forward_single(std::span<T> x, PlanWork<T>& work) const {
    forward_sweep(*this, 1, x, work, "forward");
}
// With nrhs 1 this takes the same steps as `forward_single`; only the trace name differs.
template <Scalar T>
void SolvePlan<T>::forward_block(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const {
    forward_sweep(*this, nrhs, x, work, "forward-block");
}
template <Scalar T>
void SolvePlan<T>::backward_single(std::span<T> x, PlanWork<T>& work) const {
    backward_sweep(*this, 1, x, work, "backward");
}
template <Scalar T>
void SolvePlan<T>::backward_block(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const {
    backward_sweep(*this, nrhs, x, work, "backward-block");
}

template <Scalar T>
Result<void> SolvePlan<T>::solve_in_place_inner(const ldlt::LdltPivots<T>& pivots, std::span<T> x,
                                                PlanWork<T>& work) const {
    PhaseTrace trace = PhaseTrace::start();
    forward_single(x, work);
    trace.lap("forward");
    // On failure x no longer holds the right-hand side, since the forward sweep has overwritten
    // it, so a caller that wants to retry must supply it again.
    if (auto d = solve_diagonal(pivots, x, 1); !d) return d;
    trace.lap("diag");
    backward_single(x, work);
    trace.lap("backward");
    std::move(trace).finish("solve", work.parallel);
    return {};
}

template <Scalar T>
Result<void> SolvePlan<T>::solve_block_inner(const ldlt::LdltPivots<T>& pivots, std::span<T> x,
                                             std::uint64_t nrhs, PlanWork<T>& work) const {
    PhaseTrace trace = PhaseTrace::start();
    forward_block(nrhs, x, work);
    trace.lap("forward");
    // D is shared by all right-hand sides, so one zero pivot fails the whole block.
    if (auto d = solve_diagonal(pivots, x, nrhs); !d) return d;
    trace.lap("diag");
    backward_block(nrhs, x, work);
    trace.lap("backward");
    std::move(trace).finish("solve-block", work.parallel);
    return {};
}

template <Scalar T>
Result<void> SolvePlan<T>::solve_in_place(const ldlt::LdltPivots<T>& pivots, std::span<T> x,
                                          PlanWork<T>& work,
                                          const parallel::Threads& threads) const {
    TOVEK_CHECK(x.size() >= n, "x holds n values");
    // Must come before the job: the choice of pool below and every driver inside read the flag it
    // sets.
    fit(work, 1, threads);
    auto job = [&] { return solve_in_place_inner(pivots, x, work); };
    // A sequential solve stays on the calling thread and never enters a pool.
    return work.parallel ? in_pool(threads, job) : job();
}

template <Scalar T>
Result<void> SolvePlan<T>::solve_block_in_place(const ldlt::LdltPivots<T>& pivots, std::span<T> x,
                                                std::uint64_t nrhs, PlanWork<T>& work,
                                                const parallel::Threads& threads) const {
    // Dividing avoids an overflow of n·nrhs, and testing nrhs first keeps the division from seeing
    // zero. With 11 values and nrhs 3 the quotient is 3, which passes for n = 3 and fails for n =
    // 4, where 12 values are needed.
    TOVEK_CHECK(nrhs >= 1 && x.size() / nrhs >= n, "x holds n·nrhs values");
    fit(work, nrhs, threads);
    auto job = [&] { return solve_block_inner(pivots, x, nrhs, work); };
    return work.parallel ? in_pool(threads, job) : job();
}

// The sweep alone, without D, so it has no pivot to fail on and returns nothing.
template <Scalar T>
void SolvePlan<T>::forward(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work,
                           const parallel::Threads& threads) const {
    TOVEK_CHECK(nrhs >= 1 && x.size() / nrhs >= n, "x holds n·nrhs values");
    fit(work, nrhs, threads);
    auto job = [&] {
        if (nrhs == 1) forward_single(x, work);
        else forward_block(nrhs, x, work);
    };
    if (work.parallel) in_pool(threads, job);
    else job();
}

template <Scalar T>
void SolvePlan<T>::backward(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work,
                            const parallel::Threads& threads) const {
    TOVEK_CHECK(nrhs >= 1 && x.size() / nrhs >= n, "x holds n·nrhs values");
    fit(work, nrhs, threads);
    auto job = [&] {
        if (nrhs == 1) backward_single(x, work);
        else backward_block(nrhs, x, work);
    };
    if (work.parallel) in_pool(threads, job);
    else job();
}

// The members are defined in this source file, so each one needs an explicit instantiation per
// scalar type; a sweep member added here needs its line too. The top passes are instantiated
// beside their own definitions.
#define TOVEK_SWEEPS(T)                                                                          \
    template void SolvePlan<T>::fit(PlanWork<T>&, std::uint64_t, const parallel::Threads&)       \
        const;                                                                                   \
    template void SolvePlan<T>::forward_single(std::span<T>, PlanWork<T>&) const;                \
    template void SolvePlan<T>::forward_block(std::uint64_t, std::span<T>, PlanWork<T>&) const;  \
    template void SolvePlan<T>::backward_single(std::span<T>, PlanWork<T>&) const;               \
    template void SolvePlan<T>::backward_block(std::uint64_t, std::span<T>, PlanWork<T>&) const; \
    template Result<void> SolvePlan<T>::solve_in_place_inner(const ldlt::LdltPivots<T>&,         \
                                                             std::span<T>, PlanWork<T>&) const;  \
    template Result<void> SolvePlan<T>::solve_block_inner(                                       \
        const ldlt::LdltPivots<T>&, std::span<T>, std::uint64_t, PlanWork<T>&) const;            \
    template Result<void> SolvePlan<T>::solve_in_place(const ldlt::LdltPivots<T>&, std::span<T>, \
                                                       PlanWork<T>&, const parallel::Threads&)   \
        const;                                                                                   \
    template Result<void> SolvePlan<T>::solve_block_in_place(                                    \
        const ldlt::LdltPivots<T>&, std::span<T>, std::uint64_t, PlanWork<T>&,                   \
        const parallel::Threads&) const;                                                         \
    template void SolvePlan<T>::forward(std::uint64_t, std::span<T>, PlanWork<T>&,               \
                                        const parallel::Threads&) const;                         \
    template void SolvePlan<T>::backward(std::uint64_t, std::span<T>, PlanWork<T>&,              \
                                         const parallel::Threads&) const;
TOVEK_FOR_EACH_SCALAR(TOVEK_SWEEPS)
#undef TOVEK_SWEEPS

}  // namespace tovek::numeric::supernodal
