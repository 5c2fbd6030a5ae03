#pragma once
// Minimum-cost bipartite matching by shortest augmenting paths with dual updates, preceded by a
// cheap initial assignment. The maximum-product matching and the symmetric matching scaling build
// their cost graphs and hand them to `hungarian_match`.

#include <cstddef>
#include <limits>
#include <span>

#include "vec.hpp"

namespace tovek::scaling {

/// The cost infinity of the matching: half of the largest finite double. The distance of a row
/// not yet reached and the initial row duals hold it.
inline constexpr double COST_INF = 8.988465674311579e307;

/// The marker of an unmatched column (or row, or entry): all bits set.
inline constexpr std::size_t UNMATCHED = std::numeric_limits<std::size_t>::max();

/// A bipartite graph of rows and columns in compressed-column form with one cost per entry.
/// Built per call by its user and dropped after the matching.
struct CostGraph {
    Vec<std::size_t> col_ptr;  ///< n + 1 offsets; column j holds entries col_ptr[j]..col_ptr[j+1]
    Vec<std::size_t> rows;     ///< row index of each entry
    Vec<double> costs;         ///< cost of each entry
    std::size_t n = 0;         ///< number of rows and columns
};

/// A cost graph borrowed from arrays its caller owns (for a matrix's own pattern, so that the
/// matching copies nothing): the fields of `CostGraph`, which must outlive the view.
struct CostGraphView {
    std::span<const std::size_t> col_ptr;  ///< n + 1 offsets
    std::span<const std::size_t> rows;     ///< row index of each entry
    std::span<const double> costs;         ///< cost of each entry
    std::size_t n = 0;                     ///< number of rows and columns
};

/// The result of `hungarian_match`. For every matched column j with row i,
/// `col_dual[j] = cost(i, j) - row_dual[i]`; when every column is matched,
/// `cost(i, j) - row_dual[i] - col_dual[j] >= 0` on every entry and the matching has the least
/// total cost among the complete matchings of the graph.
struct Matching {
    Vec<std::size_t> row_of_col;  ///< row matched to each column, `UNMATCHED` if none
    Vec<double> row_dual;         ///< u[i]; 0 for a row left unmatched
    Vec<double> col_dual;         ///< v[j]; 0 for a column left unmatched
    std::size_t matched = 0;      ///< number of matched columns
};

/// The priority queue of rows during one shortest-path search: a binary min-heap keyed by the
/// rows' tentative distances, stored 1-based (slot 0 holds nothing, the children of slot p are
/// 2p and 2p + 1). Rows with equal distances never overtake one another.
///
/// Each slot also caches its row's distance (`key`), so sifting compares neighbouring slots
/// instead of loading scattered rows; a caller changes a row's distance only through `update`.
struct IndexHeap {
    Vec<std::size_t> heap;  ///< n + 1 slots; slots 1..len hold rows
    Vec<std::size_t> pos;   ///< slot of each row, 0 when the row is not in the heap
    Vec<double> key;        ///< n + 1 slots; key[s] is the distance of the row in slot s
    std::size_t len = 0;    ///< number of rows in the heap

    /// An empty heap for rows 0..n-1.
    explicit IndexHeap(std::size_t n) : heap(n + 1, 0), pos(n, 0), key(n + 1, 0.0) {}

    /// Moves `row`, already placed at slot pos[row], up to its place: level by level while its
    /// distance is below its parent's, shifting each passed row one level down.
    void update(std::size_t row, std::span<const double> dist) {
        update_by(row, [dist](std::size_t r) { return dist[r]; });
    }

    /// Appends `row` at slot len + 1 and moves it up with `update`.
    void push(std::size_t row, std::span<const double> dist) {
        push_by(row, [dist](std::size_t r) { return dist[r]; });
    }

    /// Removes and returns the row at slot 1; the last row moves to the top and sifts down,
    /// preferring the left child unless its distance is greater than the right child's.
    /// Precondition: the heap is not empty.
    std::size_t pop(std::span<const double> dist) {
        return pop_by([dist](std::size_t r) { return dist[r]; });
    }

    /// The same operations with the distance of a row read through `key(row)`, for callers that
    /// keep distances inside their own per-row records.
    template <class Key>
    void update_by(std::size_t row, Key key);
    template <class Key>
    void push_by(std::size_t row, Key key) {
        ++len;
        pos[row] = len;
        update_by(row, key);
    }
    template <class Key>
    std::size_t pop_by(Key key);
};

template <class Key>
void IndexHeap::update_by(std::size_t row, Key dist) {
    std::size_t s = pos[row];
    const double k = dist(row);
    while (s > 1) {
        const std::size_t parent = s / 2;
        if (k >= key[parent]) break;  // equal keys never overtake
        heap[s] = heap[parent];
        key[s] = key[parent];
        pos[heap[s]] = s;
        s = parent;
    }
    heap[s] = row;
    key[s] = k;
    pos[row] = s;
}

template <class Key>
std::size_t IndexHeap::pop_by(Key) {
    const std::size_t top = heap[1];
    pos[top] = 0;
    if (len > 1) {
        const std::size_t moving = heap[len];
        const double k = key[len];
        --len;
        std::size_t s = 1;
        while (2 * s <= len) {
            std::size_t child = 2 * s;
            if (child + 1 <= len && key[child] > key[child + 1]) ++child;
            if (key[child] >= k) break;
            heap[s] = heap[child];
            key[s] = key[child];
            pos[heap[s]] = s;
            s = child;
        }
        heap[s] = moving;
        key[s] = k;
        pos[moving] = s;
    } else {
        len = 0;
    }
    return top;
}

/// Finds a matching of the graph's columns to rows that matches as many columns as the search
/// reaches and minimises the total cost, with its dual values.
///
/// Every comparison is an IEEE comparison as written in the algorithm, so not-a-number or
/// infinite costs take part in a fixed, deterministic way (the matching's own graphs hold none).
/// Cost: one pass over the entries for the initial assignment, then one Dijkstra-like search per
/// column left unmatched, each costing what it reached. Memory: a few arrays of n words. Runs
/// serially on the calling thread; never fails.
[[nodiscard]] Matching hungarian_match(const CostGraph& graph);

/// `hungarian_match` on a borrowed graph; the same result.
[[nodiscard]] Matching hungarian_match(CostGraphView graph);

/// Builds the result from the matched column of each row and the matched entry of each column:
/// row_of_col[j] is the row of entry_of_col[j], the duals of unmatched rows become 0.
[[nodiscard]] Matching build_matching(const CostGraph& graph,
                                      std::span<const std::size_t> col_of_row,
                                      std::span<const std::size_t> entry_of_col,
                                      Vec<double> row_dual, Vec<double> col_dual,
                                      std::size_t matched);

}  // namespace tovek::scaling
