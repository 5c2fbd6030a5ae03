#include "numeric/ldlt/chain_update.hpp"

// The pass keeps, per source, the first of its positions that no tile has reached yet: the
// positions' global rows ascend, so each tile takes the next run of them. Within a source the
// fronts come in the order given; they hold different entries, so that order changes no sum.

#include <algorithm>
#include <limits>

#include "numeric/ldlt/narrow_kernel.hpp"
#include "numeric/ldlt/update_detail.hpp"
#include "numeric/solver_settings.hpp"

namespace tovek::numeric::ldlt {
namespace {

/// Span `span` of front `front`, whose source is supernode `src`.
struct Entry {
    std::uint32_t src = 0;
    std::uint32_t front = 0;
    std::size_t span = 0;
};

}  // namespace

template <Scalar T>
Result<void> ll_update_chain(std::span<const ChainFront<T>> fronts, std::size_t row_tile,
                             const std::atomic<bool>* interrupt) {
    const std::size_t rt = std::max<std::size_t>(row_tile, 1);
    // 1. Every span that updates something, sources ascending, fronts in order within one.
    Vec<Entry> order;
    for (std::size_t j = 0; j < fronts.size(); ++j) {
        TOVEK_ASSERT(fronts[j].sources.size() == fronts[j].spans.size(), "a source per span");
        for (std::size_t i = 0; i < fronts[j].spans.size(); ++i) {
            const UpdateSpan<T>& s = fronts[j].spans[i];
            TOVEK_ASSERT(s.k < narrow_source_k, "narrow sources only");
            if (s.lo < s.hi)
                order.push_back(Entry{fronts[j].sources[i], static_cast<std::uint32_t>(j), i});
        }
    }
    if (order.empty()) return {};
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry& x, const Entry& y) { return x.src < y.src; });
    const auto span_of = [&](const Entry& q) -> const UpdateSpan<T>& {
        return fronts[q.front].spans[q.span];
    };

    // 2. W and the front column of each span column, formed once for all the tiles.
    Vec<std::size_t> w_at(order.size() + 1, 0), c_at(order.size() + 1, 0);
    for (std::size_t q = 0; q < order.size(); ++q) {
        const UpdateSpan<T>& s = span_of(order[q]);
        w_at[q + 1] = w_at[q] + (s.hi - s.lo) * s.k;
        c_at[q + 1] = c_at[q] + (s.hi - s.lo);
    }
    Vec<T> w(w_at.back());
    Vec<T*> cols(c_at.back());
    for (std::size_t q = 0; q < order.size(); ++q) {
        const UpdateSpan<T>& s = span_of(order[q]);
        const UpdateTarget<T>& tg = fronts[order[q].front].target;
        detail::fill_w(s, s.lo, s.hi - s.lo, w.data() + w_at[q]);
        for (std::size_t t = s.lo; t < s.hi; ++t)
            cols[c_at[q] + t - s.lo] = tg.front.data() + (s.rows_below[t] - tg.first) * tg.nrow;
    }

    // 3. The sources (runs of equal `src`), each from the first position any front reads.
    Vec<std::size_t> group_at{0}, cursor;
    for (std::size_t q = 0; q < order.size(); ++q) {
        if (q + 1 == order.size() || order[q + 1].src != order[q].src) group_at.push_back(q + 1);
    }
    const std::size_t groups = group_at.size() - 1;
    for (std::size_t g = 0; g < groups; ++g) {
        std::size_t lo = span_of(order[group_at[g]]).lo;
        for (std::size_t q = group_at[g]; q < group_at[g + 1]; ++q)
            lo = std::min(lo, span_of(order[q]).lo);
        cursor.push_back(lo);
    }

    // 4. Tile bounds: every rt-th of the fronts' merged rows, then past every row.
    Vec<std::uint32_t> merged;
    for (const ChainFront<T>& f : fronts) merged.insert(merged.end(), f.rows.begin(), f.rows.end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    Vec<std::uint64_t> bounds;
    for (std::size_t i = rt; i < merged.size(); i += rt) bounds.push_back(merged[i]);
    bounds.push_back(std::numeric_limits<std::uint64_t>::max());

    // 5. Per tile, per source, the source's positions in the tile once for all its fronts.
    Vec<std::uint32_t> places;
    Vec<NarrowFront<T>> here;
    for (const std::uint64_t bound : bounds) {
        for (std::size_t g = 0; g < groups; ++g) {
            if (flag_set(interrupt)) return fail(TovekError::interrupted());
            const UpdateSpan<T>& s = span_of(order[group_at[g]]);
            const std::size_t nb = s.rows_below.size();
            const std::size_t a = cursor[g];
            std::size_t b = a;
            while (b < nb && s.rows_below[b] < bound) ++b;
            cursor[g] = b;
            if (a == b) continue;
            if (g + 1 < groups) {
                const UpdateSpan<T>& next = span_of(order[group_at[g + 1]]);
                narrow_prefetch<T>(next.panel.data() + next.k, next.nrow, next.k, cursor[g + 1],
                                   next.rows_below.size());
            }
            const std::size_t members = group_at[g + 1] - group_at[g];
            if (places.size() < members * (b - a)) places.resize(members * (b - a));
            here.clear();
            std::size_t from_min = b;
            for (std::size_t q = group_at[g]; q < group_at[g + 1]; ++q) {
                const UpdateSpan<T>& sq = span_of(order[q]);
                const std::size_t from = std::max(a, sq.lo);
                if (from >= b) continue;
                const std::span<const std::uint32_t> map = fronts[order[q].front].target.map;
                std::uint32_t* at = places.data() + here.size() * (b - a) - a;  // by position
                for (std::size_t u = from; u < b; ++u) at[u] = map[s.rows_below[u]];
                here.push_back(NarrowFront<T>{w.data() + w_at[q], sq.hi - sq.lo, sq.hi - sq.lo,
                                              sq.lo, cols.data() + c_at[q], at});
                from_min = std::min(from_min, from);
            }
            if (here.empty()) continue;
            narrow_apply_shared<T>(s.panel.data() + s.k, s.nrow, s.k, from_min, b, here);
        }
    }
    return {};
}

#define TOVEK_INSTANTIATE(T)                                                                   \
    template Result<void> ll_update_chain<T>(std::span<const ChainFront<T>>, std::size_t,     \
                                             const std::atomic<bool>*);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
