/*
 * Checks elimination trees and the walks over them. Trees are built from a symmetric pattern, from
 * a pattern with a permutation, or from a column enumerator, and their parent arrays are compared
 * with hand-worked values, with a brute-force elimination and with one another. The walks (child
 * lists, subtree sizes, postorder, first descendants) are also run on parent arrays written
 * directly, which separates them from the builders. Such arrays keep every parent above its
 * children.
 */
#include "ordering/elimination_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/rng.hpp"
#include "support/symbolic_reference.hpp"

namespace tovek::ordering {
namespace {

using testing::U64s;
// Marks a root in the expected parent arrays.
constexpr std::uint64_t X = EliminationTree::none;

U64s to_u64s(const Vec<std::uint64_t>& v) { return U64s(v.begin(), v.end()); }

sparse::CscPattern path(std::uint64_t n) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    // Writing j + 1 < n keeps the unsigned bound from wrapping for n = 0, which then gives no
    // edges.
    for (std::uint64_t j = 0; j + 1 < n; ++j) edges.emplace_back(j, j + 1);
    return testing::symmetric_of(n, edges, true);
}

// A full row and column at vertex `hub`: an arrow for the last vertex, a star for the first.
sparse::CscPattern hub(std::uint64_t n, std::uint64_t center) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    // Leaves out the edge from the center to itself.
    for (std::uint64_t j = 0; j < n; ++j)
        if (j != center) edges.emplace_back(center, j);
    return testing::symmetric_of(n, edges, true);
}

