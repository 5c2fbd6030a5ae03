/*
 * Checks the analysis that precedes a KLU factorization: the block form, the order inside the
 * blocks, and the predicted fill and operation counts. Small helpers turn (row, column) pairs into
 * matrices, which go either through the whole analysis or, with a block form supplied, straight
 * into the ordering step. The expected figures come from hand-worked cases for small patterns and
 * from an explicit elimination for larger ones. Random matrices are also checked against the
 * invariants of a permuted block form, and their blocks are then factored with the analysed
 * positions. The last test counts structure checks through a running counter, so it compares
 * differences.
 */
#include "numeric/klu/klu_symbolic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "numeric/klu/klu_kernels.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_test_matrix.hpp"
#include "support/circuit_gen.hpp"
#include "support/ordering_patterns.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using testing::Entry;
using testing::make_matrix;

// Pairs are (row, column) and every entry gets the same value, since these tests depend on where
// entries stand and not on their size.
template <class T>
sparse::GeneralCsc<T> pattern_matrix(std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> rc,
                             double value = 1.0) {
    std::vector<Entry<T>> e;
    for (const auto& [r, c] : rc) e.push_back({r, c, T(value)});
    return make_matrix<T>(n, e);
}

// The values 1 + i + 2j are all at least 1, so no stored entry is an explicit zero; for n = 2 the
// columns are (1, 2) and (3, 4).
sparse::GeneralCsc<double> dense(std::size_t n) {
    std::vector<Entry<double>> e;
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) e.push_back({i, j, 1.0 + double(i + 2 * j)});
    }
    return make_matrix<double>(n, e);
}

const KluSettings btf_off{.btf = false};

// The fixture is empty; it only carries the scalar type, because the analysis must give the same
// figures for each scalar.
template <class T>
class KluAnalyzeTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluAnalyzeTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(KluAnalyzeTest, EmptyMatrixHasNoBlocks) {
    // Even with no columns the pointer array keeps its n + 1 entries, here the single 0.
    const sparse::GeneralCsc<TypeParam> a{.col_ptr = {0}, .row_idx = {}, .values = {}, .n = 0};
    for (const KluSettings& s : {KluSettings{}, KluSettings{.matching = false}, btf_off}) {
        const auto sym = KluSymbolic::analyze(a, s);

        ASSERT_TRUE(sym) << sym.error().display();
        EXPECT_TRUE(sym->perm_r.empty() && sym->perm_c.empty() && sym->row_idx.empty());
        // With no blocks the boundary list still holds its leading 0, so the block count remains
        // its size minus one.
        EXPECT_EQ(sym->block_ptr, Vec<std::size_t>{0});
        EXPECT_EQ(sym->col_ptr, Vec<std::size_t>{0});
        EXPECT_EQ(sym->predicted_nnz + sym->predicted_flops, 0u);
        EXPECT_EQ(sym->max_block_size(), 0u);
    }
}

// The pattern has no cycle, so each column is a block of its own. Column 0 reaches row 1 and
// column 1 reaches row 2, so the order has to be reversed to bring these couplings above the
// diagonal.
TYPED_TEST(KluAnalyzeTest, LowerTriangularSplitsIntoSingletonsInReverse) {
    // Entries (0,0), (1,0), (1,1), (2,1), (2,2).
    const auto a = pattern_matrix<TypeParam>(3, {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}});
    for (const KluSettings& s : {KluSettings{}, KluSettings{.matching = false}}) {
        const auto sym = KluSymbolic::analyze(a, s);

        ASSERT_TRUE(sym) << sym.error().display();
        EXPECT_EQ(sym->block_ptr, (Vec<std::size_t>{0, 1, 2, 3}));
        EXPECT_EQ(sym->perm_r, (Vec<std::size_t>{2, 1, 0}));
        EXPECT_EQ(sym->perm_c, (Vec<std::size_t>{2, 1, 0}));
        // Position k holds column 2 − k; rows through the inverse row permutation, A's order.
        EXPECT_EQ(sym->col_ptr, (Vec<std::size_t>{0, 1, 3, 5}));
        // Position 1 holds column 1, whose rows 1 and 2 move to 1 and 0; position 2 holds column
        // 0, whose rows 0 and 1 move to 2 and 1. Rows within a column therefore need not increase.
        EXPECT_EQ(sym->row_idx, (Vec<std::size_t>{0, 1, 0, 2, 1}));
        EXPECT_EQ(sym->predicted_nnz, 5u);  // three pivots and two off-block entries
        // A one-column block has nothing below its pivot to eliminate, and off-block entries are
        // not counted as operations.
        EXPECT_EQ(sym->predicted_flops, 0u);
        EXPECT_EQ(sym->n, 3u);
        EXPECT_EQ(sym->nnz, 5u);
        EXPECT_EQ(sym->symbolic_factor_nnz(), 5u);
    }
}

