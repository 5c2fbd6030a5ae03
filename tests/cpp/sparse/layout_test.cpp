/*
 * Checks how CscLayout turns coordinate lists into a compressed-column pattern plus a slot map,
 * which sends input entry k to the stored position that holds it. Most tests build a layout
 * through make_layout and compare the pattern and slots with values worked out by hand or with the
 * input coordinates. The assembly tests then send values through the slot map, where duplicates
 * are summed, while matrix() takes one value per stored position. The remaining tests cover
 * building a layout from an existing matrix and pairing each position with its mirror across the
 * diagonal.
 */
#include "sparse/layout.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/random_sparse.hpp"
#include "support/scalars.hpp"

namespace tovek::sparse {
namespace {

using testing::Scalars;
using testing::ScalarNames;
using U64 = std::vector<std::uint64_t>;
// The value −1 becomes when converted to an unsigned 64-bit index.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// std::span has no operator==, so the views are copied into vectors that EXPECT_EQ can compare and
// print.
U64 to_u64(std::span<const std::uint64_t> s) { return U64(s.begin(), s.end()); }

// For coordinates expected to be valid: a rejected input throws, which fails the calling test with
// the layout's own message.
CscLayout make_layout(std::uint64_t n, const U64& rows, const U64& cols) {
    auto layout = CscLayout::create(n, rows, cols);
    if (!layout) throw std::runtime_error(layout.error().message());
    return std::move(*layout);
}

TEST(CscLayoutCreate, RejectsMismatchedLengthsThenTheFirstOutsideEntry) {
    struct Case {
        std::string_view name;
        std::uint64_t n;
        U64 rows, cols;
        std::string_view message;
    };
    // Two cases fix the order of the checks. With rows {9, 9} and a single column, the lengths are
    // reported although 9 is also outside. With columns {4, 9}, both entries are outside and the
    // message names the first, (0, 4).
    const Case cases[] = {
        {"lengths", 4, {0, 1}, {0, 1, 2}, "CscLayout: 2 rows but 3 cols"},
        {"lengths before indices", 4, {9, 9}, {0}, "CscLayout: 2 rows but 1 cols"},
        {"row outside", 4, {0, 5}, {0, 0}, "CscLayout: index (5, 0) out of bounds for 4x4"},
        {"column outside", 4, {0, 1}, {4, 9}, "CscLayout: index (0, 4) out of bounds for 4x4"},
        {"negative row read as huge", 2, {kHuge}, {1},
         "CscLayout: index (18446744073709551615, 1) out of bounds for 2x2"},
        {"order 0", 0, {0}, {0}, "CscLayout: index (0, 0) out of bounds for 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto r = CscLayout::create(c.n, c.rows, c.cols);

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(CscLayoutCreate, WithoutEntriesGivesEmptyColumns) {
    const CscLayout layout = make_layout(3, {}, {});

    const auto a = layout.assemble(std::span<const double>());

    // There are n + 1 pointers, so three empty columns give four zeros.
    EXPECT_EQ(to_u64(layout.col_ptr()), (U64{0, 0, 0, 0}));
    EXPECT_TRUE(layout.row_idx().empty());
    EXPECT_TRUE(layout.slots().empty());
    EXPECT_EQ(a.n, 3u);
    EXPECT_TRUE(a.validate().has_value());
    EXPECT_EQ(a.nnz(), 0u);
}

TEST(CscLayoutCreate, DuplicatesShareOneSlot) {
    const CscLayout layout = make_layout(2, {1, 1, 0}, {0, 0, 0});

    const auto a = layout.assemble(std::span<const double>(std::vector<double>{2.0, 3.0, 5.0}));

    EXPECT_EQ(to_u64(layout.col_ptr()), (U64{0, 2, 2}));
    EXPECT_EQ(to_u64(layout.row_idx()), (U64{0, 1}));
    // Entries 0 and 1 both lie at (1, 0) and share slot 1; entry 2 at (0, 0) sorts before them
    // into slot 0.
    EXPECT_EQ(to_u64(layout.slots()), (U64{1, 1, 0}));
    // Slot 0 receives 5 from entry 2 alone, slot 1 the sum 2 + 3.
    EXPECT_EQ(a.values[0], 5.0);
    EXPECT_EQ(a.values[1], 5.0);
}

TEST(CscLayoutCreate, SortsDecreasingRowsIntoIncreasingOrder) {
    const CscLayout layout = make_layout(3, {2, 1, 0, 2, 0}, {0, 0, 0, 2, 2});

    EXPECT_EQ(to_u64(layout.col_ptr()), (U64{0, 3, 3, 5}));
    EXPECT_EQ(to_u64(layout.row_idx()), (U64{0, 1, 2, 0, 2}));
    // Column 0 receives rows 2, 1, 0, which land at positions 2, 1, 0. Column 1 is empty, so
    // column 2 starts at 3, and its rows 2, 0 go to positions 4, 3.
    EXPECT_EQ(to_u64(layout.slots()), (U64{2, 1, 0, 4, 3}));
}

// Every entry's slot holds its own row and column, every stored position is some entry's slot,
// and the pattern is a valid general matrix.
TEST(CscLayoutCreate, MapsEveryEntryToItsPositionOnRandomCoordinates) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        testing::Rng rng(seed);
        const std::uint64_t n = 17;
        // 300 entries in 17 · 17 = 289 cells, so duplicates are certain for every seed.
        U64 rows(300), cols(300);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            rows[k] = rng.below(n);
            cols[k] = rng.below(n);
        }

        const CscLayout layout = make_layout(n, rows, cols);

        const auto a = layout.matrix(Vec<float>(layout.nnz(), 1.0f));
        ASSERT_TRUE(a.validate().has_value());
        std::vector<bool> hit(layout.nnz(), false);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::uint64_t s = layout.slots()[k];
            // Has to stop the test on failure, because s indexes row_idx and hit below.
            ASSERT_LT(s, layout.nnz());
            EXPECT_EQ(layout.row_idx()[s], rows[k]);
            // The pattern stores no column per position; an entry's column is confirmed by its
            // slot falling within that column's pointer range.
            EXPECT_GE(s, layout.col_ptr()[cols[k]]);
            EXPECT_LT(s, layout.col_ptr()[cols[k] + 1]);
            hit[s] = true;
        }
        EXPECT_EQ(std::count(hit.begin(), hit.end(), false), 0);
    }
}

template <class T>
class CscLayoutTyped : public ::testing::Test {};
TYPED_TEST_SUITE(CscLayoutTyped, Scalars, ScalarNames);

// With big = 2/eps, big + 1 rounds back to big: ((0 + big) + 1) + (−big) = 0 in input order,
// 1 in an order that pairs big with −big first.
TYPED_TEST(CscLayoutTyped, AssembleSumsFromZeroInInputOrder) {
    using T = TypeParam;
    // For float, eps = 2^−23 gives big = 2^24 = 16777216; big + 1 lies halfway between two floats
    // and rounds to the even one, 16777216.
    const real_t<T> big = 2 / std::numeric_limits<real_t<T>>::epsilon();
    // Entries 0, 2 and 4 meet at (2, 1) with the values big, 1 and −big. Entry 1 is alone at (1,
    // 1) and entry 3 alone at (0, 2).
    const CscLayout layout = make_layout(3, {2, 1, 2, 0, 2}, {1, 1, 1, 2, 1});
    const std::vector<T> values{T(big), T(1.5), T(1), T(-0.0), T(-big)};

    const auto a = layout.assemble(std::span<const T>(values));

    ASSERT_EQ(a.nnz(), 3u);
    EXPECT_EQ(a.values[0], T(1.5));  // (1, 1)
    EXPECT_EQ(a.values[1], T{});     // (2, 1): big + 1 − big in input order
    EXPECT_EQ(a.values[2], T{});     // (0, 2): −0.0 alone is stored as +0.0
    // The comparison above can't see the sign, since −0.0 == +0.0.
    EXPECT_FALSE(std::signbit(tovek::re(a.values[2])));
}

TYPED_TEST(CscLayoutTyped, RepeatedAssemblyGivesIdenticalBits) {
    using T = TypeParam;
    testing::Rng rng(11);
    // 200 entries in 81 cells, so many positions are sums whose rounding depends on the order of
    // addition.
    U64 rows(200), cols(200);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        rows[k] = rng.below(9);
        cols[k] = rng.below(9);
    }
    const CscLayout layout = make_layout(9, rows, cols);
    const auto values = testing::random_vector<T>(rows.size(), 12);

