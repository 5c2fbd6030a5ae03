/*
 * Checks a maximum-product matching of columns to rows, and the scale factors derived from it,
 * against results that can be computed or certified independently. Inputs come from a dense
 * column-major array, a lower-triangle triplet list or a file. For general matrices, match returns
 * a cache with the matching, its duals and the column log maxima, and unsymmetric_scaling turns
 * that cache into row and column factors. compute_symmetric goes from a lower triangle to one
 * factor per index. Small inputs are compared with an exhaustive search, larger ones through the
 * certificate that matched entries scale to 1 and the others to at most 1.
 */
#include "scaling/mc64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "logging.hpp"
#include "support/calling_contexts.hpp"
#include "support/matrix_market.hpp"
#include "support/scalars.hpp"

namespace tovek::scaling {
namespace {

using sparse::GeneralCsc;
using Idx = std::vector<std::size_t>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// A matrix from a dense column-major layout; exact zeros are not stored unless `keep_zeros`.
template <class T>
GeneralCsc<T> from_dense(std::size_t n, const std::vector<T>& dense, bool keep_zeros = false) {
    GeneralCsc<T> a;
    a.n = n;
    // The leading 0 plus one end offset per column gives n + 1 pointers, so n = 0 still yields the
    // array {0}. Rows are visited in ascending order, which leaves the row indices sorted within
    // each column.
    a.col_ptr.push_back(0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            const T v = dense[j * n + i];
            if (!keep_zeros && tovek::is_zero(v)) continue;
            a.row_idx.push_back(i);
            a.values.push_back(v);
        }
        a.col_ptr.push_back(a.row_idx.size());
    }
    EXPECT_TRUE(a.validate().has_value());
    return a;
}

// A value of magnitude m with a phase for complex scalars.
template <class T>
T with_magnitude(double m, double phase) {
    using R = real_t<T>;
    // A complex value keeps magnitude m up to rounding, whatever the phase. A real scalar has no
    // phase, so the phase picks the sign instead: 0.5 gives +m and 4.0 gives -m, and phases drawn
    // from 0 to 6.28 produce both signs.
    if constexpr (tovek::is_complex_v<T>)
        return T(static_cast<R>(m * std::cos(phase)), static_cast<R>(m * std::sin(phase)));
    else
        return static_cast<T>(phase < 3.0 ? m : -m);
}

// Reports a failed matching as a test failure at this one place and moves the cache out of the
// result, so the tests can work on a plain Mc64Cache.
template <class T>
Mc64Cache match(const GeneralCsc<T>& a) {
    auto r = compute_matching_general(a);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

// Copies the matched rows into a standard vector that can be compared with a literal list. Entries
// equal to UNMATCHED are carried over, so unmatched columns take part in the comparison.
Idx rows_of(const Mc64Cache& c) {
    return Idx(c.matching.row_of_col.begin(), c.matching.row_of_col.end());
}

// The fixture holds no state; it exists so that the typed tests below are instantiated once for
// every scalar type in the Scalars list.
template <class T>
class Mc64Test : public ::testing::Test {};
TYPED_TEST_SUITE(Mc64Test, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(Mc64Test, MaximisesTheProductAgainstAllPermutations) {
    using T = TypeParam;
    for (std::uint64_t seed = 0; seed < 120; ++seed) {
        // The size cycles through 1 to 7 (seed 6 gives 7, seed 7 gives 1 again). The search below
        // visits n! permutations, at most 5040 here, so raising the limit quickly becomes
        // expensive.
        const std::size_t n = 1 + seed % 7;
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> mag(-6.0, 6.0), phase(0.0, 6.28), u(0.0, 1.0);
        std::vector<T> dense(n * n, T{});
        // About 40 percent of the entries stay exactly zero, so some of the small matrices have no
        // complete matching and reach the incomplete branch below.
        for (auto& v : dense)
            if (u(rng) < 0.6) v = with_magnitude<T>(std::exp(mag(rng)), phase(rng));
        SCOPED_TRACE("seed " + std::to_string(seed));
        const GeneralCsc<T> a = from_dense(n, dense);

        const Mc64Cache c = match(a);

        // The best log-product over all permutations whose entries are all nonzero.
        Idx perm(n);
        std::iota(perm.begin(), perm.end(), std::size_t{0});
        double best = -Inf;
        do {
            double s = 0;
            // A zero entry contributes log(0) = -infinity, which makes the whole sum -infinity.
            // Such a permutation can never raise the best value, so no separate test for zeros is
            // needed.
            for (std::size_t j = 0; j < n; ++j)
                s += std::log(tovek::magnitude(dense[j * n + perm[j]]));
            best = std::max(best, s);
        } while (std::next_permutation(perm.begin(), perm.end()));
        // The best value is still -infinity exactly when every permutation crosses a zero. No
        // complete matching exists then, and there is no product to compare.
        if (best == -Inf) {
            EXPECT_LT(c.matching.matched, n);
            continue;
        }
        ASSERT_EQ(c.matching.matched, n);
        double got = 0;
        // The log-products are compared rather than the permutations, because two different
        // permutations may reach the same product.
        for (std::size_t j = 0; j < n; ++j)
            got += std::log(tovek::magnitude(dense[j * n + c.matching.row_of_col[j]]));
        EXPECT_NEAR(got, best, 1e-9);

        // Dual certificate on the costs g[j] - ln|a(i, j)|: zero on matched entries, never
        // negative beyond rounding elsewhere.
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                const double m = tovek::magnitude(dense[j * n + i]);
                // Zeros were not stored by from_dense, so they are not edges of the matching
                // problem and put no condition on the duals.
                if (m == 0) continue;
                const double cost = c.col_log_max[j] - std::log(m);
                // Summed over any complete permutation, the duals contribute the same total. If
                // every reduced cost is at least 0 and the matched ones are 0, no other
                // permutation can have a lower cost, which means none has a larger product.
                const double reduced = cost - c.matching.row_dual[i] - c.matching.col_dual[j];
                if (c.matching.row_of_col[j] == i) {
                    EXPECT_NEAR(reduced, 0.0, 1e-12);
                } else {
                    EXPECT_GE(reduced, -1e-12);
                }
            }
    }
}

TYPED_TEST(Mc64Test, SmallCases) {
    using T = TypeParam;
    struct Case {
        std::string name;
        std::size_t n;
        std::vector<double> dense;  // column-major
        Idx rows;
        std::size_t matched;
    };
    const std::size_t U = UNMATCHED;
    // In the zero-column case, column 0 holds 1 and 2 in rows 0 and 1, and column 2 holds 3 and 1
    // in rows 0 and 2. Taking row 1 for column 0 and row 0 for column 2 gives 2 * 3 = 6, ahead of
    // the other pairings, 2 * 1 and 1 * 1. Row 2 is left over.
    const Case cases[] = {
        {"n = 0", 0, {}, {}, 0},
        {"no entries", 2, {0, 0, 0, 0}, {U, U}, 0},
        // [[1, 10], [10, 1]]: the off-diagonal tens win.
        {"anti-diagonal product", 2, {1, 10, 10, 1}, {1, 0}, 2},
        {"diagonal", 3, {2, 0, 0, 0, 0.5, 0, 0, 0, 4}, {0, 1, 2}, 3},
        {"zero column stays unmatched", 3, {1, 2, 0, 0, 0, 0, 3, 0, 1}, {1, U, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<T> dense;
        // The value goes through the real type first, so the same table of doubles serves real and
        // complex scalars in either precision.
        for (double v : c.dense) dense.push_back(static_cast<T>(static_cast<real_t<T>>(v)));

        const Mc64Cache r = match(from_dense(c.n, dense));

        EXPECT_EQ(rows_of(r), c.rows);
        EXPECT_EQ(r.matching.matched, c.matched);
        // These sizes are asserted, not just expected, because the loop below indexes the vectors
        // up to n.
        ASSERT_EQ(r.col_log_max.size(), c.n);
        ASSERT_EQ(r.matching.row_dual.size(), c.n);
        for (std::size_t j = 0; j < c.n; ++j) {
            double mx = 0;
            for (std::size_t i = 0; i < c.n; ++i)
                mx = std::max(mx, std::fabs(c.dense[j * c.n + i]));
            // A column without a nonzero entry must report 0.0, not log(0). The table values are
            // exactly representable in single precision too, which allows an exact comparison for
            // every scalar type.
            EXPECT_EQ(r.col_log_max[j], mx > 0 ? std::log(mx) : 0.0);
            // Each matched row holds a largest entry of its column, matched in the cheap step:
            // every dual is 0, and so is every dual of an unmatched row or column.
            EXPECT_EQ(r.matching.row_dual[j], 0.0);
            EXPECT_EQ(r.matching.col_dual[j], 0.0);
        }
    }
}

TYPED_TEST(Mc64Test, DiagonalMatrixHasZeroDualsAndInverseColumnScale) {
    using T = TypeParam;
    const std::vector<double> d = {2.0, 0.25, 8.0, 1.0};
    std::vector<T> dense(16, T{});
    for (std::size_t j = 0; j < 4; ++j) dense[j * 4 + j] = with_magnitude<T>(d[j], 1.0);

    const Mc64Cache c = match(from_dense(4, dense));
    // With all duals zero, a row factor is exp(0) = 1 and a column factor is exp(-ln m) = 1 / m.
    // The column with 0.25 on its diagonal therefore gets a factor of about 4.
    const ScalePair s = unsymmetric_scaling(c);

    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(c.matching.row_of_col[j], j);
        EXPECT_EQ(c.matching.row_dual[j], 0.0);
        EXPECT_EQ(c.matching.col_dual[j], 0.0);
        EXPECT_EQ(s.rows[j], 1.0);
        // The magnitude is read back from the stored entry instead of from d, because building a
        // complex value through cosine and sine can shift it by a rounding error.
        const double m = tovek::magnitude(dense[j * 4 + j]);
        EXPECT_NEAR(s.cols[j], 1.0 / m, 1e-15 / m);
    }
}

TYPED_TEST(Mc64Test, NonFiniteAndZeroValuesTakeNoPart) {
    using T = TypeParam;
    using R = real_t<T>;
    // Column-major 3 x 3. Row 2's only entry is not-a-number; column 1 holds an infinity and an
    // explicit zero besides its finite entry; column 2 also reaches row 0.
    const T nan_v = static_cast<T>(static_cast<R>(NaN));
    const T inf_v = static_cast<T>(static_cast<R>(Inf));
    // The usable entries are 3 and 1 in rows 0 and 1 of column 0, 2 in row 1 of column 1, and 5 in
    // row 0 of column 2.
    const std::vector<T> dense = {T{R{3}}, T{R{1}}, nan_v, inf_v, T{R{2}}, T{}, T{R{5}}, T{}, T{}};

    const Mc64Cache c = match(from_dense(3, dense, /*keep_zeros=*/true));

    // Three columns compete for rows 0 and 1, so at most two can be matched. The candidate
    // products are 3 * 2 = 6, 1 * 5 = 5 and 2 * 5 = 10; the last one wins and leaves column 0
    // unmatched.
    EXPECT_EQ(c.matching.matched, 2u);
    EXPECT_EQ(c.matching.row_dual[2], 0.0);
    // Had the infinity counted, the column maximum would be infinite; ln 2 shows that only the
    // finite entry was used.
    EXPECT_EQ(c.col_log_max[1], std::log(2.0));
    EXPECT_EQ(rows_of(c), (Idx{UNMATCHED, 1, 0}));
}

TYPED_TEST(Mc64Test, DenseColumnIsMatchedAfterTheCheapStep) {
    using T = TypeParam;
    // n = 80 > 50: column 0 holds every row (80 > n / 10 entries) and row 79's largest entry,
    // so row 79's minimum points at column 0, which the cheap step must skip as dense. Every
    // other column j holds rows j - 1 and j with the larger value on row j - 1.
    const std::size_t n = 80;
    std::vector<T> dense(n * n, T{});
    for (std::size_t i = 0; i < n; ++i)
        dense[i] = with_magnitude<T>(i == n - 1 ? 100.0 : 1.0 + static_cast<double>(i % 7), 0.5);
    for (std::size_t j = 1; j < n; ++j) {
        dense[j * n + j - 1] = with_magnitude<T>(4.0, 0.5);
        dense[j * n + j] = with_magnitude<T>(2.0, 0.5);
    }

    const Mc64Cache c = match(from_dense(n, dense));

    // Each column can have its strictly largest entry at once: 100 in row 79 for column 0, and 4
    // in row j - 1 for column j. No other permutation reaches the product 100 * 4^79, so the
    // expected rows are unique.
    ASSERT_EQ(c.matching.matched, n);
    EXPECT_EQ(c.matching.row_of_col[0], n - 1);
    for (std::size_t j = 1; j < n; ++j) EXPECT_EQ(c.matching.row_of_col[j], j - 1);
}

TYPED_TEST(Mc64Test, CompleteMatchingScalesToUnitMatchedEntries) {
    using T = TypeParam;
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const std::size_t n = 5 + seed * 3;
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> mag(-20.0, 20.0), phase(0.0, 6.28), u(0.0, 1.0);
        std::vector<T> dense(n * n, T{});
        // A random permutation is planted as nonzero entries, which guarantees that a complete
        // matching exists however sparse the rest is. The matching found may still be a different
        // one with a larger product.
        Idx perm(n);
        std::iota(perm.begin(), perm.end(), std::size_t{0});
        std::shuffle(perm.begin(), perm.end(), rng);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i)
                if (perm[j] == i || u(rng) < 0.2)
                    dense[j * n + i] = with_magnitude<T>(std::exp(mag(rng)), phase(rng));
        SCOPED_TRACE("seed " + std::to_string(seed));

        const Mc64Cache c = match(from_dense(n, dense));
        const ScalePair s = unsymmetric_scaling(c);

        ASSERT_EQ(c.matching.matched, n);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                const double m = tovek::magnitude(dense[j * n + i]);
                if (m == 0) continue;
                // This product equals exp(-reduced cost): the row dual enters through the row
                // factor, and the column dual minus the column log maximum through the column
                // factor. A zero reduced cost thus gives 1, and a positive one gives less than 1.
                const double scaled = s.rows[i] * m * s.cols[j];
                if (c.matching.row_of_col[j] == i) {
                    EXPECT_NEAR(scaled, 1.0, 1e-12);
                } else {
                    EXPECT_LE(scaled, 1.0 + 1e-12);
                }
            }
    }
}

