/*
 * Tests the matching of columns to rows in sparse patterns and the block triangular forms built on
 * such matchings. In the combined tests a pattern goes through the matching searches, and a
 * complete transversal that comes out is fed to btf_from_matching. Two shared checkers then judge
 * the results from their definitions: one looks at the transversal alone, the other at the
 * permutations and block boundaries, comparing small cases with a brute-force reachability table.
 * Hand-worked cases pin exact orders and budgets, and very long chains show that the searches do
 * not depend on call stack depth.
 */
#include "ordering/btf.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ordering/btf_detail.hpp"
#include "support/matrix_market.hpp"
#include "support/unsymmetric_patterns.hpp"

namespace tovek::ordering {
namespace {

using tovek::testing::Pattern;
using Idx = std::vector<std::size_t>;

// The two converters let expected values be written as plain std::vector lists while the library
// works on its own Vec type; both copy.
Idx to_std(const Vec<std::size_t>& v) { return Idx(v.begin(), v.end()); }
Vec<std::size_t> to_vec(const Idx& v) { return Vec<std::size_t>(v.begin(), v.end()); }

Idx iota(std::size_t n) {
    Idx v(n);
    std::iota(v.begin(), v.end(), std::size_t{0});
    return v;
}

Idx reversed(std::size_t n) {
    Idx v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = n - 1 - k;
    return v;
}

// Returns the matching indexed by column, holding the row or UNMATCHED, together with the number
// of matched columns. The flag chooses whether stored diagonal entries are matched before the
// search starts.
std::pair<Vec<std::size_t>, std::size_t> hk(const Pattern& p, bool seed) {
    return hk_transversal(p.n, p.col_ptr, p.row_idx, seed);
}

// Here m gives the row of each column and has to be complete, since every caller expects a form
// whose diagonal is the transversal.
BtfForm btf(const Pattern& p, const Idx& m) {
    return btf_from_matching(p.n, p.col_ptr, p.row_idx, to_vec(m));
}

// A transversal is a set of stored entries, no two in one row.
void expect_valid_transversal(const Pattern& p, const Vec<std::size_t>& m, std::size_t matched) {
    // A fatal assertion leaves only this helper, not the calling test. It is used here and for the
    // range check because the later indexing into m and row_used relies on both.
    ASSERT_EQ(m.size(), p.n);
    std::vector<bool> row_used(p.n, false);
    std::size_t count = 0;
    for (std::size_t j = 0; j < p.n; ++j) {
        // Unmatched columns are legal and must be passed over before the value is used as a row
        // index.
        if (m[j] == UNMATCHED) continue;
        ASSERT_LT(m[j], p.n);
        EXPECT_TRUE(p.has(m[j], j)) << "column " << j << " matched to an absent entry";
        EXPECT_FALSE(row_used[m[j]]) << "row " << m[j] << " matched twice";
        row_used[m[j]] = true;
        ++count;
    }
    // Counting again from the array catches a search whose reported size disagrees with the
    // matching it stored.
    EXPECT_EQ(count, matched);
}

// Columns u, v lie in one block exactly when each reaches the other in the matched graph.
std::vector<std::vector<bool>> reachability(const Pattern& p, const Idx& m) {
    const std::size_t n = p.n;
    Idx col_of_row(n);
    // Inverts the matching, so m must be complete: an UNMATCHED entry would be used as an index
    // here. In the matched graph, column u has an edge to column w when u stores the row that is
    // matched to w.
    for (std::size_t j = 0; j < n; ++j) col_of_row[m[j]] = j;
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    for (std::size_t s = 0; s < n; ++s) {
        Idx queue{s};
        reach[s][s] = true;
        // Breadth-first search over a vector that grows while it is scanned. The loop goes by
        // index and copies u because push_back may reallocate the storage and invalidate iterators
        // and references.
        for (std::size_t h = 0; h < queue.size(); ++h) {
            const std::size_t u = queue[h];
            for (std::size_t k = p.col_ptr[u]; k < p.col_ptr[u + 1]; ++k) {
                const std::size_t w = col_of_row[p.row_idx[k]];
                if (!reach[s][w]) {
                    reach[s][w] = true;
                    queue.push_back(w);
                }
            }
        }
    }
    return reach;
}

// Checks every invariant of a block triangular form built from complete transversal m:
// permutations, the transversal on the diagonal, block upper triangular shape, and (for small n)
// that the blocks are exactly the strongly connected components.
void expect_btf_form(const Pattern& p, const Idx& m, const BtfForm& f) {
    const std::size_t n = p.n;
    ASSERT_EQ(f.perm_r.size(), n);
    ASSERT_EQ(f.perm_c.size(), n);
    // Must hold before front() and back() are called. An empty matrix still has one boundary, {0},
    // so front and back are both 0 there.
    ASSERT_FALSE(f.block_ptr.empty());
    EXPECT_EQ(f.block_ptr.front(), 0u);
    EXPECT_EQ(f.block_ptr.back(), n);
    // Strictly increasing boundaries rule out empty blocks.
    for (std::size_t b = 0; b + 1 < f.block_ptr.size(); ++b)
        EXPECT_LT(f.block_ptr[b], f.block_ptr[b + 1]);

    // The UNMATCHED fill marks rows not yet seen, which is how a repeated row in perm_r shows up
    // below. Afterwards inv_r maps a row to its permuted position.
    Idx inv_r(n, UNMATCHED), block_of(n);
    Idx seen_c(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        ASSERT_LT(f.perm_r[k], n);
        ASSERT_LT(f.perm_c[k], n);
        EXPECT_EQ(inv_r[f.perm_r[k]], UNMATCHED) << "perm_r repeats a row";
        inv_r[f.perm_r[k]] = k;
        ++seen_c[f.perm_c[k]];
        // Row and column at one position must be a matched pair, which is what puts the
        // transversal on the diagonal.
        EXPECT_EQ(f.perm_r[k], m[f.perm_c[k]]);
        EXPECT_TRUE(p.has(f.perm_r[k], f.perm_c[k])) << "zero on the diagonal at " << k;
    }
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(seen_c[j], 1u) << "perm_c misses column " << j;

    for (std::size_t b = 0; b + 1 < f.block_ptr.size(); ++b)
        for (std::size_t k = f.block_ptr[b]; k < f.block_ptr[b + 1]; ++k) block_of[k] = b;
    // A column may hold rows of its own block or of earlier ones. With block_ptr {0, 1, 4}, the
    // column at position 2 lies in block 1 and may reach row position 3, while the column at
    // position 0 may only hold row position 0.
    for (std::size_t l = 0; l < n; ++l) {
        const std::size_t col = f.perm_c[l];
        for (std::size_t q = p.col_ptr[col]; q < p.col_ptr[col + 1]; ++q)
            EXPECT_LE(inv_r[p.row_idx[q]], f.block_ptr[block_of[l] + 1] - 1)
                << "entry below the diagonal blocks in permuted column " << l;
    }

    // The reachability table has n * n entries and needs one search per column, too much for the
    // long chains and large matrices that also pass through this checker. Those get only the
    // checks above.
    if (n > 200) return;
    const auto reach = reachability(p, m);
    // Testing all pairs in both directions catches a component split over two blocks as well as
    // two components merged into one.
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) {
            const bool same_block = block_of[a] == block_of[b];
            const std::size_t u = f.perm_c[a], v = f.perm_c[b];
            EXPECT_EQ(same_block, reach[u][v] && reach[v][u]) << "columns " << u << ", " << v;
        }
}

// The size is compared with an independent maximum matching, with and without the diagonal seed:
// the two runs may pick different entries but must match equally many columns.
TEST(HkTransversal, IsMaximumOnRandomPatterns) {
    for (std::uint64_t seed = 0; seed < 60; ++seed) {
        const std::size_t n = 1 + seed % 23;
        const Pattern p = tovek::testing::random_pattern(n, 0.12, 0.4, seed % 3 != 0, seed);
        const std::size_t best = tovek::testing::maximum_matching_size(p);
        for (const bool seed_diagonal : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (seed_diagonal ? " seeded" : ""));

            const auto [m, matched] = hk(p, seed_diagonal);

            expect_valid_transversal(p, m, matched);
            EXPECT_EQ(matched, best);
        }
    }
}