    const auto a = layout.assemble(std::span<const T>(values));
    const auto b = layout.assemble(std::span<const T>(values));

    ASSERT_EQ(a.values.size(), b.values.size());
    // Compares bytes because == would accept zeros of opposite sign.
    EXPECT_EQ(0, std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(T)));
}

TYPED_TEST(CscLayoutTyped, AssembleUsesOnlyTheFirstSlotsValues) {
    using T = TypeParam;
    const CscLayout layout = make_layout(2, {0, 1, 1}, {0, 0, 1});
    const std::vector<T> longer{T(1), T(2), T(3), T(4)};

    // Two values for three entries: the entry at (1, 1) gets none, and its position stays zero. In
    // the longer call the fourth value has no entry and is ignored.
    const auto short_a = layout.assemble(std::span<const T>(longer).first(2));
    const auto long_a = layout.assemble(std::span<const T>(longer));

    EXPECT_EQ(short_a.values[0], T(1));
    EXPECT_EQ(short_a.values[1], T(2));
    EXPECT_EQ(short_a.values[2], T{});
    EXPECT_EQ(long_a.values[2], T(3));
}

TYPED_TEST(CscLayoutTyped, MatrixTakesTheValuesAsGiven) {
    using T = TypeParam;
    const CscLayout layout = make_layout(2, {1, 0, 1}, {0, 1, 0});
    // One value per stored position, not per entry: the three entries occupy two positions, as (1,
    // 0) occurs twice.
    Vec<T> values{T(-0.0), T(2)};

    const auto a = layout.matrix(std::move(values));

    EXPECT_EQ(a.n, 2u);
    EXPECT_EQ(to_u64(a.col_ptr), (U64{0, 1, 2}));
    EXPECT_EQ(to_u64(a.row_idx), (U64{1, 0}));
    // The sign of −0.0 survives because nothing is added to it, unlike in assemble.
    EXPECT_TRUE(std::signbit(tovek::re(a.values[0])));
    EXPECT_EQ(a.values[1], T(2));
}