// Bitwise equality of two caches.
void expect_same_bits(const Mc64Cache& a, const Mc64Cache& b) {
    // Comparing bytes is stricter than comparing doubles: it tells -0.0 from 0.0, and it accepts
    // two not-a-numbers with identical bits, which == would reject.
    const auto bits = [](const auto& v) {
        return std::vector<unsigned char>(
            reinterpret_cast<const unsigned char*>(v.data()),
            reinterpret_cast<const unsigned char*>(v.data() + v.size()));
    };
    EXPECT_EQ(a.matching.matched, b.matching.matched);
    EXPECT_EQ(rows_of(a), rows_of(b));
    EXPECT_EQ(bits(a.matching.row_dual), bits(b.matching.row_dual));
    EXPECT_EQ(bits(a.matching.col_dual), bits(b.matching.col_dual));
    EXPECT_EQ(bits(a.col_log_max), bits(b.col_log_max));
}

TYPED_TEST(Mc64Test, SameBitsOnEveryWorkerCount) {
    using T = TypeParam;
    // Enough entries and columns for many pieces of the parallel phases (4096 entries, 256
    // columns), zeros and a not-a-number among them so the compacted graph is built too.
    const std::size_t n = 3000;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mag(-8.0, 8.0), phase(0.0, 6.28);
    GeneralCsc<T> a;
    a.n = n;
    a.col_ptr.push_back(0);
    for (std::size_t j = 0; j < n; ++j) {
        // The diagonal row plus six random draws, sorted and with duplicates removed, gives
        // between 1 and 7 strictly increasing row indices per column.
        std::vector<std::uint64_t> rows = {j};
        for (int k = 0; k < 6; ++k) rows.push_back(rng() % n);
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        for (const auto r : rows) {
            a.row_idx.push_back(r);
            // Roughly one value in fifty becomes a zero that is still stored, unlike in
            // from_dense, so the pattern contains entries the matching has to leave out.
            const bool zero = rng() % 50 == 0;
            a.values.push_back(zero ? T{} : with_magnitude<T>(std::exp(mag(rng)), phase(rng)));
        }
        a.col_ptr.push_back(a.row_idx.size());
    }
    a.values[17] = static_cast<T>(static_cast<real_t<T>>(NaN));
    ASSERT_TRUE(a.validate().has_value());
    // Guards the premise of the test: a matrix with too few entries would not split into several
    // pieces, and the comparison would then prove little.
    ASSERT_GT(a.nnz(), 4 * 4096u);

    // The later runs are compared with this one, so the test establishes reproducibility and not
    // optimality. No complete matching is required, since the zeros may have removed entries it
    // would need.
    const Mc64Cache reference = match(a);
    for (const auto& context : tovek::testing::calling_contexts) {
        SCOPED_TRACE(context.name);

        const Mc64Cache c = tovek::testing::run_in(context, [&] { return match(a); });

        expect_same_bits(c, reference);
    }
}

