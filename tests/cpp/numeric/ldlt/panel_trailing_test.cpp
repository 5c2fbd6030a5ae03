/*
 * Checks the step that applies a factored panel's exchanges, multipliers and block-diagonal D to
 * the front rows below it. Panel builds a random record of such a panel, apply() runs the blocked
 * routine on a row range, and reference_row() eliminates one row pivot by pivot for comparison.
 * Results must match within a tolerance for several block layouts, and byte for byte when the rows
 * are split over several calls.
 */
#include "numeric/ldlt/panel_trailing.hpp"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/rng.hpp"
#include "support/scalars.hpp"

namespace {

using tovek::Vec;
using tovek::numeric::ldlt::apply_bk_panel_trailing;
using tovek::numeric::ldlt::no_interchange;
using tovek::testing::Rng;

// A synthetic panel record over front columns [k0, k1) of a front with ld rows: D with
// magnitudes near 1.5 (2x2 blocks where `pairs` start), multipliers below 0.1 in magnitude
// (so that a long elimination stays tame), given interchange partners, random rows below.
template <class T>
struct Panel {
    // width, the stride of panel_l, is three more than the panel's column count, so code that
    // mistook one for the other would read wrong multipliers. diag, offdiag and flag are indexed
    // by front column, while ipiv is indexed from k0 but holds front columns.
    std::size_t ld, k0, k1, width;
    std::vector<T> front, diag, offdiag, panel_l;
    std::vector<std::uint8_t> flag;
    std::vector<std::size_t> ipiv;

    Panel(std::size_t k0_, std::size_t k1_, std::size_t below, std::vector<std::size_t> pairs,
          std::vector<std::pair<std::size_t, std::size_t>> partners, std::uint64_t seed)
        : ld(k1_ + below), k0(k0_), k1(k1_), width(k1_ - k0_ + 3) {
        Rng rng(seed);
        const auto u = [&](double s) {
            const auto r = static_cast<tovek::real_t<T>>(s * (2 * rng.uniform() - 1));
            if constexpr (tovek::is_complex_v<T>) {
                const auto i = static_cast<tovek::real_t<T>>(s * (2 * rng.uniform() - 1));
                return T(r, i);
            } else {
                return T(r);
            }
        };
        front.resize(ld * k1);
        for (auto& x : front) x = u(1.0);
        diag.resize(k1);
        offdiag.assign(k1, T{});
        flag.assign(k1, 0);
        // Keeps 2x2 blocks well away from singular. For real types, with uniform() in [0, 1), the
        // diagonal is at least 1.1 and the off-diagonal at most 0.5 in magnitude, so a·c - b² is
        // at least 1.21 - 0.25 = 0.96.
        for (auto& d : diag) d = T(1.5) + u(0.4);
        for (std::size_t p : pairs) {
            flag[p] = 1;
            offdiag[p] = u(0.5);
        }
        panel_l.resize(width * width);
        // Fills the whole square, including places the reference does not read: the diagonal, the
        // part above it and L(i + 1, i) inside a 2x2 pivot. A routine that used them would differ
        // from the reference.
        for (auto& x : panel_l) x = u(0.1);
        ipiv.assign(k1 - k0, no_interchange);
        for (auto [at, partner] : partners) ipiv[at - k0] = partner;
    }

    void apply(std::vector<T>& f, std::size_t r0, std::size_t r1, std::uint64_t tb,
               Vec<T>& scratch) const {
        apply_bk_panel_trailing<T>(f, ld, k0, k1, diag, offdiag, flag, ipiv, panel_l, width, r0,
                                   r1, tb, scratch);
    }

    T l(std::size_t j, std::size_t i) const { return panel_l[(j - k0) + (i - k0) * width]; }

