// The KLU path on a validated pattern shared by the analysis, the factors and the kept matrix:
// the same factors as on a plain matrix, no further structure check, and refactorizations that
// compare the pattern only when it is not the factored one.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "sparse/general.hpp"
#include "sparse/pattern.hpp"
#include "support/circuit_gen.hpp"

namespace tovek::numeric::klu {
namespace {

std::shared_ptr<const sparse::ValidatedPattern> pattern_of(const sparse::GeneralCsc<double>& a) {
    auto p = sparse::ValidatedPattern::validate(a.n, a.col_ptr, a.row_idx);
    EXPECT_TRUE(p);
    return std::move(*p);
}

void expect_same_factor(const KluSolver<double>& x, const KluSolver<double>& y) {
    const auto& f = x.factors();
    const auto& g = y.factors();
    EXPECT_EQ(f.perm_r(), g.perm_r());
    EXPECT_EQ(f.perm_c(), g.perm_c());
    EXPECT_EQ(f.row_scale(), g.row_scale());
    EXPECT_EQ(f.li(), g.li());
    EXPECT_EQ(f.lx(), g.lx());
    EXPECT_EQ(f.ui(), g.ui());
    EXPECT_EQ(f.ux(), g.ux());
    EXPECT_EQ(f.diag(), g.diag());
    EXPECT_EQ(f.fx(), g.fx());
}

sparse::GeneralCsc<double> circuit(std::uint64_t seed) {
    tovek::testing::CircuitOptions opt;
    opt.nodes = 300;
    opt.seed = seed;
    return tovek::testing::circuit_matrix<double>(opt);
}

// `a` with the last entry of the first column that allows it moved one row down: another valid
// pattern with as many entries.
sparse::GeneralCsc<double> moved_entry(sparse::GeneralCsc<double> a) {
    for (std::size_t j = 0; j < a.n; ++j) {
        const std::uint64_t end = a.col_ptr[j + 1];
        if (end > a.col_ptr[j] && a.row_idx[end - 1] + 1 < a.n) {
            ++a.row_idx[end - 1];
            return a;
        }
    }
    ADD_FAILURE() << "no entry can move";
    return a;
}

TEST(KluSharedPattern, AnalysisAndFactorShareThePatternAndCheckNothingMore) {
    const auto a = circuit(3);
    const KluSettings settings;
    const sparse::SharedGeneral<double> m{pattern_of(a), a.values};

    const std::uint64_t before = sparse::structure_checks();
    auto sym = KluSymbolic::analyze(m, settings);
    ASSERT_TRUE(sym);
    auto solver = factor(*sym, m, settings);
    ASSERT_TRUE(solver);
    EXPECT_EQ(sparse::structure_checks(), before);
    EXPECT_EQ(sym->pattern(), m.pattern);
    EXPECT_EQ(solver->pattern(), m.pattern);

    auto plain_sym = KluSymbolic::analyze(a, settings);
    ASSERT_TRUE(plain_sym);
    auto plain = factor(*plain_sym, a, settings);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain_sym->pattern(), nullptr);
    EXPECT_EQ(plain->pattern(), nullptr);
    expect_same_factor(*solver, *plain);

    // A value count other than the pattern's is the structure check's length error.
    const sparse::SharedGeneral<double> short_values{m.pattern, Vec<double>(a.nnz() - 1)};
    for (const auto& r : {KluSymbolic::analyze(short_values, settings).error(),
                          factor(*sym, short_values, settings).error()}) {
        EXPECT_EQ(r.message(), "GeneralCsc: row_idx/values length mismatch");
    }
}

TEST(KluSharedPattern, RefactorOnTheFactoredPatternMatchesThePlainRefactor) {
    const auto a = circuit(5);
    const KluSettings settings;
    sparse::SharedGeneral<double> m{pattern_of(a), a.values};
    auto sym = KluSymbolic::analyze(m, settings);
    ASSERT_TRUE(sym);
    auto shared = factor(*sym, m, settings);
    auto plain = factor(*sym, a, settings);
    ASSERT_TRUE(shared && plain);

    auto b = a;
    for (std::size_t p = 0; p < b.values.size(); ++p) b.values[p] *= 1.0 + 0.01 * double(p % 7);
    m.values = b.values;
    const std::uint64_t before = sparse::structure_checks();
    ASSERT_TRUE(shared->refactor(m));
    EXPECT_EQ(sparse::structure_checks(), before);
    ASSERT_TRUE(plain->refactor(b));
    expect_same_factor(*shared, *plain);

    // An equal pattern held elsewhere is compared once and accepted.
    const sparse::SharedGeneral<double> twin{pattern_of(a), b.values};
    EXPECT_TRUE(shared->refactor(twin));

    // Another valid pattern with as many entries is refused, and the factor then refuses to
    // solve until a refactorization succeeds.
    const auto other = moved_entry(a);
    ASSERT_TRUE(other.validate());
    ASSERT_NE(other.row_idx, a.row_idx);
    const sparse::SharedGeneral<double> moved{pattern_of(other), b.values};
    const auto refused = shared->refactor(moved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), pattern_mismatch().message());
    EXPECT_EQ(shared->state(), KluSolver<double>::State::RefactorFailed);
    EXPECT_TRUE(shared->refactor(m));
    EXPECT_EQ(shared->state(), KluSolver<double>::State::Usable);
}

TEST(KluSharedPattern, FactorOnASharedAnalysisHoldsItInsteadOfCopies) {
    const auto a = circuit(7);
    const KluSettings settings;
    const sparse::SharedGeneral<double> m{pattern_of(a), a.values};
    auto analysed = KluSymbolic::analyze(m, settings);
    ASSERT_TRUE(analysed);
    const auto sym = std::make_shared<const KluSymbolic>(std::move(*analysed));
    ASSERT_GT(sym->n_blocks(), 1u);

    auto held = factor(sym, m, settings);
    auto copied = factor(*sym, m, settings);
    ASSERT_TRUE(held && copied);
    EXPECT_EQ(held->factors().analysis(), sym);
    EXPECT_EQ(copied->factors().analysis(), nullptr);
    EXPECT_EQ(held->factors().perm_c().data(), sym->perm_c.data());
    EXPECT_EQ(held->factors().block_ptr().data(), sym->block_ptr.data());
    expect_same_factor(*held, *copied);
    EXPECT_EQ(held->factors().block_ptr(), copied->factors().block_ptr());
    EXPECT_EQ(copied->heap_bytes() - held->heap_bytes(),
              8 * (copied->factors().perm_c().capacity() +
                   copied->factors().block_ptr().capacity()));

    // The refactorization reads the blocks and the column order from the held analysis.
    auto b = m;
    for (double& v : b.values) v *= 1.5;
    ASSERT_TRUE(held->refactor(b));
    ASSERT_TRUE(copied->refactor(b));
    expect_same_factor(*held, *copied);
    const std::vector<double> rhs(a.n, 1.0);
    EXPECT_EQ(*held->solve(rhs), *copied->solve(rhs));
}

}  // namespace
}  // namespace tovek::numeric::klu
