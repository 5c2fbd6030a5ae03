#include "ordering/postorder.hpp"

#include <algorithm>
#include <cstddef>

#include "error.hpp"

namespace tovek::ordering {
namespace {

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
        // Most vertices of an elimination tree have one child or two.
        if (last - first == 2) {
            if (by_flag_then_size(first[1], first[0])) std::iter_swap(first, first + 1);
        } else if (last - first > 2) {
            std::sort(first, last, by_flag_then_size);
        }
    }
    Vec<std::uint64_t> roots = tree.roots();
    std::sort(roots.begin(), roots.end(), by_size);
    // The depth-first walk from each root in that order, children in their sorted order.
    Postorder out;
    place_postorder(lists, roots, size, out.post, out.ipost);
    return out;
}

}  // namespace

Postorder postorder(const EliminationTree& tree) { return ordered_walk(tree, {}); }

Postorder biased_postorder(const EliminationTree& tree, std::span<const std::uint8_t> flags) {
    TOVEK_ASSERT(flags.size() == tree.n, "The biased postorder takes one flag per vertex.");
    return ordered_walk(tree, flags);
}

}  // namespace tovek::ordering