TEST(HkTransversal, DiagonalSeedKeepsEveryStoredDiagonalEntry) {
    // Column 0 holds rows 0 and 1, column 1 only row 0: the first-fit pass alone would give
    // column 0 row 0 and leave column 1 to an augmenting path; the seed fixes the diagonal first.
    const Pattern p = Pattern::from_columns({{0, 1}, {0, 1}, {2}});

    const auto [seeded, n1] = hk(p, true);
    const auto [plain, n2] = hk(p, false);

    EXPECT_EQ(to_std(seeded), iota(3));
    EXPECT_EQ(n1, 3u);
    EXPECT_EQ(to_std(plain), iota(3));
    EXPECT_EQ(n2, 3u);
}

// Column 1 stores nothing, so at most two of the three columns can be matched. The transversal
// search reports the partial result, whereas matching_candidates returns no list at all without a
// complete transversal.
TEST(HkTransversal, EmptyColumnStaysUnmatched) {
    const Pattern p = Pattern::from_columns({{0, 1}, {}, {1, 2}});

    const auto [m, matched] = hk(p, true);

    EXPECT_EQ(matched, 2u);
    EXPECT_EQ(m[1], UNMATCHED);
    EXPECT_FALSE(matching_candidates(p.n, p.col_ptr, p.row_idx).has_value());
}

