/*
 * Runs row_scale_inv_into and factor_block on small matrices whose multipliers, factors and pivots
 * can be worked out by hand, and compares the results exactly. A factoring test builds A from
 * entries, gives the column order through with_perm_c and the row positions through an array, and
 * then calls factor_block on one position range [f, e). The call fills a BlockOut with the help of
 * a KluScratch, or returns an error that names a column of A or a pattern mismatch. Some tests
 * also read the scratch afterwards, either to learn which row became pivot or to see that its work
 * vector is zero again.
 */
#include "numeric/klu/klu_kernels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <complex>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "numeric/klu/klu_test_matrix.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using testing::Entry;
using testing::identity;
using testing::identity32;
using testing::make_matrix;
using testing::with_perm_c;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Lets one table of doubles serve each scalar type: the value is narrowed to the real type of T,
// and for a real T the imaginary part is dropped.
template <class T>
T val(double re, double im = 0.0) {
    if constexpr (tovek::is_complex_v<T>)
        return T(real_t<T>(re), real_t<T>(im));
    else
        return T(re);
}

template <class T>
Vec<T> vals(std::initializer_list<double> v) {
    Vec<T> out;
    for (double x : v) out.push_back(val<T>(x));
    return out;
}

template <class T>
class KluKernelTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluKernelTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

// ---------------------------------------------------------------------------------------------
// Row multipliers

TYPED_TEST(KluKernelTest, RowMultipliersFollowTheLargestPositiveNormalMagnitude) {
    using T = TypeParam;
    // Where this is 0, row 6 turns into a row of zeros, which also expects the multiplier 1.
    const double tiny = tovek::is_complex_v<T> || std::is_same_v<T, double>
                            ? std::numeric_limits<double>::denorm_min()
                            : 0.0;  // a 32-bit value cannot hold a 64-bit subnormal
    // Rows: 0 {2, −4} → 0.25; 1 empty → 1; 2 {0} → 1; 3 {NaN, 0.5} → 2; 4 {∞, 1} → 1;
    // 5 {NaN} → 1; 6 a subnormal maximum → 1 (its reciprocal would overflow).
    const auto a = make_matrix<T>(7, {{0, 0, val<T>(2)},
                                      {0, 1, val<T>(-4)},
                                      {2, 1, val<T>(0)},
                                      {3, 2, val<T>(nan)},
                                      {3, 3, val<T>(0.5)},
                                      {4, 3, val<T>(inf)},
                                      {4, 4, val<T>(1)},
                                      {5, 5, val<T>(nan)},
                                      {6, 6, val<T>(tiny)}});
    Vec<double> out{9.0, 9.0};  // old contents are replaced

    // Column 2 (row 3's NaN) is the lowest holding a NaN or infinite value, in either mode.
    EXPECT_EQ(row_scale_inv_into(a, true, out), std::optional<std::size_t>(2));

    // Exact comparison works here because the inverted maxima, 4 and 0.5, are powers of two.
    EXPECT_EQ(out, (Vec<double>{0.25, 1.0, 1.0, 2.0, 1.0, 1.0, 1.0}));

    // Switching scaling off sets all multipliers to 1 but does not switch off the search for NaN
    // and infinite values.
    EXPECT_EQ(row_scale_inv_into(a, false, out), std::optional<std::size_t>(2));

    EXPECT_EQ(out, Vec<double>(7, 1.0));
}

TEST(KluRowScale, ComplexMagnitudeIsTheHypotenuse) {
    const auto a = make_matrix<std::complex<double>>(1, {{0, 0, {3.0, 4.0}}});
    Vec<double> out;

    // An empty result means that no column holds a NaN or infinite value.
    EXPECT_FALSE(row_scale_inv_into(a, true, out));

    // The magnitude of 3 + 4i is 5, hence 1 / 5; the larger part alone would give 0.25.
    EXPECT_EQ(out, Vec<double>{0.2});
}

TEST(KluRowScale, FiniteComplexWhoseMagnitudeOverflowsIsFinite) {
    // Both parts are finite, yet the magnitude is √2 times the largest double and overflows to
    // infinity. Finiteness therefore has to be judged from the parts and not from the magnitude.
    const double big = std::numeric_limits<double>::max();
    const auto a = make_matrix<std::complex<double>>(
        2, {{0, 0, {1.0, 0.0}}, {1, 1, {big, big}}});
    Vec<double> out;

    EXPECT_FALSE(row_scale_inv_into(a, true, out));
    // The same layout with a NaN part is reported as column 1, so a huge part does not hide a bad
    // one.
    EXPECT_EQ(row_scale_inv_into(make_matrix<std::complex<double>>(
                                     2, {{0, 0, {1.0, 0.0}}, {1, 1, {big, nan}}}),
                                 true, out),
              std::optional<std::size_t>(1));
}