TEST(EliminationTree, HandCheckedShapesAndTheirWalks) {
    struct Case {
        std::string_view name;
        sparse::CscPattern pattern;
        // The children of v are the entries of children from offsets[v] up to offsets[v + 1]. The
        // values in first are positions in post, indexed by vertex: for the two pieces post is {1,
        // 3, 0, 2, 4}, and the subtree of vertex 4 starts at position 2, so first[4] is 2.
        U64s parent, roots, offsets, children, sizes, post, first;
    };
    // The arrow and the star differ only in the center's number. Eliminating center 3 last leaves
    // the others unconnected, so all three hang from it; eliminating center 0 first joins all the
    // others, and the tree becomes the path 0, 1, 2, 3. The lower triangle case expects three
    // roots, since entries below the diagonal add no edges.
    const Case cases[] = {
        {"empty", testing::pattern_of({}), {}, {}, {0}, {}, {}, {}, {}},
        {"diagonal", testing::pattern_of({{0}, {1}, {2}}), {X, X, X}, {0, 1, 2}, {0, 0, 0, 0},
         {}, {1, 1, 1}, {0, 1, 2}, {0, 1, 2}},
        {"lower triangle only", testing::pattern_of({{0, 1, 2}, {1, 2}, {2}}), {X, X, X},
         {0, 1, 2}, {0, 0, 0, 0}, {}, {1, 1, 1}, {0, 1, 2}, {0, 1, 2}},
        {"tridiagonal", path(4), {1, 2, 3, X}, {3}, {0, 0, 1, 2, 3}, {0, 1, 2}, {1, 2, 3, 4},
         {0, 1, 2, 3}, {0, 0, 0, 0}},
        {"arrow", hub(4, 3), {3, 3, 3, X}, {3}, {0, 0, 0, 0, 3}, {0, 1, 2}, {1, 1, 1, 4},
         {0, 1, 2, 3}, {0, 1, 2, 0}},
        {"star", hub(4, 0), {1, 2, 3, X}, {3}, {0, 0, 1, 2, 3}, {0, 1, 2}, {1, 2, 3, 4},
         {0, 1, 2, 3}, {0, 0, 0, 0}},
        // Two pieces {0, 2, 4} (a path through 2) and {1, 3}: a forest whose postorder lists
        // the tree of root 3 before the tree of root 4.
        {"two pieces", testing::symmetric_of(5, {{0, 2}, {2, 4}, {1, 3}}), {2, 3, 4, X, X},
         {3, 4}, {0, 0, 0, 1, 2, 3}, {0, 1, 2}, {1, 1, 2, 2, 3}, {1, 3, 0, 2, 4},
         {2, 0, 2, 0, 2}},
        // Vertex 3 with the children 0 and 2 (2 has the child 1): children visited ascending.
        {"branching", testing::symmetric_of(4, {{0, 3}, {1, 2}, {2, 3}}), {3, 2, 3, X}, {3},
         {0, 0, 0, 1, 3}, {1, 0, 2}, {1, 1, 2, 4}, {0, 1, 2, 3}, {0, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto tree = EliminationTree::from_pattern(c.pattern);
        const auto lists = tree.children_flat();
        const auto post = tree.postorder();

        EXPECT_EQ(tree.n, c.pattern.n);
        EXPECT_EQ(to_u64s(tree.parent), c.parent);
        EXPECT_EQ(to_u64s(tree.roots()), c.roots);
        EXPECT_EQ(to_u64s(lists.offsets), c.offsets);
        EXPECT_EQ(to_u64s(lists.children), c.children);
        EXPECT_EQ(to_u64s(tree.subtree_sizes()), c.sizes);
        EXPECT_EQ(to_u64s(post), c.post);
        EXPECT_EQ(to_u64s(tree.first_descendants(post)), c.first);
        // The outputs start with a stale element, so a walk that appended to them instead of
        // replacing their contents would fail, even for the empty tree.
        Vec<std::uint64_t> together_post{7}, together_first{7};
        tree.postorder_and_first(together_post, together_first);
        EXPECT_EQ(to_u64s(together_post), c.post);
        EXPECT_EQ(to_u64s(together_first), c.first);
    }
}

TEST(EliminationTree, MatchesBruteForceEliminationInOwnAndPermutedOrder) {
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        SCOPED_TRACE(seed);
        const std::uint64_t n = 1 + seed % 40;
        // Densities run from 0.02 to 0.32, which covers forests of many small trees as well as
        // nearly full factors.
        const double density = 0.02 + 0.3 * static_cast<double>(seed % 7) / 6.0;
        const auto pattern = testing::random_symmetric_pattern(n, density, seed);
        const auto perm = testing::random_permutation(n, seed + 1000);
        const auto inv = testing::inverse_of(perm);
        const auto permuted = testing::permuted_reference(pattern, perm);

        const auto plain = EliminationTree::from_pattern(pattern);
        // This builder sees the original pattern plus the permutation and its inverse. Its tree
        // must equal the one of the explicitly permuted pattern, in the new numbering.
        const auto through = EliminationTree::from_permuted_pattern(pattern, perm, inv);

        EXPECT_EQ(to_u64s(plain.parent), testing::brute_force_cholesky(pattern).parent);
        EXPECT_EQ(to_u64s(through.parent), testing::brute_force_cholesky(permuted).parent);
        EXPECT_EQ(through.parent, EliminationTree::from_pattern(permuted).parent);
    }
}

TEST(EliminationTree, RowOrderAndRepeatedRowsDoNotMatter) {
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        SCOPED_TRACE(seed);
        const auto pattern = testing::random_symmetric_pattern(30, 0.15, seed);
        auto cols = testing::columns_of(pattern);
        testing::Rng rng(seed);
        for (auto& col : cols) {
            // Repeats one stored row per column; empty columns are left out as there is no row to
            // draw from. With the reversal, a column {0, 2, 5} that repeats 2 becomes {2, 5, 2,
            // 0}.
            if (!col.empty()) col.push_back(col[rng.below(col.size())]);
            std::reverse(col.begin(), col.end());
        }
        const auto shuffled = testing::pattern_of(cols);

        EXPECT_EQ(EliminationTree::from_pattern(shuffled).parent,
                  EliminationTree::from_pattern(pattern).parent);
    }
}

