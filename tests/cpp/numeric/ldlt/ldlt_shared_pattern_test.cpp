// The L D L^T path on a validated lower-triangle pattern shared by the caller: the analysis,
// factorization and refactorization of a matrix on it give the same bits as on a plain lower
// triangle and run no further structure check; other pattern objects are still compared with
// the analysed one.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "sparse/pattern.hpp"

namespace tovek::numeric::ldlt {
namespace {

bool same_bits(const Vec<double>& x, const Vec<double>& y) {
    return x.size() == y.size() &&
           std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// The lower triangle of a 2-D five-point Laplacian on a k × k grid, shifted on the diagonal
// into indefiniteness so that the factorization pivots.
sparse::CscMatrix<double> grid(std::uint64_t k) {
    sparse::CscMatrix<double> a;
    a.n = k * k;
    a.col_ptr.push_back(0);
    for (std::uint64_t j = 0; j < a.n; ++j) {
        a.row_idx.push_back(j);
        a.values.push_back(4.0 - 1.3 * static_cast<double>(j % 5));
        if (j % k + 1 < k) a.row_idx.push_back(j + 1), a.values.push_back(-1.0);
        if (j + k < a.n) a.row_idx.push_back(j + k), a.values.push_back(-1.0);
        a.col_ptr.push_back(a.row_idx.size());
    }
    return a;
}

TEST(LdltSharedPattern, SameFactorsAsOnAPlainMatrixAndNoFurtherCheck) {
    const auto a = grid(12);
    auto valid = sparse::ValidatedLower::validate(a.n, a.col_ptr, a.row_idx);
    ASSERT_TRUE(valid);
    const sparse::SharedLower<double> m{std::move(*valid), a.values};
    sparse::SharedLower<double> twice = m;
    for (double& v : twice.values) v *= 2.0;
    auto plain_twice = a;
    plain_twice.values = twice.values;
    const SolverSettings settings;
    const Vec<double> b(a.n, 1.0);

    const std::uint64_t before = sparse::structure_checks();
    auto sym = LdltSymbolic::analyze(m, settings);
    ASSERT_TRUE(sym);
    auto f = sym->factor(m, settings);
    ASSERT_TRUE(f);
    const auto x = f->solve(b);
    ASSERT_TRUE(sym->refactor(twice, settings, *f));
    const auto x2 = f->solve(b);
    EXPECT_EQ(sparse::structure_checks(), before);

    auto plain_sym = LdltSymbolic::analyze(a, settings);
    ASSERT_TRUE(plain_sym);
    auto g = plain_sym->factor(a, settings);
    ASSERT_TRUE(g);
    ASSERT_TRUE(x && x2);
    EXPECT_TRUE(same_bits(*x, *g->solve(b)));
    ASSERT_TRUE(plain_sym->refactor(plain_twice, settings, *g));
    EXPECT_TRUE(same_bits(*x2, *g->solve(b)));

    // A value count other than the pattern's is the structure check's length error.
    const sparse::SharedLower<double> short_values{m.pattern, Vec<double>(a.nnz() - 1)};
    for (const auto& e : {LdltSymbolic::analyze(short_values, settings).error(),
                          sym->factor(short_values, settings).error(),
                          sym->refactor(short_values, settings, *f).error()})
        EXPECT_EQ(e.message(), "row_idx and values length mismatch");
}

// Only the analysis' own pattern object, once it has matched the input program, skips the
// comparison: an equal pattern validated apart is compared and factors to the same bits, and a
// pattern of the same order and entry count with one entry moved is refused before the first
// factorization and after the own pattern has been factored more than once.
TEST(LdltSharedPattern, OtherPatternObjectsAreStillCompared) {
    const auto a = grid(12);
    auto own = sparse::ValidatedLower::validate(a.n, a.col_ptr, a.row_idx);
    auto equal = sparse::ValidatedLower::validate(a.n, a.col_ptr, a.row_idx);
    auto moved_rows = a.row_idx;
    ASSERT_EQ(moved_rows[1], 1u);  // column 0 holds rows 0, 1, 12; row 2 is no neighbour of 0
    moved_rows[1] = 2;
    auto moved = sparse::ValidatedLower::validate(a.n, a.col_ptr, moved_rows);
    ASSERT_TRUE(own && equal && moved);
    const sparse::SharedLower<double> m{*own, a.values}, m_equal{*equal, a.values},
        m_moved{*moved, a.values};
    const SolverSettings settings;
    const Vec<double> b(a.n, 1.0);
    const std::string text =
        "factor_numeric: matrix does not match the analyzed pattern";

    auto sym = LdltSymbolic::analyze(m, settings);
    ASSERT_TRUE(sym);
    auto refused = sym->factor(m_moved, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), text);
    auto f = sym->factor(m, settings);
    ASSERT_TRUE(f);
    const auto x = f->solve(b);
    ASSERT_TRUE(sym->refactor(m, settings, *f));
    auto g = sym->factor(m_equal, settings);
    ASSERT_TRUE(x && g);
    EXPECT_TRUE(same_bits(*x, *f->solve(b)));
    EXPECT_TRUE(same_bits(*x, *g->solve(b)));
    refused = sym->factor(m_moved, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), text);
    const auto kept = sym->refactor(m_moved, settings, *f);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(), text);
}

}  // namespace
}  // namespace tovek::numeric::ldlt
