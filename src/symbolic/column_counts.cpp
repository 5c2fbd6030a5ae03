#include "symbolic/column_counts.hpp"

#include <atomic>
#include <utility>

#include "parallel/fork_join.hpp"
#include "parallel/loops.hpp"
#include "parallel/touch.hpp"

namespace tovek::symbolic {
namespace detail {
namespace {

// Trees of at least this many vertices build the counter's state beside the postorder;
// vertices per piece of the state's initialisation.
constexpr std::uint64_t kSideBySide = std::uint64_t{1} << 16;
constexpr std::size_t kStateGrain = 16384;

}  // namespace

SkeletonCounter::SkeletonCounter(const ordering::EliminationTree& tree) : tree_(tree) {
    const std::uint64_t n = tree.n;
    // The postorder with its first descendants, and the per-vertex state, read only the tree:
    // a large tree builds them side by side, the state on the pool.
    const auto order = [&] { tree.postorder_and_first(post_, first_); };
    const auto state = [&] {
        has_child_ = parallel::zeroed<std::uint8_t>(n);
        delta_ = parallel::zeroed<std::int64_t>(n);
        maxfirst_ = parallel::zeroed<std::int64_t>(n);
        prevleaf_ = parallel::zeroed<std::uint64_t>(n);
        ancestor_ = parallel::zeroed<std::uint64_t>(n);
        parallel::for_each(n, kStateGrain, [&](std::size_t j) {
            // Siblings in different pieces flag the same parent, with the same value.
            if (tree.has_parent(j))
                std::atomic_ref<std::uint8_t>(has_child_[tree.parent[j]])
                    .store(1, std::memory_order_relaxed);
            maxfirst_[j] = -1;
            prevleaf_[j] = none;
            ancestor_[j] = j;
        });
    };
    if (n >= kSideBySide) {
        (void)parallel::join(order, state);  // each writes its own members
    } else {
        order();
        state();
    }
}

Vec<std::uint64_t> SkeletonCounter::finish() && {
    // Every parent lies above its children, so in ascending order each subtree total is
    // complete when it is added to the parent; read front to back, unlike the postorder.
    const std::uint64_t n = delta_.size();
    for (std::uint64_t j = 0; j < n; ++j) {
        if (tree_.has_parent(j)) delta_[tree_.parent[j]] += delta_[j];
    }
    Vec<std::uint64_t> counts(n);
    parallel::for_each(n, kStateGrain,
                       [&](std::size_t j) { counts[j] = static_cast<std::uint64_t>(delta_[j]); });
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