TYPED_TEST(CscLayoutTyped, OfCopiesAValidMatrixWithIdentitySlots) {
    using T = TypeParam;
    const auto a = testing::random_general<T>(6, 4, {.density = 0.4});

    const auto layout = CscLayout::of(a);

    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->n(), 6u);
    EXPECT_EQ(to_u64(layout->col_ptr()), to_u64(a.col_ptr));
    EXPECT_EQ(to_u64(layout->row_idx()), to_u64(a.row_idx));
    // A valid matrix is already sorted and free of duplicates, so its k-th stored entry keeps
    // position k.
    U64 identity(a.nnz());
    for (std::size_t k = 0; k < identity.size(); ++k) identity[k] = k;
    EXPECT_EQ(to_u64(layout->slots()), identity);
}

TEST(CscLayoutOf, ReturnsTheMatrixValidationErrorUnchanged) {
    GeneralCsc<double> a;
    a.col_ptr = {0, 2, 2};
    // Column 0 lists row 1 before row 0, which breaks the increasing row order.
    a.row_idx = {1, 0};
    a.values = {1.0, 2.0};
    a.n = 2;

    const auto layout = CscLayout::of(a);

    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error(), a.validate().error());
    // rfind with position 0 can only match at the start, so this tests the prefix: the error comes
    // from the matrix, not from the "CscLayout: " checks.
    EXPECT_EQ(layout.error().message().rfind("GeneralCsc: ", 0), 0u);
}

