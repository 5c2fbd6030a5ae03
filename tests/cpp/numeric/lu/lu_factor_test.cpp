// The numeric entry of the LU path: the pattern check before and after the input program
// exists, order 0 without a pool, the pivot floor measured on the scaled values, the one-pass
// two-sided scaling, and the row record mapped back to the rows of A.

#include "numeric/lu/lu_factor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/lu/lu_solver.hpp"
#include "parallel/pool.hpp"
#include "support/convection_diffusion.hpp"
#include "numeric/lu/lu_fixtures.hpp"
#include "support/random_sparse.hpp"

namespace {

using namespace tovek;
using namespace tovek::numeric::lu;
using tovek::numeric::PivotPolicy;
using tovek::numeric::SolverSettings;
using tovek::testing::general_of;
using tovek::testing::tridiagonal;
using tovek::testing::with_threads;

const std::string pattern_text =
    "invalid input: factor_general_lu_numeric: matrix does not match the analyzed pattern";

std::shared_ptr<const LuSymbolic> analyze(const sparse::GeneralCsc<double>& a,
                                          const SolverSettings& s = {}) {
    auto sym = LuSymbolic::analyze(a, s);
    EXPECT_TRUE(sym.has_value());
    return *sym;
}

Result<LuNumeric<double>> factor(const LuSymbolic& sym, const sparse::GeneralCsc<double>& a,
                                 const SolverSettings& s = {}) {
    LuPools<double> pools;
    return factor_general_lu_numeric<double>(sym, a, s, std::nullopt, pools);
}

TEST(LuFactorEntry, RefusesAnotherPatternBeforeAndAfterTheProgramExists) {
    SolverSettings s;
    s.matching.enabled = false;
    s.amalgamation.nemin = 1;  // one column per supernode: (5, 0) is no diagonal-block entry
    s.amalgamation.relax.reset();
    const auto a = tovek::testing::tridiagonal(12);
    // Same size, one entry moved from (1, 0) to (5, 0): outside the analysed structure, so it
    // has no panel slot and must never be written.
    auto moved = a;
    moved.row_idx[1] = 5;
    auto one_more = tovek::testing::tridiagonal(12);
    one_more.row_idx.insert(one_more.row_idx.begin() + 2, 2);
    one_more.values.insert(one_more.values.begin() + 2, 1.0);
    for (std::size_t j = 1; j < one_more.col_ptr.size(); ++j) ++one_more.col_ptr[j];

    struct Case {
        const char* name;
        const sparse::GeneralCsc<double>& m;
    };
    for (const bool program_first : {false, true}) {
        const auto sym = analyze(a, s);
        if (program_first) ASSERT_TRUE(factor(*sym, a, s).has_value());
        for (const Case& c : {Case{"moved entry", moved}, Case{"one more entry", one_more}}) {
            SCOPED_TRACE(std::string(c.name) + (program_first ? " after" : " before"));
            const auto r = factor(*sym, c.m, s);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), pattern_text);
        }
        // The refused matrix built no program; the analysed one still factors.
        EXPECT_EQ(sym->input_program_if_built() != nullptr, program_first);
        EXPECT_TRUE(factor(*sym, a, s).has_value());
    }
}

TEST(LuFactorEntry, ValidationComesFirst) {
    const auto a = tovek::testing::tridiagonal(5);
    const auto sym = analyze(a);
    auto broken = a;
    broken.row_idx[0] = 99;  // row beyond n: the validation's own text, unchanged
    const auto r = factor(*sym, broken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), broken.validate().error().message());
}

TEST(LuFactorEntry, OrderZeroGivesTheEmptyFactorWithoutAPool) {
    const sparse::GeneralCsc<double> a{{0}, {}, {}, 0};
    SolverSettings s;
    s.threads = {parallel::Threads::Fixed, 3};
    s.pivoting.policy = {PivotPolicy::ForceAccept, 0.0};
    const auto sym = analyze(a, s);
    std::optional<Result<LuNumeric<double>>> out;
    std::size_t pools_built = 1;

    std::thread([&] {
        out.emplace(factor(*sym, a, s));
        pools_built = parallel::thread_pool_cache().entries().size();
    }).join();

    ASSERT_TRUE(out && *out);
    EXPECT_EQ(pools_built, 0u);
    const LuNumeric<double>& f = **out;
    EXPECT_EQ(f.l.col_ptr, (Vec<std::uint32_t>{0}));
    EXPECT_EQ(f.u.col_ptr, (Vec<std::uint32_t>{0}));
    EXPECT_TRUE(f.row_perm.empty() && f.col_perm.empty() && f.parents.empty());
    EXPECT_TRUE(f.row_scale.empty() && f.col_scale.empty());
    EXPECT_EQ(f.n_perturbed + f.stored_zeros, 0u);
}