TEST(KluRowScale, SmallestNormalMaximumIsStillInverted) {
    // This is the lower edge of the range that is inverted: the smallest normal double is 2^-1022
    // and its reciprocal 2^1022 is still finite.
    const double smallest = std::numeric_limits<double>::min();
    const auto a = make_matrix<double>(1, {{0, 0, smallest}});
    Vec<double> out;

    EXPECT_FALSE(row_scale_inv_into(a, true, out));

    EXPECT_EQ(out, Vec<double>{1.0 / smallest});
}

// ---------------------------------------------------------------------------------------------
// Worked examples

TYPED_TEST(KluKernelTest, TwoByTwoKeepsTheDiagonalUnderTheDefaultThreshold) {
    using T = TypeParam;
    // A = [[1, 4], [2, 3]]; entries 0:(0,0) 1:(1,0) 2:(0,1) 3:(1,1).
    const auto a = make_matrix<T>(
        2, {{0, 0, val<T>(1)}, {1, 0, val<T>(2)}, {0, 1, val<T>(4)}, {1, 1, val<T>(3)}});
    const auto sym = with_perm_c(identity(2));
    const Vec<double> scale(2, 1.0);
    const auto pos = identity32(2);
    KluScratch<T> scratch(2);
    BlockOut<T> out;

    // The largest candidate in column 0 is 2, so the diagonal 1 only has to reach 0.001 · 2 =
    // 0.002 and stays. That gives the multiplier 2 / 1 = 2, U(0, 1) = 4 and the second pivot 3 - 2
    // · 4 = -5.
    ASSERT_TRUE(factor_block(sym, a, KluSettings{.pivot_threshold = 0.001}, scale, pos, 0, 2,
                             scratch, out));

    EXPECT_EQ(out.pinv, (Vec<std::uint32_t>{0, 1}));
    EXPECT_EQ(out.lp, (Vec<std::size_t>{0, 1, 1}));
    EXPECT_EQ(out.li, Vec<std::uint32_t>{1});
    EXPECT_EQ(out.lx, vals<T>({2}));
    EXPECT_EQ(out.up, (Vec<std::size_t>{0, 0, 1}));
    EXPECT_EQ(out.ui, Vec<std::uint32_t>{0});
    EXPECT_EQ(out.ux, vals<T>({4}));
    EXPECT_EQ(out.diag, vals<T>({1, -5}));
    // The block starts at position 0, so no row can lie above it and F is empty.
    EXPECT_EQ(out.fp, (Vec<std::size_t>{0, 0, 0}));
    EXPECT_TRUE(out.fi.empty() && out.fx.empty() && out.f_slots.empty());
    // Each pair joins the index of an entry in A's values with the factored position of its row.
    EXPECT_EQ(out.slot_pairs, (Vec<SlotPair>{{0, 0}, {1, 1}, {2, 0}, {3, 1}}));
    EXPECT_EQ(scratch.pruned_end[0], 1u);  // L(:, 0) holds the new pivot row 1
    EXPECT_EQ(scratch.x, Vec<T>(2, T{}));
}

TYPED_TEST(KluKernelTest, TwoByTwoUnderPartialPivotingHandsTheDiagonalOn) {
    using T = TypeParam;
    const auto a = make_matrix<T>(
        2, {{0, 0, val<T>(1)}, {1, 0, val<T>(2)}, {0, 1, val<T>(4)}, {1, 1, val<T>(3)}});
    const auto sym = with_perm_c(identity(2));
    const Vec<double> scale(2, 1.0);
    const auto pos = identity32(2);
    KluScratch<T> scratch(2);
    BlockOut<T> out;

    // With threshold 1 the diagonal 1 would have to reach 2, so row 1 becomes the first pivot. The
    // multiplier is 1 / 2 = 0.5, U(0, 1) is row 1's 3, and the second pivot is 4 - 0.5 · 3 = 2.5.
    ASSERT_TRUE(
        factor_block(sym, a, KluSettings{.pivot_threshold = 1.0}, scale, pos, 0, 2, scratch, out));

    EXPECT_EQ(out.pinv, (Vec<std::uint32_t>{1, 0}));
    EXPECT_EQ(out.lp, (Vec<std::size_t>{0, 1, 1}));
    EXPECT_EQ(out.li, Vec<std::uint32_t>{1});
    EXPECT_EQ(out.lx, vals<T>({0.5}));
    EXPECT_EQ(out.up, (Vec<std::size_t>{0, 0, 1}));
    EXPECT_EQ(out.ui, Vec<std::uint32_t>{0});
    EXPECT_EQ(out.ux, vals<T>({3}));
    EXPECT_EQ(out.diag, vals<T>({2, 2.5}));
    // The slots are the same as in the test above, but the rows have swapped positions: slot 0, in
    // row 0 of A, now belongs to position 1.
    EXPECT_EQ(out.slot_pairs, (Vec<SlotPair>{{0, 1}, {1, 0}, {2, 1}, {3, 0}}));
}

