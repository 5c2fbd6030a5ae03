/*
 * Checks a square sparse matrix stored by columns that keeps just its lower triangle: which fault
 * validation reports, how triplets are gathered, the symmetric product, rounding to single
 * precision, and the expansion of a pattern into both triangles. Many inputs are built by make,
 * which checks nothing, so broken arrays can reach validation. Rules with many edge cases run from
 * tables that pair an input with the exact message or arrays wanted. Large patterns run on pools
 * of several sizes and must give one answer. Products are compared bit for bit with a dense sum,
 * so summation order is part of the contract.
 */
#include "sparse/csc.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "parallel/runner.hpp"
#include "sparse/general.hpp"
#include "sparse/pattern.hpp"
#include "support/random_sparse.hpp"
#include "support/scalars.hpp"

namespace tovek::sparse {
namespace {

using testing::Scalars;
using testing::ScalarNames;
using U64 = std::vector<std::uint64_t>;
// As an order, this makes n + 1 wrap to 0 in 64 bits. As a pointer or row index, it is what -1
// becomes when read as unsigned.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
// Shared tail of the triangle messages built in the pool test. The small table spells the text out
// in full, so a change of wording has to be made in both places.
constexpr char kUpperTriangleText[] = "CscMatrix stores only the lower triangle (row >= col)";

// Fills the fields directly and validates nothing, because the tests need matrices whose arrays
// contradict each other. Callers that want a usable matrix must pass consistent arrays themselves.
template <Scalar T>
CscMatrix<T> make(std::uint64_t n, const U64& col_ptr, const U64& row_idx,
                  std::vector<T> values) {
    CscMatrix<T> a;
    a.col_ptr.assign(col_ptr.begin(), col_ptr.end());
    a.row_idx.assign(row_idx.begin(), row_idx.end());
    a.values.assign(values.begin(), values.end());
    a.n = n;
    return a;
}

// Copies into a std::vector so that an array can be compared with a U64 literal, whatever
// container holds it.
U64 to_u64(std::span<const std::uint64_t> s) { return U64(s.begin(), s.end()); }

// Maps success to an empty string, so one comparison serves both valid and invalid table rows.
// When a row expected to be valid fails, the comparison prints the message that came back.
template <class R>
std::string error_text(const R& r) {
    return r.has_value() ? std::string() : r.error().message();
}

// Each row hits one rule, with the others it would also break placed after it in check order.
TEST(CscMatrixValidate, ReportsTheFirstBrokenRuleInCheckOrder) {
    struct Case {
        std::string_view name;
        std::uint64_t n;
        U64 col_ptr;
        U64 row_idx;
        // Kept apart from row_idx so that a row can ask for a count that disagrees with it. The
        // values themselves are zeros, since the rules tested here concern the structure.
        std::size_t n_values;
        std::string_view message;  // empty: valid
    };
    // The order is pointer count, value count, first pointer, last pointer, monotonic pointers,
    // then the rows column by column. Within a column, a bound or triangle fault wins over an
    // order fault that comes before it: rows {3, 2, 7} in column 1 with n = 4 report 7, not the
    // pair 3, 2. Across columns the earlier one wins, so {1, 0} in column 0 is reported before row
    // 9 in column 1.
    const Case cases[] = {
        {"empty matrix", 0, {0}, {}, 0, ""},
        {"tridiagonal lower triangle", 3, {0, 2, 4, 5}, {0, 1, 1, 2, 2}, 5, ""},
        {"pointer count before everything", 3, {5, 1, 0}, {9}, 0, "col_ptr length 3 != n+1=4"},
        {"n pointers for order n", 4, {0, 0, 0, 0}, {}, 0, "col_ptr length 4 != n+1=5"},
        {"n = 2^64-1 does not wrap n+1", kHuge, {0}, {}, 0,
         "col_ptr length 1 != n+1=18446744073709551616"},
        {"value count", 2, {1, 1, 1}, {0, 1}, 1, "row_idx and values length mismatch"},
        {"first pointer", 2, {1, 1, 1}, {0}, 1, "col_ptr[0] must be 0, got 1"},
        {"negative first pointer read as huge", 2, {kHuge, 1, 1}, {0}, 1,
         "col_ptr[0] must be 0, got 18446744073709551615"},
        {"last pointer", 2, {0, 1, 1}, {0, 1}, 2, "col_ptr[n] != nnz"},
        {"decreasing pointer before bad rows", 3, {0, 2, 1, 3}, {0, 0, 0}, 3,
         "col_ptr not monotonically non-decreasing at column 1 (2 > 1)"},
        {"negative pointer read as huge", 3, {0, kHuge, 2, 3}, {0, 1, 2}, 3,
         "col_ptr not monotonically non-decreasing at column 1 (18446744073709551615 > 2)"},
        {"bound fault after an out-of-order pair", 4, {0, 1, 4, 4, 4}, {0, 3, 2, 7}, 4,
         "row index 7 out of bounds in column 1"},
        {"negative row read as huge", 2, {0, 1, 1}, {kHuge}, 1,
         "row index 18446744073709551615 out of bounds in column 0"},
        {"upper entry", 2, {0, 1, 3}, {0, 0, 1}, 3,
         "row index 0 in column 1 is upper-triangle; CscMatrix stores only the lower triangle "
         "(row >= col)"},
        {"triangle fault after an out-of-order pair", 5, {0, 0, 0, 3, 3, 3}, {4, 3, 1}, 3,
         "row index 1 in column 2 is upper-triangle; CscMatrix stores only the lower triangle "
         "(row >= col)"},
        {"rows out of order", 5, {0, 0, 0, 2, 2, 2}, {4, 2}, 2,
         "row indices not sorted in column 2 (4>=2)"},
        {"equal rows", 5, {0, 0, 0, 2, 2, 2}, {4, 4}, 2,
         "row indices not sorted in column 2 (4>=4)"},
        {"earlier column's order fault before a later bound fault", 3, {0, 2, 3, 3}, {1, 0, 9},
         3, "row indices not sorted in column 0 (1>=0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = make<double>(c.n, c.col_ptr, c.row_idx, std::vector<double>(c.n_values));

        const auto r = a.validate();

        EXPECT_EQ(error_text(r), c.message);
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        }

        // A pattern alone (one value per row index) passes or fails exactly as the matrix, and
        // its arrays are taken over, not copied.
        if (c.n_values != c.row_idx.size()) continue;
        Vec<std::uint64_t> col_ptr(c.col_ptr.begin(), c.col_ptr.end());
        Vec<std::uint64_t> row_idx(c.row_idx.begin(), c.row_idx.end());
        // Read before the move, since row_idx no longer owns the buffer afterwards. Finding the
        // same address inside the result shows that the buffer itself changed hands.
        const std::uint64_t* rows = row_idx.data();
        const auto p = ValidatedLower::validate(c.n, std::move(col_ptr), std::move(row_idx));
        EXPECT_EQ(error_text(p), c.message);
        // Patterns without entries are let off, because the data pointer of an empty array need
        // not identify a buffer.
        if (p) EXPECT_TRUE(c.row_idx.empty() || (*p)->row_idx().data() == rows);
    }
}

// Lower patterns large enough to be searched on a pool: the fault reported is the one the
// serial check order finds first, however the pieces fall, on one worker and on four.
TEST(CscMatrixValidate, LargePatternOnAPoolReportsTheSameFirstFault) {
    // Columns of rows {j, j + 1} inside 0..n: 2n - 1 entries, past the pool's size (2^18).
    constexpr std::uint64_t n = (std::uint64_t{1} << 17) + 1000;
    // With n = 132072 the band holds 264143 entries, just over 2^18 = 262144. The leading 0 in
    // band_ptr is the start of column 0, and the loop then appends the end of each column.
    U64 band_ptr{0}, band_rows;
    for (std::uint64_t j = 0; j < n; ++j) {
        // The cap at n - 1 leaves the last column with its diagonal alone, which is why the total
        // is 2n - 1 and not 2n.
        for (std::uint64_t r = j; r <= std::min(j + 1, n - 1); ++r) band_rows.push_back(r);
        band_ptr.push_back(band_rows.size());
    }
    using Spoil = void (*)(U64& col_ptr, U64& rows);
    struct Case {
        std::string_view name;
        // A plain function pointer is enough because the lambdas capture nothing: n is constexpr
        // and can be used in them without a capture.
        Spoil spoil;
        std::string message;  // empty: valid
    };
    // Column j's entries start at 2j.
    const Case cases[] = {
        {"valid band", [](U64&, U64&) {}, ""},
        {"late pointer fault before an early row fault",
         [](U64& ptr, U64& rows) {
             // Puts a bound fault in column 3, then swaps two neighbouring pointers near the end.
             // After the swap column n - 10 starts at 2(n - 9) and ends at 2(n - 10). The pointer
             // fault must win although its column comes much later, because the pointers are
             // checked in full before the rows.
             rows[2 * 3] = n + 5;
             std::swap(ptr[n - 10], ptr[n - 9]);
         },
         fmt::format("col_ptr not monotonically non-decreasing at column {} ({} > {})", n - 10,
                     2 * (n - 9), 2 * (n - 10))},
        {"order fault in an earlier column than a triangle fault",
         [](U64&, U64& rows) {
             // The later column gets row 3, far above its diagonal, while column 70000 gets its
             // diagonal row twice. A search in pieces may meet the later fault first, but must
             // still report the lower column.
             rows[2 * (n - 2) + 1] = 3;
             rows[2 * 70000 + 1] = 70000;
         },
         "row indices not sorted in column 70000 (70000>=70000)"},
        {"triangle fault after the order fault of the same column",
         [](U64&, U64& rows) {
             // Column 90000 now holds {90002, 89999}. The pair is out of order and its second row
             // is above the diagonal, and the triangle fault takes precedence within the column.
             rows[2 * 90000] = 90002;
             rows[2 * 90000 + 1] = 89999;
         },
         fmt::format("row index 89999 in column 90000 is upper-triangle; {}", kUpperTriangleText)},
        {"triangle fault alone, the column still ascending",
         [](U64&, U64& rows) { rows[2 * 100000] = 99998; },
         fmt::format("row index 99998 in column 100000 is upper-triangle; {}",
                     kUpperTriangleText)},
        {"bound fault in the last column",
         [](U64&, U64& rows) { rows[2 * (n - 1)] = n + 1; },
         fmt::format("row index {} out of bounds in column {}", n + 1, n - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, because spoil edits the arrays in place and the next case
        // must start from the intact band.
        U64 col_ptr = band_ptr, rows = band_rows;
        c.spoil(col_ptr, rows);
        const auto a = make<double>(n, col_ptr, rows, std::vector<double>(rows.size()));
        for (const std::size_t workers : {1, 4}) {
            SCOPED_TRACE(workers);
            const auto r = parallel::in_scoped_pool(workers, 0, [&] { return a.validate(); });
            const auto p = parallel::in_scoped_pool(workers, 0, [&] {
                // The arrays of a are passed without a move and a is const, so the same matrix is
                // still whole for the next worker count.
                return ValidatedLower::validate(n, a.col_ptr, a.row_idx);
            });
            EXPECT_EQ(error_text(r), c.message);
            EXPECT_EQ(error_text(p), c.message);
        }
    }
}

// Validates a pattern once and then multiplies through a view made of that pattern and separate
// values. The view must give exactly the product of the matrix the arrays came from.
TEST(ValidatedLower, ViewOnItIsTheMatrixAndCountsOneCheck) {
    // The full matrix has rows (2, -1, 0), (-1, 3, 0.5) and (0, 0.5, 4). With x = (1, 2, -1) the
    // product is (0, 4.5, -3), so both off-diagonal entries take part in their mirrored positions
    // as well.
    const auto a = make<double>(3, {0, 2, 4, 5}, {0, 1, 1, 2, 2}, {2.0, -1.0, 3.0, 0.5, 4.0});
    // The test looks at the increase and not at the total, so checks made earlier in the same
    // process do not disturb it.
    const std::uint64_t before = structure_checks();
    auto p = ValidatedLower::validate(3, a.col_ptr, a.row_idx);
    ASSERT_TRUE(p);
    EXPECT_EQ(structure_checks() - before, 1u);

    const SharedLower<double> m{*p, a.values};
    ASSERT_TRUE(m.valid());
    const std::vector<double> x{1.0, 2.0, -1.0};
    std::vector<double> want(3), got(3);
    a.symv(x, want);
    m.view().symv(x, got);
    EXPECT_EQ(got, want);
    // Four values cannot belong to a pattern of five entries. The mismatch shows in valid() and
    // not while the object is being built.
    EXPECT_FALSE((SharedLower<double>{*p, Vec<double>(4)}.valid()));
}

TEST(CscMatrixFromTriplets, RejectsTheFirstBadTriplet) {
    struct Case {
        std::string_view name;
        std::uint64_t n;
        U64 rows;
        U64 cols;
        std::size_t n_values;
        std::string_view message;
    };
    // Both tests are applied to one triplet before the next is looked at. In the last row triplet
    // 1 at (0, 1) breaks the triangle rule and triplet 2 at (9, 0) the bound rule, and triplet 1
    // is reported. For a single triplet the bound comes first: (0, 5) with n = 3 breaks both rules
    // and is called out of bounds.
    const Case cases[] = {
        {"value count", 3, {0, 1}, {0, 0}, 1, "triplet arrays must have equal length"},
        {"column count", 3, {0, 1}, {0}, 2, "triplet arrays must have equal length"},
        {"order 0", 0, {0}, {0}, 1, "triplet 0 (0, 0) out of bounds for n=0"},
        {"bound before triangle", 3, {0}, {5}, 1, "triplet 0 (0, 5) out of bounds for n=3"},
        {"huge row", 3, {1, kHuge}, {0, 0}, 2,
         "triplet 1 (18446744073709551615, 0) out of bounds for n=3"},
        {"first bad triplet decides", 3, {1, 0, 9}, {0, 1, 0}, 3,
         "triplet 1 (0, 1) is upper-triangle; CscMatrix stores only the lower triangle "
         "(row >= col)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> values(c.n_values, 1.0);

        const auto r = CscMatrix<double>::from_triplets(c.n, c.rows, c.cols, values);

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// With no triplets there is no bad input to report, and what remains is an array of n + 1 pointers
// that cannot exist. The expected type matters: std::length_error does not derive from
// std::bad_alloc and would fail the test, as would a count wrapped to 0 that allocates nothing.
TEST(CscMatrixFromTriplets, HugeOrderIsAnAllocationFailure) {
    EXPECT_THROW((void)CscMatrix<double>::from_triplets(kHuge, {}, {}, std::span<const double>()),
                 std::bad_alloc);
}

// Holds no state. It exists so that the typed tests below run once for each scalar type in
// Scalars.
template <class T>
class CscMatrixTyped : public ::testing::Test {};
TYPED_TEST_SUITE(CscMatrixTyped, Scalars, ScalarNames);

TYPED_TEST(CscMatrixTyped, FromTripletsSumsDuplicatesAndSortsRows) {
    using T = TypeParam;
    // As (row, column) pairs these are (3,1), (4,0), (3,1), (2,2), (1,1), (4,0). Column 0 gets 1 +
    // 2 = 3 in row 4, column 1 gets 3 in row 1 and 4 in row 3, and column 2 gets a zero in row 2
    // that stays stored. Columns 3 and 4 are empty, so the pointers end in 4, 4, 4.
    const U64 rows{3, 4, 3, 2, 1, 4};
    const U64 cols{1, 0, 1, 2, 1, 0};
    const std::vector<T> values{T(1.5), T(1), T(2.5), T(-0.0), T(3), T(2)};

    const auto a = CscMatrix<T>::from_triplets(5, rows, cols, values);

    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_TRUE(a->validate().has_value());
    EXPECT_EQ(a->n, 5u);
    EXPECT_EQ(to_u64(a->col_ptr), (U64{0, 1, 3, 4, 4, 4}));
    EXPECT_EQ(to_u64(a->row_idx), (U64{4, 1, 3, 2}));
    EXPECT_EQ(a->values[0], T(3));
    EXPECT_EQ(a->values[1], T(3));
    EXPECT_EQ(a->values[2], T(4));  // 1.5 + 2.5
    EXPECT_EQ(a->values[3], T{});   // −0.0 added to +0 is stored as +0.0
    // The comparison above cannot tell the zeros apart, since -0.0 == +0.0, so the sign bit is
    // read separately.
    EXPECT_FALSE(std::signbit(tovek::re(a->values[3])));
}

// With big = 2/eps, big + 1 rounds back to big, so ((0 + big) + 1) + (−big) is 0 while any
// other order that pairs big with −big first gives 1.
TYPED_TEST(CscMatrixTyped, FromTripletsSumsInInputOrder) {
    using T = TypeParam;
    // For double, epsilon is 2^-52 and big is 2^53, where neighbouring values lie 2 apart. big + 1
    // falls halfway between two of them and rounds to the even one, which is big.
    const real_t<T> big = 2 / std::numeric_limits<real_t<T>>::epsilon();
    const std::vector<T> values{T(big), T(1), T(-big)};

    const auto a = CscMatrix<T>::from_triplets(2, U64{1, 1, 1}, U64{0, 0, 0}, values);

    ASSERT_TRUE(a.has_value());
    // A sum that cancels to zero keeps its place in the pattern: three triplets at (1, 0) give one
    // stored entry, not none.
    ASSERT_EQ(a->values.size(), 1u);
    EXPECT_EQ(a->values[0], T{});
}

// Order 0 is valid as long as there are no triplets, and it still needs one pointer, the 0 that is
// both start and end.
TYPED_TEST(CscMatrixTyped, FromTripletsOfOrderZeroIsTheEmptyMatrix) {
    using T = TypeParam;

    const auto a = CscMatrix<T>::from_triplets(0, {}, {}, std::span<const T>());

    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(to_u64(a->col_ptr), U64{0});
    EXPECT_TRUE(a->row_idx.empty());
    EXPECT_TRUE(a->values.empty());
}

TYPED_TEST(CscMatrixTyped, SymvMatchesDenseReference) {
    using T = TypeParam;
    for (const std::uint64_t n : {1u, 9u, 40u}) {
        SCOPED_TRACE(n);
        // Size 9 is the one run that does not ask for a full diagonal, so its columns may start
        // below the diagonal.
        const auto a = testing::random_symmetric<T>(n, 200 + n, {.density = 0.3,
                                                                 .full_diagonal = n != 9});
        const auto x = testing::random_vector<T>(n, 3 * n);
        std::vector<T> y(n);

        a.symv(x, y);

        // Row r of the symmetric product collects its terms in ascending column order, so the
        // dense row-order sum has the same bits.
        const auto d = testing::to_dense(a);
        const auto ref = testing::dense_product_row_order<T>(d, n, x);
        // Compares bytes because == would accept +0 for -0.
        EXPECT_EQ(0, std::memcmp(y.data(), ref.data(), n * sizeof(T)));
        testing::expect_near_product<T>(d, n, x, y, testing::tol<T>());
    }
}

TYPED_TEST(CscMatrixTyped, SymvLeavesEntriesBeyondNAndRepeatsBitForBit) {
    using T = TypeParam;
    const auto a = testing::random_symmetric<T>(12, 8, {.density = 0.4});
    const auto x = testing::random_vector<T>(12, 9);
    // Both outputs start with the same fill, because the entries past n are left alone and the
    // byte comparison below covers all 15.
    std::vector<T> y1(15, T(7)), y2(15, T(7));

    a.symv(x, y1);
    a.symv(x, y2);

    for (std::size_t i = 12; i < 15; ++i) EXPECT_EQ(y1[i], T(7)) << i;
    EXPECT_EQ(0, std::memcmp(y1.data(), y2.data(), y1.size() * sizeof(T)));
}

TYPED_TEST(CscMatrixTyped, SymvOfEmptyMatrixWritesNothing) {
    using T = TypeParam;
    const auto a = make<T>(0, {0}, {}, {});
    std::vector<T> y(2, T(5));

    a.symv(std::span<const T>(), y);

    EXPECT_EQ(y, std::vector<T>(2, T(5)));
}

// A vector shorter than n on either side is a caller's mistake and throws, where bad matrix data
// comes back as an error value. A longer output is allowed, as the test with 15 entries shows.
TYPED_TEST(CscMatrixTyped, SymvRefusesShortVectors) {
    using T = TypeParam;
    const auto a = testing::random_symmetric<T>(4, 1);
    std::vector<T> x(4), y(4), short_v(3);

    EXPECT_THROW(a.symv(short_v, y), InternalError);
    EXPECT_THROW(a.symv(x, std::span<T>(short_v)), InternalError);
}

TEST(CscMatrixSymv, MirrorsComplexValuesUnconjugated) {
    using C = std::complex<double>;
    const auto a = make<C>(2, {0, 1, 1}, {1}, {C(0, 1)});  // A[1][0] = A[0][1] = i
    const std::vector<C> x{C(0, 1), C(0, 1)};
    std::vector<C> y(2);

    a.symv(x, y);

    EXPECT_EQ(y[0], C(-1, 0));  // i·i from the mirror; a conjugated mirror gives +1
    // This is the stored entry's own product, A[1][0]·x[0]. A fault in the mirror alone would
    // spoil y[0] and leave this one right.
    EXPECT_EQ(y[1], C(-1, 0));
}

TEST(CscMatrixDemoted, CopiesPatternAndRoundsEveryValue) {
    using C = std::complex<double>;
    // 1e300 is far beyond the largest float, about 3.4e38, so it must become an infinity of the
    // same sign and not an error. In the complex matrix the two parts are rounded separately:
    // (1e300, -0.2) keeps a finite imaginary part beside an infinite real one.
    const auto a = make<double>(2, {0, 2, 3}, {0, 1, 1}, {0.1, -1e300, 1.0 / 3});
    const auto z = make<C>(2, {0, 2, 3}, {0, 1, 1}, {C(0.1, 2), C(1e300, -0.2), C(0, 0)});

    const CscMatrix<float> af = a.demoted();
    const CscMatrix<std::complex<float>> zf = z.demoted();

    EXPECT_TRUE(af.validate().has_value());
    EXPECT_EQ(af.n, 2u);
    EXPECT_EQ(to_u64(af.col_ptr), (U64{0, 2, 3}));
    EXPECT_EQ(to_u64(zf.row_idx), (U64{0, 1, 1}));
    EXPECT_EQ(af.values[0], 0.1f);
    EXPECT_EQ(af.values[1], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(af.values[2], static_cast<float>(1.0 / 3));
    EXPECT_EQ(zf.values[1], std::complex<float>(std::numeric_limits<float>::infinity(), -0.2f));
}

// For a lower pattern, the mirrored rows of column j come from earlier columns and are less than
// j, while its own rows are at least j. Placing the mirrors first therefore gives ascending
// columns without a sort.
TEST(SymmetricPattern, MirrorsThenCopiesEachColumn) {
    struct Case {
        std::string_view name;
        std::uint64_t n;
        U64 col_ptr, row_idx;
        U64 want_ptr, want_rows;
    };
    // In the tridiagonal row, column 1 takes 0 from the mirror of column 0 and then its own 1 and
    // 2. Input above the diagonal breaks that split: in the last row, column 1 owns row 0 and gets
    // row 2 as a mirror from column 2, and the result must still ascend. When both (1,0) and (0,1)
    // are given, neither is merged, so column 0 becomes {0, 1, 1}.
    const Case cases[] = {
        {"order 0", 0, {0}, {}, {0}, {}},
        {"diagonal", 3, {0, 1, 2, 3}, {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2}},
        {"tridiagonal", 3, {0, 2, 4, 5}, {0, 1, 1, 2, 2}, {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2}},
        {"no diagonal", 3, {0, 1, 1, 1}, {2}, {0, 1, 1, 2}, {2, 0}},
        {"mirrors first, ascending", 4, {0, 1, 3, 5, 6}, {3, 2, 3, 2, 3, 3},
         {0, 1, 3, 6, 10}, {3, 2, 3, 1, 2, 3, 0, 1, 2, 3}},
        {"entries above the diagonal: pairs stand twice, columns sorted", 2, {0, 2, 4},
         {0, 1, 0, 1}, {0, 3, 6}, {0, 1, 1, 0, 0, 1}},
        {"upper triangle only", 3, {0, 0, 1, 3}, {0, 1, 2}, {0, 1, 3, 5}, {1, 0, 2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const CscPattern p = symmetric_pattern(c.n, c.col_ptr, c.row_idx);

        EXPECT_EQ(p.n, c.n);
        EXPECT_EQ(to_u64(p.col_ptr), c.want_ptr);
        EXPECT_EQ(to_u64(p.row_idx), c.want_rows);
    }
}

TEST(SymmetricPattern, HoldsBothTrianglesOfRandomLowerPatternsInOrder) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const auto a = testing::random_symmetric<double>(30, seed, {.density = 0.15,
                                                                     .full_diagonal = seed != 2});

        const CscPattern p = symmetric_pattern(a.n, a.col_ptr, a.row_idx);

        const auto d = testing::to_dense(a);
        // Fatal on failure, since the loop below reads the pointer at j + 1 for j up to 29.
        ASSERT_EQ(p.col_ptr.size(), 31u);
        for (std::uint64_t j = 0; j < 30; ++j) {
            U64 want;
            // Reads the structure back from the dense values, which works only as long as no
            // stored entry is zero.
            for (std::uint64_t i = 0; i < 30; ++i)
                if (d[i * 30 + j] != 0.0) want.push_back(i);
            const U64 got(p.row_idx.begin() + static_cast<std::ptrdiff_t>(p.col_ptr[j]),
                          p.row_idx.begin() + static_cast<std::ptrdiff_t>(p.col_ptr[j + 1]));
            EXPECT_EQ(got, want) << "column " << j;
        }
    }
}

TEST(SymmetricPattern, LargeLowerPatternsGiveTheSameColumnsOnEveryPool) {
    // Large enough to be mirrored on the pool: three random rows below the diagonal per column
    // (repeats dropped) and the diagonal in every other column.
    constexpr std::uint64_t n = 120000;
    // A fixed start gives the same pattern in each run. The arithmetic wraps modulo 2^64, and draw
    // returns the high bits because the low bits of such a generator repeat with short periods.
    std::uint64_t state = 12345;
    const auto draw = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 33;
    };
    U64 col_ptr{0}, row_idx;
    std::vector<std::vector<std::uint64_t>> want(n);
    for (std::uint64_t c = 0; c < n; ++c) {
        std::set<std::uint64_t> rows;
        if (c % 2 == 0) rows.insert(c);
        // Draws from c + 1 to n - 1. The test c + 1 < n keeps the last column from taking a
        // remainder by zero, and for c = n - 2 the three draws all give n - 1, of which the set
        // keeps one.
        for (int k = 0; k < 3 && c + 1 < n; ++k) rows.insert(c + 1 + draw() % (n - c - 1));
        for (const std::uint64_t r : rows) {
            row_idx.push_back(r);
            want[c].push_back(r);
            // The diagonal has no mirror, so it must not be entered a second time.
            if (r != c) want[r].push_back(c);
        }
        col_ptr.push_back(row_idx.size());
    }
    for (auto& rows : want) std::sort(rows.begin(), rows.end());
    // Three draws per column and a diagonal in half of them make at most about 420000 entries
    // before repeats are dropped. This stops the test if the input ever becomes too small to use
    // the pool.
    ASSERT_GE(row_idx.size(), std::uint64_t{1} << 18);

    for (const std::size_t workers : {1u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        const auto pool = parallel::ScopedPool::build(workers, 0);

        const CscPattern p =
            parallel::enter(*pool, [&] { return symmetric_pattern(n, col_ptr, row_idx); });

        ASSERT_EQ(p.col_ptr.size(), n + 1);
        for (std::uint64_t j = 0; j < n; ++j) {
            const U64 got(p.row_idx.begin() + static_cast<std::ptrdiff_t>(p.col_ptr[j]),
                          p.row_idx.begin() + static_cast<std::ptrdiff_t>(p.col_ptr[j + 1]));
            // Fatal, so a wrong result stops at its first bad column instead of printing up to
            // 120000 failures.
            ASSERT_EQ(got, want[j]) << "column " << j;
        }
    }
}

}  // namespace
}  // namespace tovek::sparse
