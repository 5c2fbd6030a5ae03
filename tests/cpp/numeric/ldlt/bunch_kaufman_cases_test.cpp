// Small fronts checked by hand: failures of the exact policy, lifts and shifts of static
// pivoting, interchange choices, and the scratch the rows below borrow.

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/ldlt/bunch_kaufman.hpp"
#include "support/bunch_kaufman_fronts.hpp"

namespace {

using tovek::ErrorKind;
using tovek::Vec;
using tovek::numeric::ldlt::bk_alpha;
using tovek::numeric::ldlt::ll_bk_panel_step;
using tovek::numeric::ldlt::no_interchange;
using tovek::numeric::supernodal::ScratchPool;

// One panel step on a front given by its lower-trapezoid entries (i >= j); the buffers a node
// would hold, zeroed as the caller zeroes them.
template <class T>
struct Step {
    // `ld` is the row count and the column stride of `front`. The panel is as wide as the front
    // (`width` equals `ncol`), so rows from `ncol` on are the rows below the panel, which can't
    // supply a pivot.
    std::size_t ld, ncol, width;
    std::vector<T> front, diag, offdiag, mult0, mult1, panel_l;
    std::vector<std::uint8_t> two;
    std::vector<std::size_t> perm, ipiv;
    ScratchPool<Vec<T>> pool;

    // Unlisted entries stay zero, those above the diagonal included, and an entry listed twice
    // would keep its last value.
    Step(std::size_t ld_, std::size_t ncol_, std::vector<std::tuple<std::size_t, std::size_t, T>> entries)
        : ld(ld_), ncol(ncol_), width(ncol_), front(ld_ * ncol_, T{}), diag(ncol_), offdiag(ncol_),
          mult0(ld_), mult1(ld_), panel_l(ncol_ * ncol_), two(ncol_, 0), perm(ld_), ipiv(ncol_) {
        for (auto [i, j, v] : entries) front[j * ld + i] = v;
        // The step permutes this list, so it has to start as the identity for a test to read the
        // final row order from it.
        for (std::size_t i = 0; i < ld; ++i) perm[i] = i;
    }

    T& at(std::size_t i, std::size_t j) { return front[j * ld + i]; }

    // Starts at column 0 and offers every column to one panel. The call works in place on the
    // buffers above, so each run needs a fresh `Step`. On success the value counts the lifted
    // pivots, a shifted 2x2 block counting once.
    tovek::Result<std::size_t> run(bool static_pivoting, double floor) {
        return ll_bk_panel_step<T>(front, ld, 0, ncol, bk_alpha, floor, width, static_pivoting,
                                   std::numeric_limits<std::uint64_t>::max(), 16, diag, offdiag,
                                   two, perm, mult0, mult1, ipiv, panel_l, pool);
    }
};

using E = std::tuple<std::size_t, std::size_t, double>;

struct FailCase {
    std::string_view name;
    std::size_t ld, ncol;
    std::vector<E> entries;
    // Pivots lifted or shifted when the same front is run with static pivoting and floor 1.
    std::size_t lifted_with_floor_one;
};

// In the third case pivot 1 with multiplier 1 leaves 1 − 1·1·1 = 0 in the last column. In the
// fourth, the 1.0 in row 3 lies below the panel, so column 0 has only 1e-8 to offer. Its block
// [[0, 1e-8], [1e-8, 1]] has |det| = 1e-16 with M = 1. With floor 1 the block becomes diag(1, 2),
// nearly, and the third pivot 1 − 2²/2 = −1 sits at the floor, so the count stays 1.
const FailCase fail_cases[] = {
    {"one-column panel with a zero pivot", 1, 1, {}, 1},
    {"zero column whose only entry lies below the panel", 3, 2, {{2, 0, 5.0}, {1, 1, 1.0}}, 1},
    {"last column zero after the update", 2, 2, {{0, 0, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}}, 1},
    {"singular 2x2 block: |det| <= 1e-14 M^2", 4, 3,
     {{1, 0, 1e-8}, {1, 1, 1.0}, {2, 1, 2.0}, {2, 2, 1.0}, {3, 0, 1.0}}, 1},
    {"entries whose squares underflow count as zero", 2, 2, {{1, 0, 1e-170}, {1, 1, 1.0}}, 1},
};

TEST(BunchKaufmanStep, ExactPolicyFailsAndStaticPolicyLiftsInstead) {
    for (const auto& c : fail_cases) {
        SCOPED_TRACE(c.name);
        Step<double> exact(c.ld, c.ncol, {c.entries.begin(), c.entries.end()});
        Step<double> lifted(c.ld, c.ncol, {c.entries.begin(), c.entries.end()});
        // Taken before the run because the step overwrites the front.
        const auto below_before = std::vector<double>(exact.front.begin(), exact.front.end());

        const auto e = exact.run(false, 0.0);
        const auto s = lifted.run(true, 1.0);

        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind(), ErrorKind::RankDeficient);
        // A failed step may have changed the panel's own rows, so only the rows from `ncol` on are
        // compared; cases with `ld` equal to `ncol` have none.
        for (std::size_t j = 0; j < c.ncol; ++j)
            for (std::size_t i = c.ncol; i < c.ld; ++i)
                EXPECT_EQ(exact.at(i, j), below_before[j * c.ld + i]) << "rows below untouched";
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, c.lifted_with_floor_one);
        for (double d : lifted.diag) EXPECT_TRUE(std::isfinite(d));
    }
}