TYPED_TEST(KluKernelTest, EmptyBlockSucceedsWithEmptyLists) {
    using T = TypeParam;
    const auto a = make_matrix<T>(1, {{0, 0, val<T>(1)}});
    const auto sym = with_perm_c(identity(1));
    // The range [1, 1) lies at the end of a 1×1 matrix and has no columns, so a scratch of size 0
    // is enough.
    KluScratch<T> scratch(0);
    BlockOut<T> out;
    out.li.push_back(7);  // left over from an earlier block

    ASSERT_TRUE(factor_block(sym, a, KluSettings{}, Vec<double>(1, 1.0), identity32(1), 1, 1,
                             scratch, out));

    EXPECT_TRUE(out.pinv.empty() && out.li.empty() && out.diag.empty());
    // Column pointer lists have one more element than the block has columns, so even an empty
    // block leaves a single 0.
    EXPECT_EQ(out.lp, Vec<std::size_t>{0});
    EXPECT_EQ(out.up, Vec<std::size_t>{0});
    EXPECT_EQ(out.fp, Vec<std::size_t>{0});
}

TEST(KluKernel, LargeBlockPollsTheFlagInsideTheBlock) {
    // A bidiagonal block of 600 columns: the flag, set before the call, is seen at the poll
    // after 255 columns (the block start is the driver's poll); a clear flag changes nothing.
    const std::size_t n = 600;
    std::vector<Entry<double>> entries;
    // Each column holds 4 on the diagonal and -1 below it, with nothing above. No column updates
    // another, each pivot stays 4, and the block cannot fail for numerical reasons.
    for (std::size_t j = 0; j < n; ++j) {
        entries.push_back({j, j, 4.0});
        if (j + 1 < n) entries.push_back({j + 1, j, -1.0});
    }
    const auto a = make_matrix<double>(n, entries);
    const auto sym = with_perm_c(identity(n));
    // The settings share ownership of the flag, so the later store(false) is seen by the same
    // flagged object without building it again.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    const KluSettings flagged = KluSettings{}.with_interrupt(flag);
    KluScratch<double> scratch(n);
    BlockOut<double> stopped, plain, polled;

    // This call must come before the flag is cleared. The two calls after it reuse the scratch it
    // was stopped in, so they also show that an interrupted block leaves the scratch usable.
    const auto r = factor_block(sym, a, flagged, Vec<double>(n, 1.0), identity32(n), 0, n,
                                scratch, stopped);
    flag->store(false);
    ASSERT_TRUE(factor_block(sym, a, KluSettings{}, Vec<double>(n, 1.0), identity32(n), 0, n,
                             scratch, plain));
    ASSERT_TRUE(factor_block(sym, a, flagged, Vec<double>(n, 1.0), identity32(n), 0, n, scratch,
                             polled));

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
    // Polling with a clear flag has to give exactly the numbers of a run without any flag.
    EXPECT_EQ(polled.lx, plain.lx);
    EXPECT_EQ(polled.diag, plain.diag);
}

// ---------------------------------------------------------------------------------------------
// Singleton blocks

