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

void place_postorder(const ChildrenLists& lists, std::span<const std::uint64_t> roots,
                     std::span<const std::uint64_t> size, Vec<std::uint64_t>& post,
                     Vec<std::uint64_t>& ipost) {
    const std::uint64_t n = size.size();
    post.resize(n);
    // ipost[v] holds the start of v's subtree until v is placed.
    ipost.resize(n);
    std::uint64_t next = 0;
    for (const std::uint64_t root : roots) {
        ipost[root] = next;
        next += size[root];
    }
    for (std::uint64_t v = n; v-- > 0;) {
        std::uint64_t at = ipost[v];
        for (std::uint64_t k = lists.offsets[v]; k < lists.offsets[v + 1]; ++k) {
            const std::uint64_t child = lists.children[k];
            ipost[child] = at;
            at += size[child];
        }
        ipost[v] = at;  // the subtree's last position: its children fill the ones before
        post[at] = v;
    }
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
    Vec<std::uint64_t> post;
    place_from_the_right(post, nullptr);
    return post;
}

void EliminationTree::postorder_and_first(Vec<std::uint64_t>& post,
                                          Vec<std::uint64_t>& first) const {
    place_from_the_right(post, &first);
}

// The walk's positions without children lists or roots: in descending order every vertex is
// met after its parent, and the larger of two siblings (or roots) comes first, so it takes
// the last free positions of its parent's range (or of the whole order), which is where the
// ascending walk puts the later sibling. room[v] starts as v's subtree size; once v is placed
// it is one past the last position still free for v's children, v's own position.
void EliminationTree::place_from_the_right(Vec<std::uint64_t>& post,
                                           Vec<std::uint64_t>* first) const {
    Vec<std::uint64_t> room = subtree_sizes();
    post.assign(n, 0);
    if (first != nullptr) first->assign(n, 0);
    std::uint64_t free_end = n;  // one past the last position still free for a root
    for (std::uint64_t v = n; v-- > 0;) {
        const std::uint64_t size = room[v];
        std::uint64_t& end = has_parent(v) ? room[parent[v]] : free_end;
        const std::uint64_t at = end - 1;
        end -= size;
        post[at] = v;
        if (first != nullptr) (*first)[v] = at + 1 - size;
        room[v] = at;
    }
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
