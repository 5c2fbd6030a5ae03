// Export of a KLU factor as compressed columns: (R·A)[perm_r][:, perm_c] = L·U + F, the shape of
// each part, and the empty and one-block cases.

#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "numeric/klu/klu_factor_fixture.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_test_matrix.hpp"
#include "support/random_sparse.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using testing::analysed_circuit;
using testing::identity_analysis;
using testing::Wide;
using testing::widen;

template <class T>
class KluExportTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluExportTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

// Spreads the compressed columns into a row-major n by n array, with zero wherever nothing is
// stored. Entries are assigned and not summed, so a repeated row would keep only its last value;
// the row order check made beforehand reports such repeats.
template <Scalar T>
std::vector<Wide<T>> dense(const sparse::GeneralCsc<T>& m) {
    std::vector<Wide<T>> d(m.n * m.n, Wide<T>{});
    for (std::size_t j = 0; j < m.n; ++j)
        for (std::size_t p = m.col_ptr[j]; p < m.col_ptr[j + 1]; ++p)
            d[m.row_idx[p] * m.n + j] = widen(m.values[p]);
    return d;
}

// Compares neighbours within each column, starting from its second entry, so empty and one-entry
// columns pass. The strict comparison also rules out duplicate rows.
template <Scalar T>
void expect_strictly_increasing_rows(const sparse::GeneralCsc<T>& m) {
    ASSERT_EQ(m.col_ptr.size(), m.n + 1);
    EXPECT_EQ(m.col_ptr[0], 0u);
    for (std::size_t j = 0; j < m.n; ++j)
        for (std::size_t p = m.col_ptr[j] + 1; p < m.col_ptr[j + 1]; ++p)
            EXPECT_LT(m.row_idx[p - 1], m.row_idx[p]);
}

// Rebuilds the matrix from the three exported parts and compares it with the scaled and permuted
// input, for three pairs of matrix and pivot threshold.
TYPED_TEST(KluExportTest, FactorsReproduceTheScaledPermutedMatrix) {
    using T = TypeParam;
    struct Case {
        std::string name;
        sparse::GeneralCsc<T> a;
        KluSymbolic sym;
        double threshold;
    };
    std::vector<Case> cases;
    auto c = analysed_circuit<T>(120, 61);
    cases.push_back({"circuit", c.a, std::move(c.sym), 0.001});
    auto c2 = analysed_circuit<T>(120, 61);
    cases.push_back({"circuit, partial pivoting", std::move(c2.a), std::move(c2.sym), 1.0});
    tovek::testing::SparseOptions opt;
    opt.density = 0.08;
    auto r = tovek::testing::random_general<T>(60, 62, opt);
    // The analysis has to be made before r is moved into the case on the next line.
    auto rs = testing::analysed(r);
    cases.push_back({"random", std::move(r), std::move(rs), 0.1});

    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        KluSettings s;
        s.pivot_threshold = k.threshold;
        auto solver = factor(k.sym, k.a, s);
        ASSERT_TRUE(solver) << solver.error().display();
        const auto& f = solver->factors();
        const std::size_t n = f.n();
        const auto l = solver->l_matrix();
        const auto u = solver->u_matrix();
        const auto fm = solver->f_matrix();
        for (const auto* m : {&l, &u, &fm}) {
            expect_strictly_increasing_rows(*m);
            EXPECT_TRUE(m->validate());  // each part meets the general matrix's invariants
        }
        // The factor keeps L and U without their diagonals, so each export gains n entries, while
        // F is exported with exactly the entries stored.
        EXPECT_EQ(l.row_idx.size(), f.li().size() + n);
        EXPECT_EQ(u.row_idx.size(), f.ui().size() + n);
        EXPECT_EQ(fm.row_idx.size(), f.fi().size());
        for (std::size_t j = 0; j < n; ++j) {
            // L's first entry of a column is its unit diagonal, U's last one its pivot.
            EXPECT_EQ(l.row_idx[l.col_ptr[j]], j);
            EXPECT_EQ(l.values[l.col_ptr[j]], tovek::one<T>());
            EXPECT_EQ(u.row_idx[u.col_ptr[j + 1] - 1], j);
            EXPECT_TRUE(testing::same_bits(std::vector<T>{u.values[u.col_ptr[j + 1] - 1]},
                                           std::vector<T>{f.diag()[j]}));
        }

        // M = (R·A)[perm_r][:, perm_c] against L·U + F, entry by entry.
        std::vector<Wide<T>> mref(n * n, Wide<T>{});
        // Column k2 of M is column perm_c[k2] of A. The inverse row permutation sends each stored
        // entry straight to its new row, and the scale is looked up by the original row i.
        for (std::size_t k2 = 0; k2 < n; ++k2) {
            const std::size_t col = f.perm_c()[k2];
            for (std::size_t p = k.a.col_ptr[col]; p < k.a.col_ptr[col + 1]; ++p) {
                const std::size_t i = k.a.row_idx[p];
                mref[f.pinv_r()[i] * n + k2] = widen(k.a.values[p]) * f.row_scale()[i];
            }
        }
        const auto dl = dense(l);
        const auto du = dense(u);
        const auto df = dense(fm);
        // The rounding unit of the tested scalar, not of the wider type used for the sums, because
        // the factors were computed in T.
        const double eps = std::numeric_limits<real_t<T>>::epsilon();
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                Wide<T> sum = df[i * n + j];
                // Collects the magnitudes of the terms added to sum. Measuring the error against
                // this keeps the test fair when large terms cancel, and where every term is zero M
                // has to be exactly zero too.
                double bound = std::abs(df[i * n + j]);
                // Runs over all t without assuming triangular factors, so an entry exported on the
                // wrong side would disturb the product.
                for (std::size_t t = 0; t < n; ++t) {
                    sum += dl[i * n + t] * du[t * n + j];
                    bound += std::abs(dl[i * n + t]) * std::abs(du[t * n + j]);
                }
                ASSERT_LE(std::abs(sum - mref[i * n + j]), 8.0 * (n + 1) * eps * bound)
                    << "entry (" << i << ", " << j << ")";
            }
        }
    }
}