TYPED_TEST(KluAnalyzeTest, LowerTriangularWithoutBtfIsOneTridiagonalBlock) {
    const auto a = pattern_matrix<TypeParam>(3, {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}});

    const auto sym = KluSymbolic::analyze(a, btf_off);

    ASSERT_TRUE(sym) << sym.error().display();
    EXPECT_EQ(sym->block_ptr, (Vec<std::size_t>{0, 3}));
    EXPECT_EQ(sym->perm_r, sym->perm_c);  // rows and columns reordered together
    // Symmetrized, the pattern is tridiagonal and orders without fill, leaving 1, 1 and 0 entries
    // below the pivots. Each column predicts 2 * below + 1 entries, which gives 3 + 3 + 1 = 7.
    EXPECT_EQ(sym->predicted_nnz, 7u);
    // Each column costs (below + 1) * below operations: 2 + 2 + 0 = 4.
    EXPECT_EQ(sym->predicted_flops, 4u);
}

TEST(KluOrderBlocks, TridiagonalBlockOrdersWithoutFill) {
    const auto a = pattern_matrix<double>(3, {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}});
    // The block form is written by hand as one block in the original order, so the test depends on
    // the ordering step alone and not on a matching.
    ordering::BtfForm form{.perm_r = {0, 1, 2}, .perm_c = {0, 1, 2}, .block_ptr = {0, 3}};

    const auto ordered = order_blocks(a.col_ptr, a.row_idx, std::move(form));

    ASSERT_TRUE(ordered);
    // This counts one triangle with its diagonal: 2 + 2 + 1.
    EXPECT_EQ(ordered->chol_nnz, 5u);
    EXPECT_EQ(ordered->predicted_nnz, 7u);
    EXPECT_EQ(ordered->predicted_flops, 4u);
}

