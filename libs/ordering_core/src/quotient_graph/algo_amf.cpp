// Minimum fill on the quotient graph: the minimum-degree elimination with variables ranked by
// an estimate of the fill their elimination creates, divided by their weight plus one.
//
// Buckets: 2n + 2 lists. Scores 1..n have a bucket each; larger scores share coarse buckets
// n + 1 .. 2n of width max(1, n / 8), searched linearly for their smallest score.

#include <cmath>

#include "ordering_core/quotient_graph/algo.hpp"
#include "steps.hpp"

namespace tovek_ordering_core::quotient_graph::algo {

std::size_t amf_bucket(std::int64_t score, std::size_t n) noexcept {
    if (score <= 0) return 0;
    const auto s = static_cast<std::uint64_t>(score);
    if (s <= n) return static_cast<std::size_t>(s);
    const std::uint64_t width = std::max<std::uint64_t>(1, n / 8);
    return static_cast<std::size_t>(std::min<std::uint64_t>(2 * n, n + (s - n) / width));
}

std::int64_t amf_score(double ratio, std::size_t n) noexcept {
    constexpr double limit = 2147483646.0;
    double rounded;
    if (ratio < limit) {
        rounded = std::round(ratio);
    } else {
        // A ratio at the limit or above is scaled down by n; this can rank it below a ratio
        // just under the limit.
        const double scaled = ratio / (n == 0 ? 1.0 : static_cast<double>(n));
        if (!(scaled < limit)) return 2147483646;
        rounded = std::round(scaled);
    }
    if (rounded < 2.0) return 1;
    return static_cast<std::int64_t>(rounded);
}

std::optional<std::int32_t> select_pivot_amf(Workspace& ws) {
    const std::size_t n = ws.n;
    const std::size_t n_buckets = ws.bucket_head.size();
    std::size_t b = ws.min_bucket;
    while (b < n_buckets && ws.bucket_head[b] == -1) ++b;
    if (b >= n_buckets) return std::nullopt;
    ws.min_bucket = b;
    std::int32_t pivot = ws.bucket_head[b];
    if (b > n) {
        // A coarse bucket: its smallest score, the one nearest the head among equals.
        for (std::int32_t v = ws.bucket_next[pivot]; v != -1; v = ws.bucket_next[v]) {
            if (ws.score[v] < ws.score[pivot]) pivot = v;
        }
    }
    const std::int32_t prev = ws.bucket_prev[pivot];
    const std::int32_t next = ws.bucket_next[pivot];
    if (next != -1) ws.bucket_prev[next] = prev;
    if (prev != -1) {
        ws.bucket_next[prev] = next;
    } else {
        ws.bucket_head[b] = next;
    }
    return pivot;
}

NewElement create_element_amf(Workspace& ws, std::int32_t pivot) {
    return detail::create_element<detail::Rank::Fill>(ws, pivot);
}

EliminationStats finalize_step_amf(Workspace& ws, std::int32_t pivot, NewElement element,
                                   std::int32_t elem_count_before) {
    return detail::finalize_step<detail::Rank::Fill>(ws, pivot, element, elem_count_before, true);
}

EliminationStats run_elimination_amf(Workspace& ws) {
    EliminationStats total;
    ws.cut_short = false;
    while (ws.eliminated < ws.n) {
        if (ws.stopped()) {
            ws.cut_short = true;  // the entry point reports the stop
            return total;
        }
        const std::optional<std::int32_t> pivot = select_pivot_amf(ws);
        if (!pivot) break;
        const std::int32_t elem_count_before = ws.elem_count[*pivot];
        const NewElement el = detail::create_element<detail::Rank::Fill>(ws, *pivot);
        detail::accumulate(total, detail::finalize_step<detail::Rank::Fill>(
                                      ws, *pivot, el, elem_count_before, true));
    }
    detail::add_dense_block(ws, total);
    return total;
}

}  // namespace tovek_ordering_core::quotient_graph::algo