TEST(CscLayoutTransposeSlots, PairsEachPositionWithItsMirror) {
    // Structurally symmetric: the lower random pattern with its mirror.
    const auto s = testing::random_symmetric<double>(15, 21, {.density = 0.3,
                                                              .full_diagonal = false});
    U64 rows, cols;
    for (std::uint64_t j = 0; j < s.n; ++j)
        for (std::uint64_t p = s.col_ptr[j]; p < s.col_ptr[j + 1]; ++p) {
            rows.push_back(s.row_idx[p]);
            cols.push_back(j);
            // A diagonal entry is its own mirror and is added once.
            if (s.row_idx[p] != j) {
                rows.push_back(j);
                cols.push_back(s.row_idx[p]);
            }
        }
    const CscLayout layout = make_layout(s.n, rows, cols);

    const auto mirror = layout.transpose_slots();

    ASSERT_TRUE(mirror.has_value());
    ASSERT_EQ(mirror->size(), layout.nnz());
    for (std::uint64_t c = 0; c < layout.n(); ++c)
        for (std::uint64_t p = layout.col_ptr()[c]; p < layout.col_ptr()[c + 1]; ++p) {
            const std::uint64_t m = (*mirror)[p];
            const std::uint64_t r = layout.row_idx()[p];
            // Position p holds (r, c), so its mirror must hold (c, r): row c, inside the pointer
            // range of column r.
            EXPECT_EQ(layout.row_idx()[m], c);
            EXPECT_GE(m, layout.col_ptr()[r]);
            EXPECT_LT(m, layout.col_ptr()[r + 1]);
            EXPECT_EQ((*mirror)[m], p);  // applying the map twice is the identity
            if (r == c) {
                EXPECT_EQ(m, p);
            }
        }
}

TEST(CscLayoutTransposeSlots, IsNothingWhenOneMirrorIsMissing) {
    // (1, 0) and (0, 1) pair up, but (2, 1) has no (1, 2).
    const CscLayout layout = make_layout(3, {0, 1, 0, 2, 1}, {0, 0, 1, 1, 1});

    EXPECT_FALSE(layout.transpose_slots().has_value());
    // With order 0 there is nothing to pair, which counts as success with an empty map, not as a
    // missing mirror.
    EXPECT_TRUE(make_layout(0, {}, {}).transpose_slots().has_value());
}

// Every column holds exactly as many entries as point at it from the other side, yet some
// entry has no partner: a cycle of one-way links, and two one-way pairs that cross.
TEST(CscLayoutTransposeSlots, IsNothingWhenEntryCountsBalanceButPartnersDiffer) {
    struct Case {
        std::string_view name;
        std::uint64_t n;
        U64 rows, cols;
    };
    // The cycle holds (1, 0), (2, 1), (0, 2): one entry in each row and column, yet (0, 1) is
    // absent. The crossed pairs add (2, 0), (3, 1), (1, 2), (0, 3) to a full diagonal: two per row
    // and column, yet (0, 2) is absent. Comparing counts alone would accept both.
    const Case cases[] = {
        {"cycle", 3, {1, 2, 0}, {0, 1, 2}},
        {"crossed pairs", 4, {0, 1, 2, 3, 2, 3, 1, 0}, {0, 1, 2, 3, 0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const CscLayout layout = make_layout(c.n, c.rows, c.cols);

        EXPECT_FALSE(layout.transpose_slots().has_value());
    }
}

}  // namespace
}  // namespace tovek::sparse