TEST(KluOrderBlocks, DenseBlocksCountAsDense) {
    struct Case {
        std::string_view name;
        std::size_t n;
        std::size_t chol, nnz, flops;
    };
    // Three dense columns have 2, 1 and 0 entries below the pivot: 3 + 2 + 1 = 6 for one triangle,
    // 5 + 3 + 1 = 9 for both, and 6 + 2 + 0 = 8 operations. Blocks of one or two columns add
    // nothing to the first figure and are counted as full: n * n entries and n * (n - 1)
    // operations.
    const Case cases[] = {
        {"three columns", 3, 6, 9, 8},
        {"two columns", 2, 0, 4, 2},
        {"one column", 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = dense(c.n);
        ordering::BtfForm form;
        for (std::size_t k = 0; k < c.n; ++k) {
            form.perm_r.push_back(k);
            form.perm_c.push_back(k);
        }
        // A single boundary pair makes the whole matrix one block, whatever its size.
        form.block_ptr = {0, c.n};

        const auto ordered = order_blocks(a.col_ptr, a.row_idx, std::move(form));

        ASSERT_TRUE(ordered);
        EXPECT_EQ(ordered->chol_nnz, c.chol);
        EXPECT_EQ(ordered->predicted_nnz, c.nnz);
        EXPECT_EQ(ordered->predicted_flops, c.flops);
    }
}

// Orders the blocks of the transversal form of `a` and checks that each predicts what an
// explicit elimination of the block's symmetrized pattern, in the block's new order, counts.
// Returns the number of blocks of three or more columns.
std::size_t expect_brute_force_predictions(const sparse::GeneralCsc<double>& a) {
    const std::size_t n = a.n;
    auto [m, matched] = ordering::hk_transversal(n, a.col_ptr, a.row_idx, true);
    EXPECT_EQ(matched, n);
    // The block form needs a row for every column. Returning 0 also keeps the block counts checked
    // by the callers from being met by accident.
    if (matched != n) return 0;
    const ordering::BtfForm form =
        ordering::btf_from_matching(n, a.col_ptr, a.row_idx, std::move(m));

    // The form is not moved here, because the checks below compare the new order with the old one.
    const auto ordered = order_blocks(a.col_ptr, a.row_idx, form);

    EXPECT_TRUE(ordered);
    if (!ordered) return 0;
    // Ordering may only permute inside a block, so the boundaries must come back unchanged.
    EXPECT_EQ(ordered->block_ptr, form.block_ptr);
    std::vector<std::size_t> inv_r(n);
    // Inverts the row permutation: inv_r gives the position at which an original row stands in the
    // form.
    for (std::size_t k = 0; k < n; ++k) inv_r[form.perm_r[k]] = k;
    std::uint64_t chol = 0, nnz = 0, flops = 0;
    std::size_t large_blocks = 0;
    for (std::size_t b = 0; b + 1 < form.block_ptr.size(); ++b) {
        const std::size_t s = form.block_ptr[b];
        const std::size_t len = form.block_ptr[b + 1] - s;
        // Such blocks follow the dense rule: two columns count 4 entries and 2 operations, one
        // column counts 1 and 0. They leave chol untouched.
        if (len <= 2) {
            nnz += len * len;
            flops += len * (len - 1);
            continue;
        }
        large_blocks += 1;
        // The block's symmetrized pattern in the form's local numbering, and its new order:
        // position k of the block now holds the column that stood at local position perm[k].
        std::vector<std::pair<int, int>> edges;
        std::vector<std::int32_t> perm(len);
        for (std::size_t jj = 0; jj < len; ++jj) {
            const std::size_t c = form.perm_c[s + jj];
            for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
                const std::size_t q = inv_r[a.row_idx[p]];
                // Entries outside the block's range are couplings to other blocks; they take no
                // part in its elimination and would distort the count.
                if (q >= s && q < s + len) edges.emplace_back(int(q - s), int(jj));
            }
            // The search covers only this block's columns, so it also relies on the ordering
            // keeping each column in its block.
            const auto at = std::find(form.perm_c.begin() + s, form.perm_c.begin() + s + len,
                                      ordered->perm_c[s + jj]);
            perm[jj] = static_cast<std::int32_t>(at - (form.perm_c.begin() + s));
            // Rows must follow the same local permutation as columns, or the transversal would
            // leave the diagonal.
            EXPECT_EQ(ordered->perm_r[s + jj], form.perm_r[s + perm[jj]]);
        }
        const auto counts = tovek::testing::brute_force_counts(
            tovek::testing::from_edges(len, edges, true), perm);
        // With below entries under the pivot, L and U hold that many each, plus the pivot. The
        // operations are below divisions and below * below updates, so below = 2 gives 5 entries
        // and 6 operations.
        for (const std::uint64_t below : counts) {
            chol += below + 1;
            nnz += 2 * below + 1;
            flops += (below + 1) * below;
        }
    }
    EXPECT_EQ(ordered->chol_nnz, chol);
    EXPECT_EQ(ordered->predicted_nnz, nnz);
    EXPECT_EQ(ordered->predicted_flops, flops);
    return large_blocks;
}