TEST(EliminationTree, PermutedBuilderWithIdentityEqualsPlainBuilder) {
    const auto pattern = testing::random_symmetric_pattern(50, 0.1, 7);
    U64s identity(50);
    for (std::uint64_t i = 0; i < 50; ++i) identity[i] = i;

    // The identity is its own inverse, so the same array serves as both arguments.
    EXPECT_EQ(EliminationTree::from_permuted_pattern(pattern, identity, identity).parent,
              EliminationTree::from_pattern(pattern).parent);
}

TEST(EliminationTree, ColumnEnumeratorBuildsTheSameTree) {
    const auto pattern = testing::random_symmetric_pattern(40, 0.1, 3);
    const auto cols = testing::columns_of(pattern);

    // The enumerator passes on every stored row of column i without filtering, so leaving out
    // entries that do not matter is up to from_cols.
    const auto tree = EliminationTree::from_cols(40, [&](std::uint64_t i, auto&& emit) {
        for (const auto r : cols[i]) emit(r);
    });

    EXPECT_EQ(tree.parent, EliminationTree::from_pattern(pattern).parent);
}

// The postorder of random forests (parents above their children) is the depth-first walk
// from the roots in ascending order, children in ascending order, each vertex listed after its
// last child; a vertex's first descendant is the walk's position where its subtree starts.
TEST(EliminationTree, PostorderOfRandomForestsIsTheAscendingDepthFirstWalk) {
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
        SCOPED_TRACE(seed);
        testing::Rng rng(seed);
        const std::uint64_t n = 1 + seed % 60;
        EliminationTree tree{Vec<std::uint64_t>(n), n};
        std::vector<U64s> children(n);
        for (std::uint64_t j = 0; j < n; ++j) {
            // Draws a parent from j + 1 to n - 1: for n = 10 and j = 7 it is 8 or 9. The last
            // vertex has no candidate above it and is always a root, and testing j + 1 < n first
            // keeps the generator from being asked for a number below 0.
            tree.parent[j] = (j + 1 < n && rng.below(6) != 0) ? j + 1 + rng.below(n - j - 1) : X;
            // As j rises, each child list comes out ascending without a sort.
            if (tree.parent[j] != X) children[tree.parent[j]].push_back(j);
        }
        U64s walk, first(n);
        // The reference walk may recurse because the forests have at most 60 vertices. A lambda
        // cannot name itself, so it receives itself as an argument, and the stated return type is
        // needed for the recursive call to compile.
        const auto visit = [&](const auto& self, std::uint64_t v) -> void {
            // Taken before any descendant is listed, the current length is the position where the
            // subtree of v will start.
            first[v] = walk.size();
            for (const std::uint64_t c : children[v]) self(self, c);
            walk.push_back(v);
        };
        for (std::uint64_t r = 0; r < n; ++r) {
            if (tree.parent[r] == X) visit(visit, r);
        }

        EXPECT_EQ(to_u64s(tree.postorder()), walk);
        Vec<std::uint64_t> post, firsts;
        tree.postorder_and_first(post, firsts);
        EXPECT_EQ(to_u64s(post), walk);
        EXPECT_EQ(to_u64s(firsts), first);
    }
}

// A path of a million vertices: every walk is iterative, so nothing grows the call stack.
TEST(EliminationTree, LongPathIsWalkedWithoutRecursion) {
    const std::uint64_t n = 1'000'000;
    EliminationTree tree{Vec<std::uint64_t>(n), n};
    for (std::uint64_t j = 0; j < n; ++j) tree.parent[j] = j + 1 < n ? j + 1 : X;

    const auto post = tree.postorder();
    const auto first = tree.first_descendants(post);

    ASSERT_EQ(post.size(), n);
    EXPECT_TRUE(std::is_sorted(post.begin(), post.end()));
    // On a path every subtree reaches down to vertex 0, which stands at position 0, so all first
    // descendants are 0 and the last vertex has all n vertices below or at it.
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](auto f) { return f == 0; }));
    EXPECT_EQ(tree.subtree_sizes().back(), n);
}

}  // namespace
}  // namespace tovek::ordering
