// Construction of the quotient graph: list store, dense threshold, initial buckets.

#include "ordering_core/quotient_graph/workspace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovek_ordering_core::quotient_graph {
namespace {

constexpr auto index_max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

// T = min(n, max(16, base)); base = n - 2 for a negative alpha, else trunc(alpha * sqrt(n)),
// where NaN gives 0 and values of 2^64 and above saturate.
std::size_t dense_threshold(std::size_t n, double dense_alpha) noexcept {
    std::size_t base = 0;
    if (dense_alpha < 0.0) {
        base = n < 2 ? 0 : n - 2;
    } else {
        const double b = dense_alpha * std::sqrt(static_cast<double>(n));
        if (std::isnan(b)) {
            base = 0;
        } else if (b >= 18446744073709551616.0) {
            base = std::numeric_limits<std::size_t>::max();
        } else {
            base = static_cast<std::size_t>(b);
        }
    }
    return std::min(n, std::max<std::size_t>(16, base));
}

OrderingResult<Workspace> Workspace::new_with_n_buckets(const CscPattern& pattern,
                                                       double dense_alpha,
                                                       std::size_t n_buckets) {
    const std::size_t n = pattern.n();
    if (n >= index_max) return std::unexpected(OrderingError::index_overflow());

    auto cp = pattern.col_ptr();
    auto ri = pattern.row_idx();
    Workspace ws;
    ws.n = n;
    ws.degree.assign(n, 0);
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j) {
        std::int32_t d = 0;
        for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) d += ri[p] != static_cast<std::int32_t>(j);
        ws.degree[j] = d;
        m += static_cast<std::size_t>(d);
    }
    // m <= nnz < 2^31, so the sum cannot wrap a 64-bit word.
    const std::size_t store_len = m + m / 5 + n;
    if (store_len > index_max) return std::unexpected(OrderingError::index_overflow());
    if (auto ok = check_symmetric(pattern); !ok) return std::unexpected(ok.error());

    ws.store_len = store_len;
    ws.store.assign(store_len, 0);
    ws.list_start.resize(n);
    ws.list_len.resize(n);
    std::size_t pos = 0;
    for (std::size_t j = 0; j < n; ++j) {
        ws.list_start[j] = static_cast<std::int32_t>(pos);
        ws.list_len[j] = ws.degree[j];
        for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) {
            if (ri[p] != static_cast<std::int32_t>(j)) ws.store[pos++] = ri[p];
        }
    }
    ws.free_pos = m;

    const std::size_t dense = dense_threshold(n, dense_alpha);
    ws.weight.assign(n, 1);
    ws.elem_count.assign(n, 0);
    ws.mark.assign(n, 1);
    ws.bucket_head.assign(n_buckets, -1);
    ws.bucket_next.assign(n, -1);
    ws.bucket_prev.assign(n, -1);
    ws.score.assign(n, 0);
    ws.mark_limit = static_cast<std::int32_t>(index_max - n);

    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t d = ws.degree[i];
        if (d == 0) {
            ws.elem_count[i] = flip(1);
            ws.list_start[i] = -1;
            ws.mark[i] = 0;
            ws.eliminated += 1;
        } else if (static_cast<std::size_t>(d) > dense) {
            ws.weight[i] = 0;
            ws.elem_count[i] = -1;
            ws.list_start[i] = -1;
            ws.eliminated += 1;
            ws.dense_count += 1;
        } else {
            // A symmetric pattern without repeated rows has d < n <= n_buckets for minimum
            // degree and d <= n < n_buckets for minimum fill.
            const auto v = static_cast<std::int32_t>(i);
            const std::int32_t head = ws.bucket_head[d];
            ws.bucket_next[i] = head;
            if (head != -1) ws.bucket_prev[head] = v;
            ws.bucket_head[d] = v;
            ws.score[i] = d;
        }
    }
    return ws;
}

}  // namespace tovek_ordering_core::quotient_graph