// One ordering serves every block of a form, its arrays reused from block to block: blocks of
// growing and shrinking sizes (a structural transversal's block form of random patterns) must
// each predict what an explicit elimination counts.
TEST(KluOrderBlocks, PredictionsMatchABruteForceCountInEveryBlock) {
    std::size_t large_blocks = 0;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // Irreducible diagonal blocks of 1 to 40 columns (a cycle and random entries inside),
        // coupled one way, rows and columns shuffled.
        std::vector<std::size_t> starts{0};
        while (starts.back() < 150) starts.push_back(starts.back() + 1 + rng() % 40);
        // The last start is the first to reach 150, so n lies between 150 and 189.
        const std::size_t n = starts.back();
        std::vector<std::size_t> row_of(n), col_of(n);
        for (std::size_t i = 0; i < n; ++i) row_of[i] = col_of[i] = i;
        std::shuffle(row_of.begin(), row_of.end(), rng);
        std::shuffle(col_of.begin(), col_of.end(), rng);
        std::vector<std::pair<std::size_t, std::size_t>> rc;
        for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
            const std::size_t s = starts[b], len = starts[b + 1] - s;
            for (std::size_t j = s; j < s + len; ++j) {
                rc.emplace_back(row_of[j], col_of[j]);
                // Links each column to the next row of its block, the last one wrapping to the
                // first. This cycle makes the block irreducible; with one column it would only
                // repeat the diagonal.
                if (len > 1) rc.emplace_back(row_of[s + (j - s + 1) % len], col_of[j]);
                for (std::size_t i = s; i < s + len; ++i) {
                    // On average this adds three entries to a column whatever the block size;
                    // blocks of up to three columns become full.
                    if (u(rng) < 3.0 / double(len)) rc.emplace_back(row_of[i], col_of[j]);
                }
                // Since j < s + len, the row drawn is at most j - len and so lies before s, in an
                // earlier block. With s = 10, len = 4 and j = 12 it is one of 0 to 8. The test j
                // >= len keeps the unsigned difference from wrapping around.
                if (j >= len && u(rng) < 0.3)
                    rc.emplace_back(row_of[rng() % (j - len + 1)], col_of[j]);
            }
        }
        // The random entries can hit the diagonal, the cycle or each other, so repeated pairs are
        // removed before the matrix is built.
        std::sort(rc.begin(), rc.end());
        rc.erase(std::unique(rc.begin(), rc.end()), rc.end());

        large_blocks += expect_brute_force_predictions(pattern_matrix<double>(n, rc));
    }
    // Guards against a generator that yields mostly tiny blocks: over 30 seeds, more than five per
    // seed on average must go through the explicit elimination.
    EXPECT_GT(large_blocks, 150u);
}

// Blocks of 512 columns and more are counted by the elimination tree and the skeleton counts
// instead of one walk per row of the factor: the same figures. A 2-D grid whose columns
// link one way (closed into a cycle by the last row) and whose rows link both ways, rows and
// columns shuffled, beside a small block that reads it one way.
TEST(KluOrderBlocks, LargeBlocksPredictWhatABruteForceCountGives) {
    // The grid has 37 * 31 = 1147 columns, well above 512, and the five extra ones form the small
    // block.
    constexpr std::size_t kx = 37, ky = 31, big = kx * ky, n = big + 5;
    std::mt19937_64 rng(7);
    std::vector<std::size_t> row_of(n), col_of(n);
    for (std::size_t i = 0; i < n; ++i) row_of[i] = col_of[i] = i;
    std::shuffle(row_of.begin(), row_of.end(), rng);
    std::shuffle(col_of.begin(), col_of.end(), rng);
    std::vector<std::pair<std::size_t, std::size_t>> rc;
    // Links are written in the unshuffled numbering and mapped to the shuffled rows and columns
    // here.
    const auto link = [&](std::size_t i, std::size_t j) { rc.emplace_back(row_of[i], col_of[j]); };
    for (std::size_t v = 0; v < big; ++v) {
        const std::size_t x = v % kx, y = v / kx;
        link(v, v);
        if (x + 1 < kx) link(v + 1, v);
        if (x > 0) link(v - 1, v);
        // Consecutive grid rows are linked in one direction only, so the pattern is unsymmetric
        // and has to be symmetrized before counting.
        if (y + 1 < ky) link(v, v + kx);
    }
    // Closes the cycle from the last grid row back to the first, for v = 0 with the entry (1110,
    // 0). Without it each grid row would be a block of only 37 columns, and the counting for large
    // blocks would not run.
    for (std::size_t v = 0; v < kx; ++v) link(big - kx + v, v);
    for (std::size_t k = 0; k < 5; ++k) {
        link(big + k, big + k);
        // A cycle through the five columns makes them one block.
        link(big + (k + 1) % 5, big + k);
        link(k * 100, big + k);  // the small block reads the large one
    }
    std::sort(rc.begin(), rc.end());
    rc.erase(std::unique(rc.begin(), rc.end()), rc.end());

    const std::size_t blocks = expect_brute_force_predictions(pattern_matrix<double>(n, rc));

    // The small block's entries in the grid's rows run one way only, so the two do not merge; both
    // have at least three columns and are counted.
    EXPECT_EQ(blocks, 2u);
}