TEST(ComputeMatchingGeneral, RealMatricesScaleToUnitMatchedEntries) {
    const auto dir = tovek::testing::test_data_dir();
    if (!dir) GTEST_SKIP() << "no shared test matrices";
    int seen = 0;
    for (const char* name : tovek::testing::shared_real_matrices) {
        const auto m = tovek::testing::read_matrix_market<double>(*dir / name);
        // An unreadable matrix is passed over, and the count tells at the end whether anything was
        // checked. With none read the test is reported as skipped, not as passed.
        if (!m) continue;
        ++seen;
        SCOPED_TRACE(name);
        const GeneralCsc<double>& a = *m;
        ASSERT_TRUE(a.validate().has_value());

        const Mc64Cache c = match(a);
        const ScalePair s = unsymmetric_scaling(c);

        // Every one of these matrices is nonsingular, so a complete matching exists on the
        // nonzero entries; it certifies itself through the scaled magnitudes.
        ASSERT_EQ(c.matching.matched, a.n);
        for (std::size_t j = 0; j < a.n; ++j)
            for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
                const std::size_t i = a.row_idx[k];
                if (a.values[k] == 0) continue;
                const double scaled = s.rows[i] * std::fabs(a.values[k]) * s.cols[j];
                if (c.matching.row_of_col[j] == i) {
                    EXPECT_NEAR(scaled, 1.0, 1e-12);
                } else {
                    EXPECT_LE(scaled, 1.0 + 1e-12);
                }
            }
    }
    if (seen == 0) GTEST_SKIP() << "none of the shared matrices could be read";
}

