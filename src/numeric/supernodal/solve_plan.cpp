// Solve-plan construction: parent forest, subtree work and the cut into top nodes and leaf
// subtrees, ancestor buffers cut at the farthest reached ancestor, slots with the nesting test,
// the sequential fallback, and the flow graph with its gather lists.
//
// This file is longer than one concept usually is because the steps share a dozen per-node
// arrays; splitting them would pass those arrays around for no gain in clarity.

#include "numeric/supernodal/solve_plan.hpp"

#include <algorithm>
#include <numeric>

#include "numeric/supernodal/layout_size.hpp"
#include "numeric/supernodal/plan_lists.hpp"
#include "numeric/supernodal/sweep_kernels_detail.hpp"
#include "logging.hpp"

namespace tovek::numeric::supernodal {

namespace {

using detail::reciprocal;  // the same formula for the construction and the refill

// A list of k entries at the capacity that growing it one entry at a time gives (1 for one
// entry, else at least 4, doubling).
template <class X>
void reserve_grown(Vec<X>& v, std::uint64_t k) {
    v.reserve(k <= 1 ? k : growth_capacity(k));
}

}  // namespace

template <Scalar T>
SolvePlan<T> SolvePlan<T>::with_panels(PanelFactor<T> factor, bool unit,
                                       const numeric::SolveSettings& settings) {
    SolvePlan plan;
    plan.n = factor.n;
    plan.settings = settings;
    plan.settings.solve_block = std::max<std::uint64_t>(settings.solve_block, 1);
    plan.settings.solve_ancestor_chunk = std::max<std::uint64_t>(settings.solve_ancestor_chunk, 1);

    // 1. Column pointer (exact length).
    plan.col_ptr.reserve(factor.col_ptr.size());
    plan.col_ptr.assign(factor.col_ptr.begin(), factor.col_ptr.end());
    plan.row_off = std::move(factor.row_off);
    plan.rows = std::move(factor.rows);
    plan.val_off = std::move(factor.val_off);
    plan.values = std::move(factor.values);

    // 2. Reciprocal diagonal.
    if (!unit) {
        const auto& cp = plan.col_ptr;
        plan.inv_diag.reserve(plan.n);
        for (std::size_t k = 0; k + 1 < cp.size(); ++k) {
            const std::uint64_t nc = cp[k + 1] - cp[k];
            const std::uint64_t ld = nc + (plan.row_off[k + 1] - plan.row_off[k]);
            for (std::uint64_t i = 0; i < nc; ++i)
                plan.inv_diag.push_back(reciprocal(plan.values[plan.val_off[k] + i * (ld + 1)]));
        }
    }
    return plan;
}

template <Scalar T>
SolvePlan<T> SolvePlan<T>::from_panels(PanelFactor<T> factor,
                                       std::span<const std::uint64_t> parents, bool unit,
                                       const numeric::SolveSettings& settings) {
    SolvePlan plan = with_panels(std::move(factor), unit, settings);
    const std::uint32_t K = static_cast<std::uint32_t>(plan.col_ptr.size() - 1);
    const auto& cp = plan.col_ptr;
    auto ncols = [&](std::uint32_t k) -> std::uint64_t { return cp[k + 1] - cp[k]; };
    auto nrows = [&](std::uint32_t k) { return plan.row_off[k + 1] - plan.row_off[k]; };
    // Column owners.
    Vec<std::uint32_t> owner(plan.n, 0);
    for (std::uint32_t k = 0; k < K; ++k)
        for (std::uint32_t c = cp[k]; c < cp[k + 1]; ++c) owner[c] = k;

    // 3. Parent forest; children ascending (children are found in ascending order).
    Vec<std::uint32_t> parent(K, absent32);
    if (parents.size() == K) {
        for (std::uint32_t x = 0; x < K; ++x)
            if (parents[x] < K && parents[x] > x) parent[x] = static_cast<std::uint32_t>(parents[x]);
    } else {
        for (std::uint32_t w = 0; w < K; ++w)
            if (nrows(w) > 0) parent[w] = owner[plan.rows[plan.row_off[w]]];
    }
    Vec<std::uint64_t> child_ptr(K + 1, 0);
    for (std::uint32_t s = 0; s < K; ++s)
        if (parent[s] != absent32) ++child_ptr[parent[s] + 1];
    for (std::uint32_t s = 0; s < K; ++s) child_ptr[s + 1] += child_ptr[s];
    Vec<std::uint32_t> children(child_ptr[K]);
    {
        Vec<std::uint64_t> fill(child_ptr.begin(), child_ptr.end() - 1);
        for (std::uint32_t s = 0; s < K; ++s)
            if (parent[s] != absent32) children[fill[parent[s]]++] = s;
    }

    // 4. Subtree work and the target.
    Vec<std::uint64_t> work(K, 0);
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < K; ++k) {
        work[k] += ncols(k) * (ncols(k) + nrows(k));
        if (parent[k] != absent32) work[parent[k]] += work[k];
        else total += work[k];
    }
    const std::uint64_t target = total / std::max<std::uint64_t>(settings.solve_leaf_subtrees, 1);