TEST(KluAnalyze, SmallMatricesWithoutBtfCountAsDenseWhateverThePattern) {
    for (const std::size_t n : {1u, 2u}) {
        SCOPED_TRACE(n);
        std::vector<std::pair<std::size_t, std::size_t>> diag;
        for (std::size_t i = 0; i < n; ++i) diag.push_back({i, i});

        const auto sym = KluSymbolic::analyze(pattern_matrix<double>(n, diag), btf_off);

        ASSERT_TRUE(sym);
        // For n = 2 the diagonal alone has two entries, but the block is still predicted as full
        // with 4.
        EXPECT_EQ(sym->predicted_nnz, n * n);
        EXPECT_EQ(sym->predicted_flops, n * (n - 1));
        EXPECT_EQ(sym->block_ptr, (Vec<std::size_t>{0, n}));
    }
}

// No row can be matched to an empty column, so the search for a transversal fails. Without the
// block form none is needed, and the same matrix is accepted.
TYPED_TEST(KluAnalyzeTest, EmptyColumnIsStructurallySingularOnlyWithBtf) {
    // Column 1 is empty.
    const auto a = pattern_matrix<TypeParam>(2, {{0, 0}, {1, 0}});

    // The matching on values and the purely structural one must report the same error.
    for (const bool matching : {true, false}) {
        const auto sym = KluSymbolic::analyze(a, KluSettings{.matching = matching});

        ASSERT_FALSE(sym);
        EXPECT_EQ(sym.error(), TovekError::structurally_singular());
    }
    EXPECT_TRUE(KluSymbolic::analyze(a, btf_off));
}

TYPED_TEST(KluAnalyzeTest, ExplicitZeroTransversalFallsBackToStructure) {
    // The only transversal is the diagonal, whose (0, 0) entry is an explicit zero: the matching
    // on values is incomplete, the structural candidates complete it.
    using T = TypeParam;
    // Column 1 has only row 1, so column 0 must take row 0, where the stored value is zero. A
    // stored zero still belongs to the pattern.
    const auto a = make_matrix<T>(2, {{0, 0, T(0)}, {1, 0, T(1)}, {1, 1, T(1)}});

    const auto sym = KluSymbolic::analyze(a, KluSettings{});

    ASSERT_TRUE(sym) << sym.error().display();
    // The entry (1, 0) couples the two columns one way only, so each is its own block.
    EXPECT_EQ(sym->n_blocks(), 2u);
}

TEST(KluAnalyze, ValidationErrorIsReturnedUnchanged) {
    const auto a = pattern_matrix<double>(2, {{1, 0}, {0, 0}});  // rows sorted by the builder
    sparse::GeneralCsc<double> bad = a;
    std::swap(bad.row_idx[0], bad.row_idx[1]);  // rows no longer increase
    // The expected error comes from the matrix's own check, so the test does not fix its wording.
    const auto expected = bad.validate();
    ASSERT_FALSE(expected);

    const auto sym = KluSymbolic::analyze(bad, KluSettings{});

    ASSERT_FALSE(sym);
    EXPECT_EQ(sym.error(), expected.error());
}