TYPED_TEST(KluKernelTest, SingletonTakesItsScaledDiagonalAndKeepsEntriesAboveAsF) {
    using T = TypeParam;
    // Block [2, 3) of a 3×3 matrix: column 2 holds rows 0, 1 (above the block) and 2.
    const auto a = make_matrix<T>(3, {{0, 0, val<T>(1)},
                                      {1, 1, val<T>(1)},
                                      {0, 2, val<T>(6)},
                                      {1, 2, val<T>(-3)},
                                      {2, 2, val<T>(5)}});
    const auto sym = with_perm_c(identity(3));
    const Vec<double> scale{0.5, 2.0, 0.25};
    KluScratch<T> scratch(0);  // a singleton never touches the scratch
    BlockOut<T> out;

    // Each entry is multiplied by the factor of its own row: 6 · 0.5 = 3 and -3 · 2 = -6 go to F,
    // and 5 · 0.25 = 1.25 becomes the pivot.
    ASSERT_TRUE(factor_block(sym, a, KluSettings{}, scale, identity32(3), 2, 3, scratch, out));

    EXPECT_EQ(out.pinv, Vec<std::uint32_t>{2});
    EXPECT_EQ(out.lp, (Vec<std::size_t>{0, 0}));
    EXPECT_EQ(out.up, (Vec<std::size_t>{0, 0}));
    EXPECT_EQ(out.diag, vals<T>({1.25}));
    EXPECT_EQ(out.fp, (Vec<std::size_t>{0, 2}));
    EXPECT_EQ(out.fi, (Vec<std::uint32_t>{0, 1}));
    EXPECT_EQ(out.fx, vals<T>({3, -6}));
    // Columns 0 and 1 take value slots 0 and 1, so column 2 owns slots 2 to 4: the first two
    // belong to F and slot 4 to the diagonal.
    EXPECT_EQ(out.f_slots, (Vec<std::uint32_t>{2, 3}));
    EXPECT_EQ(out.slot_pairs, (Vec<SlotPair>{{4, 2}}));
}

TYPED_TEST(KluKernelTest, SingletonRejectsMissingZeroAndNonFiniteDiagonals) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        std::optional<T> diagonal;  // none: the column holds only an entry above the block
        std::optional<T> below;     // an entry below the block
        // Without a value here the block must factor.
        std::optional<ErrorKind> error;
    };
    // The smallest positive value of T's real type shows that a singleton's pivot is tested for
    // being nonzero, not for being large enough.
    const double sub = std::numeric_limits<real_t<T>>::denorm_min();
    // The last case has both faults and expects InvalidInput: an entry below the block outranks an
    // unusable diagonal.
    const Case cases[] = {
        {"nonzero", val<T>(2), std::nullopt, std::nullopt},
        {"subnormal accepted", val<T>(sub), std::nullopt, std::nullopt},
        {"zero", val<T>(0), std::nullopt, ErrorKind::NumericallySingular},
        {"negative zero", val<T>(-0.0), std::nullopt, ErrorKind::NumericallySingular},
        {"nan", val<T>(nan), std::nullopt, ErrorKind::NumericallySingular},
        {"infinite", val<T>(-inf), std::nullopt, ErrorKind::NumericallySingular},
        {"missing", std::nullopt, std::nullopt, ErrorKind::NumericallySingular},
        {"entry below the block", val<T>(2), val<T>(1), ErrorKind::InvalidInput},
        {"entry below, bad diagonal", val<T>(0), val<T>(1), ErrorKind::InvalidInput},
    };
    if constexpr (tovek::is_complex_v<T>) {
        // A complex value is zero only when both parts are, and finite only when both are.
        const auto a = make_matrix<T>(1, {{0, 0, val<T>(0, 1e-30)}});
        KluScratch<T> scratch(0);
        BlockOut<T> out;
        // The value 1e-30i has a zero real part but is a usable pivot, whereas 1 + NaN·i below is
        // refused for its imaginary part alone.
        EXPECT_TRUE(factor_block(with_perm_c({0}), a, KluSettings{}, Vec<double>{1.0},
                                 identity32(1), 0, 1, scratch, out));
        const auto b = make_matrix<T>(1, {{0, 0, val<T>(1, nan)}});
        EXPECT_FALSE(factor_block(with_perm_c({0}), b, KluSettings{}, Vec<double>{1.0},
                                  identity32(1), 0, 1, scratch, out));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Position 1 holds column 2 of A (so errors carry 2); rows: 0 above, 1 the diagonal
        // (row 2 of A sits at position 1), 2 below (row 1 of A).
        std::vector<Entry<T>> e{{0, 0, val<T>(1)}, {1, 1, val<T>(1)}, {0, 2, val<T>(1)}};
        // The entry at (0, 2) is there in every case, so the column with a missing diagonal is not
        // empty; it only has nothing inside the block.
        if (c.diagonal) e.push_back({2, 2, *c.diagonal});
        if (c.below) e.push_back({1, 2, *c.below});
        const auto a = make_matrix<T>(3, e);
        const std::vector<std::uint32_t> pos{0, 2, 1};
        KluScratch<T> scratch(0);
        BlockOut<T> out;

        const auto r = factor_block(with_perm_c({0, 2, 1}), a, KluSettings{}, Vec<double>(3, 1.0),
                                    pos, 1, 2, scratch, out);

        if (!c.error) {
            ASSERT_TRUE(r);
            // All multipliers are 1, so the pivot must be the stored value unchanged, even for the
            // subnormal.
            EXPECT_EQ(out.diag, Vec<T>{*c.diagonal});
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), *c.error);
        // The error names column 2 of A and not position 1, where that column sits in the permuted
        // form; the order 0, 2, 1 keeps the two apart.
        if (*c.error == ErrorKind::NumericallySingular)
            EXPECT_EQ(r.error().first(), 2u);
        else
            EXPECT_EQ(r.error(), pattern_mismatch());
    }
}

