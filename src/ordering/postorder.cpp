#include "ordering/postorder.hpp"

#include <algorithm>
#include <cstddef>

#include "error.hpp"

namespace tovek::ordering {
namespace {

// Walks the forest depth first from each root in `roots` order, children in the order of
// their (already sorted) lists; a vertex is listed once its cursor has passed its last child.
Postorder walk(const EliminationTree& tree, const ChildrenLists& lists,
               std::span<const std::uint64_t> roots) {
    const std::uint64_t n = tree.n;
    Postorder out;
    out.post.reserve(n);
    Vec<std::uint64_t> cursor(lists.offsets.begin(), lists.offsets.end() - 1);
    Vec<std::uint64_t> stack;
    for (const std::uint64_t root : roots) {
        stack.push_back(root);
        while (!stack.empty()) {
            const std::uint64_t v = stack.back();
            if (cursor[v] == lists.offsets[v + 1]) {
                out.post.push_back(v);
                stack.pop_back();
            } else {
                stack.push_back(lists.children[cursor[v]++]);
            }
        }
    }
    out.ipost.assign(n, 0);
    for (std::size_t k = 0; k < out.post.size(); ++k) out.ipost[out.post[k]] = k;
    return out;
}

// Orders vertices by (group, subtree size, index), `group` being 0 for all when no flags.
Postorder ordered_walk(const EliminationTree& tree, std::span<const std::uint8_t> flags) {
    if (tree.n == 0) return {};
    const Vec<std::uint64_t> size = tree.subtree_sizes();
    const auto by_size = [&](std::uint64_t a, std::uint64_t b) {
        return size[a] != size[b] ? size[a] < size[b] : a < b;
    };
    const auto by_flag_then_size = [&](std::uint64_t a, std::uint64_t b) {
        const std::uint8_t fa = flags.empty() ? 0 : (flags[a] != 0);
        const std::uint8_t fb = flags.empty() ? 0 : (flags[b] != 0);
        return fa != fb ? fa < fb : by_size(a, b);
    };
    ChildrenLists lists = tree.children_flat();
    for (std::uint64_t v = 0; v < tree.n; ++v) {
        const auto first = lists.children.begin() + lists.offsets[v];
        const auto last = lists.children.begin() + lists.offsets[v + 1];
        std::sort(first, last, by_flag_then_size);
    }
    Vec<std::uint64_t> roots = tree.roots();
    std::sort(roots.begin(), roots.end(), by_size);
    return walk(tree, lists, roots);
}

}  // namespace

Postorder postorder(const EliminationTree& tree) { return ordered_walk(tree, {}); }

Postorder biased_postorder(const EliminationTree& tree, std::span<const std::uint8_t> flags) {
    TOVEK_ASSERT(flags.size() == tree.n, "The biased postorder takes one flag per vertex.");
    return ordered_walk(tree, flags);
}

}  // namespace tovek::ordering