// Checks the invariants of an analysis against its matrix.
template <class T>
void expect_consistent(const sparse::GeneralCsc<T>& a, const KluSymbolic& sym, bool btf) {
    const std::size_t n = a.n;
    // Sorts a copy, which must then read 0, 1, 2 and so on; this rules out repeated and
    // out-of-range indices. The size is compared last, as the loop alone would accept a list that
    // is too short or too long.
    auto is_perm = [n](const Vec<std::size_t>& p) {
        Vec<std::size_t> s(p.begin(), p.end());
        std::sort(s.begin(), s.end());
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i] != i) return false;
        return s.size() == n;
    };
    ASSERT_TRUE(is_perm(sym.perm_r) && is_perm(sym.perm_c));
    ASSERT_EQ(sym.block_ptr.front(), 0u);
    ASSERT_EQ(sym.block_ptr.back(), n);
    for (std::size_t b = 0; b + 1 < sym.block_ptr.size(); ++b) {
        // Strictly increasing boundaries mean that there is no empty block.
        ASSERT_LT(sym.block_ptr[b], sym.block_ptr[b + 1]);
    }
    if (!btf) {
        ASSERT_EQ(sym.n_blocks(), n == 0 ? 0u : 1u);
    }
    std::vector<std::size_t> inv_r(n);
    for (std::size_t k = 0; k < n; ++k) inv_r[sym.perm_r[k]] = k;
    ASSERT_EQ(sym.col_ptr.size(), n + 1);
    std::size_t off_block = 0;
    for (std::size_t b = 0; b + 1 < sym.block_ptr.size(); ++b) {
        for (std::size_t k = sym.block_ptr[b]; k < sym.block_ptr[b + 1]; ++k) {
            const std::size_t c = sym.perm_c[k];
            // Position k must hold exactly as many entries as the column of A it was taken from.
            ASSERT_EQ(sym.col_ptr[k + 1] - sym.col_ptr[k], a.col_ptr[c + 1] - a.col_ptr[c]);
            bool has_diagonal = false;
            for (std::size_t p = 0; p < a.col_ptr[c + 1] - a.col_ptr[c]; ++p) {
                const std::size_t q = sym.row_idx[sym.col_ptr[k] + p];
                // Entry p of position k has to come from entry p of column c, so the permuted
                // pattern keeps A's storage order and values can be read from A by the same
                // offset.
                EXPECT_EQ(q, inv_r[a.row_idx[a.col_ptr[c] + p]]);
                if (btf) {
                    EXPECT_LT(q, sym.block_ptr[b + 1]) << "block upper triangular";
                }
                // Adds one for an entry above its block, a coupling to an earlier one. With a
                // single block starting at 0 this stays zero.
                off_block += q < sym.block_ptr[b];
                has_diagonal |= q == k;
            }
            if (btf) {
                EXPECT_TRUE(has_diagonal) << "the transversal lies on the diagonal";
            }
        }
    }
    // The prediction holds at least the n pivots and the off-block entries; what the blocks add
    // depends on their order, so only this lower bound is checked.
    EXPECT_GE(sym.predicted_nnz, n + off_block);
}