    // 5. Cut: a top node has work above the target and children; the order of examination does
    //    not matter, so a descending sweep (parents first) gives the same partition as a queue.
    Vec<std::uint8_t> top(K, 0);
    Vec<std::uint32_t> sub(K, absent32);  // subtree of each node
    Vec<std::uint32_t> roots;
    for (std::uint32_t k = K; k-- > 0;) {
        const std::uint32_t p = parent[k];
        const bool reachable = p == absent32 || top[p];
        if (reachable && work[k] > target && child_ptr[k + 1] > child_ptr[k]) top[k] = 1;
        else if (reachable) roots.push_back(k);
    }
    std::sort(roots.begin(), roots.end());
    for (std::uint32_t i = 0; i < roots.size(); ++i) sub[roots[i]] = i;
    for (std::uint32_t k = K; k-- > 0;)
        if (!top[k] && sub[k] == absent32) sub[k] = sub[parent[k]];

    // 6. Ancestor columns; 8. depths of the top nodes.
    Vec<std::uint64_t> anc(K, 0);
    for (std::uint32_t k = K; k-- > 0;)
        if (parent[k] != absent32) anc[k] = anc[parent[k]] + ncols(parent[k]);
    Vec<std::uint32_t> flow_nodes;
    for (std::uint32_t k = 0; k < K; ++k)
        if (top[k]) flow_nodes.push_back(k);

    // 7, 9, 10. Slots and the nesting test; the reach of each buffer is the end of the farthest
    //           ancestor a row falls in.
    plan.slot.assign(plan.rows.size(), absent32);
    Vec<std::uint32_t> pos(K, absent32);
    bool nested = true;
    auto place_ancestors = [&](std::uint32_t from, bool set) {
        std::uint64_t o = 0;
        for (std::uint32_t a = parent[from]; a != absent32; a = parent[a]) {
            pos[a] = set ? static_cast<std::uint32_t>(o) : absent32;
            o += ncols(a);
        }
    };
    // Slots of the rows of node h outside `inside` (a subtree index, or absent32); returns the
    // reach, raising it over the rows placed.
    auto place_rows = [&](std::uint32_t h, std::uint32_t inside, std::uint64_t reach) {
        for (std::uint64_t j = plan.row_off[h]; j < plan.row_off[h + 1]; ++j) {
            const std::uint32_t z = owner[plan.rows[j]];
            if (inside != absent32 && !top[z] && sub[z] == inside) continue;
            if (pos[z] == absent32) {
                nested = false;
                continue;
            }
            plan.slot[j] = pos[z] + (plan.rows[j] - cp[z]);
            reach = std::max<std::uint64_t>(reach, pos[z] + ncols(z));
        }
        return reach;
    };
    Vec<std::uint64_t> sub_reach(roots.size(), 0), top_reach(flow_nodes.size(), 0);
    Vec<Vec<std::uint32_t>> sub_nodes(roots.size());
    {
        Vec<std::uint64_t> size(roots.size(), 0);
        for (std::uint32_t k = 0; k < K; ++k)
            if (!top[k]) ++size[sub[k]];
        for (std::uint32_t i = 0; i < roots.size(); ++i) reserve_grown(sub_nodes[i], size[i]);
        for (std::uint32_t k = 0; k < K; ++k)
            if (!top[k]) sub_nodes[sub[k]].push_back(k);
    }
    for (std::uint32_t i = 0; i < roots.size(); ++i) {
        place_ancestors(roots[i], true);
        for (std::uint32_t h : sub_nodes[i]) sub_reach[i] = place_rows(h, i, sub_reach[i]);
        place_ancestors(roots[i], false);
    }
    for (std::uint32_t t = 0; t < flow_nodes.size(); ++t) {
        place_ancestors(flow_nodes[t], true);
        top_reach[t] = place_rows(flow_nodes[t], absent32, 0);
        place_ancestors(flow_nodes[t], false);
    }
    // The columns of the ancestors of `from`, nearest first, up to `reach` entries. An
    // ancestor that fits the reserved length is written as one run; past it, entries are
    // appended one at a time, so the list's capacity grows as it always has.
    auto ancestor_columns = [&](std::uint32_t from, std::uint64_t reach) {
        Vec<std::uint32_t> out;
        out.reserve(reach);
        for (std::uint32_t a = parent[from]; a != absent32 && out.size() < reach; a = parent[a]) {
            const std::uint32_t lo = cp[a], hi = cp[a + 1];
            const std::size_t old = out.size();
            if (old + (hi - lo) <= out.capacity()) {
                out.resize(old + (hi - lo));
                std::iota(out.begin() + static_cast<std::ptrdiff_t>(old), out.end(), lo);
            } else {
                for (std::uint32_t c = lo; c < hi; ++c) out.push_back(c);
            }
        }
        return out;
    };

