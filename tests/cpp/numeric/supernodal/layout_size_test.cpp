// Solve-plan size prediction on small hand-made forests with figures worked out by hand.

#include "numeric/supernodal/layout_size.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tovek::numeric::supernodal {
namespace {

using U64s = std::vector<std::uint64_t>;
constexpr std::uint64_t R = ~std::uint64_t{0};

TEST(LayoutSize, GrowthCapacityDoublesFromFour) {
    const U64s k{0, 1, 2, 3, 4, 5, 8, 9, 17};
    const U64s cap{0, 4, 4, 4, 4, 8, 8, 16, 32};
    for (std::size_t i = 0; i < k.size(); ++i) EXPECT_EQ(growth_capacity(k[i]), cap[i]);
}

TEST(LayoutSize, PredictsHandWorkedForests) {
    struct Case {
        std::string_view name;
        U64s parents, ncols, nrows;
        std::uint64_t leaf_subtrees, workers;
        LayoutSize expected;
    };
    const std::vector<Case> cases = {
        {"no nodes", {}, {}, {}, 128, 3, {68, 0, 384}},
        {"one root, zero workers", {R}, {5}, {3}, 128, 0, {172, 89, 144}},
        {"two leaves under a top root", {2, 2, R}, {1, 1, 1}, {1, 1, 0}, 2, 4, {384, 219, 532}},
        // Leaf subtrees 0 behaves as 1: the root is a subtree root, no top nodes.
        {"leaf subtrees 0", {2, 2, R}, {1, 1, 1}, {1, 1, 0}, 0, 1, {196, 219, 132}},
        // Parent entries not above the node or out of range make roots: three subtrees.
        {"bad parents make roots", {0, 7, R}, {1, 1, 1}, {0, 0, 0}, 128, 1, {308, 219, 130}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const numeric::SolveSettings s{.solve_leaf_subtrees = c.leaf_subtrees};

        const LayoutSize got = layout_size(c.parents, c.ncols, c.nrows, {}, s, c.workers);

        EXPECT_EQ(got.plan_bytes, c.expected.plan_bytes);
        EXPECT_EQ(got.build_bytes, c.expected.build_bytes);
        EXPECT_EQ(got.work_entries, c.expected.work_entries);
    }
}

TEST(LayoutSize, WorkEqualToTheTargetKeepsASubtreeRoot) {
    // Root 1 with child 0: works 1 and 2; target = 2 / 1 = 2, not exceeded: no top node.
    const numeric::SolveSettings s{.solve_leaf_subtrees = 1};

    const LayoutSize got = layout_size(U64s{1, R}, U64s{1, 1}, U64s{0, 0}, {}, s, 1);

    // One subtree of 2 nodes: 48 + 4 × cap(2) = 64; fixed parts 24 + 36 + 16 + 8 × 4.
    EXPECT_EQ(got.plan_bytes, 24u + 64u + 12u * 3u + 4u * 2u + 8u * 4u);
}

}  // namespace
}  // namespace tovek::numeric::supernodal
