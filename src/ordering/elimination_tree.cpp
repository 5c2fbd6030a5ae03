#include "ordering/elimination_tree.hpp"

#include <cstddef>

namespace tovek::ordering {

EliminationTree EliminationTree::from_pattern(const sparse::CscPattern& pattern) {
    const auto& col_ptr = pattern.col_ptr;
    const auto& row_idx = pattern.row_idx;
    return from_cols(pattern.n, [&](std::uint64_t i, auto&& emit) {
        for (std::uint64_t p = col_ptr[i]; p < col_ptr[i + 1]; ++p) emit(row_idx[p]);
    });
}

EliminationTree EliminationTree::from_permuted_pattern(const sparse::CscPattern& pattern,
                                                       std::span<const std::uint64_t> perm,
                                                       std::span<const std::uint64_t> inv) {
    const auto& col_ptr = pattern.col_ptr;
    const auto& row_idx = pattern.row_idx;
    return from_cols(pattern.n, [&](std::uint64_t i, auto&& emit) {
        const std::uint64_t c = perm[i];
        for (std::uint64_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) emit(inv[row_idx[p]]);
    });
}

Vec<std::uint64_t> EliminationTree::roots() const {
    Vec<std::uint64_t> out;
    for (std::uint64_t j = 0; j < n; ++j) {
        if (!has_parent(j)) out.push_back(j);
    }
    return out;
}

ChildrenLists EliminationTree::children_flat() const {
    ChildrenLists lists;
    // Child counts at the slot after the parent, then a running sum into offsets.
    lists.offsets.assign(n + 1, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        if (has_parent(j)) ++lists.offsets[parent[j] + 1];
    }
    for (std::uint64_t v = 0; v < n; ++v) lists.offsets[v + 1] += lists.offsets[v];
    // Appending in ascending vertex order leaves every list ascending.
    lists.children.resize(lists.offsets[n]);
    Vec<std::uint64_t> next(lists.offsets.begin(), lists.offsets.end() - 1);
    for (std::uint64_t j = 0; j < n; ++j) {
        if (has_parent(j)) lists.children[next[parent[j]]++] = j;
    }
    return lists;
}

Vec<std::uint64_t> EliminationTree::subtree_sizes() const {
    Vec<std::uint64_t> size(n, 1);
    for (std::uint64_t j = 0; j < n; ++j) {
        if (has_parent(j)) size[parent[j]] += size[j];
    }
    return size;
}

Vec<std::uint64_t> EliminationTree::postorder() const {
    const ChildrenLists lists = children_flat();
    Vec<std::uint64_t> post;
    post.reserve(n);
    // cursor[v]: the next child of v to visit, an index into `lists.children`.
    Vec<std::uint64_t> cursor(lists.offsets.begin(), lists.offsets.end() - 1);
    Vec<std::uint64_t> stack;
    for (std::uint64_t root = 0; root < n; ++root) {
        if (has_parent(root)) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const std::uint64_t v = stack.back();
            if (cursor[v] == lists.offsets[v + 1]) {
                post.push_back(v);
                stack.pop_back();
            } else {
                stack.push_back(lists.children[cursor[v]++]);
            }
        }
    }
    return post;
}

Vec<std::uint64_t> EliminationTree::first_descendants(std::span<const std::uint64_t> post) const {
    // pos[post[k]] = k; first starts as pos, and since a postorder lists every vertex after all
    // of its descendants, one pass carries each subtree's minimum up to the parent.
    Vec<std::uint64_t> first(n, 0);
    for (std::size_t k = 0; k < post.size(); ++k) first[post[k]] = k;
    for (const std::uint64_t j : post) {
        if (has_parent(j) && first[j] < first[parent[j]]) first[parent[j]] = first[j];
    }
    return first;
}

}  // namespace tovek::ordering
