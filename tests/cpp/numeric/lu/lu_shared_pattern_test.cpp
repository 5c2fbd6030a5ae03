// The LU path on a validated pattern shared by the caller: the analysis, factorization and
// refactorization of a matrix on it give the same bits as on a plain matrix and run no further
// structure check.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "numeric/lu/lu_solver.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "sparse/general.hpp"
#include "sparse/pattern.hpp"
#include "support/circuit_gen.hpp"

namespace tovek::numeric::lu {
namespace {

bool same_bits(const Vec<double>& x, const Vec<double>& y) {
    return x.size() == y.size() &&
           std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

TEST(LuSharedPattern, SameFactorsAsOnAPlainMatrixAndNoFurtherCheck) {
    tovek::testing::CircuitOptions opt;
    opt.nodes = 300;
    opt.seed = 5;
    const auto a = tovek::testing::circuit_matrix<double>(opt);
    auto valid = sparse::ValidatedPattern::validate(a.n, a.col_ptr, a.row_idx);
    ASSERT_TRUE(valid);
    const sparse::SharedGeneral<double> m{std::move(*valid), a.values};
    sparse::SharedGeneral<double> twice = m;
    for (double& v : twice.values) v *= 2.0;
    auto plain_twice = a;
    plain_twice.values = twice.values;
    const SolverSettings settings;
    const Vec<double> b(a.n, 1.0);

    const std::uint64_t before = sparse::structure_checks();
    auto sym = LuSymbolic::analyze(m, settings);
    ASSERT_TRUE(sym);
    auto f = (*sym)->factor(m, settings);
    ASSERT_TRUE(f);
    const auto x = f->solve(b);
    ASSERT_TRUE((*sym)->refactor(twice, settings, *f));
    const auto x2 = f->solve(b);
    EXPECT_EQ(sparse::structure_checks(), before);

    auto plain_sym = LuSymbolic::analyze(a, settings);
    ASSERT_TRUE(plain_sym);
    auto g = (*plain_sym)->factor(a, settings);
    ASSERT_TRUE(g);
    ASSERT_TRUE(x && x2);
    EXPECT_TRUE(same_bits(*x, *g->solve(b)));
    ASSERT_TRUE((*plain_sym)->refactor(plain_twice, settings, *g));
    EXPECT_TRUE(same_bits(*x2, *g->solve(b)));
    EXPECT_EQ(f->factor_nnz(), g->factor_nnz());

    // A value count other than the pattern's is the structure check's length error.
    const sparse::SharedGeneral<double> short_values{m.pattern, Vec<double>(a.nnz() - 1)};
    for (const auto& e : {LuSymbolic::analyze(short_values, settings).error(),
                          (*sym)->factor(short_values, settings).error(),
                          (*sym)->refactor(short_values, settings, *f).error()})
        EXPECT_EQ(e.message(), "GeneralCsc: row_idx/values length mismatch");
}

}  // namespace
}  // namespace tovek::numeric::lu
