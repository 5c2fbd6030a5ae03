#pragma once
// Column counts of the Cholesky-shaped factor of a symmetric pattern, from its elimination
// tree and without forming the factor, and their sum, the predicted factor size.

#include <concepts>
#include <cstdint>
#include <span>

#include "ordering/elimination_tree.hpp"
#include "sparse/csc.hpp"
#include "vec.hpp"

namespace tovek::symbolic {


namespace detail {

/// The per-vertex state of the skeleton count: postorder, first descendants, the row
/// subtrees' previous leaf and largest first descendant seen, and the union-find ancestors
/// that find least common ancestors. Everything of n entries, allocated once.
class SkeletonCounter {
public:
    SkeletonCounter(const ordering::EliminationTree& tree);

    const Vec<std::uint64_t>& post() const noexcept { return post_; }
    const ordering::EliminationTree& tree() const noexcept { return tree_; }

    /// The start value of delta[j]: 0 for a vertex with children, w(j) for a leaf.
    void start(std::uint64_t j, std::int64_t wj) noexcept { delta_[j] = has_child_[j] ? 0 : wj; }

    /// Opens column j in postorder: its own weight leaves the parent's total.
    void open(std::uint64_t j, std::int64_t wj) noexcept {
        column_ = j;
        if (tree_.has_parent(j)) delta_[tree_.parent[j]] -= wj;
    }

    /// Row r of the open column j, with weight w(r). Only rows below the diagonal that make j
    /// a new leaf of the row subtree of r count.
    void add(std::uint64_t r, std::int64_t wr) noexcept {
        const std::uint64_t j = column_;
        if (r <= j) return;
        // Signed: the initial -1 never skips.
        const auto fj = static_cast<std::int64_t>(first_[j]);
        if (fj <= maxfirst_[r]) return;
        // (r, j) is a skeleton entry.
        delta_[j] += wr;
        if (prevleaf_[r] != none) {
            // Least common ancestor u of the previous leaf and j: the root of the previous
            // leaf's current set, with the walk compressed onto it.
            const std::uint64_t u = ordering::find_root(ancestor_, prevleaf_[r]);
            delta_[u] -= wr;
        }
        prevleaf_[r] = j;
        maxfirst_[r] = fj;
    }

    /// Closes the open column: it joins its parent's set.
    void close() noexcept {
        if (tree_.has_parent(column_)) ancestor_[column_] = tree_.parent[column_];
    }

    /// Sums every delta into its parent in postorder and returns the totals.
    Vec<std::uint64_t> finish() &&;

private:
    static constexpr std::uint64_t none = ordering::EliminationTree::none;

    const ordering::EliminationTree& tree_;
    Vec<std::uint64_t> post_;
    Vec<std::uint64_t> first_;
    Vec<std::uint8_t> has_child_;
    Vec<std::int64_t> delta_;
    Vec<std::int64_t> maxfirst_;
    Vec<std::uint64_t> prevleaf_;
    Vec<std::uint64_t> ancestor_;
    std::uint64_t column_ = 0;
};

}  // namespace detail

/// The weighted column counts of n columns: entry j is w(j) plus the weights of the rows
/// below j in column j of the factor, so with every weight 1 it is the column's entry count,
/// diagonal included. `tree` is the elimination tree of the same columns; `cols(j, emit)`
/// enumerates the rows of column j in the final numbering (rows below n; only those above j
/// are read, any order, repeats allowed); `weight(v)` is the positive weight of vertex v.
///
/// The skeleton method of Gilbert, Ng and Peyton: one pass in postorder finds the leaves of
/// every row subtree (first descendants and the largest one seen per row) and the least
/// common ancestors of consecutive leaves (union-find with path compression); a second pass
/// sums the differences up the tree. Near-linear in the entries, scratch of n entries.
template <ordering::ColumnEnumerator Cols, class Weight>
    requires std::invocable<Weight&, std::uint64_t>
[[nodiscard]] Vec<std::uint64_t> gnp(std::uint64_t n, const ordering::EliminationTree& tree, Cols&& cols,
                                     Weight&& weight) {
    if (n == 0) return {};
    detail::SkeletonCounter counter(tree);
    const auto w = [&](std::uint64_t v) { return static_cast<std::int64_t>(weight(v)); };
    for (std::uint64_t j = 0; j < n; ++j) counter.start(j, w(j));
    for (const std::uint64_t j : counter.post()) {
        counter.open(j, w(j));
        cols(j, [&](std::uint64_t r) { counter.add(r, w(r)); });
        counter.close();
    }
    return std::move(counter).finish();
}

/// The column counts of a pattern in its own order, `tree` being its `from_pattern` tree.
[[nodiscard]] Vec<std::uint64_t> column_counts_gnp(const sparse::CscPattern& pattern,
                                                   const ordering::EliminationTree& tree);

/// The column counts of the pattern permuted symmetrically (column j is stored column perm[j],
/// stored row r becomes inv[r]), read through the permutation; `tree` is the
/// `from_permuted_pattern` tree of the same arrays.
[[nodiscard]] Vec<std::uint64_t> column_counts_permuted(const sparse::CscPattern& pattern,
                                                        std::span<const std::uint64_t> perm,
                                                        std::span<const std::uint64_t> inv,
                                                        const ordering::EliminationTree& tree);

/// The sum of the counts: the predicted entries of the factor, diagonal included; 0 for none.
[[nodiscard]] std::uint64_t total_factor_nnz(std::span<const std::uint64_t> counts) noexcept;

}  // namespace tovek::symbolic
