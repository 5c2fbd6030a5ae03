// Minimum degree on the quotient graph: the elimination loop, its two steps, and the in-place
// compaction of the list store. The steps themselves are in steps.hpp, shared with minimum
// fill.

#include "ordering_core/quotient_graph/algo.hpp"

#include "steps.hpp"

namespace tovek_ordering_core::quotient_graph::algo {
namespace detail {

// Each object that owns a run marks the run's first slot with its flipped index (the entry
// it held is saved in list_start meanwhile). One forward sweep then copies every marked run
// down in store order, dropping everything unmarked (runs of absorbed objects, stale tails),
// and finally moves the partial element behind them. Stores only move down, so the copy is
// safe in place. Cost: O(n + free_pos).
void compact(Workspace& ws, std::int32_t& elem_start) {
    ws.compactions += 1;
    std::int32_t* store = ws.store.data();
    std::int32_t* list_start = ws.list_start.data();
    const std::int32_t* list_len = ws.list_len.data();
    const auto n = static_cast<std::int32_t>(ws.n);
    for (std::int32_t j = 0; j < n; ++j) {
        const std::int32_t s = list_start[j];
        if (s < 0) continue;
        list_start[j] = store[s];
        store[s] = flip(j);
    }
    std::int32_t w = 0;
    std::int32_t p = 0;
    while (p < elem_start) {
        const std::int32_t v = store[p++];
        if (v >= -1) continue;
        const std::int32_t j = flip(v);
        store[w] = list_start[j];
        list_start[j] = w++;
        for (std::int32_t t = 1; t < list_len[j]; ++t) store[w++] = store[p++];
    }
    const std::int32_t new_start = w;
    const auto free_pos = static_cast<std::int32_t>(ws.free_pos);
    for (std::int32_t q = elem_start; q < free_pos; ++q) store[w++] = store[q];
    elem_start = new_start;
    ws.free_pos = static_cast<std::size_t>(w);
}

}  // namespace detail

NewElement create_element(Workspace& ws, std::int32_t pivot) {
    return detail::create_element<detail::Rank::Degree>(ws, pivot);
}

EliminationStats finalize_step(Workspace& ws, std::int32_t pivot, NewElement element,
                               std::int32_t elem_count_before, bool aggressive) {
    return detail::finalize_step<detail::Rank::Degree>(ws, pivot, element, elem_count_before,
                                                       aggressive);
}

// Pivot search: the lowest non-empty degree bucket from min_bucket (min_bucket only falls when
// a variable is filed lower), its head being the variable inserted last.
EliminationStats run_elimination(Workspace& ws, bool aggressive) {
    EliminationStats total;
    const std::size_t n = ws.n;
    ws.cut_short = false;
    while (ws.eliminated < n) {
        if (ws.stopped()) {
            ws.cut_short = true;  // the entry point reports the stop
            return total;
        }
        std::size_t b = ws.min_bucket;
        while (b < n && ws.bucket_head[b] == -1) ++b;
        if (b >= n) break;
        ws.min_bucket = b;
        const std::int32_t pivot = ws.bucket_head[b];
        const std::int32_t next = ws.bucket_next[pivot];
        ws.bucket_head[b] = next;
        if (next != -1) ws.bucket_prev[next] = -1;

        const std::int32_t elem_count_before = ws.elem_count[pivot];
        const NewElement el = detail::create_element<detail::Rank::Degree>(ws, pivot);
        detail::accumulate(total, detail::finalize_step<detail::Rank::Degree>(
                                      ws, pivot, el, elem_count_before, aggressive));
    }
    detail::add_dense_block(ws, total);
    return total;
}

}  // namespace tovek_ordering_core::quotient_graph::algo
