/*
 * Checks a square sparse matrix stored by columns with entries on both sides of the diagonal: the
 * fault validation reports, the matrix-vector product and the rounding to single precision. Small
 * broken inputs come from a table, and large ones are made by damaging a valid band and searching
 * it with one and four workers. The matrix and the separately validated pattern must agree on the
 * same arrays. Products are held to exact bits, including the order of the sums and the rounding
 * of each product before it is added.
 */
#include "sparse/general.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "parallel/runner.hpp"

#include "support/random_sparse.hpp"
#include "support/scalars.hpp"

namespace tovek::sparse {
namespace {

using testing::Scalars;
using testing::ScalarNames;
using U64 = std::vector<std::uint64_t>;
// Serves as an order whose n + 1 wraps to 0, and as the unsigned reading of -1 in pointers and row
// indices.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// Sets the fields without any check, so that a test can hold arrays that break the rules on
// purpose.
template <Scalar T>
GeneralCsc<T> make(std::uint64_t n, const U64& col_ptr, const U64& row_idx,
                   std::vector<T> values) {
    GeneralCsc<T> a;
    a.col_ptr.assign(col_ptr.begin(), col_ptr.end());
    a.row_idx.assign(row_idx.begin(), row_idx.end());
    a.values.assign(values.begin(), values.end());
    a.n = n;
    return a;
}

// Each row hits one rule, with the others it would also break placed after it in check order.
TEST(GeneralCscValidate, ReportsTheFirstBrokenRuleInCheckOrder) {
    struct Case {
        std::string_view name;
        std::uint64_t n;
        U64 col_ptr;
        U64 row_idx;
        std::size_t n_values;
        std::string_view message;  // empty: valid
    };
    // Pointer count, value count, first pointer, last pointer and monotonic pointers are checked
    // in that order, then the rows as they are stored. Bound and order faults have equal rank
    // within a column, and the first one met decides: {2, 9, 1} with n = 5 reports row 9, while
    // {2, 1, 9} reports the pair 2, 1. Even order 0 needs one pointer, so an empty pointer array
    // is refused.
    const Case cases[] = {
        {"empty matrix", 0, {0}, {}, 0, ""},
        {"entry above the diagonal is fine", 2, {0, 1, 3}, {0, 0, 1}, 3, ""},
        {"pointer count before everything", 3, {5, 1, 0}, {9}, 0,
         "GeneralCsc: bad col_ptr length"},
        {"n = 2^64-1 does not wrap n+1", kHuge, {0}, {}, 0, "GeneralCsc: bad col_ptr length"},
        {"no pointers at all", 0, {}, {}, 0, "GeneralCsc: bad col_ptr length"},
        {"value count", 2, {1, 1, 1}, {0, 1}, 1, "GeneralCsc: row_idx/values length mismatch"},
        {"first pointer", 2, {1, 1, 1}, {0}, 1, "GeneralCsc: col_ptr[0] must be 0, got 1"},
        {"negative first pointer read as huge", 2, {kHuge, 1, 1}, {0}, 1,
         "GeneralCsc: col_ptr[0] must be 0, got 18446744073709551615"},
        {"last pointer", 2, {0, 1, 1}, {0, 1}, 2, "GeneralCsc: col_ptr[n] != nnz"},
        {"n = 0 stops after the last-pointer check", 0, {0}, {7}, 1,
         "GeneralCsc: col_ptr[n] != nnz"},
        {"decreasing pointer before bad rows", 3, {0, 2, 1, 3}, {9, 9, 9}, 3,
         "GeneralCsc: col_ptr not monotonically non-decreasing at column 1 (2 > 1)"},
        {"negative pointer read as huge", 3, {0, kHuge, 2, 3}, {0, 1, 2}, 3,
         "GeneralCsc: col_ptr not monotonically non-decreasing at column 1 "
         "(18446744073709551615 > 2)"},
        {"row out of bounds first in storage order", 5, {0, 0, 3, 3, 3, 3}, {2, 9, 1}, 3,
         "GeneralCsc: row index 9 out of bounds in column 1"},
        {"negative row read as huge", 2, {0, 1, 1}, {kHuge}, 1,
         "GeneralCsc: row index 18446744073709551615 out of bounds in column 0"},
        {"order fault first in storage order", 5, {0, 0, 3, 3, 3, 3}, {2, 1, 9}, 3,
         "GeneralCsc: row indices not strictly increasing in column 1 (2 then 1); sort and "
         "sum duplicates (see from_triplets)"},
        {"equal rows", 4, {0, 0, 0, 2, 2}, {3, 3}, 2,
         "GeneralCsc: row indices not strictly increasing in column 2 (3 then 3); sort and "
         "sum duplicates (see from_triplets)"},
        {"earlier column decides", 3, {0, 2, 3, 3}, {1, 0, 5}, 3,
         "GeneralCsc: row indices not strictly increasing in column 0 (1 then 0); sort and "
         "sum duplicates (see from_triplets)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = make<double>(c.n, c.col_ptr, c.row_idx, std::vector<double>(c.n_values));

        const auto r = a.validate();

        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
            EXPECT_EQ(r.error().message(), c.message);
        }

        // A pattern alone (one value per row index) passes or fails exactly as the matrix.
        if (c.n_values != c.row_idx.size()) continue;
        Vec<std::uint64_t> col_ptr(c.col_ptr.begin(), c.col_ptr.end());
        Vec<std::uint64_t> row_idx(c.row_idx.begin(), c.row_idx.end());
        // The address is noted before the move, so that it can be looked for in the validated
        // pattern.
        const std::uint64_t* rows = row_idx.data();
        const auto p = ValidatedPattern::validate(c.n, std::move(col_ptr), std::move(row_idx));
        if (c.message.empty()) {
            ASSERT_TRUE(p.has_value()) << p.error().message();
            EXPECT_EQ((*p)->n(), c.n);
            EXPECT_TRUE((*p)->same(c.col_ptr, c.row_idx));
            // The arrays were taken over, not copied.
            EXPECT_TRUE(c.row_idx.empty() || (*p)->row_idx().data() == rows);
        } else {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().kind(), ErrorKind::InvalidInput);
            EXPECT_EQ(p.error().message(), c.message);
        }
    }
}

// Patterns large enough to be searched on a pool: the fault reported is the one the serial
// check order finds first, however the pieces fall, on one worker and on four.
TEST(GeneralCscValidate, LargePatternOnAPoolReportsTheSameFirstFault) {
    // Columns of rows {j - 1, j, j + 1} inside 0..n: 3n - 2 entries, past the pool's size.
    constexpr std::uint64_t n = std::uint64_t{1} << 17;
    // The band has 3n - 2 = 393214 entries, and from column 1 on, column j starts at 3j - 1,
    // because column 0 has two rows and not three.
    U64 band_ptr{0}, band_rows;
    for (std::uint64_t j = 0; j < n; ++j) {
        // Column 0 is treated apart because j - 1 would wrap to 2^64 - 1 there and the column
        // would get no rows. The upper cap shortens the last column in the same way.
        for (std::uint64_t r = j == 0 ? 0 : j - 1; r <= std::min(j + 1, n - 1); ++r)
            band_rows.push_back(r);
        band_ptr.push_back(band_rows.size());
    }
    // Gives the position of entry k of column j from the undamaged pointers, so it stays right
    // when a case has swapped pointers in its own copy.
    const auto at = [&](std::uint64_t j, std::uint64_t k) { return band_ptr[j] + k; };
    struct Case {
        std::string_view name;
        // The helper is passed in because a lambda that captures it could not be turned into a
        // plain function pointer.
        void (*spoil)(U64& col_ptr, U64& rows, decltype(at)& at);
        std::string message;  // empty: valid
    };
    const Case cases[] = {
        {"valid band", [](U64&, U64&, decltype(at)&) {}, ""},
        {"late pointer fault before an early row fault",
         [](U64& ptr, U64& rows, decltype(at)& at) {
             // Column 3 gets a row out of bounds, and then the starts of columns n - 10 and n - 9
             // change places, which makes column n - 10 run from 3(n - 9) - 1 back to 3(n - 10) -
             // 1. The whole pointer array is checked before the rows, so the later column is the
             // one reported.
             rows[at(3, 0)] = n + 5;
             std::swap(ptr[n - 10], ptr[n - 9]);
         },
         fmt::format("GeneralCsc: col_ptr not monotonically non-decreasing at column {} ({} > "
                     "{})",
                     n - 10, 3 * (n - 9) - 1, 3 * (n - 10) - 1)},
        {"order fault in an earlier column than a bound fault",
         [](U64&, U64& rows, decltype(at)& at) {
             // Column n - 2 ends in row n, one past the last valid row, and column 70000 becomes
             // {69999, 70000, 70000}. With several workers the later fault can be found first, yet
             // the earlier column must be reported.
             rows[at(n - 2, 2)] = n;
             rows[at(70000, 2)] = 70000;
         },
         "GeneralCsc: row indices not strictly increasing in column 70000 (70000 then 70000); "
         "sort and sum duplicates (see from_triplets)"},
        {"bound fault in the last column",
         [](U64&, U64& rows, decltype(at)& at) { rows[at(n - 1, 1)] = n + 1; },
         fmt::format("GeneralCsc: row index {} out of bounds in column {}", n + 1, n - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, and the band stays intact for the next one.
        U64 col_ptr = band_ptr, rows = band_rows;
        c.spoil(col_ptr, rows, at);
        const auto a = make<double>(n, col_ptr, rows, std::vector<double>(rows.size()));
        for (const std::size_t workers : {1, 4}) {
            SCOPED_TRACE(workers);
            const auto r = parallel::in_scoped_pool(workers, 0, [&] { return a.validate(); });
            const auto p = parallel::in_scoped_pool(workers, 0, [&] {
                return ValidatedPattern::validate(n, a.col_ptr, a.row_idx);
            });
            if (c.message.empty()) {
                EXPECT_TRUE(r.has_value()) << r.error().message();
                EXPECT_TRUE(p.has_value()) << p.error().message();
            } else {
                ASSERT_FALSE(r.has_value());
                ASSERT_FALSE(p.has_value());
                EXPECT_EQ(r.error().message(), c.message);
                EXPECT_EQ(p.error().message(), c.message);
            }
        }
    }
}

TEST(ValidatedPattern, ViewOnItIsTheMatrixAndCountsOneCheck) {
    // The rows are (1, 0, 0.5), (0, 3, 0) and (-2, 0, 4). With x = (1, 2, -1) the product is (0.5,
    // 6, -6), and the view on the shared pattern must return the same numbers.
    const auto a = make<double>(3, {0, 2, 3, 5}, {0, 2, 1, 0, 2}, {1.0, -2.0, 3.0, 0.5, 4.0});
    const std::uint64_t before = structure_checks();
    auto p = ValidatedPattern::validate(3, a.col_ptr, a.row_idx);
    ASSERT_TRUE(p);
    EXPECT_EQ(structure_checks() - before, 1u);

    const SharedGeneral<double> m{*p, a.values};
    ASSERT_TRUE(m.valid());
    const std::vector<double> x{1.0, 2.0, -1.0};
    std::vector<double> want(3), got(3);
    a.matvec(x, want);
    m.view().matvec(x, got);
    EXPECT_EQ(got, want);
    // Only the last row index differs, 1 in place of 2, so same() has to compare the contents and
    // not just the lengths.
    EXPECT_FALSE((*p)->same(a.col_ptr, U64{0, 2, 1, 0, 1}));
    // The pattern has five entries, so four values do not make a valid matrix.
    EXPECT_FALSE((SharedGeneral<double>{*p, Vec<double>(4)}.valid()));
}

// display() puts the kind of error in front of the text, while message(), used in the tables
// above, returns the text alone.
TEST(GeneralCscValidate, ShowsTheInvalidInputPrefix) {
    const auto a = make<std::complex<float>>(3, {0, 2, 1, 3}, {0, 1, 2}, {{}, {}, {}});

    EXPECT_EQ(a.validate().error().display(),
              "invalid input: GeneralCsc: col_ptr not monotonically non-decreasing at column 1 "
              "(2 > 1)");
}

// An empty fixture that lets the typed tests run for each scalar type in Scalars.
template <class T>
class GeneralCscTyped : public ::testing::Test {};
TYPED_TEST_SUITE(GeneralCscTyped, Scalars, ScalarNames);

TYPED_TEST(GeneralCscTyped, MatvecMatchesDenseReference) {
    using T = TypeParam;
    for (const std::uint64_t n : {1u, 7u, 40u}) {
        SCOPED_TRACE(n);
        const auto a = testing::random_general<T>(n, 100 + n, {.density = 0.3});
        const auto x = testing::random_vector<T>(n, 7 * n);
        std::vector<T> y(n);

        a.matvec(x, y);

        // Stored entries are never zero, so the dense row-order sum has the same order and bits.
        const auto d = testing::to_dense(a);
        const auto ref = testing::dense_product_row_order<T>(d, n, x);
        // A byte comparison also catches a zero of the wrong sign, which == would let through.
        EXPECT_EQ(0, std::memcmp(y.data(), ref.data(), n * sizeof(T)));
        testing::expect_near_product<T>(d, n, x, y, testing::tol<T>());
    }
}

TYPED_TEST(GeneralCscTyped, MatvecZeroesTheWholeOutputAndRepeatsBitForBit) {
    using T = TypeParam;
    const auto a = testing::random_general<T>(12, 5, {.density = 0.4});
    const auto x = testing::random_vector<T>(12, 6);
    // The fills differ on purpose. The product clears the whole output before it adds, so no trace
    // of 7 or -3 may remain, neither in the first 12 entries nor in the three past n.
    std::vector<T> y1(15, T(7)), y2(15, T(-3));

    a.matvec(x, y1);
    a.matvec(x, y2);

    for (std::size_t i = 12; i < 15; ++i) EXPECT_EQ(y1[i], T{}) << i;
    EXPECT_EQ(0, std::memcmp(y1.data(), y2.data(), y1.size() * sizeof(T)));
}

// No column contributes anything here, so the output shows the clearing step alone: both entries
// go from 5 to zero, although n is 0.
TYPED_TEST(GeneralCscTyped, MatvecOfEmptyMatrixOnlyZeroesOutput) {
    using T = TypeParam;
    const auto a = make<T>(0, {0}, {}, {});
    std::vector<T> y(2, T(5));

    a.matvec(std::span<const T>(), y);

    EXPECT_EQ(y, std::vector<T>(2, T{}));
}

// The input and the output are each tried one entry short of n = 4. A longer output is accepted,
// as the test with 15 entries shows.
TYPED_TEST(GeneralCscTyped, MatvecRefusesShortVectors) {
    using T = TypeParam;
    const auto a = testing::random_general<T>(4, 1);
    std::vector<T> x(4), y(4), short_v(3);

    EXPECT_THROW(a.matvec(short_v, y), InternalError);
    EXPECT_THROW(a.matvec(x, std::span<T>(short_v)), InternalError);
}

// With e = 2^-(digits/2 + 1), (1+e)·(1+e) = 1 + 2e + e² rounds to 1 + 2e, so the rounded
// product cancels 1 + 2e exactly, while a fused multiply-add keeps e². The sums below are zero
// only if the library rounds each product before adding.
TYPED_TEST(GeneralCscTyped, MatvecRoundsProductsBeforeAdding) {
    using T = TypeParam;
    using Real = real_t<T>;
    // For double, digits is 53 and e is 2^-27. Then e² is 2^-54, less than half the spacing of
    // 2^-52 between values just above 1, so rounding drops it. A larger e could survive the
    // rounding, and the test would no longer tell the two ways apart.
    const Real e = std::ldexp(Real(1), -(std::numeric_limits<Real>::digits / 2 + 1));
    const Real p = 1 + e;
    const Real q = 1 + 2 * e;
    ASSERT_NE(std::fma(p, p, -q), Real(0));  // the case tells fused from unfused

    // A complex product already holds two real products to cancel, so one entry is enough. A real
    // one needs two columns that meet in the same row.
    if constexpr (tovek::is_complex_v<T>) {
        // re(a·x) = a.re·x.re − a.im·x.im: both products round to 1 + 2e.
        const auto a = make<T>(1, {0, 1}, {0}, {T(p, p)});
        const std::vector<T> x{T(p, p)};
        std::vector<T> y(1);

        a.matvec(x, y);

        EXPECT_EQ(y[0].real(), Real(0));
        // Equal values subtract to +0 under rounding to nearest, and the sign is read from its bit
        // because the comparison above ignores it.
        EXPECT_FALSE(std::signbit(y[0].real()));
    } else {
        // y0 = (1+e)·(1+e) + (−(1+2e)·1): the second column's product meets the first's sum.
        const auto a = make<T>(2, {0, 1, 2}, {0, 0}, {-q, p});
        // Multiplying by 1 is exact, so y[0] is precisely -(1 + 2e) when the second column's
        // product arrives.
        const std::vector<T> x{1, p};
        std::vector<T> y(2);

        a.matvec(x, y);

        EXPECT_EQ(y[0], Real(0));
    }
}

TEST(GeneralCscMatvec, MultipliesComplexValuesUnconjugated) {
    using C = std::complex<double>;
    const auto a = make<C>(2, {0, 0, 1}, {0}, {C(0, 1)});  // A[0][1] = i
    const std::vector<C> x{C(0), C(0, 1)};
    std::vector<C> y(2);

    a.matvec(x, y);

    EXPECT_EQ(y[0], C(-1, 0));  // i·i; the conjugate would give +1
    // Row 1 stores no entry, so its result is just the cleared output.
    EXPECT_EQ(y[1], C(0));
}

TEST(GeneralCscDemoted, CopiesPatternAndRoundsEveryValue) {
    using C = std::complex<double>;
    // Covers the three outcomes of rounding to float: 0.1 and -1/3 go to the nearest value, and
    // 1e300 overflows to infinity. The pattern is left as it is, so the result must still pass
    // validation.
    const auto a = make<double>(2, {0, 1, 3}, {1, 0, 1}, {0.1, 1e300, -1.0 / 3});
    const auto z = make<C>(2, {0, 1, 3}, {1, 0, 1}, {C(0.1, -1e300), C(2, 3), C(1.0 / 3, 0)});

    const GeneralCsc<float> af = a.demoted();
    const GeneralCsc<std::complex<float>> zf = z.demoted();

    EXPECT_TRUE(af.validate().has_value());
    EXPECT_EQ(af.n, 2u);
    // std::equal takes its length from the first range only. The validation and the check of n
    // above already fix the length of the pointer array at 3.
    EXPECT_TRUE(std::equal(af.col_ptr.begin(), af.col_ptr.end(), a.col_ptr.begin()));
    EXPECT_TRUE(std::equal(af.row_idx.begin(), af.row_idx.end(), a.row_idx.begin()));
    EXPECT_EQ(af.values[0], 0.1f);
    EXPECT_EQ(af.values[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(af.values[2], static_cast<float>(-1.0 / 3));
    // The parts are converted one by one: the imaginary part overflows to minus infinity and the
    // real part is still rounded normally.
    EXPECT_EQ(zf.values[0], std::complex<float>(0.1f, -std::numeric_limits<float>::infinity()));
    EXPECT_EQ(zf.values[2], std::complex<float>(static_cast<float>(1.0 / 3), 0.0f));
    EXPECT_EQ(zf.row_idx.size(), 3u);
}

}  // namespace
}  // namespace tovek::sparse
