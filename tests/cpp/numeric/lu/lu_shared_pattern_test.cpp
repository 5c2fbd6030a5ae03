// The LU path on a validated pattern shared by the caller: the analysis, factorization and
// refactorization of a matrix on it give the same bits as on a plain matrix and run no further
// structure check; other pattern objects are still compared with the analysed one.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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

// Only the analysis' own pattern object, once it has matched the input program, skips the
// comparison: an equal pattern validated apart is compared and factors to the same bits, and
// the transposed pattern (the same order and entry count) is refused by the factorization and
// the refactorization, after the own pattern has been factored more than once.
TEST(LuSharedPattern, OtherPatternObjectsAreStillCompared) {
    tovek::testing::CircuitOptions opt;
    opt.nodes = 300;
    opt.seed = 5;
    const auto a = tovek::testing::circuit_matrix<double>(opt);
    // The transpose, column by column (rows ascending).
    Vec<std::uint64_t> t_ptr(a.n + 1, 0), t_rows(a.nnz());
    for (std::uint64_t i : a.row_idx) ++t_ptr[i + 1];
    for (std::uint64_t j = 0; j < a.n; ++j) t_ptr[j + 1] += t_ptr[j];
    {
        Vec<std::uint64_t> next(t_ptr.begin(), t_ptr.end() - 1);
        for (std::uint64_t j = 0; j < a.n; ++j)
            for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k)
                t_rows[next[a.row_idx[k]]++] = j;
    }
    ASSERT_NE(t_rows, a.row_idx);  // an unsymmetric pattern
    auto own = sparse::ValidatedPattern::validate(a.n, a.col_ptr, a.row_idx);
    auto equal = sparse::ValidatedPattern::validate(a.n, a.col_ptr, a.row_idx);
    auto transposed = sparse::ValidatedPattern::validate(a.n, t_ptr, t_rows);
    ASSERT_TRUE(own && equal && transposed);
    const sparse::SharedGeneral<double> m{*own, a.values}, m_equal{*equal, a.values},
        m_transposed{*transposed, a.values};
    const SolverSettings settings;
    const Vec<double> b(a.n, 1.0);
    const std::string text =
        "factor_general_lu_numeric: matrix does not match the analyzed pattern";

    auto sym = LuSymbolic::analyze(m, settings);
    ASSERT_TRUE(sym);
    auto f = (*sym)->factor(m, settings);
    ASSERT_TRUE(f);
    const auto x = f->solve(b);
    ASSERT_TRUE((*sym)->refactor(m, settings, *f));
    auto g = (*sym)->factor(m_equal, settings);
    ASSERT_TRUE(x && g);
    EXPECT_TRUE(same_bits(*x, *f->solve(b)));
    EXPECT_TRUE(same_bits(*x, *g->solve(b)));
    auto refused = (*sym)->factor(m_transposed, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), text);
    const auto kept = (*sym)->refactor(m_transposed, settings, *f);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(), text);
}

}  // namespace
}  // namespace tovek::numeric::lu