TEST(ComputeMatchingGeneral, LogsTheMatchingTimeAtDebugLevel) {
    // The sink receives a string_view, so each message is copied into an owned string that can be
    // inspected after the call that logged it.
    struct Recorder final : LogSink {
        std::vector<std::string> lines;
        void emit(LogLevel, std::string_view m) override { lines.emplace_back(m); }
    };
    const auto recorder = std::make_shared<Recorder>();
    tovek::set_sink(recorder);
    const GeneralCsc<double> a = from_dense<double>(2, {1, 10, 10, 1});

    // The same matching runs at level 20 and then at level 10. Exactly one recorded line in total
    // means the first run logged nothing and the second logged once.
    tovek::set_level(20);
    (void)match(a);
    tovek::set_level(10);
    (void)match(a);
    // The level and sink are put back before the first assertion, because a failing ASSERT leaves
    // the test at once and later tests would otherwise inherit the recorder.
    tovek::set_level(0);
    tovek::reset_sink();

    // "mc64: hungarian: {:.1} ms": digits, a point, one digit.
    ASSERT_EQ(recorder->lines.size(), 1u);
    const std::string& line = recorder->lines[0];
    const std::string prefix = "mc64: hungarian: ", suffix = " ms";
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
    const std::string number =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // At least three characters, as in "0.3", must be present before the second-to-last one is
    // read as the decimal point.
    ASSERT_GE(number.size(), 3u) << line;
    EXPECT_EQ(number[number.size() - 2], '.') << line;
    EXPECT_TRUE(std::all_of(number.begin(), number.end(), [](char ch) {
        return ch == '.' || (ch >= '0' && ch <= '9');
    })) << line;
}