TEST(LuFactorEntry, TwoSidedScalingOfEmptyZeroAndInfiniteLines) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row 3 is empty, column 2 holds a stored zero only, row 1 and column 1 hold an infinity,
    // row 4 and column 4 a NaN next to a 16.
    const auto a = general_of(5, {{{0, 0}, 4.0},
                                  {{1, 1}, inf},
                                  {{0, 1}, -1.0},
                                  {{2, 2}, 0.0},
                                  {{4, 3}, 9.0},
                                  {{4, 4}, nan},
                                  {{2, 4}, 16.0}});
    Vec<double> fr, fc;

    numeric::lu::two_sided_scaling(a, fr, fc);

    EXPECT_EQ(fr, (Vec<double>{0.5, 1.0, 0.25, 1.0, 1.0 / 3.0}));
    EXPECT_EQ(fc, (Vec<double>{0.5, 1.0, 1.0, 1.0 / 3.0, 0.25}));
}

TEST(LuFactorEntry, ForceAcceptFloorFollowsTheScaledValues) {
    // Scaled pivots are O(1) whatever the matrix's own magnitude: 10^20·A must factor with no
    // lifted pivot, exactly like A, and solve it. A floor taken from the unscaled maximum
    // (2.2e4 here) would lift every pivot and return a wrong factor as a success.
    SolverSettings s;
    s.pivoting.policy = {PivotPolicy::ForceAccept, 0.0};
    const auto a = tovek::testing::convection_diffusion<double>(8, 20.0);
    auto big = a;
    for (double& v : big.values) v *= 1e20;
    const auto sym = analyze(a, s);
    const sparse::GeneralCsc<double>* const matrices[] = {&a, &big};
    for (const sparse::GeneralCsc<double>* m : matrices) {
        const auto h = sym->factor<double>(*m, s);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->pivots().n_perturbed, 0u);
        const std::vector<double> x_true(m->n, 1.0);
        std::vector<double> b(m->n);
        m->matvec(std::span<const double>(x_true), std::span<double>(b));
        const auto x = h->solve(b);
        ASSERT_TRUE(x.has_value());
        for (double v : *x) EXPECT_NEAR(v, 1.0, 1e-10);
    }
}

TEST(LuFactorEntry, StaticFloorAndZeroPivots) {
    // Column 3 is zero: exact fails, a positive floor lifts once, a floor of 0 (also given as
    // −1 or NaN) accepts the zero pivot — and the handle then refuses every solve.
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, double>> e;
    for (std::size_t i = 0; i < 6; ++i)
        if (i != 3) e.push_back({{i, i}, 2.0});
    e.push_back({{3, 1}, 1.0});
    SolverSettings s;
    s.matching.enabled = false;
    const auto a = general_of(6, e);
    const auto sym = analyze(a, s);
    struct Case {
        const char* name;
        PivotPolicy policy;
        bool ok;
        std::uint64_t lifted, zero;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{"exact", {PivotPolicy::Exact, 0.0}, false, 0, 0},
                          Case{"static 1e-8", {PivotPolicy::Static, 1e-8}, true, 1, 0},
                          Case{"static -1", {PivotPolicy::Static, -1.0}, true, 0, 1},
                          Case{"static NaN", {PivotPolicy::Static, nan}, true, 0, 1},
                          Case{"force accept", {PivotPolicy::ForceAccept, 0.0}, true, 1, 0}}) {
        SCOPED_TRACE(c.name);
        s.pivoting.policy = c.policy;
        const auto f = factor(*sym, a, s);
        ASSERT_EQ(f.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(f.error().kind(), ErrorKind::RankDeficient);
            continue;
        }
        EXPECT_EQ(f->n_perturbed, c.lifted);
        EXPECT_EQ(f->n_zero_pivots, c.zero);
        const auto h = sym->factor<double>(a, s);
        ASSERT_TRUE(h.has_value());
        const auto x = h->solve(std::vector<double>(6, 1.0));
        EXPECT_EQ(x.has_value(), c.zero == 0);
        if (!x) {
            EXPECT_EQ(x.error().kind(), ErrorKind::RankDeficient);
        }
    }
}

