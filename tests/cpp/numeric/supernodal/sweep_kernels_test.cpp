// The dense sweep kernels and the diagonal solve on cases small enough to check by hand: the
// fixed summation orders (where a different order gives other bits), the untouched rows and
// entries, and the split triangle solves against their sequential twins.

#include "numeric/supernodal/sweep_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "numeric/supernodal/solve_plan.hpp"
#include "support/calling_contexts.hpp"
#include "support/rng.hpp"

namespace tovek::numeric::supernodal {
namespace {

using C = std::complex<double>;
using D = std::vector<double>;
// Put into entries a kernel must not use: arithmetic with it yields NaN, which then fails
// EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Dot4, SumsInFourPartialSumsThenTheTail) {
    struct Case {
        const char* name;
        D a, b;
        double want;
    };
    // Near 1e16 doubles are 2 apart, so an added 1 is lost. The third case gives (−1e16 + 1) +
    // (1e16 + 1) = 0, where summing left to right would give 1. The fourth gives 0 from the
    // partial sums and then 0 + 1 = 1; had the fifth product joined p0 = 1e16, it would be lost
    // and the result would be 0.
    const Case cases[] = {
        {"empty", {}, {}, 0.0},
        {"three values left to right", {1e16, 1, -1e16}, {1, 1, 1}, 0.0},  // (1e16 + 1) − 1e16
        {"(p2 + p3) + (p0 + p1)", {1e16, 1, -1e16, 1}, {1, 1, 1, 1}, 0.0},
        {"fifth product after the partial sums", {1e16, 0, -1e16, 0, 1}, {1, 1, 1, 1, 1}, 1.0},
        {"extra values of b ignored", {2, 3}, {5, 7, 100}, 31.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double got = dot4<double>(c.a, c.b);
        EXPECT_EQ(got, c.want);
        EXPECT_FALSE(std::signbit(got));
    }
}

TEST(PanelTiles, SubtractsOneFinishedSumPerValue) {
    // One row, two columns: the sum 1e16 − 1e16 is exactly 0, so out keeps its 1.
    const D panel = {1e16, -1e16};  // ld 1: L(0, 0) and L(0, 1)
    D out = {1.0};
    // Subtracting the products one at a time would give 1 − 1e16 = −1e16, then −1e16 + 1e16 = 0.
    // The arguments after the panel are its leading dimension, the first row, x, the number of
    // right-hand sides and the column range.
    panel_tiles<double>(out, panel, 1, 0, D{1, 1}, 1, 0, 2);
    EXPECT_EQ(out[0], 1.0);

    D neg_zero = {-0.0};  // an empty column range subtracts a zero sum and keeps −0
    panel_tiles<double>(neg_zero, panel, 1, 0, D{1, 1}, 1, 1, 1);
    EXPECT_TRUE(std::signbit(neg_zero[0]));
    // With zero right-hand sides nothing is written, even though out has an entry.
    D untouched = {3.0};
    panel_tiles<double>(untouched, panel, 1, 0, D{1, 1}, 0, 0, 2);
    EXPECT_EQ(untouched[0], 3.0);
}

TEST(PanelTiles, OneCallEqualsTilesOf128Rows) {
    testing::Rng rng(3);
    // 130 rows leave 2 after a full tile of 128, so the second split call covers a short tile. It
    // starts at panel row 5 + 128 = 133 and at output entry 128 · 3 = 384.
    const std::uint64_t cols = 5, rows = 130, ld = cols + rows, nrhs = 3;
    D panel(ld * cols), x(cols * nrhs), out(rows * nrhs);
    for (auto* v : {&panel, &x, &out})
        for (double& e : *v) e = rng.uniform() - 0.5;
    D whole = out, split = out;
    panel_tiles<double>(whole, panel, ld, cols, x, nrhs, 0, cols);
    panel_tiles<double>(std::span(split).first(128 * nrhs), panel, ld, cols, x, nrhs, 0, cols);
    panel_tiles<double>(std::span(split).subspan(128 * nrhs), panel, ld, cols + 128, x, nrhs, 0,
                        cols);
    EXPECT_EQ(0, std::memcmp(whole.data(), split.data(), whole.size() * sizeof(double)));
}

TEST(TriRows, SubtractsEachProductAtOnceAndNeverReadsTheDiagonal) {
    // 3 x 3 unit triangle: L(1,0) = 0, L(2,0) = 1e16, L(2,1) = −1e16; diagonal and upper NaN.
    const D panel = {nan, 0, 1e16, nan, nan, -1e16, nan, nan, nan};
    D x = {1, 1, 1};
    tri_rows<double>(x, panel, {}, 3, 1, 0, 3);
    // Summing the products first, as panel_tiles does, would leave 1 − (1e16 − 1e16) = 1, so the
    // two kernels cannot replace each other bit for bit.
    EXPECT_EQ(x, (D{1, 1, 0}));  // (1 − 1e16) + 1e16 with the running value already −1e16

    // The third argument holds factors to multiply by, not diagonal entries to divide by, and an
    // empty one means a unit diagonal. Row 1 gives (1 − 0 · 2) · 4 = 4.
    D scaled = {1, 1, 1};
    tri_rows<double>(scaled, panel, D{2, 4, 8}, 3, 1, 0, 3);
    EXPECT_EQ(scaled, (D{2, 4, 1.6e17}));  // row 2: ((1 − 1e16·2) + 1e16·4)·8, 1 − 2e16 = −2e16
}

TEST(TriRows, TouchesOnlyTheRowsOfItsRange) {
    const D panel = {nan, 1, 1, 1, nan, nan, 1, 1, nan, nan, nan, 1, nan, nan, nan, nan};
    // Row 1 keeps its 5 although L(1,0) = 1: columns before the range are not applied, so the
    // caller has to account for them separately. Row 2 becomes 5 − 1 · 5 = 0.
    D x = {5, 5, 5, 5};
    tri_rows<double>(x, panel, {}, 4, 1, 1, 3);  // rows 1, 2: row 2 −= L(2,1)·x1
    EXPECT_EQ(x, (D{5, 5, 0, 5}));
}

TEST(TriRows, ComplexEntriesAreNotConjugated) {
    const std::vector<C> panel = {C(nan, nan), C(0, 1), C(nan, nan), C(nan, nan)};
    std::vector<C> x = {C(0, 1), C(0, 0)};
    // Conjugating L(1,0) would give 0 − (−i) · i = −1 instead.
    tri_rows<C>(x, panel, {}, 2, 1, 0, 2);
    EXPECT_EQ(x[1], C(1, 0));  // 0 − i·i = 1
}

TEST(SplitTriangles, GiveTheBitsOfTheSequentialSolves) {
    testing::Rng rng(17);
    const std::uint64_t ld = 13, ncols = 11;
    D panel(ld * ncols), inv(ncols);
    for (double& v : panel) v = rng.uniform() - 0.5;
    for (double& v : inv) v = 1.0 + rng.uniform();
    for (std::uint64_t nrhs : {5u, 6u, 7u, 8u, 9u}) {
        SCOPED_TRACE(nrhs);
        D x(ld * nrhs), acc(ncols * nrhs);
        for (double& v : x) v = rng.uniform() - 0.5;
        for (double& v : acc) v = rng.uniform() - 0.5;
        for (bool unit : {true, false}) {
            const std::span<const double> d = unit ? std::span<const double>() : inv;
            D seq = x, split = x;
            tri_rows<double>(seq, panel, d, ld, nrhs, 2, 9);
            parallel::enter(testing::test_pool(8), [&] {
                tri_forward_split<double>(split, nrhs, panel, d, ld, 2, 9);
            });
            // The comparison spans the whole array, so a split solve that touched rows outside 2
            // to 8 would fail too.
            EXPECT_EQ(0, std::memcmp(seq.data(), split.data(), seq.size() * sizeof(double)));

            // The backward kernels take nullopt for a unit diagonal, where the forward ones take
            // an empty span. They work on acc as well as x, so both arrays are compared.
            const auto od = unit ? std::nullopt : std::optional(d);
            D bseq = x, bsplit = x, aseq = acc, asplit = acc;
            tri_backward_rows<double>(bseq, aseq, nrhs, 2, 9, panel, ld, od);
            parallel::enter(testing::test_pool(8), [&] {
                tri_backward_split<double>(bsplit, asplit, nrhs, 2, 9, panel, ld, od);
            });
            EXPECT_EQ(0, std::memcmp(bseq.data(), bsplit.data(), bseq.size() * sizeof(double)));
            EXPECT_EQ(0, std::memcmp(aseq.data(), asplit.data(), aseq.size() * sizeof(double)));
        }
    }
}

// A 1 in two[k] marks k as the first column of a 2 x 2 pivot, with the coupling entry in off[k];
// the second column carries 0. The list off may be shorter than diag, and the cases without a pair
// leave it empty.
ldlt::LdltPivots<C> pivots_of(std::vector<C> diag, std::vector<C> off, std::vector<int> two) {
    ldlt::LdltPivots<C> p;
    p.n = diag.size();
    p.diag.assign(diag.begin(), diag.end());
    p.offdiag.assign(off.begin(), off.end());
    for (int t : two) p.two_by_two.push_back(static_cast<std::uint8_t>(t));
    return p;
}

TEST(SolveDiagonal, AppliesOneByOneAndTwoByTwoPivotsUnconjugated) {
    // D = [i] ⊕ [[1, i], [i, 2]] (complex symmetric): det = 1·2 − i·i = 3.
    const auto p = pivots_of({C(0, 1), C(1, 0), C(2, 0)}, {C(0, 0), C(0, 1), C(0, 0)}, {0, 1, 0});
    std::vector<C> x = {C(1, 0), C(3, 0), C(0, 3)};
    ASSERT_TRUE(solve_diagonal<C>(p, x, 1));
    EXPECT_EQ(x[0], C(0, -1));                      // 1 / i
    EXPECT_LT(std::abs(x[1] - C(3, 0)), 1e-15);     // (2·3 − i·3i) / 3; Hermitian would give 3/1
    EXPECT_LT(std::abs(x[2]), 1e-15);               // (1·3i − i·3) / 3
}

TEST(SolveDiagonal, StopsAtTheFirstZeroPivot) {
    struct Case {
        const char* name;
        ldlt::LdltPivots<C> p;
        std::uint64_t nrhs;
        std::vector<C> want;  // x after the failure (starting from all ones)
    };
    // Pivots before the failing one have been applied, 1 / 2 = 0.5 and 1 / 4 = 0.25, while x stays
    // as it was from the failing pivot on. In the second case the determinant is 1 · 1 − 1 · 1 = 0
    // although neither diagonal entry is zero.
    const Case cases[] = {
        {"negative zero", pivots_of({C(2, 0), C(-0.0, 0), C(4, 0)}, {}, {0, 0, 0}), 1,
         {C(0.5, 0), C(1, 0), C(1, 0)}},
        {"2x2 determinant cancels", pivots_of({C(4, 0), C(1, 0), C(1, 0)}, {C(0, 0), C(1, 0)}, {0, 1, 0}),
         1, {C(0.25, 0), C(1, 0), C(1, 0)}},
        {"no right-hand sides still tested", pivots_of({C(1, 0), C(0, 0)}, {}, {0, 0}), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<C> x(c.p.n * c.nrhs, C(1, 0));
        const auto r = solve_diagonal<C>(c.p, x, c.nrhs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::RankDeficient);
        EXPECT_EQ(x, c.want);
    }
    std::vector<C> none;
    EXPECT_TRUE(solve_diagonal<C>(pivots_of({}, {}, {}), none, 1));
    // NaN does not compare equal to zero, so a NaN pivot counts as nonzero and the solve reports
    // success.
    std::vector<C> nan_pivot = {C(1, 0)};
    EXPECT_TRUE(solve_diagonal<C>(pivots_of({C(nan, 0)}, {}, {0}), nan_pivot, 1));
}

TEST(SolveDiagonal, KeepsAPivotWhoseSquaredMagnitudeOverflows) {
    // |d|² = 2e40 overflows single precision: the unscaled reciprocal would give 0.
    ldlt::LdltPivots<std::complex<float>> p;
    p.n = 1;
    p.diag.push_back({1e20f, 1e20f});
    p.offdiag.push_back({});
    p.two_by_two.push_back(0);
    // Expected: 2e20 / (1e20 · (1 + i)) = 2 / (1 + i) = 1 − i.
    std::vector<std::complex<float>> x = {{2e20f, 0}};
    ASSERT_TRUE(solve_diagonal<std::complex<float>>(p, x, 1));
    EXPECT_NEAR(x[0].real(), 1.0f, 1e-6f);
    EXPECT_NEAR(x[0].imag(), -1.0f, 1e-6f);
}

TEST(SolvePlanReciprocals, KeepADiagonalWhoseSquaredMagnitudeOverflows) {
    using F = std::complex<float>;
    auto f = PanelFactor<F>::empty();
    f.n = 1;
    f.col_ptr.push_back(1);
    f.row_off.push_back(0);
    f.val_off.push_back(1);
    f.values.push_back({1e20f, 1e20f});
    // f is not moved here, because the refill below reads it again.
    auto p = SolvePlan<F>::from_panels(f, {}, false, {});
    ASSERT_EQ(p.inv_diag.size(), 1u);
    // The reciprocal is 5e-21 · (1 − i), so small that a tolerance of 1e-6 would accept 0 in its
    // place. Multiplying by 1e20 first brings the parts to 0.5 and −0.5.
    EXPECT_NEAR(p.inv_diag[0].real() * 1e20f, 0.5f, 1e-6f);
    EXPECT_NEAR(p.inv_diag[0].imag() * 1e20f, -0.5f, 1e-6f);
    p.refill(f, {}, false, {});  // the refill computes the same reciprocal
    EXPECT_NEAR(p.inv_diag[0].real() * 1e20f, 0.5f, 1e-6f);
}

}  // namespace
}  // namespace tovek::numeric::supernodal
