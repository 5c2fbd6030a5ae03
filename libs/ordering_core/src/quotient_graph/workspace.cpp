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
                                                        double dense_alpha, std::size_t n_buckets) {
    Workspace ws;
    if (auto ok = ws.reset(pattern, dense_alpha, n_buckets); !ok) {
        return std::unexpected(ok.error());
    }
    return ws;
}

// Every array is sized with assign/resize, which reuse the storage a previous ordering left
// when it is large enough; every field the elimination reads is set here.
OrderingResult<void> Workspace::reset(const CscPattern& pattern, double dense_alpha,
                                      std::size_t n_buckets) {
    const std::size_t nv = pattern.n();
    if (nv >= index_max) return std::unexpected(OrderingError::index_overflow());

    auto cp = pattern.col_ptr();
    auto ri = pattern.row_idx();
    n = nv;
    degree.resize(nv);
    std::size_t m = 0;
    for (std::size_t j = 0; j < nv; ++j) {
        std::int32_t d = 0;
        for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) d += ri[p] != static_cast<std::int32_t>(j);
        degree[j] = d;
        m += static_cast<std::size_t>(d);
    }
    // m <= nnz < 2^31, so the sum cannot wrap a 64-bit word.
    const std::size_t len = m + m / 5 + nv;
    if (len > index_max) return std::unexpected(OrderingError::index_overflow());
    if (auto ok = check_symmetric(pattern); !ok) return std::unexpected(ok.error());

    store_len = len;
    store.assign(len, 0);
    list_start.resize(nv);
    list_len.resize(nv);
    std::size_t pos = 0;
    for (std::size_t j = 0; j < nv; ++j) {
        list_start[j] = static_cast<std::int32_t>(pos);
        list_len[j] = degree[j];
        for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) {
            if (ri[p] != static_cast<std::int32_t>(j)) store[pos++] = ri[p];
        }
    }
    free_pos = m;
    min_bucket = 0;
    eliminated = 0;
    mark_base = 0;
    mark_limit = static_cast<std::int32_t>(index_max - nv);
    max_degree = 0;
    compactions = 0;
    dense_count = 0;
    mass_eliminations = 0;
    merges = 0;

    const std::size_t dense = dense_threshold(nv, dense_alpha);
    weight.assign(nv, 1);
    elem_count.assign(nv, 0);
    mark.assign(nv, 1);
    bucket_head.assign(n_buckets, -1);
    bucket_next.assign(nv, -1);
    bucket_prev.assign(nv, -1);
    score.assign(nv, 0);

    for (std::size_t i = 0; i < nv; ++i) {
        const std::int32_t d = degree[i];
        if (d == 0) {
            elem_count[i] = flip(1);
            list_start[i] = -1;
            mark[i] = 0;
            eliminated += 1;
        } else if (static_cast<std::size_t>(d) > dense) {
            weight[i] = 0;
            elem_count[i] = -1;
            list_start[i] = -1;
            eliminated += 1;
            dense_count += 1;
        } else {
            // A symmetric pattern without repeated rows has d < n <= n_buckets for minimum
            // degree and d <= n < n_buckets for minimum fill.
            const auto v = static_cast<std::int32_t>(i);
            const std::int32_t head = bucket_head[d];
            bucket_next[i] = head;
            if (head != -1) bucket_prev[head] = v;
            bucket_head[d] = v;
            score[i] = d;
        }
    }
    return {};
}

}  // namespace tovek_ordering_core::quotient_graph