TEST(HkTransversal, LongAugmentingChainNeedsNoRecursion) {
    // Column j holds rows j and j + 1, column n - 1 only row 0 ... the first-fit pass matches
    // column j to row j except the last, whose row is taken: one augmenting path of length n.
    const std::size_t n = 300000;
    std::vector<std::vector<std::size_t>> cols(n);
    for (std::size_t j = 0; j + 1 < n; ++j) cols[j] = {j, j + 1};
    cols[n - 1] = {0};
    const Pattern p = Pattern::from_columns(std::move(cols));

    const auto [m, matched] = hk(p, false);

    // The complete transversal is unique: the last column needs row 0, which pushes column 0 to
    // row 1, column 1 to row 2 and so on, so every earlier match has to shift by one.
    EXPECT_EQ(matched, n);
    EXPECT_EQ(m[n - 1], 0u);
    EXPECT_EQ(m[0], 1u);
}

// Checks the exact candidates and their order. A search that repeats an earlier result adds
// nothing, so the lists hold one to three entries.
TEST(MatchingCandidates, SmallCases) {
    struct Case {
        std::string_view name;
        Pattern p;
        std::vector<Idx> list;
    };
    // In the case where seeded and unseeded differ, the seed leaves column 1 = {0, 3} without a
    // row. It takes row 0 from column 0, which moves to row 1, giving {1, 0, 2, 3}. Without the
    // seed, first fit gives column 0 row 0, column 1 row 3, column 2 row 2 and column 3 row 1,
    // which is {0, 3, 2, 1}.
    const Case cases[] = {
        {"n = 0", Pattern{}, {Idx{}}},
        {"full diagonal gives the identity alone",
         Pattern::from_columns({{0, 2}, {0, 1}, {1, 2}}),
         {iota(3)}},
        {"anti-diagonal: all three searches agree",
         Pattern::from_columns({{2}, {1}, {0}}),
         {{2, 1, 0}}},
        // Seeded: 0, 2, 3 on the diagonal, column 1 through an augmenting path. Unseeded: first
        // fit completes; the depth-first candidate repeats it.
        {"seeded and unseeded differ",
         Pattern::from_columns({{0, 1, 3}, {0, 3}, {2}, {0, 1, 3}}),
         {{1, 0, 2, 3}, {0, 3, 2, 1}}},
        // Column 4 holds only row 0. Hopcroft-Karp reaches a free row two layers down; the
        // depth-first search takes column 0's first free row.
        {"three different searches",
         Pattern::from_columns({{0, 1, 2, 4}, {0, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 4}, {0}}),
         {{1, 3, 2, 4, 0}, {1, 3, 4, 2, 0}, {4, 3, 1, 2, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto list = matching_candidates(c.p.n, c.p.col_ptr, c.p.row_idx);

        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), c.list.size());
        for (std::size_t k = 0; k < c.list.size(); ++k) EXPECT_EQ(to_std((*list)[k]), c.list[k]);
    }
}

TEST(MatchingCandidates, EveryCandidateGivesAValidBlockTriangularForm) {
    // Counts the patterns that yield three distinct candidates, so that the final check can tell
    // whether the third search ever contributed.
    std::size_t lists_with_three = 0;
    for (std::uint64_t seed = 0; seed < 150; ++seed) {
        // Sizes run from 2 to 41, below the limit of 200 in expect_btf_form, so the comparison
        // with the strongly connected components runs for every candidate.
        const std::size_t n = 2 + seed % 40;
        const double density = (seed % 5 == 0) ? 0.3 : 2.0 / static_cast<double>(n);
        const Pattern p = tovek::testing::random_pattern(n, density, 0.3, seed % 7 != 0, seed);
        SCOPED_TRACE("seed " + std::to_string(seed));

        const auto list = matching_candidates(p.n, p.col_ptr, p.row_idx);

        // A list must exist exactly when the pattern has a complete transversal, so a missing list
        // is a correct answer for structurally singular patterns and the rest is skipped.
        ASSERT_EQ(list.has_value(), tovek::testing::maximum_matching_size(p) == n);
        if (!list) continue;
        ASSERT_FALSE(list->empty());
        ASSERT_LE(list->size(), 3u);
        // The first candidate is fixed to be the diagonal-seeded matching; the others only have to
        // be valid and pairwise distinct.
        EXPECT_EQ((*list)[0], hk(p, true).first);
        lists_with_three += list->size() == 3;
        for (std::size_t a = 0; a < list->size(); ++a) {
            expect_valid_transversal(p, (*list)[a], n);
            for (std::size_t b = 0; b < a; ++b) EXPECT_NE((*list)[a], (*list)[b]);
            const Idx m = to_std((*list)[a]);
            expect_btf_form(p, m, btf(p, m));
        }
    }
    EXPECT_GT(lists_with_three, 0u) << "no pattern exercised the budgeted candidate";
}

// Trap: m dense columns C on rows T that a depth-first search walks through in full before it
// reaches the exit of its entry column U_s. Each U_s = {T_0, W_s, X_s} has two ways out: through
// G_s = {W_s, V_s} and H_s = {V_s, F_s} (length three, found first by a depth-first search), or
// through E_s = {X_s, F_s} (length two, which the breadth-first layering prefers).
Pattern budget_trap(std::size_t m, std::size_t t) {
    // Start of each group of t rows after the m rows T. The last group ends at m + 4 * t, which
    // equals the number of columns, so the pattern is square.
    const std::size_t W = m, V = m + t, X = m + 2 * t, F = m + 3 * t;
    std::vector<std::vector<std::size_t>> cols(m + 4 * t);
    for (std::size_t a = 0; a < m; ++a) cols[a] = iota(m);
    for (std::size_t s = 0; s < t; ++s) {
        cols[m + s] = {W + s, V + s};             // G_s
        cols[m + t + s] = {V + s, F + s};         // H_s
        cols[m + 2 * t + s] = {X + s, F + s};     // E_s
        // Row 0 comes first and leads into the dense columns. They hold only rows 0 to m - 1,
        // which they use up themselves, so a search that enters there finds no free row and has to
        // come back out.
        cols[m + 3 * t + s] = {0, W + s, X + s};  // U_s
    }
    return Pattern::from_columns(std::move(cols));
}

TEST(MatchingCandidates, BudgetBoundsTheDepthFirstSearch) {
    // This gives n = 96 + 4 * 1024 = 4192 and nnz = 96 * 96 + 9 * 1024 = 18432, hence a budget of
    // 128 * 22624 = 2895872. Walking the 9216 dense entries once for each of the 1024 columns U_s
    // takes over 9.4 million steps, beyond the budget but well within a hundred times it.
    const Pattern p = budget_trap(96, 1024);
    const std::size_t budget = detail::transversal_budget(p.n, p.nnz());
    ASSERT_EQ(budget, 128 * (p.nnz() + p.n));

    const auto within = detail::budgeted_transversal(p.n, p.col_ptr, p.row_idx, 100 * budget);
    const auto capped = detail::budgeted_transversal(p.n, p.col_ptr, p.row_idx, budget);
    const auto list = matching_candidates(p.n, p.col_ptr, p.row_idx);

    ASSERT_TRUE(within.has_value());
    expect_valid_transversal(p, *within, p.n);
    // Running out of budget yields no result instead of a partial matching, and
    // matching_candidates then goes on with the remaining searches.
    EXPECT_FALSE(capped.has_value());
    ASSERT_TRUE(list.has_value());
    EXPECT_LE(list->size(), 2u);
    // The depth-first result differs from the other candidates, so its absence from the list shows
    // that the default budget really cut that search off.
    for (const auto& m : *list) EXPECT_NE(m, *within);
}

TEST(MatchingCandidates, BudgetIsCappedForLargePatterns) {
    struct Case {
        std::size_t n, nnz, budget;
    };
    const Case cases[] = {
        {0, 0, 0},
        {10, 30, 5120},
        {100000, 290625, 50'000'000},  // 128 (nnz + n) = 50 000 000 exactly
        {100000, 290626, 50'000'000},
        {1000000, 5000000, 50'000'000},
    };
    // The budget is 128 * (nnz + n) up to a ceiling of 50 000 000. For n = 10 and nnz = 30 it is
    // 128 * 40 = 5120; one entry past the exact boundary the product would be 50 000 128 and the
    // ceiling applies.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.nnz));
        EXPECT_EQ(detail::transversal_budget(c.n, c.nnz), c.budget);
    }
}

