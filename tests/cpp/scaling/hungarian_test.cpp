/*
 * Tests a minimum-cost matching of rows to columns on sparse graphs, and the index heap declared
 * with it. Random patterns are turned into cost graphs, matched, and judged by independent means:
 * trying every permutation for small graphs, a maximum matching size for incomplete ones, and the
 * dual values for large ones. Hand-made cases then fix the exact matching and duals, including how
 * ties are broken. The heap tests pin the slot order, since the order among equal keys decides
 * which row is popped first.
 */
#include "scaling/hungarian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/unsymmetric_patterns.hpp"

namespace tovek::scaling {
namespace {

using tovek::testing::Pattern;

// costs[k] belongs to the entry row_idx[k], so the costs must come in the pattern's own order,
// column after column.
CostGraph graph_of(const Pattern& p, const std::vector<double>& costs) {
    CostGraph g;
    g.n = p.n;
    g.col_ptr.assign(p.col_ptr.begin(), p.col_ptr.end());
    g.rows.assign(p.row_idx.begin(), p.row_idx.end());
    g.costs.assign(costs.begin(), costs.end());
    return g;
}

// Cost of entry (i, j), or infinity when absent.
double cost_at(const CostGraph& g, std::size_t i, std::size_t j) {
    for (std::size_t k = g.col_ptr[j]; k < g.col_ptr[j + 1]; ++k)
        if (g.rows[k] == i) return g.costs[k];
    // An infinite cost makes the total of any permutation through an absent entry infinite, so it
    // cannot beat a real matching.
    return INFINITY;
}

// The least total cost over all complete matchings, by trying every permutation.
double brute_force_min(const CostGraph& g) {
    std::vector<std::size_t> perm(g.n);
    // perm[j] is the row given to column j. next_permutation visits all n! orders only when it
    // starts from the sorted one, which iota provides. The callers keep n at 7 or less, so at most
    // 5040 are tried.
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    double best = INFINITY;
    do {
        double total = 0;
        for (std::size_t j = 0; j < g.n; ++j) total += cost_at(g, perm[j], j);
        best = std::min(best, total);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

// Reduced costs c - u - v: zero (exactly) on matched entries; when every column is matched,
// non-negative up to rounding on every entry, which certifies the matching as optimal.
void expect_dual_certificate(const CostGraph& g, const Matching& m) {
    // Summed over a complete matching, non-negative reduced costs mean that no total is below the
    // sum of the duals, and the matched entries reach that sum exactly. A partial matching carries
    // no such proof, so there only its matched entries are checked.
    const bool complete = m.matched == g.n;
    for (std::size_t j = 0; j < g.n; ++j) {
        for (std::size_t k = g.col_ptr[j]; k < g.col_ptr[j + 1]; ++k) {
            const std::size_t i = g.rows[k];
            // The order of the subtractions matters: the test expects exactly zero on matched
            // entries, and another grouping could leave a rounding residue.
            const double reduced = (g.costs[k] - m.row_dual[i]) - m.col_dual[j];
            // The tolerance grows with the size of the terms, and the 1.0 keeps it above zero when
            // they vanish.
            const double scale = 1.0 + std::fabs(g.costs[k]) + std::fabs(m.row_dual[i]);
            if (m.row_of_col[j] == i) {
                EXPECT_EQ(reduced, 0.0) << "matched entry (" << i << ", " << j << ")";
            } else if (complete) {
                EXPECT_GE(reduced, -1e-12 * scale) << "entry (" << i << ", " << j << ")";
            }
        }
    }
}

std::vector<double> random_costs(std::size_t nnz, bool small_integers, std::mt19937_64& rng) {
    std::vector<double> c(nnz);
    std::uniform_real_distribution<double> u(0.0, 5.0);
    std::uniform_int_distribution<int> k(0, 2);
    // The integers are only 0, 1 and 2, so equal costs are frequent and the handling of ties is
    // exercised.
    for (auto& x : c) x = small_integers ? static_cast<double>(k(rng)) : u(rng);
    return c;
}

TEST(HungarianMatch, FindsTheLeastTotalCostOnSmallGraphs) {
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        const std::size_t n = 1 + seed % 7;
        std::mt19937_64 rng(seed);
        const double density = (seed % 4 == 0) ? 0.9 : 0.35;
        const Pattern p = tovek::testing::random_pattern(n, density, 0.5, true, seed);
        const CostGraph g = graph_of(p, random_costs(p.nnz(), seed % 3 == 0, rng));
        SCOPED_TRACE("seed " + std::to_string(seed));

        const Matching m = hungarian_match(g);

        // Stops here on an incomplete matching, since the total below makes sense only when every
        // column has a row.
        ASSERT_EQ(m.matched, n);
        double total = 0;
        for (std::size_t j = 0; j < n; ++j) total += cost_at(g, m.row_of_col[j], j);
        EXPECT_NEAR(total, brute_force_min(g), 1e-12 * (1 + total));
        expect_dual_certificate(g, m);
    }
}

TEST(HungarianMatch, MatchesAsManyColumnsAsPossible) {
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        const std::size_t n = 1 + seed % 30;
        std::mt19937_64 rng(seed);
        const Pattern p = tovek::testing::random_pattern(n, 1.5 / n, 0.2, false, seed);
        const CostGraph g = graph_of(p, random_costs(p.nnz(), seed % 2 == 0, rng));
        SCOPED_TRACE("seed " + std::to_string(seed));

        const Matching m = hungarian_match(g);

        // Costs must not reduce the number of matched columns: the size has to equal the maximum
        // found from the pattern alone.
        EXPECT_EQ(m.matched, tovek::testing::maximum_matching_size(p));
        std::vector<bool> row_used(n, false);
        for (std::size_t j = 0; j < n; ++j) {
            // An unmatched column must have a dual of exactly 0, and it has no row to look up, so
            // the remaining checks are skipped.
            if (m.row_of_col[j] == UNMATCHED) {
                EXPECT_EQ(m.col_dual[j], 0.0);
                continue;
            }
            EXPECT_TRUE(p.has(m.row_of_col[j], j));
            EXPECT_FALSE(row_used[m.row_of_col[j]]);
            row_used[m.row_of_col[j]] = true;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!row_used[i]) {
                EXPECT_EQ(m.row_dual[i], 0.0);
            }
        }
        expect_dual_certificate(g, m);
    }
}

TEST(HungarianMatch, LargeGraphsCarryADualCertificate) {
    // Dense columns (more than n / 10 entries) are left to the improvement pass and the searches.
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
        // n runs from 60 to 260, far too many for trying permutations, so the dual certificate is
        // the proof of optimality here.
        const std::size_t n = 60 + 40 * seed;
        std::mt19937_64 rng(seed);
        Pattern p = tovek::testing::random_pattern(n, 3.0 / n, 0.3, true, seed);
        if (seed % 2 == 0) {
            std::vector<std::vector<std::size_t>> cols(n);
            for (std::size_t j = 0; j < n; ++j)
                cols[j].assign(p.row_idx.begin() + p.col_ptr[j],
                               p.row_idx.begin() + p.col_ptr[j + 1]);
            // Every third row is added to column number seed: for n = 60 that is 20 rows, well
            // above the n / 10 = 6 that makes a column dense.
            for (std::size_t i = 0; i < n; i += 3) cols[seed].push_back(i);
            p = Pattern::from_columns(std::move(cols));
        }
        const CostGraph g = graph_of(p, random_costs(p.nnz(), seed % 3 == 0, rng));
        SCOPED_TRACE("seed " + std::to_string(seed));

        const Matching m = hungarian_match(g);

        EXPECT_EQ(m.matched, n);
        expect_dual_certificate(g, m);
    }
}

