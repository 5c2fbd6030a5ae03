#include "ordering/permute.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "error.hpp"
#include "parallel/frame.hpp"
#include "parallel/maps.hpp"
#include "parallel/touch.hpp"

namespace tovek::ordering {
namespace {

// Columns of at most this many entries are sorted by insertion.
constexpr std::size_t kInsertionSortMax = 20;

void sort_rows(std::span<std::uint64_t> rows) {
    if (rows.size() <= kInsertionSortMax) {
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const std::uint64_t x = rows[i];
            std::size_t k = i;
            for (; k > 0 && rows[k - 1] > x; --k) rows[k] = rows[k - 1];
            rows[k] = x;
        }
    } else {
        std::sort(rows.begin(), rows.end());
    }
}

// A run of stored columns [first, last), written by one task.
struct Chunk {
    std::uint64_t first;
    std::uint64_t last;
};

}  // namespace

Vec<std::uint64_t> chunk_starts(std::span<const std::uint64_t> offsets, std::uint64_t threads) {
    TOVEK_ASSERT(threads > 0, "A split needs at least one thread.");
    const std::uint64_t n = offsets.size() - 1;
    const std::uint64_t nnz = offsets[n];
    const std::uint64_t pieces = 8 * threads;
    const std::uint64_t target = nnz / pieces + (nnz % pieces != 0 ? 1 : 0);
    Vec<std::uint64_t> starts;
    std::uint64_t s = 0;
    while (s < n) {
        starts.push_back(s);
        std::uint64_t e = s + 1;
        while (e < n && offsets[e] - offsets[s] < target) ++e;
        s = e;
    }
    starts.push_back(n);
    return starts;
}

sparse::CscPattern permute_pattern(const sparse::CscPattern& pattern,
                                        std::span<const std::uint64_t> perm) {
    const std::uint64_t n = pattern.n;
    const auto& col_ptr = pattern.col_ptr;
    const auto& row_idx = pattern.row_idx;

    // 1. Inverse: inv[perm[j]] = j.
    Vec<std::uint64_t> inv(n, 0);
    for (std::uint64_t j = 0; j < n; ++j) inv[perm[j]] = j;

    // 2. Offsets: result column inv[c] has the entry count of stored column c.
    sparse::CscPattern out;
    out.n = n;
    out.col_ptr.assign(n + 1, 0);
    for (std::uint64_t c = 0; c < n; ++c) out.col_ptr[inv[c] + 1] = col_ptr[c + 1] - col_ptr[c];
    for (std::uint64_t j = 0; j < n; ++j) out.col_ptr[j + 1] += out.col_ptr[j];
    const std::uint64_t nnz = out.col_ptr[n];

    // 4. Stored column c becomes result column inv[c]: its rows renamed through inv, then
    // sorted. The stored columns are read in their own order, front to back, and each lands
    // whole at its result offset (one scattered write of a short run), rather than the stored
    // columns being fetched in result order (a scattered read per column, which stalls).
    // The rows are sized before any call.
    const auto fill = [&](std::uint64_t first, std::uint64_t last) {
        const std::span<std::uint64_t> rows(out.row_idx);
        for (std::uint64_t c = first; c < last; ++c) {
            const auto dst = rows.subspan(out.col_ptr[inv[c]], col_ptr[c + 1] - col_ptr[c]);
            for (std::uint64_t p = col_ptr[c], q = 0; p < col_ptr[c + 1]; ++p, ++q)
                dst[q] = inv[row_idx[p]];
            sort_rows(dst);
        }
    };

    // 3. Split: one sequential pass for small patterns or a pool of one thread, otherwise
    // chunks of stored columns of about equal entry counts. Each result column is written by
    // the one task that holds its stored column, so the chunks write disjoint runs.
    // The rows of a split pattern are given their pages on the pool first: on one thread
    // the page faults of a large result cost about as much as the fill.
    const std::uint64_t threads = parallel::threads();
    if (nnz < permute_parallel_min_nnz || threads == 1) {
        out.row_idx.resize(nnz);
        fill(0, n);
        return out;
    }
    out.row_idx = parallel::zeroed<std::uint64_t>(nnz);
    const Vec<std::uint64_t> starts = chunk_starts(col_ptr, threads);
    std::vector<Chunk> chunks;
    chunks.reserve(starts.size() - 1);
    for (std::size_t k = 0; k + 1 < starts.size(); ++k)
        chunks.push_back({starts[k], starts[k + 1]});
    (void)parallel::map_owned(std::move(chunks), 1, [&](Chunk c) {
        fill(c.first, c.last);
        return true;
    });  // the result is the filled output, not the per-chunk flags
    return out;
}

}  // namespace tovek::ordering