TEST(UnsymmetricScaling, ClampsExponentsAndReplacesUnusableFactors) {
    Mc64Cache c;
    // Row exponents are the row duals, limited to the range -709 to 709. exp(709) is still a
    // finite double while exp(710) overflows, and exp(-709) is still above zero. The not-a-number
    // has no usable exponential and must give the neutral factor 1.
    c.matching.row_dual = {0.0, -1000.0, 1000.0, NaN, std::log(2.0)};
    c.matching.col_dual = {0.0, 0.0, 800.0, -800.0};
    c.col_log_max = {std::log(4.0), -800.0, 0.0, 0.0, 0.0};  // one longer: the shorter length wins

    const ScalePair s = unsymmetric_scaling(c);

    ASSERT_EQ(s.rows.size(), 5u);
    ASSERT_EQ(s.cols.size(), 4u);
    EXPECT_EQ(s.rows[0], 1.0);
    EXPECT_EQ(s.rows[1], std::exp(-709.0));
    EXPECT_EQ(s.rows[2], std::exp(709.0));
    EXPECT_EQ(s.rows[3], 1.0);
    EXPECT_EQ(s.rows[4], std::exp(std::log(2.0)));
    EXPECT_EQ(s.cols[0], std::exp(-std::log(4.0)));
    // Column exponents are the column dual minus the column log maximum: 0 - (-800) = 800 and 800
    // - 0 = 800 are both cut to 709, and -800 - 0 is raised to -709.
    EXPECT_EQ(s.cols[1], std::exp(709.0));
    EXPECT_EQ(s.cols[2], std::exp(709.0));
    EXPECT_EQ(s.cols[3], std::exp(-709.0));
    for (double x : s.rows) EXPECT_TRUE(std::isfinite(x) && x > 0);
}

