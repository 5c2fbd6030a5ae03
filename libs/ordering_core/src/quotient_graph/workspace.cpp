// Construction of the quotient graph: list store, dense threshold, initial buckets.

#include "ordering_core/quotient_graph/workspace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../branchless.hpp"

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

// Every array is sized with resize/assign, which reuse the storage a previous ordering left
// when it is large enough; every field the elimination reads is set here.
//
// Cost: the orderings of the many tiny diagonal blocks of a circuit matrix are dominated by
// mispredicted branches (a loop over a column of four entries ends at an unpredictable point),
// so the lists are copied, the degrees counted and the symmetry checked in one pass over the
// columns, with the diagonal skipped and the checks accumulated without branches; only a
// pattern the pass flags goes through `check_symmetric` for its exact error.
OrderingResult<void> Workspace::reset(const CscPattern& pattern, double dense_alpha,
                                      std::size_t n_buckets) {
    const std::size_t nv = pattern.n();
    if (nv >= index_max) return std::unexpected(OrderingError::index_overflow());

    const auto cp = pattern.col_ptr();
    const auto ri = pattern.row_idx();
    const std::size_t nnz = ri.size();
    n = nv;
    if (nnz + nnz / 5 + nv > index_max) {
        // Only a huge pattern can overflow the store: count first, so that the overflow is
        // reported before any symmetry error, as the construction's order of checks requires.
        std::size_t m = 0;
        for (std::size_t j = 0; j < nv; ++j) {
            for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) {
                m += ri[p] != static_cast<std::int32_t>(j);
            }
        }
        if (m + m / 5 + nv > index_max) return std::unexpected(OrderingError::index_overflow());
    }

    // The lists: column j without its diagonal, at the running position; its length is j's
    // degree. store[pos] is written for every entry and kept only off the diagonal.
    // The symmetry check is `check_symmetric`'s cursor walk, its failures or-ed into `bad`;
    // bucket_next serves as the cursor array until it is initialised below.
    store.resize(nnz + nnz / 5 + nv);
    degree.resize(nv);
    list_start.resize(nv);
    list_len.resize(nv);
    bucket_next.assign(cp.begin(), cp.begin() + static_cast<std::ptrdiff_t>(nv));
    std::int32_t* cursor = bucket_next.data();
    // The row at a cursor, read from a valid position even when the cursor has run past the
    // entries (its comparison then decides nothing): entry 0, or a stand-in without entries.
    constexpr std::int32_t no_row = -1;
    const std::int32_t* rows = nnz > 0 ? ri.data() : &no_row;
    const auto row_at = [&](std::int32_t c) {
        return rows[detail::pick(c < static_cast<std::int32_t>(nnz), c, 0)];
    };
    std::int32_t pos = 0;
    unsigned bad = 0;
    for (std::size_t jj = 0; jj < nv; ++jj) {
        const auto j = static_cast<std::int32_t>(jj);
        const std::int32_t begin = cp[jj];
        const std::int32_t end = cp[jj + 1];
        const std::int32_t own = cursor[jj];
        bad |= static_cast<unsigned>(own < end) & static_cast<unsigned>(row_at(own) < j);
        list_start[jj] = pos;
        std::int32_t prev = -1;
        for (std::int32_t p = begin; p < end; ++p) {
            const std::int32_t i = ri[p];
            store[static_cast<std::size_t>(pos)] = i;
            pos += i != j;
            bad |= static_cast<unsigned>(i == prev);
            prev = i;
            const unsigned upper = i > j;
            const std::int32_t c = cursor[i];
            const unsigned inside = c < cp[i + 1];
            const unsigned mirrored = inside & static_cast<unsigned>(row_at(c) == j);
            bad |= upper & (mirrored ^ 1u);
            // A cursor stops at its column's end (an asymmetric pattern would otherwise push it
            // past the entries, by up to n).
            cursor[i] = c + static_cast<std::int32_t>(upper & inside);
        }
        degree[jj] = pos - list_start[jj];
        list_len[jj] = degree[jj];
    }
    if (bad != 0) {
        if (auto ok = check_symmetric(pattern); !ok) return std::unexpected(ok.error());
    }
    const auto m = static_cast<std::size_t>(pos);
    store_len = m + m / 5 + nv;
    store.resize(store_len);
    std::fill(store.begin() + pos, store.end(), 0);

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
    weight.resize(nv);
    elem_count.resize(nv);
    mark.resize(nv);
    bucket_prev.resize(nv);
    score.resize(nv);
    bucket_head.assign(n_buckets, -1);
    for (std::size_t i = 0; i < nv; ++i) {
        const std::int32_t d = degree[i];
        weight[i] = 1;
        elem_count[i] = 0;
        mark[i] = 1;
        bucket_next[i] = -1;
        bucket_prev[i] = -1;
        score[i] = 0;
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
            // degree and d <= n < n_buckets for minimum fill. i goes to the head of bucket d;
            // the old head, if any, gets i as its predecessor (without a branch: with no old
            // head, i's own predecessor is written, -1, as it already is).
            const auto v = static_cast<std::int32_t>(i);
            const std::int32_t head = bucket_head[d];
            bucket_next[i] = head;
            bucket_prev[detail::pick(head != -1, head, v)] = detail::pick(head != -1, v, -1);
            bucket_head[d] = v;
            score[i] = d;
        }
    }
    return {};
}

}  // namespace tovek_ordering_core::quotient_graph