TEST(BtfFromMatching, ShapesWithKnownBlocks) {
    const std::size_t n = 6;
    std::vector<std::vector<std::size_t>> diag(n), upper(n), bidiag(n), cycle(n);
    // Every shape stores its full diagonal, because the identity is used as the transversal for
    // all of them.
    for (std::size_t j = 0; j < n; ++j) {
        diag[j] = {j};
        for (std::size_t i = 0; i <= j; ++i) upper[j].push_back(i);
        bidiag[j] = {j};
        if (j + 1 < n) bidiag[j].push_back(j + 1);
        cycle[j] = {j, (j + 1) % n};
    }
    struct Case {
        std::string_view name;
        Pattern p;
        Idx perm;
        Idx block_ptr;
    };
    const Case cases[] = {
        {"n = 0", Pattern{}, {}, {0}},
        {"diagonal", Pattern::from_columns(diag), iota(n), iota(n + 1)},
        {"upper triangular", Pattern::from_columns(upper), iota(n), iota(n + 1)},
        {"lower bidiagonal", Pattern::from_columns(bidiag), reversed(n), iota(n + 1)},
        {"one cycle", Pattern::from_columns(cycle), iota(n), {0, n}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Idx m = iota(c.p.n);

        const BtfForm f = btf(c.p, m);

        // With the identity matching, rows and columns get the same permutation. In the lower
        // bidiagonal shape column j leads to column j + 1, so the last column has to come first
        // and the order is reversed; in the cycle all six columns form one block.
        EXPECT_EQ(to_std(f.perm_c), c.perm);
        EXPECT_EQ(to_std(f.perm_r), c.perm);
        EXPECT_EQ(to_std(f.block_ptr), c.block_ptr);
        expect_btf_form(c.p, m, f);
    }
}

TEST(BtfFromMatching, BlockColumnsStandInDiscoveryOrder) {
    // Matched graph (identity transversal): 0 -> 2 -> 1 -> 0 and 1 -> 3. Column 3 finishes first;
    // the cycle is discovered in the order 0, 2, 1.
    const Pattern p = Pattern::from_columns({{0, 2}, {0, 1, 3}, {1, 2}, {3}});

    const BtfForm f = btf(p, iota(4));

    // Column 1 stands at position 3 and stores row 3, which moves to position 0. That entry
    // therefore lies above the diagonal blocks, as the form requires.
    EXPECT_EQ(to_std(f.perm_c), (Idx{3, 0, 2, 1}));
    EXPECT_EQ(to_std(f.block_ptr), (Idx{0, 1, 4}));
}

TEST(BtfFromMatching, LongChainNeedsNoRecursion) {
    const std::size_t n = 400000;
    std::vector<std::vector<std::size_t>> cols(n);
    for (std::size_t j = 0; j < n; ++j) cols[j] = j + 1 < n ? Idx{j, j + 1} : Idx{j};
    const Pattern p = Pattern::from_columns(std::move(cols));

    const BtfForm f = btf(p, iota(n));

    // Column j leads to column j + 1 and nothing leads back, so each column is a block of its own
    // and the deepest one, n - 1, comes first.
    EXPECT_EQ(to_std(f.perm_c), reversed(n));
    EXPECT_EQ(f.block_ptr.size(), n + 1);
    expect_btf_form(p, iota(n), f);
}

TEST(MatchingCandidates, RealMatricesGiveValidBlockForms) {
    const auto dir = tovek::testing::test_data_dir();
    // The matrices are optional test data; without them the test is reported as skipped, not as
    // passed.
    if (!dir) GTEST_SKIP() << "no shared test matrices";
    int seen = 0;
    for (const char* name : tovek::testing::shared_real_matrices) {
        const auto m = tovek::testing::read_matrix_market_pattern(*dir / name);
        if (!m) continue;
        ++seen;
        SCOPED_TRACE(name);
        const Pattern p = Pattern::from_csc(*m);

        const auto list = matching_candidates(p.n, p.col_ptr, p.row_idx);

        // Whether a list exists is compared with the unseeded search, as the brute-force matching
        // of the random tests is not used here.
        ASSERT_EQ(list.has_value(), hk(p, false).second == p.n);
        if (!list) continue;
        for (const auto& t : *list) {
            expect_valid_transversal(p, t, p.n);
            const Idx mt = to_std(t);
            expect_btf_form(p, mt, btf(p, mt));
        }
    }
    // Unreadable files are passed over one by one, so this catches the run in which nothing was
    // checked.
    if (seen == 0) GTEST_SKIP() << "none of the shared matrices could be read";
}

}  // namespace
}  // namespace tovek::ordering