// One stored entry of a symmetric matrix. The callers below list the lower triangle, with row >=
// col, and an off-diagonal entry stands for its mirror image as well.
struct Entry {
    std::uint64_t row, col;
    double value;
};

// Splits the entries into the three parallel arrays that from_triplets takes. They need not be
// ordered by column: one case below lists column 1 before column 0.
sparse::CscMatrix<double> lower(std::uint64_t n, const std::vector<Entry>& entries) {
    std::vector<std::uint64_t> r, c;
    std::vector<double> v;
    for (const auto& e : entries) {
        r.push_back(e.row);
        c.push_back(e.col);
        v.push_back(e.value);
    }
    auto a = sparse::CscMatrix<double>::from_triplets(n, r, c, v);
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
}

std::vector<double> std_vec(const Vec<double>& v) { return {v.begin(), v.end()}; }

TEST(ComputeSymmetric, SmallCases) {
    struct Case {
        std::string name;
        sparse::CscMatrix<double> a;
        std::vector<double> s;
    };
    // For the diagonal case the factor is 1 / sqrt(|a|), so 4 gives 0.5 and -0.25 gives 2. The
    // sign plays no part, and the scaled diagonal has magnitude 1.
    const Case cases[] = {
        {"n = 0", lower(0, {}), {}},
        {"diagonal: unit scaled diagonal",
         lower(3, {{0, 0, 4.0}, {1, 1, -0.25}, {2, 2, 1.0}}),
         {0.5, 2.0, 1.0}},
        // Index 1 has no nonzero entry; indices 0 and 2 share one off-diagonal entry of 4 and
        // match each other: u + v - g = -ln 4 for both, so s = exp(-ln 4 / 2).
        {"zero index gets 1", lower(3, {{1, 1, 0.0}, {2, 0, 4.0}}), {0.5, 1.0, 0.5}},
        // Full pattern: column 0 holds rows 1 (2) and 2 (8), columns 1 and 2 only row 0. Column 1
        // stays unmatched and row 2 too (column 0 keeps row 1 from its row minimum, column 2 has
        // row 0): both get 1; index 0 gets exp(((0 + 0) - ln 8) / 2).
        {"unmatched indices get 1",
         lower(3, {{1, 0, 2.0}, {2, 0, 8.0}}),
         {1.0 / std::sqrt(8.0), 1.0, 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> s = std_vec(compute_symmetric(c.a));
        ASSERT_EQ(s.size(), c.s.size());
        for (std::size_t j = 0; j < s.size(); ++j) EXPECT_NEAR(s[j], c.s[j], 1e-15);
    }
}

TEST(ComputeSymmetric, ScaledMatrixStaysWithinOne) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const std::size_t n = 4 + seed * 5;
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> mag(-15.0, 15.0), u(0.0, 1.0);
        std::vector<Entry> entries;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = j; i < n; ++i)
                if (i == j || u(rng) < 0.25)
                    entries.push_back({i, j, (u(rng) < 0.5 ? -1 : 1) * std::exp(mag(rng))});
        const auto a = lower(n, entries);
        SCOPED_TRACE("seed " + std::to_string(seed));

        const Vec<double> s = compute_symmetric(a);

        // With a full diagonal every index is matched; each scaled entry is the geometric mean of
        // two unsymmetrically scaled entries of magnitude at most 1.
        double largest_in_row0 = 0;
        for (const auto& e : entries) {
            const double scaled = std::fabs(s[e.row] * e.value * s[e.col]);
            EXPECT_LE(scaled, 1.0 + 1e-12);
            // The upper bound alone would also hold for vanishingly small factors. Tracking the
            // largest scaled entry that touches index 0 shows that its factor has not collapsed.
            if (e.row == 0 || e.col == 0) largest_in_row0 = std::max(largest_in_row0, scaled);
        }
        EXPECT_GT(largest_in_row0, 1e-3);
    }
}