    // Row r eliminated pivot by pivot, without blocking, in plain complex arithmetic.
    std::vector<T> reference_row(std::size_t r) const {
        std::vector<T> x(k1);
        for (std::size_t c = k0; c < k1; ++c) x[c] = front[c * ld + r];
        for (std::size_t i = k0; i < k1;) {
            const std::size_t p = ipiv[i - k0];
            // A 2x2 pivot exchanges its second column: with a pair at 2 and partner 9, columns 3
            // and 9 trade places. This comes first, because the update and the division use the
            // exchanged values.
            if (p != no_interchange) std::swap(x[i + flag[i]], x[p]);
            if (flag[i]) {
                // Later columns need the pivot values from before the division by D, so the
                // division has to come last.
                for (std::size_t j = i + 2; j < k1; ++j) x[j] -= x[i] * l(j, i) + x[i + 1] * l(j, i + 1);
                const T a = diag[i], b = offdiag[i], c = diag[i + 1];
                const T det = a * c - b * b;
                const T xi = x[i], yi = x[i + 1];
                // Solves [x y]·D = [xi yi] for D = [a b; b c]. With a = c = 1.5, b = 0.5, xi = 1
                // and yi = 0, det is 2 and the result is 0.75 and -0.25; multiplying back gives 1
                // and 0.
                x[i] = (c * xi - b * yi) / det;
                x[i + 1] = (a * yi - b * xi) / det;
                i += 2;
            } else {
                for (std::size_t j = i + 1; j < k1; ++j)
                    if (l(j, i) != T{}) x[j] -= x[i] * l(j, i);
                x[i] /= diag[i];
                i += 1;
            }
        }
        return x;
    }
};

template <class T>
double worst_against_reference(const Panel<T>& p, const std::vector<T>& f) {
    double worst = 0;
    for (std::size_t r = p.k1; r < p.ld; ++r) {
        const auto x = p.reference_row(r);
        for (std::size_t c = p.k0; c < p.k1; ++c) {
            const double e = std::abs(f[c * p.ld + r] - x[c]) / std::max(1.0, double(std::abs(x[c])));
            worst = std::isnan(e) ? std::numeric_limits<double>::infinity() : std::max(worst, e);
        }
    }
    return worst;
}

template <class T>
double tolerance() {
    return sizeof(tovek::real_t<T>) == 8 ? 1e-12 : 1e-4;
}

template <class T>
class PanelTrailing : public ::testing::Test {};
TYPED_TEST_SUITE(PanelTrailing, tovek::testing::Scalars, tovek::testing::ScalarNames);

struct BlockCase {
    std::string_view name;
    std::size_t k0, k1;
    std::uint64_t trailing_block;
    std::vector<std::size_t> pairs;
    std::vector<std::pair<std::size_t, std::size_t>> partners;
};

// Positions are front columns; partners lie after their pivot, inside the panel.
const BlockCase block_cases[] = {
    {"one block, panel narrower than the block", 0, 10, 16, {2, 6}, {{0, 5}, {2, 9}}},
    {"2x2 at k0+15, k0+16 extends the first block to 17 columns", 3, 43, 16, {18, 30},
     {{18, 40}, {20, 25}}},
    {"partner inside the block needs no flush", 0, 40, 8, {}, {{1, 6}, {9, 15}, {17, 23}}},
    {"partner beyond the block flushes pending columns", 5, 45, 8, {7},
     {{7, 30}, {10, 44}, {12, 13}}},
    {"partner at the block's first pivot and right after a flush", 0, 48, 8, {},
     {{8, 40}, {11, 30}, {12, 47}}},
    {"a 2x2 block exchanges its second position", 0, 30, 4, {1, 9, 20},
     {{1, 28}, {9, 11}, {20, 27}}},
    {"block of 1", 0, 20, 1, {4}, {{4, 15}, {7, 19}}},
    {"block of 0 acts as 1", 0, 20, 0, {4}, {{4, 15}, {7, 19}}},
    {"an extended block that reaches k1", 0, 33, 16, {31}, {{20, 32}}},
};

TYPED_TEST(PanelTrailing, MatchesUnblockedElimination) {
    using T = TypeParam;
    for (const auto& c : block_cases) {
        SCOPED_TRACE(c.name);
        const Panel<T> p(c.k0, c.k1, 150, c.pairs, c.partners, 5);
        auto f = p.front;
        Vec<T> scratch;

        p.apply(f, p.k1, p.ld, c.trailing_block, scratch);

        EXPECT_LE(worst_against_reference(p, f), tolerance<T>());
        const std::size_t b = std::max<std::uint64_t>(c.trailing_block, 1);
        // The extra column is for a block that a 2x2 pair lengthens by one. With k0 = 3, a block
        // of 16 covers columns 3 to 18 and the pair at 18 brings in 19, so the size is 17 · 150 =
        // 2550.
        EXPECT_EQ(scratch.size(), (std::min(b, c.k1 - c.k0) + 1) * (p.ld - p.k1));
    }
}

TYPED_TEST(PanelTrailing, AnyCutOfTheRowsGivesTheBitsOfOneCall) {
    using T = TypeParam;
    const Panel<T> p(2, 62, 300, {5, 17, 40}, {{3, 50}, {17, 60}, {33, 34}}, 9);
    auto whole = p.front;
    Vec<T> scratch;
    p.apply(whole, p.k1, p.ld, 16, scratch);

    // Each entry bounds three adjacent ranges that together cover rows 62 to 361. Each has a range
    // of a single row, so a row's bits must not depend on its neighbours in the call.
    const std::size_t cuts[][4] = {{62, 63, 200, 362}, {62, 128, 129, 362}, {62, 300, 361, 362}};
    for (const auto& cut : cuts) {
        auto pieces = p.front;
        for (std::size_t i = 0; i + 1 < 4; ++i) {
            Vec<T> own;
            p.apply(pieces, cut[i], cut[i + 1], 16, own);
        }
        EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), sizeof(T) * whole.size()), 0);
    }
}

