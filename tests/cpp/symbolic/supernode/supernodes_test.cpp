#include "symbolic/supernode/supernodes.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tovek::symbolic::supernode {
namespace {

using U64s = std::vector<std::uint64_t>;
constexpr std::uint64_t X = EliminationTree::none;

// A tree with its column counts, built from chains of columns: each chain is a run of
// consecutive columns, each the parent of the one before, whose counts fall by one up to
// `top` at its last column; the last column hangs under the first column of chain `parent`.
// Chains are listed in column order, parents after their children; `isolated` columns of
// count 1 come first.
struct Chain {
    std::uint64_t ncols;
    std::uint64_t top;
    std::optional<std::size_t> parent;
};

struct Shape {
    EliminationTree tree;
    U64s counts;
};

Shape shape_of(std::uint64_t isolated, const std::vector<Chain>& chains) {
    U64s parent(isolated, X);
    U64s counts(isolated, 1);
    U64s first;
    for (const auto& c : chains) {
        first.push_back(parent.size());
        for (std::uint64_t i = 0; i < c.ncols; ++i) {
            parent.push_back(parent.size() + 1);
            counts.push_back(c.top + (c.ncols - 1 - i));
        }
    }
    for (std::size_t k = 0; k < chains.size(); ++k)
        parent[first[k] + chains[k].ncols - 1] = chains[k].parent ? first[*chains[k].parent] : X;
    return {EliminationTree{Vec<std::uint64_t>(parent.begin(), parent.end()), parent.size()},
            counts};
}

struct Found {
    std::uint64_t first, ncols, nrows;
    U64s children;
};

std::vector<Found> found(const Vec<Supernode>& sn) {
    std::vector<Found> out;
    for (const auto& s : sn)
        out.push_back({s.first, s.ncols, s.nrows, U64s(s.children.begin(), s.children.end())});
    return out;
}

void expect_found(const Vec<Supernode>& got, const std::vector<Found>& want) {
    const auto g = found(got);
    ASSERT_EQ(g.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(g[k].first, want[k].first);
        EXPECT_EQ(g[k].ncols, want[k].ncols);
        EXPECT_EQ(g[k].nrows, want[k].nrows);
        EXPECT_EQ(g[k].children, want[k].children);
    }
}

AmalgamationSettings with(AmalgamationStrategy strategy) {
    AmalgamationSettings s;
    s.strategy = strategy;
    return s;
}

TEST(FundamentalSupernodes, ChainsSplitWhereCountsOrChildrenBreakTheNesting) {
    // A dense lower triangle of 5: one path whose counts fall by one.
    const Shape dense = shape_of(0, {{5, 1, std::nullopt}});
    const auto one = find_fundamental_supernodes(dense.tree, dense.counts);
    EXPECT_EQ(U64s(one.first.begin(), one.first.end()), U64s{0});
    EXPECT_EQ(U64s(one.ncols.begin(), one.ncols.end()), U64s{5});
    EXPECT_FALSE(one.parent[0].has_value());

    // Columns 0 and 1 both children of 2: 2 has two children and opens its own supernode;
    // 3 continues 2.
    const EliminationTree fork{Vec<std::uint64_t>{2, 2, 3, X}, 4};
    const U64s counts = {3, 3, 2, 1};
    const auto split = find_fundamental_supernodes(fork, counts);
    EXPECT_EQ(U64s(split.first.begin(), split.first.end()), (U64s{0, 1, 2}));
    EXPECT_EQ(U64s(split.ncols.begin(), split.ncols.end()), (U64s{1, 1, 2}));
    EXPECT_EQ(split.parent[0], 2u);
    EXPECT_EQ(split.parent[1], 2u);
    EXPECT_FALSE(split.parent[2].has_value());

    EXPECT_TRUE(find_fundamental_supernodes(EliminationTree{}, {}).first.empty());
}

TEST(FindSupernodes, MergesFollowTheBasicRules) {
    struct Case {
        std::string_view name;
        Shape shape;
        AmalgamationSettings settings;
        std::vector<Found> want;
    };
    AmalgamationSettings nemin1 = with(AmalgamationStrategy::Adjacency);
    nemin1.nemin = 1;
    // Two one-column siblings 0 and 1 under the one-column root 2. With counts 2, 2, 1 a
    // child's structure is the root's plus its diagonal (no fill); with counts 3, 3, 1 a merge
    // stores an explicit zero.
    const Shape siblings = shape_of(0, {{1, 2, 2}, {1, 2, 2}, {1, 1, std::nullopt}});
    const Shape with_fill = shape_of(0, {{1, 3, 2}, {1, 3, 2}, {1, 1, std::nullopt}});
    const Case cases[] = {
        {"dense triangle is one supernode", shape_of(0, {{6, 1, std::nullopt}}),
         with(AmalgamationStrategy::Adjacency), {{0, 6, 6, {}}}},
        {"diagonal matrix: isolated columns never merge", shape_of(4, {}),
         with(AmalgamationStrategy::Renumber),
         {{0, 1, 1, {}}, {1, 1, 1, {}}, {2, 1, 1, {}}, {3, 1, 1, {}}}},
        {"ascending visit: only the adjacent sibling merges", siblings,
         with(AmalgamationStrategy::Adjacency), {{0, 1, 2, {}}, {1, 2, 2, {0}}}},
        {"descending visit: the parent moves and the other sibling becomes adjacent", siblings,
         with(AmalgamationStrategy::Renumber), {{0, 3, 3, {}}}},
        {"nemin 1: a child without fill merges", siblings, nemin1,
         {{0, 1, 2, {}}, {1, 2, 2, {0}}}},
        {"nemin 1: a child with fill does not", with_fill, nemin1,
         {{0, 1, 3, {}}, {1, 1, 3, {}}, {2, 1, 1, {0, 1}}}},
        {"small supernodes merge despite fill", with_fill, with(AmalgamationStrategy::Adjacency),
         {{0, 1, 3, {}}, {1, 2, 2, {0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto got = find_supernodes(c.shape.tree, c.shape.counts, c.settings);

        expect_found(got, c.want);
    }
}

TEST(FindSupernodes, RootCapBlocksWideMergesIntoRootsOnLargeSystems) {
    // A second leaf keeps the root from joining the chain's fundamental supernode; the chain
    // then merges into the root with no fill, unless the merged root would pass the cap.
    const auto case_of = [](std::uint64_t n, std::uint64_t width) {
        const std::uint64_t isolated = n - width - 2;
        return shape_of(isolated, {{1, 2, 2}, {width, 2, 2}, {1, 1, std::nullopt}});
    };
    struct Case {
        std::string_view name;
        std::uint64_t n, width;
        bool merged;
    };
    const Case cases[] = {
        {"n 10000: a root of 500 columns is allowed", 10000, 499, true},
        {"n 10000: a root of 501 columns is refused", 10000, 500, false},
        {"n 1000: no cap", 1000, 600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape s = case_of(c.n, c.width);

        const auto got = find_supernodes(s.tree, s.counts, with(AmalgamationStrategy::Adjacency));

        const auto& root = got.back();
        EXPECT_EQ(root.ncols, c.merged ? c.width + 1 : 1);
        EXPECT_EQ(root.first + root.ncols, c.n);
    }
}

TEST(FindSupernodes, RelaxedMergeAllowsBoundedExplicitZeros) {
    // 1000 isolated columns, then a child of 100 columns whose last column has `extra` rows
    // beyond the first column of its parent (120 columns, 221 rows in its first column),
    // which hangs with 100 extra rows under a one-column root (blocked by the root cap).
    const auto shape = [](std::uint64_t extra) {
        return shape_of(1000, {{100, 222 + extra, 1}, {120, 102, 2}, {1, 1, std::nullopt}});
    };
    AmalgamationSettings relaxed = with(AmalgamationStrategy::Adjacency);
    relaxed.relax = RelaxLimits{256, 64};
    AmalgamationSettings small_n = relaxed;
    small_n.relax_min_n = 2000;
    struct Case {
        std::string_view name;
        std::uint64_t extra;
        AmalgamationSettings settings;
        bool merged;
    };
    const Case cases[] = {
        {"64 extra rows within 256 columns merge", 64, relaxed, true},
        {"65 extra rows do not", 65, relaxed, false},
        {"without relax no rule merges them", 64, with(AmalgamationStrategy::Adjacency), false},
        {"below relax_min_n no relaxed merge", 64, small_n, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape s = shape(c.extra);

        const auto got = find_supernodes(s.tree, s.counts, c.settings);

        ASSERT_EQ(got.size(), c.merged ? 1002u : 1003u);
        const auto& merged = got[1000];
        EXPECT_EQ(merged.first, 1000u);
        EXPECT_EQ(merged.ncols, c.merged ? 220u : 100u);
        // The parent's front of 221 rows grows by the child's 100 columns.
        EXPECT_EQ(merged.nrows, c.merged ? 321u : 321u + c.extra);
    }
}

TEST(PickAmalgamationStrategy, PathLikeTreesKeepThePlainPostorder) {
    struct Case {
        std::string_view name;
        U64s parent;
        double fraction;
        AmalgamationStrategy want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"empty", {}, 0.05, AmalgamationStrategy::Adjacency},
        {"isolated vertices", {X, X, X}, 0.05, AmalgamationStrategy::Adjacency},
        {"path", {1, 2, 3, X}, 0.05, AmalgamationStrategy::Adjacency},
        {"binary tree", {4, 4, 5, 5, 6, 6, X}, 0.05, AmalgamationStrategy::Renumber},
        {"NaN fraction", {1, 2, 3, X}, nan, AmalgamationStrategy::Renumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EliminationTree tree{Vec<std::uint64_t>(c.parent.begin(), c.parent.end()),
                                   c.parent.size()};

        EXPECT_EQ(pick_amalgamation_strategy(tree, c.fraction), c.want);
    }
}

TEST(SupernodeParents, NearestKeptAncestorAmongTheKept) {
    // 0 and 1 under 2, 2 under 3; 4 a lone root.
    Vec<Supernode> sn(5);
    sn[2].children = {0, 1};
    sn[3].children = {2};
    const auto N = no_parent;
    struct Case {
        std::string_view name;
        std::vector<std::uint8_t> keep;
        U64s want;
    };
    const Case cases[] = {
        {"all kept", {1, 1, 1, 1, 1}, {2, 2, 3, N, N}},
        {"a dropped parent hands over to its parent", {1, 1, 0, 1, 1}, {2, 2, N, N}},
        {"no kept ancestor", {1, 0, 0, 0, 1}, {N, N}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto got = supernode_parents(sn, c.keep);

        EXPECT_EQ(U64s(got.begin(), got.end()), c.want);
    }
}

}  // namespace
}  // namespace tovek::symbolic::supernode