TEST(BuildCostGraph, MirrorsTheLowerTriangleAndKeepsTheFirstNotANumber) {
    // Column 0 of the full pattern: rows 0 (NaN) and 2 (value 2); column 2: rows 0 (2) and
    // 2 (value e); column 1: nothing counted (explicit zero).
    const auto a = lower(3, {{0, 0, NaN}, {2, 0, 2.0}, {1, 1, 0.0}, {2, 2, std::exp(1.0)}});

    const auto [g, logmax] = detail::build_cost_graph(a);

    // The pointers {0, 2, 2, 4} show two entries in columns 0 and 2 and an empty column 1. The
    // entry at (2, 0) appears twice, as row 2 of column 0 and as row 0 of column 2.
    EXPECT_EQ(Idx(g.col_ptr.begin(), g.col_ptr.end()), (Idx{0, 2, 2, 4}));
    EXPECT_EQ(Idx(g.rows.begin(), g.rows.end()), (Idx{0, 2, 0, 2}));
    EXPECT_TRUE(std::isnan(logmax[0]));
    // At this stage an empty column keeps -infinity as its maximum, whereas the cache returned by
    // compute_matching_general has 0.0 for a column without nonzero entries.
    EXPECT_EQ(logmax[1], -Inf);
    EXPECT_EQ(logmax[2], 1.0);
    // Costs are the column log maximum minus the log of the entry: 1 - ln 2, about 0.307, for the
    // mirrored 2, and 1 - 1 = 0 for e, the largest entry of its column.
    EXPECT_EQ(g.costs[2], 1.0 - std::log(2.0));
    EXPECT_EQ(g.costs[3], 0.0);
}

}  // namespace
}  // namespace tovek::scaling