// ---------------------------------------------------------------------------------------------
// Pivot rule

// Column 0 of a 3×3 block holds three candidates. Row 1 of A is the diagonal (local row 0) and
// sits between the other two in storage order: row 0 of A is local row 1, row 2 local row 2.
// Returns the local row chosen as pivot of column 0, or the error.
template <class T>
Result<std::uint32_t> pivot_of_first_column(T first_cand, T diagonal, T last_cand,
                                            double threshold) {
    // Only column 0 varies between calls. The ones in columns 1 and 2 give the later steps
    // something to work on and do not affect the first pivot.
    const auto a = make_matrix<T>(3, {{0, 0, first_cand},
                                      {1, 0, diagonal},
                                      {2, 0, last_cand},
                                      {0, 1, val<T>(1)},
                                      {1, 1, val<T>(1)},
                                      {1, 2, val<T>(1)},
                                      {2, 2, val<T>(1)}});
    // Row 1 of A moves to position 0, which puts the diagonal second in storage order. This lets a
    // case tell whether a tie went to the first stored candidate or to the diagonal.
    const std::vector<std::uint32_t> pos{1, 0, 2};
    KluScratch<T> scratch(3);
    BlockOut<T> out;
    const auto r =
        factor_block(with_perm_c({0, 1, 2}), a, KluSettings{.pivot_threshold = threshold},
                     Vec<double>(3, 1.0), pos, 0, 3, scratch, out);
    // Later columns may fail after a NaN pivot; the step of column 0 is in the scratch anyway.
    if (!r && r.error().first() == 0) return fail(r.error());
    // step holds the elimination step at which a local row was taken as pivot, so the row with
    // step 0 is the pivot of column 0.
    for (std::uint32_t local = 0; local < 3; ++local) {
        if (scratch.row_state[local].step == 0) return local;
    }
    // This helper returns a value and so cannot use ASSERT. The error has a different kind from a
    // singular column, so a test expecting singularity would not accept it by mistake.
    return fail(TovekError::invalid_input("column 0 chose no pivot"));
}

TYPED_TEST(KluKernelTest, DiagonalPreferenceFollowsTheThreshold) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        // The three values stand in storage order, which is the order that decides ties.
        double first, diagonal, last, threshold;
        std::uint32_t pivot;  // local row: 0 the diagonal, 1 the first candidate, 2 the last
    };
    // A diagonal stays when it is nonzero and at least threshold times the largest candidate. With
    // a largest value of 4 and threshold 0.5 the limit is 2, so 1 loses and 2 stays. With
    // threshold 1.5 the limit is 6, which even a diagonal of 4 misses, so the first largest
    // candidate wins. A NaN threshold makes the comparison false and has the same effect.
    const Case cases[] = {
        {"small diagonal kept at the default", 3, 0.01, 4, 0.001, 0},
        {"diagonal below the threshold", 3, 1, 4, 0.5, 2},
        {"diagonal exactly at the threshold", 3, 2, 4, 0.5, 0},
        {"zero threshold keeps any nonzero diagonal", 3, 1e-30, 4, 0.0, 0},
        {"negative threshold keeps any nonzero diagonal", 3, 1e-30, 4, -1.0, 0},
        {"zero diagonal never kept", 3, 0, 4, -1.0, 2},
        {"threshold 1 keeps a diagonal tying an earlier candidate", 4, 4, 1, 1.0, 0},
        {"threshold 1 rejects a smaller diagonal", 4, 3.999, 1, 1.0, 1},
        {"threshold above 1 takes the first largest", 4, 4, 1, 1.5, 1},
        {"threshold above 1 still takes a diagonal that is the first largest", 1, 4, 4, 1.5, 0},
        {"NaN threshold never keeps a smaller diagonal", 3, 2, 1, nan, 1},
        {"NaN threshold: the largest diagonal is the best row", 3, 5, 1, nan, 0},
        {"ties go to the first candidate", 4, 1, 4, 1.0, 1},
        {"NaN candidate never wins", nan, 1, 2, 1.0, 2},
        {"NaN diagonal never kept", 1, nan, 2, 0.0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto pivot =
            pivot_of_first_column(val<T>(c.first), val<T>(c.diagonal), val<T>(c.last), c.threshold);

        // Unwrapping a failed result below would be invalid, so the test stops here and prints the
        // error.
        ASSERT_TRUE(pivot) << pivot.error().display();
        EXPECT_EQ(*pivot, c.pivot);
    }
}

