// Panel arena: finishing one panel (sort, 2x2 clear, drop, zero rows) and packing, on fresh and
// recycled storage.

#include "numeric/supernodal/panel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace tovek::numeric::supernodal {
namespace {

using Sizes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Copies a range into a plain vector, so results compare with literal vectors whatever container
// they are held in.
template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

// One panel before and after finishing. With 2 columns and 1 row below, ld is 3 and the values
// read as column 0 (3 entries), then column 1 (3 entries).
struct Case {
    std::string_view name;
    std::uint64_t ncols;
    std::vector<std::uint32_t> rows;  // rows below, as written
    std::vector<double> panel;        // column-major, ld = ncols + rows
    // An empty list means that no flags are passed at all; otherwise there is one flag per column.
    std::vector<bool> two_by_two;
    std::optional<double> drop_tol;
    std::vector<std::uint32_t> rows_after;
    // Packed with the smaller ld = ncols + rows_after, so removing rows also shifts the start of
    // later columns.
    std::vector<double> panel_after;
    // In the order kept rows, stored values, stored zeros. Stored values are (ncols + kept rows) ×
    // ncols, diagonal block included.
    SlotCounts counts;
};

TEST(PanelArena, FinishesOnePanel) {
    // In the drop case the column maximum is 1, so the limit is 0.01: 0.001 is cleared, its row
    // becomes zero and goes, while -0.5 stays by magnitude. With an infinite maximum the limit is
    // infinite too, so 5 falls below it but the infinite entry does not. In the -0 case the two
    // stored zeros are the one under the diagonal and the -0.0 in row 7; the zero above the
    // diagonal is not counted, and row 7 survives through its 2 in column 1.
    const std::vector<Case> cases = {
        {"descending rows are sorted with their values", 1, {9, 7, 5}, {1, 0.3, 0.2, 0.1}, {},
         {}, {5, 7, 9}, {1, 0.1, 0.2, 0.3}, {3, 4, 0}},
        {"a zero row is removed without drop", 1, {4, 5}, {1, 0, 0.5}, {}, {}, {5}, {1, 0.5},
         {1, 2, 0}},
        {"drop clears entries below tol x the column maximum", 1, {3, 4, 5},
         {1, 1.0, 0.001, -0.5}, {}, 0.01, {3, 5}, {1, 1.0, -0.5}, {2, 3, 0}},
        {"drop 0, negative or NaN clears nothing", 1, {3, 4}, {1, 1.0, 1e-300}, {}, nan, {3, 4},
         {1, 1.0, 1e-300}, {2, 3, 0}},
        {"an infinite entry drops every finite one", 1, {3, 4}, {1, inf, 5.0}, {}, 0.5, {3},
         {1, inf}, {1, 2, 0}},
        {"NaN is never dropped nor zero", 1, {3, 4}, {1, nan, 0.0}, {}, 0.5, {3}, {1, nan},
         {1, 2, 0}},
        {"-0 counts as zero", 2, {7}, {1, 0, -0.0, 0, 1, 2}, {}, {}, {7}, {1, 0, -0.0, 0, 1, 2},
         {1, 6, 2}},
        {"2x2 flags clear the sub-diagonal, not on the last column", 2, {5},
         {1, 3, 1, 0, 1, 1}, {true, true}, {}, {5}, {1, 0, 1, 0, 1, 1}, {1, 6, 1}},
        {"all rows removed leaves the diagonal block", 2, {5, 6}, {1, 2, 0, 0, 0, 1, 0, 0}, {},
         {}, {}, {1, 2, 0, 1}, {0, 4, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sizes sizes{{c.ncols, c.rows.size()}};
        PanelArena<double> a = PanelArena<double>::new_in({}, sizes, false);
        std::copy(c.panel.begin(), c.panel.end(), a.panel(0));
        std::copy(c.rows.begin(), c.rows.end(), a.rows(0));
        std::vector<bool> fl = c.two_by_two;
        // A vector of bool has no contiguous bytes to view, so the flags are copied. The span in
        // two only points at this copy, which must outlive the finish_slot call.
        const std::vector<std::uint8_t> flags(fl.begin(), fl.end());
        const auto two = fl.empty() ? std::nullopt
                                    : std::optional(std::span<const std::uint8_t>(flags));

        const SlotCounts got = a.finish_slot(0, c.ncols, two, c.drop_tol);
        // finish resets the counts it is given, as the last check shows, so got keeps its own copy
        // for the comparisons.
        std::vector<SlotCounts> slots{got};
        const std::vector<symbolic::supernode::Supernode> sns{{{}, 0, c.ncols, 0}};
        // finish consumes the arena and needs the counts from finish_slot, so it comes last and a
        // is not used afterwards.
        auto [f, zeros] = std::move(a).finish(c.ncols, sns, slots);

        EXPECT_EQ(got.kept_rows, c.counts.kept_rows);
        EXPECT_EQ(got.stored_values, c.counts.stored_values);
        EXPECT_EQ(got.stored_zeros, c.counts.stored_zeros);
        EXPECT_EQ(zeros, c.counts.stored_zeros);
        EXPECT_EQ(vec(f.rows), c.rows_after);
        // Must stop the test on a mismatch, because the loop below indexes panel_after by the
        // length of f.values.
        ASSERT_EQ(f.values.size(), c.panel_after.size());
        for (std::size_t i = 0; i < f.values.size(); ++i) {
            // NaN is unequal to itself and needs its own test. The equality in the other branch
            // treats -0 and 0 as the same, so the sign of a zero is not checked.
            if (std::isnan(c.panel_after[i])) EXPECT_TRUE(std::isnan(f.values[i]));
            else EXPECT_EQ(f.values[i], c.panel_after[i]);
        }
        EXPECT_EQ(slots[0].kept_rows, 0u);
    }
}

// The entry for row 3 has a zero real part but a tiny imaginary one, so it must count as nonzero.
// The entry for row 4 is left unwritten and relies on the arena starting zero-filled.
TEST(PanelArena, ComplexEntryWithOneNonzeroPartIsKept) {
    using C = std::complex<double>;
    PanelArena<C> a = PanelArena<C>::new_in({}, Sizes{{1, 2}}, false);
    a.panel(0)[0] = {1, 0};
    a.panel(0)[1] = {0, 1e-30};
    a.rows(0)[0] = 3;
    a.rows(0)[1] = 4;

    const SlotCounts got = a.finish_slot(0, 1, std::nullopt, std::nullopt);

    EXPECT_EQ(got.kept_rows, 1u);
    EXPECT_EQ(a.rows(0)[0], 3u);
}

// A tall panel of three columns: rows below whose entries are all ±0 (at the first, last and
// around multiples of 64 rows), one nonzero as small as a subnormal, NaN or a negative value in
// one column only. The stored zeros and the kept rows match a count made entry by entry.
template <class T>
void check_tall_panel() {
    const std::uint64_t ncols = 3, nb = 150, ld = ncols + nb;
    PanelArena<T> a = PanelArena<T>::new_in({}, Sizes{{ncols, nb}}, false);
    T* v = a.panel(0);
    for (std::uint64_t c = 0; c < ncols; ++c) {
        v[c * ld + c] = T(1);
        // Each row gets one zero, in column k % 3, and 2 in the other two columns, so no row is
        // removable until the overrides below.
        for (std::uint64_t k = 0; k < nb; ++k) v[c * ld + ncols + k] = k % 3 == c ? T(0) : T(2);
    }
    for (std::uint64_t k : {0, 63, 64, 65, 127, 128, 149})
        for (std::uint64_t c = 0; c < ncols; ++c) v[c * ld + ncols + k] = c == 1 ? T(-0.0) : T(0);
    // Rows 63, 64 and 128 each get one nonzero back, in a different column, so a scan that skips a
    // column would lose one of them.
    v[0 * ld + ncols + 63] = std::numeric_limits<T>::denorm_min();
    v[2 * ld + ncols + 64] = std::numeric_limits<T>::quiet_NaN();
    v[1 * ld + ncols + 128] = T(-3);
    for (std::uint32_t k = 0; k < nb; ++k) a.rows(0)[k] = 10 + k;
    // Counted before finish_slot, which rewrites the slot in place.
    std::uint64_t zeros = 0, kept = 0;
    for (std::uint64_t k = 0; k < nb; ++k) {
        bool any = false;
        for (std::uint64_t c = 0; c < ncols; ++c) {
            const T x = v[c * ld + ncols + k];
            // True for NaN and subnormals, false for both 0 and -0, which is the rule for keeping
            // a row.
            any |= !(x == T(0));
            zeros += x == T(0) ? 1 : 0;
        }
        kept += any ? 1 : 0;
    }
    // The three below the diagonal of the diagonal block count too; removed rows' do not.
    zeros = zeros + 3 - ncols * (nb - kept);

    const SlotCounts got = a.finish_slot(0, ncols, std::nullopt, std::nullopt);

    EXPECT_EQ(kept, nb - 4);  // rows 0, 65, 127 and 149
    EXPECT_EQ(got.kept_rows, kept);
    EXPECT_EQ(got.stored_values, (ncols + kept) * ncols);
    // By hand: 143 ordinary rows with one zero, 3 restored rows with two and 3 zeros in the
    // diagonal block give 143 + 6 + 3 = 152.
    EXPECT_EQ(got.stored_zeros, zeros);
    const std::uint32_t* rows = a.rows(0);
    // Row index 10 belonged to the removed row 0, so the first one kept is 11.
    EXPECT_EQ(rows[0], 11u);
    EXPECT_TRUE(std::find(rows, rows + kept, 10u + 63) != rows + kept);
    EXPECT_TRUE(std::find(rows, rows + kept, 10u + 65) == rows + kept);
}

TEST(PanelArena, TallPanelCountsZerosAndKeepsRowsInBothPrecisions) {
    check_tall_panel<double>();
    check_tall_panel<float>();
}

TEST(PanelArena, PacksPanelsSkippingSupernodesWithoutColumns) {
    // Slots: (1 col, 2 rows), (0 cols), (1 col, 1 row); the first loses a zero row.
    const Sizes sizes{{1, 2}, {0, 5}, {1, 1}};
    PanelArena<double> a = PanelArena<double>::new_in({}, sizes, false);
    // Each array holds the diagonal value, then the rows below. Row 1 of the first panel is zero,
    // so {2, 0, 3} packs to {2, 3}.
    const double p0[] = {2, 0, 3}, p2[] = {4, 5};
    std::copy(p0, p0 + 3, a.panel(0));
    std::copy(p2, p2 + 2, a.panel(2));
    a.rows(0)[0] = 1;
    a.rows(0)[1] = 2;
    a.rows(2)[0] = 2;
    std::vector<SlotCounts> slots(3);
    slots[0] = a.finish_slot(0, 1, std::nullopt, std::nullopt);
    // The slot without columns is finished as well, so that slots stays parallel to sns. It stores
    // no values despite its 5 rows.
    slots[1] = a.finish_slot(1, 0, std::nullopt, std::nullopt);
    slots[2] = a.finish_slot(2, 1, std::nullopt, std::nullopt);
    const std::vector<symbolic::supernode::Supernode> sns{{{}, 0, 1, 3}, {{}, 1, 0, 0}, {{}, 1, 1, 2}};

    auto [f, zeros] = std::move(a).finish(3, sns, slots);

    EXPECT_EQ(slots[1].stored_values, 0u);
    // Two panels remain, so each offset array has three entries, the last being the total.
    EXPECT_EQ(vec(f.col_ptr), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(vec(f.row_off), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(vec(f.val_off), (std::vector<std::uint64_t>{0, 2, 4}));
    EXPECT_EQ(vec(f.rows), (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(vec(f.values), (std::vector<double>{2, 3, 4, 5}));
    EXPECT_EQ(zeros, 0u);
    // The arena was sized for 3 + 2 = 5 values; on fresh storage the packed factor holds exactly
    // the 4 that remain.
    EXPECT_EQ(f.values.capacity(), 4u);
}

TEST(PanelArena, RecycledStorageKeepsItsCapacity) {
    PanelStorage<double> storage;
    storage.values.reserve(100);
    storage.rows.reserve(50);
    PanelArena<double> a = PanelArena<double>::new_in(std::move(storage), Sizes{{1, 2}}, true);
    a.panel(0)[0] = 1;  // both rows below stay zero and are removed
    std::vector<SlotCounts> slots{a.finish_slot(0, 1, std::nullopt, std::nullopt)};
    const std::vector<symbolic::supernode::Supernode> sns{{{}, 0, 1, 3}};

    auto [f, zeros] = std::move(a).finish(1, sns, slots);

    // Only the diagonal value is left, yet the reserved capacity survives, so the storage can
    // serve a later factor without a new allocation.
    EXPECT_EQ(f.values.size(), 1u);
    EXPECT_GE(f.values.capacity(), 100u);
    EXPECT_GE(f.rows.capacity(), 50u);
}

TEST(PanelArena, StartsZeroFilledOnFreshAndRecycledStorage) {
    // Sizes past a few megabytes take the parallel first touch; recycled buffers hold old values
    // up to a length below, at or above the new one.
    struct Storage {
        std::string_view name;
        std::size_t capacity, length, below;  // storage values, and the slot's rows below
    };
    // The sizes are one column plus the rows below: 700001 doubles are about 5.6 MB, 1001 only
    // about 8 KB. The third case needs 1500001 values, which fit the capacity but run far past the
    // old length of 1000, so old and newly exposed entries both need clearing.
    const std::vector<Storage> cases = {
        {"fresh", 0, 0, 700000},
        {"recycled, longer than needed", 2000000, 2000000, 1000},
        {"recycled, shorter than needed", 3000000, 1000, 1500000},
        {"recycled, too small", 1000, 1000, 700000},
    };
    for (const Storage& c : cases) {
        SCOPED_TRACE(c.name);
        PanelStorage<double> storage;
        storage.values.reserve(c.capacity);
        // Nonzero fill makes any value or row index left over from the old contents visible.
        storage.values.assign(c.length, 7.0);
        storage.rows.assign(c.length, 9u);

        PanelArena<double> a =
            PanelArena<double>::new_in(std::move(storage), Sizes{{1, c.below}}, true);

        const double* v = a.panel(0);
        // One more than the rows below, for the diagonal entry of the single column.
        EXPECT_TRUE(std::all_of(v, v + c.below + 1, [](double x) { return x == 0.0; }));
        const std::uint32_t* r = a.rows(0);
        EXPECT_TRUE(std::all_of(r, r + c.below, [](std::uint32_t x) { return x == 0; }));
    }
}

// Even with no panels the offset arrays hold a leading 0, so the number of panels is their length
// minus one here too.
TEST(PanelFactor, EmptyFactorHasOneOffsetEach) {
    const auto f = PanelFactor<float>::empty();

    EXPECT_EQ(vec(f.col_ptr), std::vector<std::uint32_t>{0});
    EXPECT_EQ(vec(f.row_off), std::vector<std::uint64_t>{0});
    EXPECT_EQ(vec(f.val_off), std::vector<std::uint64_t>{0});
    EXPECT_TRUE(f.rows.empty() && f.values.empty());
    EXPECT_EQ(f.n, 0u);
}

}  // namespace
}  // namespace tovek::numeric::supernodal
