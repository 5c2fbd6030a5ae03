// The top-of-tree passes: the nodes above the leaf subtrees, level by level or as a flow.
//
// Order of the subtractions from a top node's columns, the same in both kinds of pass: the
// update buffers of the leaf subtrees below it in ascending subtree order, then the top
// buffers of the top nodes below it, deepest level first and in level order within a level.
// The level pass gets it from the drivers' reduction and its scatters; the flow pass from the
// node's gather list. Both run every node of a parallel sweep with the parallel flag set, so
// they give the same bits.

#include <atomic>

#include "numeric/supernodal/solve_plan.hpp"
#include "parallel/fork_join.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"
#include "parallel/slices.hpp"

namespace tovek::numeric::supernodal {

namespace {

using u64 = std::uint64_t;

// The node step of a top node: the apex step when its panel holds at least
// `solve_apex_min_work` entries, else the plain step.
template <Scalar T>
void forward_step(const SolvePlan<T>& plan, std::uint32_t v, u64 nrhs, std::span<T> x,
                  std::span<T> out, Scratch<T>& sc, bool par) {
    const NodeView<T> nv = plan.node(v);
    if (nv.ncols * nv.ld >= plan.settings.solve_apex_min_work)
        plan.apex_forward(v, nrhs, x, out, par, sc);
    else if (nrhs == 1)
        plan.fwd_node(v, x, out, sc.node_update);
    else
        plan.fwd_node_block(v, nrhs, x, out, sc.node_update);
}

template <Scalar T>
void backward_step(const SolvePlan<T>& plan, std::uint32_t v, u64 nrhs, std::span<T> x,
                   Scratch<T>& sc, bool par) {
    const NodeView<T> nv = plan.node(v);
    if (nv.ncols * nv.ld >= plan.settings.solve_apex_min_work)
        plan.apex_backward(v, nrhs, x, par, sc);
    else if (nrhs == 1)
        plan.bwd_node(v, x, sc.gathered);
    else
        plan.bwd_node_block(v, nrhs, x, sc.gathered);
}

template <Scalar T>
void grow_scratch(Vec<Scratch<T>>& s, std::size_t n) {
    if (s.size() < n) s.resize(n);
}

}  // namespace

template <Scalar T>
void SolvePlan<T>::top_forward(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const {
    const std::size_t L = levels.size();
    if (L == 0) return;
    const std::size_t p = parallel::threads();
    const bool par = work.parallel;
    for (std::size_t d = L; d-- > 0;) {
        const auto& level = levels[d];
        const auto& off = level_off[d];
        const std::size_t k = level.size();
        const bool wide = !par || k >= p || p == 1;
        work.accum.clear();
        work.accum.resize(off[k] * nrhs, T{});
        auto block = [&](std::size_t i) {
            return std::span<T>(work.accum).subspan(off[i] * nrhs, (off[i + 1] - off[i]) * nrhs);
        };
        if (wide && par) {
            parallel::zip_mut(level, std::span<Scratch<T>>(work.node_scratch).first(k),
                              [&](std::size_t i, std::uint32_t v, Scratch<T>& sc) {
                                  forward_step(*this, v, nrhs, x, block(i), sc, true);
                              });
        } else {
            for (std::size_t i = 0; i < k; ++i)
                forward_step(*this, level[i], nrhs, x, block(i),
                             wide ? work.node_scratch[i] : work.shared_scratch, !wide);
        }
        // Scatter in level order: x[R[j]] −= B_i[j].
        for (std::size_t i = 0; i < k; ++i) {
            const auto& R = top_rows[top_index[level[i]]];
            const T* b = work.accum.data() + off[i] * nrhs;
            for (std::size_t j = 0; j < R.size(); ++j) {
                T* xr = x.data() + u64{R[j]} * nrhs;
                for (u64 r = 0; r < nrhs; ++r) xr[r] = sub(xr[r], b[j * nrhs + r]);
            }
        }
    }
}

template <Scalar T>
void SolvePlan<T>::top_backward(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const {
    const std::size_t L = levels.size();
    if (L == 0) return;
    const std::size_t p = parallel::threads();
    const bool par = work.parallel;
    for (std::size_t d = 0; d < L; ++d) {
        const auto& level = levels[d];
        const std::size_t k = level.size();
        const bool wide = !par || k >= p || p == 1;
        if (wide && par) {
            parallel::zip_mut(level, std::span<Scratch<T>>(work.node_scratch).first(k),
                              [&](std::size_t, std::uint32_t v, Scratch<T>& sc) {
                                  backward_step(*this, v, nrhs, x, sc, true);
                              });
        } else {
            for (std::size_t i = 0; i < k; ++i)
                backward_step(*this, level[i], nrhs, x,
                              wide ? work.node_scratch[i] : work.shared_scratch, !wide);
        }
    }
}

template <Scalar T>
void SolvePlan<T>::top_forward_flow(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const {
    const std::size_t F = flow_nodes.size();
    const std::size_t S = subtrees.size();
    work.accum.clear();
    work.accum.resize(flow_off[F] * nrhs, T{});
    grow_scratch(work.node_scratch, F);
    TOVEK_CHECK(work.pending.size() >= F, "fit sized the flow counters");
    for (std::size_t t = 0; t < F; ++t)
        work.pending[t] = static_cast<std::uint32_t>(flow_child_ptr[t + 1] - flow_child_ptr[t]);
    parallel::for_each(F, 1, [&](std::size_t leaf) {
        if (flow_child_ptr[leaf + 1] > flow_child_ptr[leaf]) return;  // run by its last child
        std::size_t t = leaf;
        for (;;) {
            const std::uint32_t v = flow_nodes[t];
            const u64 c = col_ptr[v];
            const u64 len = (col_ptr[v + 1] - c) * nrhs;
            T* xc = x.data() + c * nrhs;
            for (u64 g = gather_ptr[t]; g < gather_ptr[t + 1]; ++g) {
                const GatherPair pair = gather[g];
                const T* src = pair.source < S
                                   ? work.subtree_scratch[pair.source].subtree_update.data()
                                   : work.accum.data() + flow_off[pair.source - S] * nrhs;
                src += u64{pair.offset} * nrhs;
                for (u64 q = 0; q < len; ++q) xc[q] = sub(xc[q], src[q]);
            }
            const std::span<T> out = std::span<T>(work.accum).subspan(
                flow_off[t] * nrhs, (flow_off[t + 1] - flow_off[t]) * nrhs);
            forward_step(*this, v, nrhs, x, out, work.node_scratch[t], true);
            const std::uint32_t u = flow_parent[t];
            if (u == absent32) return;
            // The last child to finish goes on with the parent; acquire-release makes every
            // child's writes visible to it.
            std::atomic_ref<std::uint32_t> left(work.pending[u]);
            if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            t = u;
        }
    });
}

template <Scalar T>
void SolvePlan<T>::top_backward_flow(std::uint64_t nrhs, std::span<T> x, PlanWork<T>& work) const {
    const std::size_t F = flow_nodes.size();
    grow_scratch(work.node_scratch, F);
    // One scope for the whole pass: a task runs a chain of single children in place and spawns
    // all but the first child where the tree branches, so no wait nests deeper with the tree.
    struct Chain {
        const SolvePlan* plan;
        u64 nrhs;
        std::span<T> x;
        PlanWork<T>* work;
        std::uint32_t t;
        void operator()(parallel::Scope& sc) const {
            std::uint32_t at = t;
            for (;;) {
                backward_step(*plan, plan->flow_nodes[at], nrhs, x, work->node_scratch[at], true);
                const u64 lo = plan->flow_child_ptr[at], hi = plan->flow_child_ptr[at + 1];
                if (lo == hi) return;
                for (u64 c = lo + 1; c < hi; ++c) {
                    Chain next = *this;
                    next.t = plan->flow_children[c];
                    sc.spawn(next);
                }
                at = plan->flow_children[lo];
            }
        }
    };
    parallel::scope([&](parallel::Scope& sc) {
        for (std::uint32_t root : flow_roots) sc.spawn(Chain{this, nrhs, x, &work, root});
    });
}

#define TOVEK_TOP_PASSES(T)                                                                      \
    template void SolvePlan<T>::top_forward(std::uint64_t, std::span<T>, PlanWork<T>&) const;    \
    template void SolvePlan<T>::top_backward(std::uint64_t, std::span<T>, PlanWork<T>&) const;   \
    template void SolvePlan<T>::top_forward_flow(std::uint64_t, std::span<T>, PlanWork<T>&)      \
        const;                                                                                   \
    template void SolvePlan<T>::top_backward_flow(std::uint64_t, std::span<T>, PlanWork<T>&)     \
        const;
TOVEK_FOR_EACH_SCALAR(TOVEK_TOP_PASSES)
#undef TOVEK_TOP_PASSES

}  // namespace tovek::numeric::supernodal
