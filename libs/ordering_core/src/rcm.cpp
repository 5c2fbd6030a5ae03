// Reverse Cuthill-McKee ordering.
//
// Per component: a pseudo-peripheral root (repeatedly restart the level structure from the
// lowest-degree vertex of the last level while that makes the structure deeper, at most 16
// times), then a breadth-first numbering from it in which the unnumbered neighbours of each
// vertex are queued by ascending degree. The concatenated numbering is reversed. Degrees are
// off-diagonal counts of the input, computed once. All searches are iterative.

#include "ordering_core/rcm.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace tovek_ordering_core::rcm {
namespace {

constexpr int max_attempts = 16;
constexpr std::size_t insertion_sort_max = 20;

// Sorts a neighbour list by ascending degree: stable insertion sort up to 20 entries (equal
// degrees keep their pattern order), a library sort on (degree, vertex) beyond.
void sort_by_degree(std::vector<std::int32_t>& v, const std::vector<std::int32_t>& degree) {
    if (v.size() <= insertion_sort_max) {
        for (std::size_t a = 1; a < v.size(); ++a) {
            const std::int32_t x = v[a];
            std::size_t b = a;
            while (b > 0 && degree[v[b - 1]] > degree[x]) {
                v[b] = v[b - 1];
                --b;
            }
            v[b] = x;
        }
    } else {
        std::sort(v.begin(), v.end(), [&](std::int32_t x, std::int32_t y) {
            return degree[x] != degree[y] ? degree[x] < degree[y] : x < y;
        });
    }
}

}  // namespace

LevelStructure level_structure(std::int32_t root, std::span<const std::int32_t> col_ptr,
                               std::span<const std::int32_t> row_idx,
                               std::span<std::int32_t> level, std::vector<std::int32_t>& reached) {
    // The reached list doubles as the first-in first-out queue.
    reached.clear();
    level[root] = 0;
    reached.push_back(root);
    LevelStructure ls;
    for (std::size_t head = 0; head < reached.size(); ++head) {
        const std::int32_t v = reached[head];
        const std::int32_t lv = level[v];
        ls.height = std::max(ls.height, lv);
        for (std::int32_t p = col_ptr[v]; p < col_ptr[v + 1]; ++p) {
            const std::int32_t f = row_idx[p];
            if (f == v || level[f] >= 0) continue;
            level[f] = lv + 1;
            reached.push_back(f);
        }
    }
    for (std::int32_t v : reached) {
        if (level[v] == ls.height) ls.last_level.push_back(v);
    }
    for (std::int32_t v : reached) level[v] = -1;
    return ls;
}

OrderingResult<std::vector<std::int32_t>> rcm_order(const CscPattern& pattern) {
    const std::size_t n = pattern.n();
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(OrderingError::index_overflow());
    }
    std::vector<std::int32_t> result;
    if (n == 0) return result;

    auto cp = pattern.col_ptr();
    auto ri = pattern.row_idx();
    std::vector<std::int32_t> degree(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) {
            degree[j] += ri[p] != static_cast<std::int32_t>(j);
        }
    }
    std::vector<std::int32_t> level(n, -1);
    std::vector<std::uint8_t> numbered(n, 0);
    std::vector<std::int32_t> reached;
    std::vector<std::int32_t> neighbours;
    result.reserve(n);

    for (std::size_t vv = 0; vv < n; ++vv) {
        if (numbered[vv]) continue;
        // Pseudo-peripheral start vertex of the component of vv.
        auto root = static_cast<std::int32_t>(vv);
        LevelStructure ls = level_structure(root, cp, ri, level, reached);
        for (int attempt = 0; attempt < max_attempts; ++attempt) {
            std::int32_t u = ls.last_level.front();
            for (std::int32_t x : ls.last_level) {
                if (degree[x] < degree[u]) u = x;
            }
            LevelStructure next = level_structure(u, cp, ri, level, reached);
            if (next.height <= ls.height) break;
            root = u;
            ls = std::move(next);
        }

        // Cuthill-McKee numbering of the component; `result` itself is the queue.
        std::size_t head = result.size();
        numbered[root] = 1;
        result.push_back(root);
        for (; head < result.size(); ++head) {
            const std::int32_t x = result[head];
            neighbours.clear();
            for (std::int32_t p = cp[x]; p < cp[x + 1]; ++p) {
                const std::int32_t f = ri[p];
                if (f != x && !numbered[f]) neighbours.push_back(f);
            }
            sort_by_degree(neighbours, degree);
            for (std::int32_t f : neighbours) {
                numbered[f] = 1;
                result.push_back(f);
            }
        }
    }
    std::reverse(result.begin(), result.end());
    return result;
}

}  // namespace tovek_ordering_core::rcm
