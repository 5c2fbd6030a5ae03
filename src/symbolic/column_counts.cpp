#include "symbolic/column_counts.hpp"

#include <utility>

namespace tovek::symbolic {
namespace detail {

SkeletonCounter::SkeletonCounter(const ordering::EliminationTree& tree)
    : tree_(tree),
      post_(tree.postorder()),
      first_(tree.first_descendants(post_)),
      has_child_(tree.n, 0),
      delta_(tree.n, 0),
      maxfirst_(tree.n, -1),
      prevleaf_(tree.n, none),
      ancestor_(tree.n, 0) {
    for (std::uint64_t j = 0; j < tree.n; ++j) {
        if (tree.has_parent(j)) has_child_[tree.parent[j]] = 1;
        ancestor_[j] = j;
    }
}

Vec<std::uint64_t> SkeletonCounter::finish() && {
    // Children come before parents in a postorder, so each subtree total is complete when it
    // is added to the parent.
    for (const std::uint64_t j : post_) {
        if (tree_.has_parent(j)) delta_[tree_.parent[j]] += delta_[j];
    }
    Vec<std::uint64_t> counts(delta_.size());
    for (std::size_t j = 0; j < delta_.size(); ++j)
        counts[j] = static_cast<std::uint64_t>(delta_[j]);
    return counts;
}

}  // namespace detail

Vec<std::uint64_t> column_counts_gnp(const sparse::CscPattern& pattern,
                                     const ordering::EliminationTree& tree) {
    const auto& col_ptr = pattern.col_ptr;
    const auto& row_idx = pattern.row_idx;
    return gnp(
        pattern.n, tree,
        [&](std::uint64_t j, auto&& emit) {
            for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) emit(row_idx[p]);
        },
        [](std::uint64_t) { return std::uint64_t{1}; });
}

Vec<std::uint64_t> column_counts_permuted(const sparse::CscPattern& pattern,
                                          std::span<const std::uint64_t> perm,
                                          std::span<const std::uint64_t> inv,
                                          const ordering::EliminationTree& tree) {
    const auto& col_ptr = pattern.col_ptr;
    const auto& row_idx = pattern.row_idx;
    return gnp(
        pattern.n, tree,
        [&](std::uint64_t j, auto&& emit) {
            const std::uint64_t c = perm[j];
            for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) emit(inv[row_idx[p]]);
        },
        [](std::uint64_t) { return std::uint64_t{1}; });
}

std::uint64_t total_factor_nnz(std::span<const std::uint64_t> counts) noexcept {
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts) total += c;
    return total;
}

}  // namespace tovek::symbolic