TEST(LuFactorEntry, NonFiniteValuesAreRefusedAtTheirColumnOfA) {
    // With and without the row matching: the first NaN or infinite entry in storage order
    // names its column, as KLU's refusal does; no factor is returned.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::pair<std::size_t, std::size_t> at;
        double value;
        std::uint64_t column;
    };
    for (const bool matching : {true, false}) {
        SolverSettings s;
        s.matching.enabled = matching;
        const auto good = tridiagonal(6);
        const auto sym = analyze(good, s);
        for (const Case& c : {Case{"+inf above the diagonal", {0, 1}, inf, 1},
                              Case{"-inf on the diagonal", {4, 4}, -inf, 4},
                              Case{"NaN below the diagonal", {3, 2}, nan, 2},
                              Case{"NaN last", {5, 5}, nan, 5}}) {
            SCOPED_TRACE(::testing::Message() << c.name << (matching ? " matched" : ""));
            auto a = good;
            for (std::uint64_t k = a.col_ptr[c.at.second]; k < a.col_ptr[c.at.second + 1]; ++k)
                if (a.row_idx[k] == c.at.first) a.values[k] = c.value;

            const auto f = factor(*sym, a, s);
            const auto h = sym->factor<double>(a, s);

            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error(), TovekError::numerically_singular(c.column));
            ASSERT_FALSE(h.has_value());
            EXPECT_EQ(h.error().display(),
                      "numerically singular at column " + std::to_string(c.column));
        }
    }
}

TEST(LuFactorEntry, SubnormalMatricesScaleIntoRangeAndSolve) {
    // Row and column maxima below the smallest normal number: 1/sqrt of them would overflow
    // the product of two scale factors. Both matrices solve to x = 1 to working accuracy.
    auto grid = tovek::testing::convection_diffusion<double>(10, 1.0);
    for (double& v : grid.values) v *= 1e-310;
    const auto one = general_of(1, {{{0, 0}, 1e-310}});
    for (const bool matching : {true, false}) {
        SolverSettings s;
        s.matching.enabled = matching;
        const sparse::GeneralCsc<double>* const matrices[] = {&grid, &one};
        for (const sparse::GeneralCsc<double>* m : matrices) {
            SCOPED_TRACE(::testing::Message() << m->n << (matching ? " matched" : ""));
            const auto h = analyze(*m, s)->factor<double>(*m, s);
            ASSERT_TRUE(h.has_value());
            const std::vector<double> x_true(m->n, 1.0);
            std::vector<double> b(m->n);
            m->matvec(std::span<const double>(x_true), std::span<double>(b));

            const auto x = h->solve(b);

            ASSERT_TRUE(x.has_value());
            for (double v : *x) EXPECT_NEAR(v, 1.0, 1e-9);
        }
    }
}

TEST(LuFactorEntry, TheLowestFailingSupernodeReportsOnEveryWorkerCount) {
    // Seven independent 3 x 3 blocks, each its own supernode. Blocks 1, 3 and 5 have subnormal
    // diagonals: without pivoting their first pivot's reciprocal overflows. Whatever the worker
    // count, the error names the first column of the failing block that comes first in the
    // factor order.
    const double tiny = 1e-310;
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, double>> e;
    for (std::size_t b = 0; b < 7; ++b)
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                e.push_back({{3 * b + i, 3 * b + j},
                             i != j ? 1.0 : (b % 2 == 1 ? tiny : 4.0 + double(i))});
    const auto a = general_of(21, e);
    SolverSettings s;
    s.matching.enabled = false;
    s.pivoting.threshold = 0.0;
    const auto sym = analyze(a, s);
    const auto& perm = sym->analysis().body()->symbolic.perm;
    std::uint64_t expected = 0;
    for (std::uint64_t p = 0; p < perm.size(); ++p)
        if ((perm[p] / 3) % 2 == 1) {
            expected = perm[p];
            break;
        }

    for (const std::uint64_t workers : {1, 2, 8}) {
        SolverSettings t = with_threads(workers);
        t.matching.enabled = false;
        t.pivoting.threshold = 0.0;
        for (int rep = 0; rep < 20; ++rep) {
            const auto f = factor(*sym, a, t);

            ASSERT_FALSE(f.has_value());
            ASSERT_EQ(f.error(), TovekError::numerically_singular(expected)) << workers;
        }
    }
}

TEST(LuFactorEntry, MatchedRowsAreRowsOfA) {
    // Rows shifted cyclically: every diagonal entry is zero, so the row matching runs.
    tovek::testing::SparseOptions opt;
    opt.density = 0.05;
    opt.dominant_diagonal = true;
    const auto r = tovek::testing::random_general<double>(60, 3, opt);
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, double>> e;
    for (std::size_t j = 0; j < r.n; ++j)
        for (std::uint64_t k = r.col_ptr[j]; k < r.col_ptr[j + 1]; ++k)
            e.push_back({{(r.row_idx[k] + 7) % r.n, j}, r.values[k]});
    const auto a = general_of(r.n, e);
    const auto sym = analyze(a);
    ASSERT_TRUE(sym->row_matching().has_value());

    const auto f = factor(*sym, a);

    ASSERT_TRUE(f.has_value());
    std::vector<std::uint64_t> rows(f->row_perm.begin(), f->row_perm.end());
    std::sort(rows.begin(), rows.end());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], i);
    EXPECT_EQ(f->row_scale, sym->row_matching()->row_scale);
    EXPECT_EQ(f->col_scale, sym->row_matching()->col_scale);
}

}  // namespace
