#pragma once
// Minimum-cost bipartite matching by shortest augmenting paths with dual updates, preceded by a
// cheap initial assignment. The maximum-product matching and the symmetric matching scaling build
// their cost graphs and hand them to `hungarian_match`.

#include <cstddef>
#include <limits>
#include <span>

#include "vec.hpp"

namespace tovek::scaling::hungarian {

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
struct IndexHeap {
    Vec<std::size_t> heap;  ///< n + 1 slots; slots 1..len hold rows
    Vec<std::size_t> pos;   ///< slot of each row, 0 when the row is not in the heap
    std::size_t len = 0;    ///< number of rows in the heap

    /// An empty heap for rows 0..n-1.
    explicit IndexHeap(std::size_t n) : heap(n + 1, 0), pos(n, 0) {}

    /// Moves `row`, already placed at slot pos[row], up to its place: level by level while its
    /// distance is below its parent's, shifting each passed row one level down.
    void update(std::size_t row, std::span<const double> dist);

    /// Appends `row` at slot len + 1 and moves it up with `update`.
    void push(std::size_t row, std::span<const double> dist);

    /// Removes and returns the row at slot 1; the last row moves to the top and sifts down,
    /// preferring the left child unless its distance is greater than the right child's.
    /// Precondition: the heap is not empty.
    std::size_t pop(std::span<const double> dist);
};

/// Finds a matching of the graph's columns to rows that matches as many columns as the search
/// reaches and minimises the total cost, with its dual values.
///
/// Every comparison is an IEEE comparison as written in the algorithm, so not-a-number or
/// infinite costs take part in a fixed, deterministic way (the matching's own graphs hold none).
/// Cost: one pass over the entries for the initial assignment, then one Dijkstra-like search per
/// column left unmatched, each costing what it reached. Memory: a few arrays of n words. Runs
/// serially on the calling thread; never fails.
[[nodiscard]] Matching hungarian_match(const CostGraph& graph);

/// Builds the result from the matched column of each row and the matched entry of each column:
/// row_of_col[j] is the row of entry_of_col[j], the duals of unmatched rows become 0.
[[nodiscard]] Matching build_matching(const CostGraph& graph, std::span<const std::size_t> col_of_row,
                                      std::span<const std::size_t> entry_of_col, Vec<double> row_dual,
                                      Vec<double> col_dual, std::size_t matched);

}  // namespace tovek::scaling::hungarian
