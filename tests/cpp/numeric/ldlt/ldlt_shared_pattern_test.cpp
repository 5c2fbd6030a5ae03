// The L D L^T path on a validated lower-triangle pattern shared by the caller: the analysis,
// factorization and refactorization of a matrix on it give the same bits as on a plain lower
// triangle and run no further structure check.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

}  // namespace
}  // namespace tovek::numeric::ldlt