TEST(HungarianMatch, SmallCases) {
    struct Case {
        std::string name;
        Pattern p;
        std::vector<double> costs;
        std::vector<std::size_t> row_of_col;
        std::vector<double> row_dual, col_dual;
    };
    const std::size_t U = UNMATCHED;
    // Costs are listed column by column: {2, 1, 1, 2} gives column 0 the costs 2 and 1 for rows 0
    // and 1, and column 1 the costs 1 and 2. In the last case both row minima are 1, at (0, 0) and
    // (1, 1), so those are matched and column 2 has no row left.
    const Case cases[] = {
        {"n = 0", Pattern{}, {}, {}, {}, {}},
        {"no entries", Pattern::from_columns({{}, {}, {}}), {}, {U, U, U}, {0, 0, 0}, {0, 0, 0}},
        {"zero-cost permutation: the cheap assignment alone",
         Pattern::from_columns({{2}, {0}, {1}}),
         {0, 0, 0},
         {2, 0, 1},
         {0, 0, 0},
         {0, 0, 0}},
        // Row minima are 1 (row 0, column 1) and 1 (row 1, column 0): the cheap assignment
        // matches the anti-diagonal with zero column duals.
        {"anti-diagonal is cheaper",
         Pattern::from_columns({{0, 1}, {0, 1}}),
         {2, 1, 1, 2},
         {1, 0},
         {1, 1},
         {0, 0}},
        // Both rows prefer column 0 and row 0 gets it; the improvement pass gives column 1 row 0
        // (cost 5) and moves column 0 to row 1 within its slack: total 5 instead of 9.
        {"improvement pass reroutes through a path of length two",
         Pattern::from_columns({{0, 1}, {0, 1}}),
         {0, 0, 5, 9},
         {1, 0},
         {0, 0},
         {0, 5}},
        // Row minima: both rows take their later column (1); the cheap step gives it to row 0, and
        // the improvement pass prefers the free row 1 on the tie in column 0.
        {"ties: later column for row minima, free row in the improvement pass",
         Pattern::from_columns({{0, 1}, {0, 1}}),
         {0, 0, 0, 0},
         {1, 0},
         {0, 0},
         {0, 0}},
        {"a row without entries stays unmatched with dual 0",
         Pattern::from_columns({{0, 1}, {0, 1}, {0, 1}}),
         {1, 2, 3, 1, 2, 2},
         {0, 1, U},
         {1, 1, 0},
         {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CostGraph g = graph_of(c.p, c.costs);

        const Matching m = hungarian_match(g);

        EXPECT_EQ(std::vector<std::size_t>(m.row_of_col.begin(), m.row_of_col.end()), c.row_of_col);
        // Exact comparison is fine for the duals, as the costs are small integers and their
        // differences carry no rounding.
        EXPECT_EQ(std::vector<double>(m.row_dual.begin(), m.row_dual.end()), c.row_dual);
        EXPECT_EQ(std::vector<double>(m.col_dual.begin(), m.col_dual.end()), c.col_dual);
    }
}

TEST(IndexHeap, KeepsEqualKeysInPlaceWhileSiftingUp) {
    const std::vector<double> d = {3, 1, 1, 2, 1};
    IndexHeap h(5);

    for (std::size_t r = 0; r < 5; ++r) h.push(r, d);

    // Slots count from 1, hence the + 1. Row 3 (key 2) first rises over row 0 (key 3); then row 4
    // (key 1) rises over row 3 but stops below row 1, whose key is equal. Only a strictly smaller
    // key moves up.
    EXPECT_EQ(std::vector<std::size_t>(h.heap.begin() + 1, h.heap.end()),
              (std::vector<std::size_t>{1, 4, 2, 0, 3}));
    // pos is the inverse of heap: it gives the slot of each row and has to follow every move.
    for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(h.heap[h.pos[r]], r);
    std::vector<std::size_t> popped;
    while (h.len > 0) popped.push_back(h.pop(d));
    // Rows 1, 4 and 2 share key 1. After row 1 leaves, rows 4 and 2 are tied as children and the
    // left one, row 4, moves up.
    EXPECT_EQ(popped, (std::vector<std::size_t>{1, 4, 2, 3, 0}));
    // Slot 0 is not used by the heap, so a position of 0 marks a row that is not in it.
    for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(h.pos[r], 0u);
}

TEST(IndexHeap, UpdateAfterADecreaseMovesTheRowUp) {
    std::vector<double> d = {5, 4, 3, 2, 1};
    IndexHeap h(5);
    for (std::size_t r = 0; r < 5; ++r) h.push(r, d);

    // Keys live in d, outside the heap, which does not notice the change. update has to follow
    // before the next push or pop, or row 0 would sit too deep for its new key.
    d[0] = 0;
    h.update(0, d);

    EXPECT_EQ(h.heap[1], 0u);
    std::vector<std::size_t> popped;
    while (h.len > 0) popped.push_back(h.pop(d));
    // The keys come out as 0, 1, 2, 3, 4, so moving row 0 to the top left the rest of the heap in
    // order.
    EXPECT_EQ(popped, (std::vector<std::size_t>{0, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace tovek::scaling
