#include "ordering/postorder.hpp"

#include <algorithm>
#include <cstddef>

#include "error.hpp"

namespace tovek::ordering {
namespace {

// The depth-first walk of the forest from each root in `roots` order, children in the order
// of their (already sorted) lists, listing each vertex once its last child is listed, without
// walking: every subtree takes the consecutive positions from its start on, its vertex the
// last of them, and a child's subtree starts where its earlier siblings' subtrees end. Parents
// lie above their children, so one descending pass over the vertices meets every vertex after
// its parent has set its start. `size` holds the subtree sizes.
Postorder walk(const EliminationTree& tree, const ChildrenLists& lists,
               std::span<const std::uint64_t> roots, std::span<const std::uint64_t> size) {
    const std::uint64_t n = tree.n;
    Postorder out;
    out.post.resize(n);
    // ipost[v] holds the start of v's subtree until v is placed.
    out.ipost.resize(n);
    std::uint64_t next = 0;
    for (const std::uint64_t root : roots) {
        out.ipost[root] = next;
        next += size[root];
    }
    for (std::uint64_t v = n; v-- > 0;) {
        std::uint64_t at = out.ipost[v];
        for (std::uint64_t k = lists.offsets[v]; k < lists.offsets[v + 1]; ++k) {
            const std::uint64_t child = lists.children[k];
            out.ipost[child] = at;
            at += size[child];
        }
        out.ipost[v] = at;  // the subtree's last position: its children fill the ones before
        out.post[at] = v;
    }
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
        // Most vertices of an elimination tree have one child or two.
        if (last - first == 2) {
            if (by_flag_then_size(first[1], first[0])) std::iter_swap(first, first + 1);
        } else if (last - first > 2) {
            std::sort(first, last, by_flag_then_size);
        }
    }
    Vec<std::uint64_t> roots = tree.roots();
    std::sort(roots.begin(), roots.end(), by_size);
    return walk(tree, lists, roots, size);
}

}  // namespace

Postorder postorder(const EliminationTree& tree) { return ordered_walk(tree, {}); }

Postorder biased_postorder(const EliminationTree& tree, std::span<const std::uint8_t> flags) {
    TOVEK_ASSERT(flags.size() == tree.n, "The biased postorder takes one flag per vertex.");
    return ordered_walk(tree, flags);
}

}  // namespace tovek::ordering