TEST(BunchKaufmanStep, LiftKeepsTheSignAndWritesThePivotBack) {
    struct Case {
        std::string_view name;
        double pivot, floor, stored;
        std::size_t lifted;
    };
    const Case cases[] = {
        {"-0.0 becomes +floor", -0.0, 1.0, 1.0, 1},
        {"-0.5 becomes -1.0", -0.5, 1.0, -1.0, 1},
        {"0.25 becomes 2.0", 0.25, 2.0, 2.0, 1},
        {"at the floor: not lifted", 1.0, 1.0, 1.0, 0},
        {"floor 0 lifts nothing and stores a zero pivot", 0.0, 0.0, 0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 3.0 lies below the one-column panel, so it has no say in the choice of pivot and the
        // lift depends on `c.pivot` alone.
        Step<double> st(2, 1, {{0, 0, c.pivot}, {1, 0, 3.0}});

        const auto r = st.run(true, c.floor);

        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.lifted);
        EXPECT_EQ(st.diag[0], c.stored);
        // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
        EXPECT_FALSE(std::signbit(st.diag[0]) != std::signbit(c.stored));
        // The front's diagonal must hold the lifted value too, bit for bit, not the entry the step
        // was given.
        EXPECT_EQ(std::memcmp(&st.at(0, 0), &st.diag[0], sizeof(double)), 0);
    }
}

TEST(BunchKaufmanStep, LiftedComplexPivotKeepsItsPhase) {
    using C = std::complex<double>;
    Step<C> st(1, 1, {{0, 0, C(0.375, 0.5)}});  // modulus 0.625

    const auto r = st.run(true, 1.25);

    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(st.diag[0], C(0.75, 1.0));  // (1.25 / 0.625) · (0.375 + 0.5i), exact
}

TEST(BunchKaufmanStep, ShiftedBlockCountsOnceAndKeepsTheFrontUnshifted) {
    // The singular block of the failure table: a = 0, b = 1e-8, c = 1 (M = 1). With floor 0.5:
    // thr = 0.25, s = max(0.5, 1e-7) = 0.5, shifted det = 0.5·1.5 − 1e-16 >= thr.
    Step<double> st(3, 3, {{1, 0, 1e-8}, {1, 1, 1.0}, {2, 1, 2.0}, {2, 2, 1.0}});

    const auto r = st.run(true, 0.5);

    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(st.two[0], 1);
    // One block is one perturbation although it covers two columns. The third pivot, 1 −
    // 4·0.5/0.75 ≈ −1.67, is past the floor and adds nothing.
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(st.diag[0], 0.5);
    EXPECT_EQ(st.diag[1], 1.5);
    EXPECT_EQ(st.offdiag[0], 1e-8);
    // Unlike a lifted 1x1 pivot, a shifted block isn't written back: the shift shows in `diag`,
    // while the front keeps a = 0 and c = 1.
    EXPECT_EQ(st.at(0, 0), 0.0);
    EXPECT_EQ(st.at(1, 1), 1.0);
}

