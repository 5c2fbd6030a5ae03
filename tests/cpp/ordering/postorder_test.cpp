/*
 * Checks the postorders that visit small subtrees first, in a plain form and in a biased form that
 * moves flagged children behind their siblings. Parent arrays are turned into trees, ordered, and
 * compared either with hand-worked orders or with the properties that define the order. The random
 * test also relabels the parents with the new order and its inverse, to confirm that subtrees stay
 * consecutive and parents stay above their children.
 */
#include "ordering/postorder.hpp"

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/random_sparse.hpp"
#include "symbolic/finish.hpp"

namespace tovek::ordering {
namespace {

using U64s = std::vector<std::uint64_t>;
constexpr std::uint64_t X = EliminationTree::none;

U64s to_u64s(const Vec<std::uint64_t>& v) { return U64s(v.begin(), v.end()); }

// Copies the parent array into a tree directly, without a pattern, so a test can choose any forest
// whose parents have higher numbers than their children.
EliminationTree tree_of(const U64s& parent) {
    return EliminationTree{Vec<std::uint64_t>(parent.begin(), parent.end()), parent.size()};
}

// Vertex 9 with three children: 4 heads the path 0-1-2-3-4 (5 vertices), 5 is alone (1) and
// 8 heads the path 6-7-8 (3).
const U64s kThreeChildren = {1, 2, 3, 4, 9, 9, 7, 8, 9, X};

TEST(Postorder, VisitsSmallSubtreesFirstAndFlaggedChildrenLast) {
    struct Case {
        std::string_view name;
        U64s parent;
        bool biased;
        // One flag per vertex, read only in the biased cases; the plain cases leave it empty.
        std::vector<std::uint8_t> flags;
        U64s post;
    };
    // Below vertex 9 the subtrees of 5, 8 and 4 have 1, 3 and 5 vertices and are visited in that
    // order. Flagging vertex 5 moves it behind both, although it is the smallest. In the forest
    // {X, 2, X} the flag on root 0 has no effect: its tree of one vertex still precedes the tree
    // of two.
    const Case cases[] = {
        {"empty", {}, false, {}, {}},
        {"empty biased", {}, true, {}, {}},
        {"path is already a postorder", {1, 2, 3, X}, false, {}, {0, 1, 2, 3}},
        {"children by subtree size 1, 3, 5", kThreeChildren, false, {},
         {5, 6, 7, 8, 0, 1, 2, 3, 4, 9}},
        {"unflagged biased equals plain", kThreeChildren, true, std::vector<std::uint8_t>(10, 0),
         {5, 6, 7, 8, 0, 1, 2, 3, 4, 9}},
        {"flagged child of one vertex goes last", kThreeChildren, true,
         {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, {6, 7, 8, 0, 1, 2, 3, 4, 5, 9}},
        {"flags on roots do not reorder the forest", {X, 2, X}, true, {1, 0, 0}, {0, 1, 2}},
        // Trees of sizes 3 (root 2), 1 (root 3) and 2 (root 5): ascending by size.
        {"forest by tree size", {1, 2, X, X, 5, X}, false, {}, {3, 4, 5, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tree = tree_of(c.parent);

        const auto order = c.biased ? biased_postorder(tree, c.flags) : postorder(tree);

        EXPECT_EQ(to_u64s(order.post), c.post);
        ASSERT_EQ(order.ipost.size(), c.post.size());
        // The second array must be the inverse of the first, mapping a vertex to its position.
        for (std::size_t k = 0; k < c.post.size(); ++k) EXPECT_EQ(order.ipost[order.post[k]], k);
    }
}

TEST(Postorder, RelabelledRandomForestsKeepSubtreesConsecutiveAndParentsAbove) {
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
        SCOPED_TRACE(seed);
        testing::Rng rng(seed);
        const std::uint64_t n = 1 + seed % 50;
        U64s parent(n);
        std::vector<std::uint8_t> flags(n);
        for (std::uint64_t j = 0; j < n; ++j) {
            // The last vertex always becomes a root; any other vertex gets a parent above it,
            // which the climb by parents further down needs in order to end.
            parent[j] = (j + 1 < n && rng.below(5) != 0) ? j + 1 + rng.below(n - j - 1) : X;
            flags[j] = static_cast<std::uint8_t>(rng.below(3) == 0);
        }
        const auto tree = tree_of(parent);
        const auto sizes = tree.subtree_sizes();

        for (const bool biased : {false, true}) {
            const auto order = biased ? biased_postorder(tree, flags) : postorder(tree);
            // Entry k of the result is the new number of the parent of the vertex now at position
            // k, or X for a root.
            const auto relabelled = symbolic::relabel(tree.parent, order.post, order.ipost);

            for (std::uint64_t k = 0; k < n; ++k) {
                const std::uint64_t v = order.post[k];
                EXPECT_EQ(order.ipost[v], k);
                // The subtree of v occupies the positions k - size + 1 .. k.
                const std::uint64_t start = k + 1 - sizes[v];
                // Climbs from each vertex in the range until it meets v or runs past a root. For
                // the three-children tree in plain order, vertex 8 stands at position 3 with size
                // 3, so positions 1 and 2 must hold its descendants 6 and 7.
                for (std::uint64_t q = start; q < k; ++q) {
                    std::uint64_t a = order.post[q];
                    while (a != X && a != v) a = parent[a];
                    EXPECT_EQ(a, v) << "position " << q << " outside the subtree of " << v;
                }
                if (parent[v] == X) {
                    EXPECT_EQ(relabelled[k], X);
                } else {
                    EXPECT_EQ(relabelled[k], order.ipost[parent[v]]);
                    // Strictly greater, so the relabelled forest again has every parent above its
                    // children.
                    EXPECT_GT(relabelled[k], k);
                }
            }
            // Siblings, and the trees of the forest, come in ascending order of (flag, subtree
            // size, vertex), the flag counting for siblings of a biased order only.
            std::vector<U64s> children(n);
            U64s roots;
            // Going through the vertices in visiting order fills each list in the order in which
            // the siblings, or the roots, were visited.
            for (const std::uint64_t v : order.post) {
                (parent[v] == X ? roots : children[parent[v]]).push_back(v);
            }
            // Tuples compare from left to right, so size decides only between equal flags and the
            // vertex number only between equal sizes. The vertex makes keys distinct, which is why
            // the checks below can demand strict order.
            const auto key = [&](std::uint64_t v, bool sibling) {
                const std::uint64_t flag = biased && sibling ? flags[v] : 0;
                return std::tuple{flag, sizes[v], v};
            };
            for (std::size_t i = 1; i < roots.size(); ++i) {
                EXPECT_LT(key(roots[i - 1], false), key(roots[i], false));
            }
            for (const U64s& kids : children) {
                for (std::size_t i = 1; i < kids.size(); ++i) {
                    EXPECT_LT(key(kids[i - 1], true), key(kids[i], true));
                }
            }
        }
    }
}

}  // namespace
}  // namespace tovek::ordering