    if (nested) {
        plan.subtrees.reserve(roots.size());
        for (std::uint32_t i = 0; i < roots.size(); ++i)
            plan.subtrees.push_back({std::move(sub_nodes[i]), ancestor_columns(roots[i], sub_reach[i])});
        Vec<std::uint32_t> depth(K, 0);
        std::uint32_t nlevels = 0;
        for (std::uint32_t k = K; k-- > 0;)
            if (top[k]) {
                depth[k] = parent[k] == absent32 ? 0 : depth[parent[k]] + 1;
                nlevels = std::max(nlevels, depth[k] + 1);
            }
        Vec<std::uint64_t> count(nlevels, 0);
        for (std::uint32_t k : flow_nodes) ++count[depth[k]];
        plan.levels.resize(nlevels);
        for (std::uint32_t d = 0; d < nlevels; ++d) plan.levels[d].reserve(growth_capacity(count[d]));
        for (std::uint32_t k : flow_nodes) plan.levels[depth[k]].push_back(k);
        plan.top_rows.reserve(flow_nodes.size());
        for (std::uint32_t t = 0; t < flow_nodes.size(); ++t)
            plan.top_rows.push_back(ancestor_columns(flow_nodes[t], top_reach[t]));
    } else {
        // 11. Sequential fallback: every panel a flow node, one level each, descending.
        if (tovek::enabled(LogLevel::Debug))
            tovek::debug("solve layout: structure not tree-nested, sequential sweeps");
        plan.flags = 1;
        std::fill(plan.slot.begin(), plan.slot.end(), absent32);
        flow_nodes.resize(K);
        for (std::uint32_t k = 0; k < K; ++k) flow_nodes[k] = k;
        plan.levels.resize(K);
        for (std::uint32_t d = 0; d < K; ++d) plan.levels[d].push_back(K - 1 - d);
        plan.top_rows.resize(K);
    }
    flow_nodes.shrink_to_fit();
    plan.flow_nodes = std::move(flow_nodes);
    const std::uint32_t m = static_cast<std::uint32_t>(plan.flow_nodes.size());

    // 12. Flow index.
    plan.top_index.assign(K, absent32);
    for (std::uint32_t i = 0; i < m; ++i) plan.top_index[plan.flow_nodes[i]] = i;
    // 13. Level offsets.
    plan.level_off.resize(plan.levels.size());
    for (std::size_t d = 0; d < plan.levels.size(); ++d) {
        auto& lo = plan.level_off[d];
        lo.push_back(0);
        for (std::uint32_t v : plan.levels[d])
            lo.push_back(lo.back() + plan.top_rows[plan.top_index[v]].size());
    }
    // 14-16. Flow parent, children and roots.
    plan.flow_parent.assign(m, absent32);
    plan.flow_child_ptr.assign(m + 1, 0);
    for (std::uint32_t i = 0; i < m; ++i) {
        const std::uint32_t p = parent[plan.flow_nodes[i]];
        if (p == absent32) {
            plan.flow_roots.push_back(i);
        } else {
            plan.flow_parent[i] = plan.top_index[p];
            ++plan.flow_child_ptr[plan.flow_parent[i] + 1];
        }
    }
    for (std::uint32_t i = 0; i < m; ++i) plan.flow_child_ptr[i + 1] += plan.flow_child_ptr[i];
    plan.flow_children.resize(plan.flow_child_ptr[m]);
    {
        Vec<std::uint64_t> fill(plan.flow_child_ptr.begin(), plan.flow_child_ptr.end() - 1);
        for (std::uint32_t i = 0; i < m; ++i)
            if (plan.flow_parent[i] != absent32) plan.flow_children[fill[plan.flow_parent[i]]++] = i;
    }
    plan.flow_roots.shrink_to_fit();
    // 17. Flow offsets.
    plan.flow_off.reserve(m + 1);
    plan.flow_off.push_back(0);
    for (std::uint32_t i = 0; i < m; ++i)
        plan.flow_off.push_back(plan.flow_off.back() + plan.top_rows[i].size());

