// The layout kept from a built solve plan and the plan of a later factor copied from it.

#include "numeric/supernodal/plan_layout.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "logging.hpp"
#include "numeric/supernodal/plan_lists.hpp"

namespace tovek::numeric::supernodal {

namespace {

// A copy of `v` at v's own capacity, so that a copied plan reports the bytes of a built one.
template <class X>
Vec<X> same_capacity(const Vec<X>& v) {
    Vec<X> out;
    out.reserve(v.capacity());
    out.assign(v.begin(), v.end());
    return out;
}
template <class X>
Vec<Vec<X>> same_capacity(const Vec<Vec<X>>& v) {
    Vec<Vec<X>> out;
    out.reserve(v.capacity());
    for (const Vec<X>& inner : v) out.push_back(same_capacity(inner));
    return out;
}
Vec<Subtree> same_capacity(const Vec<Subtree>& v) {
    Vec<Subtree> out;
    out.reserve(v.capacity());
    for (const Subtree& s : v) out.push_back({same_capacity(s.nodes), same_capacity(s.rows)});
    return out;
}

// The lists of the layout that a plan and a kept layout share, copied from `from` into `to` at
// their capacities.
template <class To, class From>
void copy_lists(To& to, const From& from) {
    to.subtrees = same_capacity(from.subtrees);
    to.levels = same_capacity(from.levels);
    to.top_rows = same_capacity(from.top_rows);
    to.top_index = same_capacity(from.top_index);
    to.level_off = same_capacity(from.level_off);
    to.flow_nodes = same_capacity(from.flow_nodes);
    to.flow_roots = same_capacity(from.flow_roots);
    to.flow_parent = same_capacity(from.flow_parent);
    to.flow_child_ptr = same_capacity(from.flow_child_ptr);
    to.flow_children = same_capacity(from.flow_children);
    to.flow_off = same_capacity(from.flow_off);
    to.gather_ptr = same_capacity(from.gather_ptr);
    to.gather = same_capacity(from.gather);
}

// Panel k's parent as `from_panels` takes it from `parents` (given one per panel).
std::uint32_t given_parent(std::span<const std::uint64_t> parents, std::uint32_t k) {
    const std::uint64_t K = parents.size();
    return parents[k] < K && parents[k] > k ? static_cast<std::uint32_t>(parents[k]) : absent32;
}

// The owner panel of every position of a factor with column pointer `cp`.
Vec<std::uint32_t> owners(std::span<const std::uint32_t> cp, std::uint64_t n) {
    Vec<std::uint32_t> owner(n, 0);
    for (std::uint32_t k = 0; k + 1 < cp.size(); ++k)
        for (std::uint32_t c = cp[k]; c < cp[k + 1]; ++c) owner[c] = k;
    return owner;
}

// The parents `from_panels` derives for `factor` (see its parent rule).
template <Scalar T>
Vec<std::uint32_t> effective_parents(const PanelFactor<T>& f,
                                     std::span<const std::uint64_t> parents) {
    const std::uint32_t K = static_cast<std::uint32_t>(f.col_ptr.size() - 1);
    Vec<std::uint32_t> parent(K, absent32);
    if (parents.size() == K) {
        for (std::uint32_t k = 0; k < K; ++k) parent[k] = given_parent(parents, k);
        return parent;
    }
    const Vec<std::uint32_t> owner = owners(f.col_ptr, f.n);
    for (std::uint32_t k = 0; k < K; ++k)
        if (f.row_off[k + 1] > f.row_off[k]) parent[k] = owner[f.rows[f.row_off[k]]];
    return parent;
}

// The slots of `f` on `layout` when the layout was made for the same structure (see
// `plan_from_panels`), else nothing.
template <Scalar T>
std::optional<Vec<std::uint32_t>> slots_on(const PlanLayout& layout, const PanelFactor<T>& f,
                                           std::span<const std::uint64_t> parents,
                                           const numeric::SolveSettings& settings) {
    if (layout.n != f.n || layout.leaf_subtrees != settings.solve_leaf_subtrees ||
        !std::ranges::equal(layout.col_ptr, f.col_ptr) ||
        !std::ranges::equal(layout.row_off, f.row_off) || layout.owner.size() != f.rows.size())
        return std::nullopt;
    const std::uint32_t K = static_cast<std::uint32_t>(f.col_ptr.size() - 1);
    const auto& cp = f.col_ptr;
    Vec<std::uint32_t> slot(f.rows.size());
    for (std::size_t j = 0; j < f.rows.size(); ++j) {
        const std::uint32_t z = layout.owner[j];
        const std::uint32_t d = f.rows[j] - cp[z];
        if (d >= cp[z + 1] - cp[z]) return std::nullopt;  // a row before cp[z] wraps too
        slot[j] = layout.base[j] == absent32 ? absent32 : layout.base[j] + d;
    }
    // Every row has its owner of the layout, so a derived parent is the owner of the first row
    // there.
    for (std::uint32_t k = 0; k < K; ++k) {
        const std::uint32_t p = parents.size() == K ? given_parent(parents, k)
                                : f.row_off[k + 1] > f.row_off[k] ? layout.owner[f.row_off[k]]
                                                                  : absent32;
        if (p != layout.parent[k]) return std::nullopt;
    }
    return slot;
}

}  // namespace

template <Scalar T>
PlanLayout PlanLayout::of(const SolvePlan<T>& plan, Vec<std::uint32_t> parent) {
    PlanLayout l;
    l.n = plan.n;
    l.leaf_subtrees = plan.settings.solve_leaf_subtrees;
    l.flags = plan.flags;
    l.col_ptr = same_capacity(plan.col_ptr);
    l.row_off = same_capacity(plan.row_off);
    l.parent = std::move(parent);
    const Vec<std::uint32_t> owner = owners(plan.col_ptr, plan.n);
    l.owner.resize(plan.rows.size());
    l.base.resize(plan.rows.size());
    for (std::size_t j = 0; j < plan.rows.size(); ++j) {
        const std::uint32_t z = owner[plan.rows[j]];
        l.owner[j] = z;
        l.base[j] = plan.slot[j] == absent32 ? absent32
                                             : plan.slot[j] - (plan.rows[j] - plan.col_ptr[z]);
    }
    copy_lists(l, plan);
    return l;
}

std::uint64_t PlanLayout::heap_bytes() const noexcept {
    return 4 * (col_ptr.capacity() + parent.capacity() + owner.capacity() + base.capacity()) +
           8 * row_off.capacity() + shared_list_bytes(*this);
}

std::array<std::shared_ptr<const PlanLayout>, LayoutCache::capacity> LayoutCache::layouts()
    const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return layouts_;
}