TYPED_TEST(KluKernelTest, ColumnsWithoutAnAcceptablePivotAreNumericallySingular) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        double first, diagonal, last;
    };
    // Infinity is not passed over as NaN is: it wins as the largest candidate and then fails the
    // column, although the diagonal 1 would have been usable. In the other two cases no candidate
    // is greater than zero.
    const Case cases[] = {
        {"infinite candidate beats a good diagonal", inf, 1, 2},
        {"all zero", 0, 0, 0},
        {"zeros and NaNs", nan, 0, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto r =
            pivot_of_first_column(val<T>(c.first), val<T>(c.diagonal), val<T>(c.last), 0.001);

        ASSERT_FALSE(r);
        // Comparing the whole error also checks the column number, which is 0 here.
        EXPECT_EQ(r.error(), TovekError::numerically_singular(0));
    }
}

TYPED_TEST(KluKernelTest, ColumnWithNothingInsideItsBlockIsSingularWithItsColumnOfA) {
    using T = TypeParam;
    // Block [1, 3) holds columns 2 and 0 of A (perm_c = 1, 2, 0). Column 2 has its only entry in
    // row 1, above the block; with the column empty instead, the result is the same.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty column" : "entries above the block only");
        // Column 0, at position 2, has entries in rows 0 and 2 and could supply a pivot. The
        // failure can therefore only come from column 2, the first column of the block.
        std::vector<Entry<T>> e{{1, 1, val<T>(1)}, {0, 0, val<T>(1)}, {2, 0, val<T>(1)}};
        if (!empty) e.push_back({1, 2, val<T>(1)});
        const auto a = make_matrix<T>(3, e);
        const std::vector<std::uint32_t> pos{1, 0, 2};  // row 1 of A sits at position 0
        // Size 2 is the size of the block, not of the matrix.
        KluScratch<T> scratch(2);
        BlockOut<T> out;

        const auto r = factor_block(with_perm_c({1, 2, 0}), a, KluSettings{}, Vec<double>(3, 1.0),
                                    pos, 1, 3, scratch, out);

        ASSERT_FALSE(r);
        // Column 2 of A is local column 0 at position 1, so the three numberings differ and only
        // the column of A matches the expected error.
        EXPECT_EQ(r.error(), TovekError::numerically_singular(2));
    }
}

TYPED_TEST(KluKernelTest, EntryBelowTheBlockIsAPatternMismatch) {
    using T = TypeParam;
    // Block [0, 2) of a 3×3 matrix; column 1 holds row 2, which lies in a later block.
    const auto a = make_matrix<T>(
        3, {{0, 0, val<T>(1)}, {1, 1, val<T>(1)}, {2, 1, val<T>(1)}, {2, 2, val<T>(1)}});
    KluScratch<T> scratch(3);
    BlockOut<T> out;

    // Row 2 sits at position 2, which is not below the block end e = 2. Columns 0 and 1 both have
    // a good diagonal, so nothing but the stray entry can cause the failure.
    const auto r = factor_block(with_perm_c(identity(3)), a, KluSettings{}, Vec<double>(3, 1.0),
                                identity32(3), 0, 2, scratch, out);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pattern_mismatch());
    // Callers see this text, so its wording is fixed here along with the kind prefix that
    // display() puts in front.
    EXPECT_EQ(r.error().display(),
              "invalid input: klu: matrix pattern does not match the symbolic analysis / stored "
              "factorization");
    EXPECT_EQ(scratch.x, Vec<T>(3, T{}));  // the reach fails before anything is scattered
}

}  // namespace
}  // namespace tovek::numeric::klu