    // 18. Gather lists (nested layout only): every subtree, then the top nodes from the deepest
    //     level up, hand each ancestor inside their buffer one pair.
    Vec<Vec<GatherPair>> lists(m);
    if (!plan.flags) {
        const std::uint32_t S = static_cast<std::uint32_t>(plan.subtrees.size());
        auto walk = [&](std::uint32_t from, std::uint32_t source, std::uint64_t len) {
            std::uint64_t o = 0;
            for (std::uint32_t a = parent[from]; a != absent32 && o < len; a = parent[a]) {
                lists[plan.top_index[a]].push_back({source, static_cast<std::uint32_t>(o)});
                o += ncols(a);
            }
        };
        for (std::uint32_t s = 0; s < S; ++s)
            walk(plan.subtrees[s].nodes.back(), s, plan.subtrees[s].rows.size());
        for (std::size_t d = plan.levels.size(); d-- > 0;)
            for (std::uint32_t v : plan.levels[d]) {
                const std::uint32_t t = plan.top_index[v];
                walk(v, S + t, plan.top_rows[t].size());
            }
    }
    plan.gather_ptr.reserve(m + 1);
    plan.gather_ptr.push_back(0);
    for (const auto& l : lists) plan.gather_ptr.push_back(plan.gather_ptr.back() + l.size());
    plan.gather.reserve(plan.gather_ptr.back());
    for (const auto& l : lists) plan.gather.insert(plan.gather.end(), l.begin(), l.end());
    return plan;
}

template <Scalar T>
void SolvePlan<T>::refill(PanelFactor<T> panels, std::span<const std::uint64_t> parents,
                          bool unit, const numeric::SolveSettings& fresh) {
    // The reuse test, in order, stopping at the first difference.
    const bool reuse =
        fresh.solve_leaf_subtrees == settings.solve_leaf_subtrees &&
        std::max<std::uint64_t>(fresh.solve_block, 1) == settings.solve_block &&
        std::max<std::uint64_t>(fresh.solve_ancestor_chunk, 1) == settings.solve_ancestor_chunk &&
        fresh.solve_apex_min_work == settings.solve_apex_min_work &&
        fresh.solve_par_min_work == settings.solve_par_min_work && panels.n == n &&
        unit == inv_diag.empty() && std::ranges::equal(panels.col_ptr, col_ptr) &&
        std::ranges::equal(panels.val_off, val_off) &&
        std::ranges::equal(panels.row_off, row_off) && std::ranges::equal(panels.rows, rows);
    if (!reuse) {
        *this = from_panels(std::move(panels), parents, unit, fresh);
        return;
    }
    values = std::move(panels.values);
    spare_rows = std::move(panels.rows);
    const std::size_t K = col_ptr.size() - 1;
    if (!unit && K > 0) {
        // The same formula, in the same column order, as the construction.
        for (std::size_t s = 0; s < K; ++s) {
            const std::uint64_t nc = col_ptr[s + 1] - col_ptr[s];
            const std::uint64_t ld = nc + (row_off[s + 1] - row_off[s]);
            for (std::uint64_t j = 0; j < nc; ++j)
                inv_diag[col_ptr[s] + j] = reciprocal(values[val_off[s] + j * (ld + 1)]);
        }
    }
}

template <Scalar T>
std::uint64_t SolvePlan<T>::heap_bytes() const noexcept {
    return 4 * (col_ptr.capacity() + rows.capacity() + slot.capacity() + spare_rows.capacity()) +
           8 * (row_off.capacity() + val_off.capacity()) +
           sizeof(T) * (values.capacity() + inv_diag.capacity()) + shared_list_bytes(*this);
}

TOVEK_INSTANTIATE_SCALARS(struct SolvePlan)

}  // namespace tovek::numeric::supernodal