TYPED_TEST(PanelTrailing, EmptyRangeOrPanelTouchesNothing) {
    using T = TypeParam;
    const Panel<T> p(0, 12, 20, {3}, {{0, 7}}, 3);
    auto f = p.front;
    // A buffer with known contents and size shows whether an empty call resizes or writes the
    // scratch.
    Vec<T> scratch(5, T(7));

    p.apply(f, 20, 20, 16, scratch);
    apply_bk_panel_trailing<T>(f, p.ld, 4, 4, p.diag, p.offdiag, p.flag, p.ipiv, p.panel_l,
                               p.width, p.k1, p.ld, 16, scratch);

    EXPECT_EQ(std::memcmp(f.data(), p.front.data(), sizeof(T) * f.size()), 0);
    EXPECT_EQ(scratch, Vec<T>(5, T(7)));
}

TEST(PanelTrailingMultipliers, NegativeZeroIsSkippedAndNanIsApplied) {
    // Row 3's pivot entry is infinite: a multiplier that were applied would turn its column
    // into NaN (∞ · ±0 = NaN).
    Panel<double> p(0, 3, 1, {}, {}, 4);
    p.front[0 * p.ld + 3] = std::numeric_limits<double>::infinity();
    p.panel_l[1 + 0 * p.width] = -0.0;                                      // L(1, 0)
    p.panel_l[2 + 0 * p.width] = std::numeric_limits<double>::quiet_NaN();  // L(2, 0)
    auto f = p.front;
    Vec<double> scratch;

    // All three columns fall in one block. Column 1 skips the -0.0 and is only divided by diag[1],
    // so it stays finite, while column 2 takes ∞ · NaN. With ld = 4 these entries are f[7] and
    // f[11].
    p.apply(f, 3, 4, 16, scratch);

    EXPECT_FALSE(std::isnan(f[1 * p.ld + 3]));
    EXPECT_TRUE(std::isnan(f[2 * p.ld + 3]));
}

}  // namespace
