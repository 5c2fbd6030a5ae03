#pragma once
// Postorders of an elimination tree that visit small subtrees first, so that every subtree
// occupies consecutive positions and the largest child of every vertex sits right before it;
// a biased variant places flagged children last among their siblings.

#include <cstdint>
#include <span>

#include "ordering/elimination_tree.hpp"
#include "vec.hpp"

namespace tovek::ordering {


/// A postorder and its inverse: `post[k]` is the vertex visited k-th and
/// `ipost[post[k]] = k`; both of n entries.
struct Postorder {
    Vec<std::uint64_t> post;
    Vec<std::uint64_t> ipost;
};

/// The postorder that visits the children of every vertex, and the trees of the forest, in
/// ascending order of subtree size (equal sizes in ascending vertex order). Every subtree
/// occupies consecutive positions, each vertex comes right after its last child, and within
/// a family the largest subtree comes last. The tree must have every parent above its
/// children. O(n log n) for the sorts.
[[nodiscard]] Postorder postorder(const EliminationTree& tree);

/// As `postorder`, but the children of every vertex are split into those whose flag is 0,
/// followed by those whose flag is 1 (one byte per vertex), each group sorted by subtree
/// size; the roots are ordered by size only. A flagged child therefore comes after its
/// unflagged siblings and the last flagged child sits directly before its parent.
[[nodiscard]] Postorder biased_postorder(const EliminationTree& tree,
                                         std::span<const std::uint8_t> flags);

}  // namespace tovek::ordering