// Order 0 must still give a column pointer array with its single 0. Without the block form there
// is one block and nothing lies outside it, so F has n + 1 zero pointers and no entries.
TYPED_TEST(KluExportTest, EmptyAndSingleBlockFactors) {
    using T = TypeParam;
    auto empty =
        factor(identity_analysis(0, 0, {0}), testing::make_matrix<T>(0, {}), KluSettings{});
    ASSERT_TRUE(empty);
    for (const auto& m : {empty->l_matrix(), empty->u_matrix(), empty->f_matrix()}) {
        EXPECT_EQ(m.n, 0u);
        EXPECT_EQ(m.col_ptr, Vec<std::uint64_t>{0});
        EXPECT_TRUE(m.row_idx.empty());
        EXPECT_TRUE(m.values.empty());
    }

    const auto one = analysed_circuit<T>(40, 63, /*btf=*/false);
    auto solver = factor(one.sym, one.a, KluSettings{});
    ASSERT_TRUE(solver);
    const auto f = solver->f_matrix();
    EXPECT_EQ(f.col_ptr, Vec<std::uint64_t>(one.a.n + 1, 0));
    EXPECT_TRUE(f.row_idx.empty());
}

TEST(KluExport, ExactZerosAreKeptAndRowsSorted) {
    // Unsorted stored rows with an exact zero, and each diagonal rule.
    const Vec<std::size_t> colptr = {0, 2, 2, 3};
    // Column 0 holds rows 2 and 1 in that order, with values 3 and an exact 0, column 1 is empty,
    // and column 2 holds 5 in row 0.
    const Vec<std::uint32_t> rows = {2, 1, 0};
    const Vec<double> values = {3.0, 0.0, 5.0};
    const Vec<double> diag = {7.0, 8.0, 9.0};
    struct Case {
        std::string name;
        ExportDiagonal rule;
        Vec<std::uint64_t> col_ptr;
        Vec<std::uint64_t> row_idx;
        Vec<double> values;
    };
    // Column 0 sorts to rows 1, 2 with values 0, 3. The other two rules add one diagonal entry per
    // column, which moves the pointers from 0, 2, 2, 3 to 0, 3, 4, 6. The added entry goes where
    // its row belongs: first in column 0, alone in column 1, last in column 2. Its value is 1
    // under the unit rule and 7, 8, 9 under the stored one.
    const std::vector<Case> cases = {
        {"none", ExportDiagonal::None, {0, 2, 2, 3}, {1, 2, 0}, {0.0, 3.0, 5.0}},
        {"unit", ExportDiagonal::Unit, {0, 3, 4, 6}, {0, 1, 2, 1, 0, 2}, {1, 0, 3, 1, 5, 1}},
        {"stored", ExportDiagonal::Stored, {0, 3, 4, 6}, {0, 1, 2, 1, 0, 2}, {7, 0, 3, 8, 5, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The diagonal is passed under each rule, but only the stored rule may let its values
        // reach the result.
        const auto m = factor_csc<double>(3, colptr, rows, values, c.rule, diag);
        EXPECT_EQ(m.n, 3u);
        EXPECT_EQ(m.col_ptr, c.col_ptr);
        EXPECT_EQ(m.row_idx, c.row_idx);
        EXPECT_EQ(m.values, c.values);
    }
}

}  // namespace
}  // namespace tovek::numeric::klu