bool LayoutCache::offer(std::shared_ptr<const PlanLayout> layout) {
    // Two factors of one structure built at once offer equal layouts: the second is not kept,
    // so that the other place stays free for a plan of another structure.
    auto same = [&](const PlanLayout& k) {
        return k.n == layout->n && k.leaf_subtrees == layout->leaf_subtrees &&
               std::ranges::equal(k.col_ptr, layout->col_ptr) &&
               std::ranges::equal(k.row_off, layout->row_off) &&
               std::ranges::equal(k.parent, layout->parent) &&
               std::ranges::equal(k.owner, layout->owner);
    };
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : layouts_) {
        if (slot != nullptr && same(*slot)) return false;
        if (slot == nullptr) {
            slot = std::move(layout);
            return true;
        }
    }
    return false;
}

std::uint64_t LayoutCache::heap_bytes() const {
    std::uint64_t b = 0;
    for (const auto& l : layouts())
        if (l != nullptr) b += l->heap_bytes();
    return b;
}

template <Scalar T>
SolvePlan<T> plan_from_panels(PanelFactor<T> factor, std::span<const std::uint64_t> parents,
                              bool unit, const numeric::SolveSettings& settings,
                              LayoutCache& cache) {
    const auto kept = cache.layouts();
    for (const auto& layout : kept) {
        if (layout == nullptr) continue;
        auto slot = slots_on(*layout, factor, parents, settings);
        if (!slot) continue;
        // The steps of `from_panels` that read values, then the layout's lists.
        SolvePlan<T> plan = SolvePlan<T>::with_panels(std::move(factor), unit, settings);
        plan.slot = std::move(*slot);
        copy_lists(plan, *layout);
        plan.flags = layout->flags;
        // The copied plan says what the built one said of its structure.
        if (plan.flags != 0 && tovek::enabled(LogLevel::Debug))
            tovek::debug("solve layout: structure not tree-nested, sequential sweeps");
        return plan;
    }
    const bool room = std::ranges::any_of(kept, [](const auto& l) { return l == nullptr; });
    Vec<std::uint32_t> parent;
    if (room) parent = effective_parents(factor, parents);
    SolvePlan<T> plan = SolvePlan<T>::from_panels(std::move(factor), parents, unit, settings);
    if (room) cache.offer(std::make_shared<const PlanLayout>(PlanLayout::of(plan, std::move(parent))));
    return plan;
}

#define TOVEK_INSTANTIATE(T)                                                                 \
    template PlanLayout PlanLayout::of<T>(const SolvePlan<T>&, Vec<std::uint32_t>);          \
    template SolvePlan<T> plan_from_panels<T>(PanelFactor<T>, std::span<const std::uint64_t>, \
                                              bool, const numeric::SolveSettings&,           \
                                              LayoutCache&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::supernodal
