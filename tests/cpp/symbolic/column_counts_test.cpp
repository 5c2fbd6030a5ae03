/*
 * Checks the nonzero counts of Cholesky factor columns against hand-worked shapes, a brute-force
 * elimination, reordered input, weighted groups and a large forest. The plain route is one helper
 * that builds the elimination tree from a pattern and hands both to the counter. The permuted
 * route also takes a permutation and its inverse, and its tree must already be that of the
 * permuted pattern.
 */
#include "symbolic/column_counts.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/calling_contexts.hpp"
#include "support/symbolic_reference.hpp"

namespace tovek::symbolic {
namespace {

using testing::U64s;

U64s to_u64s(const Vec<std::uint64_t>& v) { return U64s(v.begin(), v.end()); }

// The tree must come from the same pattern as the counts, since the counter takes the tree as
// given.
U64s counts_of(const sparse::CscPattern& p) {
    return to_u64s(column_counts_gnp(p, ordering::EliminationTree::from_pattern(p)));
}

// The position of the centre decides the fill. Placed last (4 of 5), each earlier column holds
// just itself and the centre. Placed first (0 of 5), its elimination joins the other four to one
// another and the factor becomes full.
std::vector<std::pair<std::uint64_t, std::uint64_t>> hub_edges(std::uint64_t n,
                                                               std::uint64_t center) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (std::uint64_t j = 0; j < n; ++j)
        if (j != center) edges.emplace_back(center, j);
    return edges;
}

TEST(ColumnCounts, HandCheckedShapes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> full, path;
    for (std::uint64_t a = 0; a < 5; ++a)
        for (std::uint64_t b = a + 1; b < 5; ++b) full.emplace_back(a, b);
    for (std::uint64_t j = 0; j + 1 < 5; ++j) path.emplace_back(j, j + 1);
    struct Case {
        std::string_view name;
        sparse::CscPattern pattern;
        U64s counts;
        std::uint64_t total;
    };
    // Counts include the diagonal even where the pattern has none, so two empty columns count 1
    // each. Column k of a full factor of size 5 counts 5 - k, which sums to 15.
    const Case cases[] = {
        {"empty", testing::pattern_of({}), {}, 0},
        {"diagonal", testing::pattern_of({{0}, {1}, {2}}), {1, 1, 1}, 3},
        {"no entries at all", testing::pattern_of({{}, {}}), {1, 1}, 2},
        {"full", testing::symmetric_of(5, full, true), {5, 4, 3, 2, 1}, 15},
        {"full without diagonal", testing::symmetric_of(5, full), {5, 4, 3, 2, 1}, 15},
        {"tridiagonal", testing::symmetric_of(5, path, true), {2, 2, 2, 2, 1}, 9},
        {"arrow", testing::symmetric_of(5, hub_edges(5, 4), true), {2, 2, 2, 2, 1}, 9},
        {"star fills completely", testing::symmetric_of(5, hub_edges(5, 0)), {5, 4, 3, 2, 1},
         15},
        // Pieces {0, 2, 4} (a triangle) and {1, 3}: each counted as on its own.
        {"two pieces", testing::symmetric_of(5, {{0, 2}, {2, 4}, {0, 4}, {1, 3}}),
         {3, 2, 2, 1, 1}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto counts = counts_of(c.pattern);

        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(total_factor_nnz(counts), c.total);
    }
}

TEST(ColumnCounts, MatchBruteForceCholeskyOnRandomPatternsPlainAndPermuted) {
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        SCOPED_TRACE(seed);
        // Sizes run from 0 to 59, so the empty pattern comes up too, and the density steps from
        // 0.01 to 0.26 with seed % 9.
        const std::uint64_t n = seed % 60;
        const double density = 0.01 + 0.25 * static_cast<double>(seed % 9) / 8.0;
        const auto pattern = testing::random_symmetric_pattern(n, density, seed);
        const auto perm = testing::random_permutation(n, seed + 7777);
        const auto inv = testing::inverse_of(perm);
        const auto permuted = testing::permuted_reference(pattern, perm);
        // The permuted count reads the original pattern through perm and inv, so it needs this
        // tree and not the one that counts_of builds for the plain pattern.
        const auto tree = ordering::EliminationTree::from_permuted_pattern(pattern, perm, inv);

        const auto plain = counts_of(pattern);
        const auto through = to_u64s(column_counts_permuted(pattern, perm, inv, tree));

        EXPECT_EQ(plain, testing::brute_force_cholesky(pattern).counts);
        EXPECT_EQ(through, testing::brute_force_cholesky(permuted).counts);
        EXPECT_EQ(through, counts_of(permuted));
    }
}

TEST(ColumnCounts, PermutedWithIdentityEqualsPlain) {
    const auto pattern = testing::random_symmetric_pattern(80, 0.05, 11);
    U64s identity(80);
    for (std::uint64_t i = 0; i < 80; ++i) identity[i] = i;
    const auto tree = ordering::EliminationTree::from_permuted_pattern(pattern, identity, identity);

    EXPECT_EQ(to_u64s(column_counts_permuted(pattern, identity, identity, tree)),
              counts_of(pattern));
}

TEST(ColumnCounts, RowOrderAndRepeatedRowsDoNotMatter) {
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        SCOPED_TRACE(seed);
        const auto pattern = testing::random_symmetric_pattern(30, 0.12, seed);
        auto cols = testing::columns_of(pattern);
        testing::Rng rng(seed);
        for (auto& col : cols) {
            // The repeated row is taken from the column itself, so the set of rows stays the same;
            // an empty column has nothing to repeat. After the reversal the repeat stands first.
            if (!col.empty()) col.push_back(col[rng.below(col.size())]);
            std::reverse(col.begin(), col.end());
        }

        EXPECT_EQ(counts_of(testing::pattern_of(cols)), counts_of(pattern));
    }
}