TEST(BunchKaufmanStep, InterchangeChoices) {
    struct Case {
        std::string_view name;
        std::size_t ncol;
        std::vector<E> entries;
        std::uint8_t two_by_two;
        std::size_t partner;
        std::vector<std::size_t> perm;
    };
    // With `bk_alpha` about 0.64: in the tie case row 1 wins over row 2, and its diagonal 5
    // becomes a 1x1 pivot. That leaves [[−0.2, −1], [−1, 5]], whose 0.2 is too small against 1, so
    // a second interchange turns {1, 0, 2} into {1, 2, 0}. In the third case both 0 and 0.5 fall
    // short of 0.64·1, which forces a block of rows 0 and 2. In the last, 0.7 passes.
    const Case cases[] = {
        {"candidate k+1 of a 2x2 block: no interchange", 2, {{1, 0, 1.0}}, 1, no_interchange,
         {0, 1}},
        {"ties keep the upper row", 3, {{1, 0, 1.0}, {2, 0, -1.0}, {1, 1, 5.0}, {2, 2, 5.0}}, 0, 1,
         {1, 2, 0}},
        {"a 2x2 block moves its second position", 3,
         {{2, 0, 1.0}, {2, 1, 0.1}, {2, 2, 0.5}, {1, 1, 1.0}}, 1, 2, {0, 2, 1}},
        {"diagonal large enough: no interchange", 2, {{0, 0, 0.7}, {1, 0, 1.0}}, 0,
         no_interchange, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Step<double> st(c.ncol, c.ncol, {c.entries.begin(), c.entries.end()});

        const auto r = st.run(false, 0.0);

        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(st.two[0], c.two_by_two);
        // For a 2x2 block the partner goes to the second position, so `ipiv[0]` = 2 there
        // exchanges rows 1 and 2, not 0 and 2.
        EXPECT_EQ(st.ipiv[0], c.partner);
        // The order after the whole panel, so interchanges of later steps show here as well.
        EXPECT_EQ(st.perm, c.perm);
    }
}

TEST(BunchKaufmanStep, StaticBlockStoresTheDeterminantItsMultipliersUse) {
    // a = c = −0.5, b = 1 with floor 1.5: the shift s = 1.5 makes [[1, 1], [1, 1]], still
    // singular; the stored block must be the one the panel and the rows below divide by.
    using namespace tovek::testing::bk;
    const std::size_t ld = 5, ncol = 3;
    std::vector<double> a(ld * ncol, 0.0);
    const auto set = [&](std::size_t i, std::size_t j, double v) {
        a[j * ld + i] = v;
        // Mirrors only the square of the columns. A row below has no column of its own: for i = 3
        // the index 3·5 + 0 = 15 is already past the 15 entries.
        if (i < ncol) a[i * ld + j] = v;
    };
    set(0, 0, -0.5), set(1, 0, 1.0), set(1, 1, -0.5), set(2, 0, 0.25), set(2, 1, -0.75),
        set(2, 2, 5.0), set(3, 0, 1.0), set(3, 1, 2.0), set(3, 2, -1.0), set(4, 0, -3.0),
        set(4, 1, 0.5), set(4, 2, 0.125);
    ScratchPool<Vec<double>> pool;

    const auto f = factor_by_panels(a, ld, ncol, PanelRun{.width = 3, .static_pivoting = true,
                                                          .floor = 1.5},
                                    pool);

    ASSERT_FALSE(f.error.has_value());
    ASSERT_EQ(f.two_by_two[0], 1);
    EXPECT_EQ(f.perturbed, 1u);
    // The threshold is the floor squared, 1.5² = 2.25. Had `diag` kept the plain shift, this would
    // be 1·1 − 1² = 0.
    EXPECT_EQ(f.diag[0] * f.diag[1] - f.offdiag[0] * f.offdiag[0], 2.25);  // det 0 + thr
    for (std::size_t i = 2; i < ld; ++i)
        for (std::size_t j = 0; j < ncol; ++j) EXPECT_TRUE(std::isfinite(f.front[j * ld + i]));
    // P·A·Pᵀ + E = L·D·Lᵀ with E inside the shifted block only.
    EXPECT_LE(rebuild_error(a, f, /*skip_blocks=*/true), 1e-15);
}

TEST(BunchKaufmanStep, RowsBelowBorrowOneScratchVectorOnlyWhenThereAreAny) {
    Step<double> none(2, 2, {{0, 0, 2.0}, {1, 0, 1.0}, {1, 1, 3.0}});
    Step<double> some(4, 2, {{0, 0, 2.0}, {1, 0, 1.0}, {1, 1, 3.0}, {2, 0, 1.0}, {3, 1, 1.0}});

    ASSERT_TRUE(none.run(false, 0.0).has_value());
    ASSERT_TRUE(some.run(false, 0.0).has_value());

    // The pool is asked after the runs, when a borrowed vector has been given back. A capacity of
    // 0 means that none was ever grown.
    EXPECT_EQ(none.pool.take()->capacity(), 0u);
    EXPECT_GE(some.pool.take()->capacity(), 3u * 2u);  // (min(16, 2) + 1) · 2 rows
}

}  // namespace