TYPED_TEST(KluAnalyzeTest, RandomMatricesGiveConsistentAnalysesThatFactor) {
    using T = TypeParam;
    std::size_t several_blocks = 0;  // block forms with a block of three or more and another
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // The sizes run from 15 to 70.
        const std::size_t n = 10 + 5 * seed;
        // A permuted full diagonal makes the matrix structurally regular; the rest is sparse
        // and mostly lower, so the block form has several blocks.
        std::vector<std::size_t> sigma(n);
        for (std::size_t i = 0; i < n; ++i) sigma[i] = i;
        std::shuffle(sigma.begin(), sigma.end(), rng);
        std::vector<Entry<T>> e;
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < n; ++i) {
                // The entry at sigma[j] is set without a random draw. As sigma is a permutation,
                // these entries give each column a row of its own.
                const bool on = i == sigma[j] || u(rng) < (i > j ? 0.12 : 0.02);
                // Values lie between 0.5 and 1.5, so no entry is zero and the matching on values
                // has the full pattern to work with.
                if (on) e.push_back({i, j, T(0.5 + u(rng))});
            }
        }
        const auto a = make_matrix<T>(n, e);
        for (const KluSettings& s : {KluSettings{}, KluSettings{.matching = false}, btf_off}) {
            const auto sym = KluSymbolic::analyze(a, s);

            ASSERT_TRUE(sym) << sym.error().display();
            expect_consistent(a, *sym, s.btf);
            // Settings without the block form are left out, since they give one block; at most 24
            // analyses can count, two for each seed.
            several_blocks += s.btf && sym->n_blocks() > 1 && sym->max_block_size() >= 3;
            // Every block factors with the kernel on the analysed positions.
            Vec<std::uint32_t> row_pos(n);
            // This is the inverse of perm_r: it takes an original row to its position, which the
            // kernel needs because it reads the unpermuted matrix.
            for (std::size_t k = 0; k < n; ++k) row_pos[sym->perm_r[k]] = std::uint32_t(k);
            Vec<double> scale;
            ASSERT_FALSE(row_scale_inv_into(a, true, scale));
            // One scratch area serves all the blocks of an analysis, so it is sized for the
            // largest of them.
            KluScratch<T> scratch(sym->max_block_size());
            BlockOut<T> out;
            for (std::size_t b = 0; b < sym->n_blocks(); ++b) {
                const auto r = factor_block(*sym, a, s, scale, row_pos, sym->block_ptr[b],
                                            sym->block_ptr[b + 1], scratch, out);
                // Random values may make a block numerically singular, which is a valid outcome
                // here; any other error fails the test.
                EXPECT_TRUE(r || r.error().kind() == ErrorKind::NumericallySingular);
            }
        }
    }
    // Makes sure the loop did meet block forms with a real elimination in one block beside other
    // blocks.
    EXPECT_GE(several_blocks, 12u);
}

// The counter is shared by the whole process and other tests raise it too, so only differences
// from the value read at the start are compared.
TEST(KluCheckedMatrix, AnalysisAndFactorCheckTheStructureOnceBetweenThem) {
    tovek::testing::CircuitOptions opt;
    opt.nodes = 200;
    const auto a = tovek::testing::circuit_matrix<double>(opt);
    const KluSettings settings;

    const std::uint64_t before = sparse::structure_checks();
    auto checked = sparse::CheckedGeneral<double>::check(a);
    ASSERT_TRUE(checked);
    auto sym = KluSymbolic::analyze(*checked, settings);
    ASSERT_TRUE(sym);
    auto solver = factor(*sym, *checked, settings);
    ASSERT_TRUE(solver);
    // The one check is made when the checked matrix is created; the analysis and the factorization
    // that take it add none.
    EXPECT_EQ(sparse::structure_checks() - before, 1u);

    // The entry points on a plain matrix check it themselves, once each.
    auto sym_plain = KluSymbolic::analyze(a, settings);
    ASSERT_TRUE(sym_plain);
    auto plain = factor(*sym_plain, a, settings);
    ASSERT_TRUE(plain);
    // The analysis and the factorization of the plain matrix add one check each to the one before:
    // 1 + 2 = 3.
    EXPECT_EQ(sparse::structure_checks() - before, 3u);
    // Both routes must lead to a factor of the same size, so leaving out the repeated checks does
    // not change the result.
    EXPECT_EQ(plain->factors().factor_nnz(), solver->factors().factor_nnz());
}

}  // namespace
}  // namespace tovek::numeric::klu
