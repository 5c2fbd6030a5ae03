// Construction of the nested-dissection graph from a 32-bit pattern.

#include "nested_dissection/graph.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tovek_metis::graph {

// Turns a column-compressed pattern into an adjacency graph with unit weights, dropping diagonal
// entries and repeated rows. The serial overload checks and appends column by column and decides
// which error is reported. The overload taking an executor counts kept rows in pieces, sums the
// counts into offsets and then fills the targets in pieces; on a fault or an overflow it reruns
// the serial one, so both give the same graph or error. Two numeric helpers follow: a 64-bit
// weight sum and a clamping conversion from double.
OrderingResult<Graph> Graph::from_csc_pattern(const CscPattern& pattern) {
    constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::size_t n = pattern.n();
    if (n > kMax) return std::unexpected(OrderingError::index_overflow());
    const auto col_ptr = pattern.col_ptr();
    const auto rows = pattern.row_idx();
    if (col_ptr.size() != n + 1) return std::unexpected(OrderingError::malformed_input());

    Graph g;
    g.n = static_cast<std::int32_t>(n);
    g.offsets.reserve(n + 1);
    g.targets.reserve(rows.size());
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t start = col_ptr[j];
        const std::int64_t end = col_ptr[j + 1];
        if (start < 0 || start > end || static_cast<std::size_t>(end) > rows.size()) {
            return std::unexpected(OrderingError::malformed_input());
        }
        std::int64_t last = -1;  // the neighbour appended last for this column
        for (std::int64_t p = start; p < end; ++p) {
            const std::int32_t r = rows[static_cast<std::size_t>(p)];
            // The diagonal is skipped without touching `last`, so equal rows on both sides of it
            // still collapse: column 2 with rows 0, 0, 2, 3, 3 keeps 0 and 3.
            if (static_cast<std::size_t>(r) == j) continue;
            if (r < 0 || static_cast<std::size_t>(r) >= n) {
                return std::unexpected(OrderingError::malformed_input());
            }
            if (r == last) continue;
            g.targets.push_back(r);
            last = r;
        }
        // Tested before the cast below, so an end offset that does not fit 32 bits is never
        // stored.
        if (g.targets.size() > kMax) return std::unexpected(OrderingError::index_overflow());
        g.offsets.push_back(static_cast<std::int32_t>(g.targets.size()));
    }
    g.vertex_weights.assign(n, 1);
    g.edge_weights.assign(g.targets.size(), 1);
    return g;
}

OrderingResult<Graph> Graph::from_csc_pattern(const CscPattern& pattern,
                                              const Executor& executor) {
    constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::size_t n = pattern.n();
    const auto col_ptr = pattern.col_ptr();
    const auto rows = pattern.row_idx();
    // At most one piece per column, so no piece is empty; n of 0 or 1 gives fewer than two pieces
    // and goes to the serial overload.
    const std::size_t chunks = std::min<std::size_t>(n, 8 * executor.threads());
    if (n > kMax || col_ptr.size() != n + 1 || executor.threads() < 2 || chunks < 2) {
        return from_csc_pattern(pattern);
    }
    const auto piece = [&](std::size_t k, auto&& body) {
        // Neighbouring pieces share a bound, so they cover every column once: n = 10 in 4 pieces
        // splits at 0, 2, 5, 7, 10.
        for (std::size_t j = n * k / chunks; j < n * (k + 1) / chunks; ++j) body(j);
    };
    // Column j's kept rows, in order: not the diagonal, not the row kept last.
    const auto each_kept = [&](std::size_t j, auto&& keep) {
        // Nothing is range-checked here, so a column must have passed the first pass's checks
        // before this walks it.
        std::int64_t last = -1;
        const auto end = static_cast<std::size_t>(col_ptr[j + 1]);
        for (auto p = static_cast<std::size_t>(col_ptr[j]); p < end; ++p) {
            const std::int32_t r = rows[p];
            if (static_cast<std::size_t>(r) == j || r == last) continue;
            keep(r);
            last = r;
        }
    };

    Graph g;
    g.n = static_cast<std::int32_t>(n);
    std::vector<std::int64_t> counts(n + 1, 0);
    std::atomic<bool> faulty{false};
    executor.for_each(chunks, [&](std::size_t k) {
        piece(k, [&](std::size_t j) {
            const std::int64_t start = col_ptr[j];
            const std::int64_t end = col_ptr[j + 1];
            if (start < 0 || start > end || static_cast<std::size_t>(end) > rows.size()) {
                // The flag doesn't record which column failed; the serial rerun finds the first
                // fault in column order.
                faulty.store(true, std::memory_order_relaxed);
                return;
            }
            for (std::int64_t p = start; p < end; ++p) {
                const std::int32_t r = rows[static_cast<std::size_t>(p)];
                if (r < 0 || static_cast<std::size_t>(r) >= n) {
                    faulty.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            std::int64_t kept = 0;
            each_kept(j, [&](std::int32_t) { ++kept; });
            // Stored one place up, and each column has its own slot, so pieces need no lock.
            counts[j + 1] = kept;
        });
    });
    if (faulty.load()) return from_csc_pattern(pattern);
    // Running sums turn lengths into starts: kept counts 2, 0, 3 become 0, 2, 2, 5, and column j
    // fills counts[j] up to counts[j + 1].
    for (std::size_t j = 0; j < n; ++j) counts[j + 1] += counts[j];
    if (static_cast<std::size_t>(counts[n]) > kMax) return from_csc_pattern(pattern);
    g.offsets.resize(n + 1);
    g.targets.resize(static_cast<std::size_t>(counts[n]));
    executor.for_each(chunks, [&](std::size_t k) {
        piece(k, [&](std::size_t j) {
            g.offsets[j + 1] = static_cast<std::int32_t>(counts[j + 1]);
            std::int32_t* out = g.targets.data() + counts[j];
            // The same walk as in the counting pass, so it writes exactly the entries reserved for
            // column j.
            each_kept(j, [&](std::int32_t r) { *out++ = r; });
        });
    });
    g.vertex_weights.assign(n, 1);
    g.edge_weights.assign(g.targets.size(), 1);
    return g;
}

std::int64_t Graph::total_weight() const noexcept {
    std::int64_t w = 0;
    for (const std::int32_t x : vertex_weights) w += x;
    return w;
}

std::int64_t saturating_i64(double x) noexcept {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Strict, because -2^63 itself fits the result type.
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

}  // namespace tovek_metis::graph