TEST(ColumnCounts, WeightedFormCountsUncompressedRows) {
    // One isolated group of weight 4.
    const ordering::EliminationTree lone{Vec<std::uint64_t>{ordering::EliminationTree::none}, 1};
    const auto none = [](std::uint64_t, auto&&) {};
    EXPECT_EQ(to_u64s(gnp(1, lone, none, [](std::uint64_t) { return 4; })), U64s{4});

    // A path of groups 0 - 1 - 2 with weights 2, 3, 1: group 0 sees itself and group 1,
    // group 1 itself and group 2, group 2 only itself.
    const auto path = testing::symmetric_of(3, {{0, 1}, {1, 2}});
    const auto tree = ordering::EliminationTree::from_pattern(path);
    // The expected counts are 2 + 3 = 5, 3 + 1 = 4 and 1; without weights the same path would
    // count 2, 2, 1.
    const std::uint64_t w[] = {2, 3, 1};
    const auto cols = [&](std::uint64_t j, auto&& emit) {
        for (auto p = path.col_ptr[j]; p < path.col_ptr[j + 1]; ++p) emit(path.row_idx[p]);
    };

    EXPECT_EQ(to_u64s(gnp(3, tree, cols, [&](std::uint64_t v) { return w[v]; })),
              (U64s{5, 4, 1}));
}

TEST(ColumnCounts, LargeForestOnEveryPool) {
    // A forest whose edges each join a vertex to a later one: elimination makes no fill, so a
    // vertex with a parent counts 2 and a root 1. Large enough for the counter's state to be
    // built on the pool.
    constexpr std::uint64_t n = 100000;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    U64s expected(n, 1);
    for (std::uint64_t j = 0; j < n; ++j) {
        // The partner lies 1 to 97 places ahead: j = 0 gets 1, j = 1 gets 2 + 12 = 14. Vertices
        // whose partner would fall past the end stay roots, as does each thousandth one, so there
        // are many trees.
        const std::uint64_t p = j + 1 + (j * 2654435761u) % 97;
        if (j % 1000 == 999 || p >= n) continue;
        edges.emplace_back(j, p);
        expected[j] = 2;
    }
    const auto forest = testing::symmetric_of(n, edges);
    for (const auto& c : testing::calling_contexts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::run_in(c, [&] { return counts_of(forest); }), expected);
    }
}

}  // namespace
}  // namespace tovek::symbolic
