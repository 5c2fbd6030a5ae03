// split: real, complex
#include "numeric/direct.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "numeric/krylov/operator.hpp"
#include "numeric/refine.hpp"
#include "support/dense_lu.hpp"
#include "support/recording_sink.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric {
namespace {

using testing::DenseLu;
using testing::make_scalar;

// Checked at compile time: the factor type meets the solve, factorization and preconditioner
// concepts for its own scalar, and a float factor does not pass as a core for double.
static_assert(SolveCore<DenseLu<double>, double>);
static_assert(krylov::Factorization<DenseLu<std::complex<float>>, std::complex<float>>);
static_assert(krylov::Preconditioner<DenseLu<float>, float>);
static_assert(!SolveCore<DenseLu<float>, double>);

#ifndef TOVEK_TEST_SCALARS_COMPLEX  // an untyped test runs in the real half only
// The expected length is n·nrhs, with two special cases. Zero columns are refused and reported as
// if one column had been expected, hence 3 for n = 3. A product that overflows is reported as the
// largest 64-bit value.
TEST(Check, AcceptsExactBlocksAndNamesExpectedAndGivenLengths) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::string_view name;
        std::size_t n, len, nrhs;
        std::string error;  // empty: success
    };
    // The overflow cases are chosen so that a wrapped product would match the given length: 2^32 ·
    // 2^32 wraps to 0, and (2^63 + 1) · 2 wraps to 2. Only an overflow check made apart from the
    // comparison refuses them.
    const Case cases[] = {
        {"one column", 3, 3, 1, ""},
        {"two columns", 3, 6, 2, ""},
        {"empty system, columns given", 0, 0, 4, ""},
        {"largest length", max, max, 1, ""},
        {"no columns", 3, 6, 0, "dimension mismatch: expected 3, got 6"},
        {"no columns of an empty system", 0, 0, 0, "dimension mismatch: expected 0, got 0"},
        {"one entry short", 3, 5, 2, "dimension mismatch: expected 6, got 5"},
        {"one entry over", 3, 7, 2, "dimension mismatch: expected 6, got 7"},
        {"n·nrhs overflows", std::size_t{1} << 32, 0, std::size_t{1} << 32,
         "dimension mismatch: expected 18446744073709551615, got 0"},
        {"overflow cannot alias a length", (std::size_t{1} << 63) + 1, 2, 2,
         "dimension mismatch: expected 18446744073709551615, got 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto result = check(c.n, c.len, c.nrhs);

        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), ErrorKind::DimensionMismatch);
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
}
#endif

// A = [[4+i, 1, 0], [2, 5−i, 1+2i], [0, 1, 3+0.5i]] (imaginary parts dropped for reals).
template <Scalar T>
Vec<T> matrix_a() {
    // Stored by columns: the first three values are column 0, so entry (i, j) sits at i + 3·j.
    return {make_scalar<T>(4, 1), make_scalar<T>(2),     make_scalar<T>(0),
            make_scalar<T>(1),    make_scalar<T>(5, -1), make_scalar<T>(1),
            make_scalar<T>(0),    make_scalar<T>(1, 2),  make_scalar<T>(3, 0.5)};
}

template <Scalar T>
Vec<T> block_b() {  // two right-hand sides
    // The columns follow each other, so entries 0 to 2 are the first right-hand side and 3 to 5
    // the second.
    return {make_scalar<T>(1, -1), make_scalar<T>(2),    make_scalar<T>(-3, 0.5),
            make_scalar<T>(0.5),   make_scalar<T>(0, 1), make_scalar<T>(4)};
}

// Largest magnitude among the entries of A·x − b, or of Aᵀ·x − b when transpose is set. The
// transpose only swaps the indices and does not conjugate, which matters for the complex scalars.
template <Scalar T>
double max_residual(const Vec<T>& a, std::span<const T> x, std::span<const T> b, bool transpose) {
    double worst = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        T ax{};
        for (std::size_t j = 0; j < 3; ++j)
            ax = tovek::add(ax, tovek::mul(transpose ? a[j + 3 * i] : a[i + 3 * j], x[j]));
        worst = std::max(worst, tovek::magnitude(tovek::sub(ax, b[i])));
    }
    return worst;
}

template <class T>
class DirectSolve : public ::testing::Test {
protected:
    // Declared before lu_, whose initializer reads it; members are initialized in the order of
    // declaration.
    Vec<T> a_ = matrix_a<T>();
    DenseLu<T> lu_ = DenseLu<T>::factor(3, a_);
};
TYPED_TEST_SUITE(DirectSolve, testing::Scalars, testing::ScalarNames);

TYPED_TEST(DirectSolve, SolvesPlainManyAndTransposedSystems) {
    using T = TypeParam;
    const Vec<T> b = block_b<T>();
    const std::span<const T> b0(b.data(), 3), b1(b.data() + 3, 3);

    const auto x = solve(this->lu_, b0, 1, false);
    const auto xt = solve(this->lu_, b0, 1, true);
    const auto many = solve(this->lu_, std::span<const T>(b), 2, false);
    const auto x1 = solve(this->lu_, b1, 1, false);

    ASSERT_TRUE(x && xt && many && x1);
    // One tolerance serves each scalar type, since testing::tol is chosen per type.
    const double tol = 20 * testing::tol<T>();
    EXPECT_LE(max_residual<T>(this->a_, *x, b0, false), tol);
    EXPECT_LE(max_residual<T>(this->a_, *xt, b0, true), tol);
    EXPECT_GT(max_residual<T>(this->a_, *xt, b0, false), 0.1);  // really the transpose
    ASSERT_EQ(many->size(), 6u);
    // A block solve must give exactly the values of separate solves, column by column, so the
    // comparison has no tolerance.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*many)[i], (*x)[i]);
        EXPECT_EQ((*many)[3 + i], (*x1)[i]);
    }
}

// A block counts as one call with as many right-hand sides as it has columns: 2 calls here, and 2
// + 1 = 3 right-hand sides. The transposed solve counts like the plain one, and the diagnostics
// must report the same totals.
TYPED_TEST(DirectSolve, CountsEachSuccessfulSolveOnce) {
    using T = TypeParam;
    const Vec<T> b = block_b<T>();

    ASSERT_TRUE(solve(this->lu_, std::span<const T>(b), 2, false));
    ASSERT_TRUE(solve(this->lu_, std::span<const T>(b).first(3), 1, true));

    const SolveTotals totals = this->lu_.counter().snapshot();
    EXPECT_EQ(totals.calls, 2u);
    EXPECT_EQ(totals.rhs, 3u);
    EXPECT_EQ(totals.refine_steps, 0u);
    EXPECT_GE(totals.wall_ms, 0.0);
    EXPECT_EQ(this->lu_.diagnostics().solves, totals);
}

TYPED_TEST(DirectSolve, RejectsBadLengthsBeforeSolving) {
    using T = TypeParam;
    const Vec<T> b = block_b<T>();
    struct Case {
        std::string_view name;
        std::size_t len, nrhs;
        std::uint64_t expected;
    };
    // The expected lengths follow the rule of check for n = 3: zero columns report 3, and two
    // columns need 6 entries.
    const Case cases[] = {
        {"no columns", 6, 0, 3},
        {"no columns, empty block", 0, 0, 3},
        {"one entry short", 5, 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto x = solve(this->lu_, std::span<const T>(b).first(c.len), c.nrhs, false);

        ASSERT_FALSE(x);
        EXPECT_EQ(x.error(), TovekError::dimension_mismatch(c.expected, c.len));
    }
    // No raw call was made, so the length is checked before the factor is reached, and a refused
    // call leaves the totals at their initial values.
    EXPECT_EQ(this->lu_.raw_calls(), 0u);
    EXPECT_EQ(this->lu_.counter().snapshot(), SolveTotals{});
}

// Covers the three ways into a factor: solve, solve_refined and apply. Each must hand back the
// factor's own error unchanged.
TYPED_TEST(DirectSolve, PassesAFactorErrorThroughAndRecordsNothing) {
    using T = TypeParam;
    const auto refusal =
        TovekError::invalid_input("the last refactorization failed; refactor before solving");
    const auto failing = DenseLu<T>::failing(3, refusal);
    const Vec<T> b = block_b<T>();
    const auto a = testing::general_from_dense<T>(3, this->a_);
    const GeneralCscRefineOperator<T> op(a);

    const auto x = solve(failing, std::span<const T>(b), 2, false);
    const auto refined = solve_refined(failing, op, std::span<const T>(b).first(3), {});
    // Filled with 7 so that a write to the output by the failed apply would show.
    Vec<T> z(3, make_scalar<T>(7));
    const auto applied = apply(failing, std::span<const T>(b).first(3), std::span<T>(z));

    ASSERT_FALSE(x);
    EXPECT_EQ(x.error(), refusal);
    ASSERT_FALSE(refined);
    EXPECT_EQ(refined.error(), refusal);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), refusal);
    EXPECT_EQ(z, Vec<T>(3, make_scalar<T>(7)));
    // Each entry point reached the factor exactly once, so the refined solve did not try again
    // after the refusal. Raw calls count attempts, while the counter records successes and stays
    // empty.
    EXPECT_EQ(failing.raw_calls(), 3u);
    EXPECT_EQ(failing.counter().snapshot(), SolveTotals{});
}

TYPED_TEST(DirectSolve, ConcurrentSolvesAllCount) {
    using T = TypeParam;
    const Vec<T> b = block_b<T>();
    const auto expected = solve(this->lu_, std::span<const T>(b), 2, false);
    ASSERT_TRUE(expected);

    std::vector<std::thread> threads;
    // The threads only count mismatches, and the assertions run on the main thread after the join.
    std::atomic<int> mismatches = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 25; ++k) {
                const auto x = solve(this->lu_, std::span<const T>(b), 2, false);
                if (!x || *x != *expected) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(mismatches.load(), 0);
    // One solve for the expected values plus 4 threads of 25 solves gives 101 calls. With two
    // columns each that is 202 right-hand sides, and a lost update would show as a smaller total.
    EXPECT_EQ(this->lu_.counter().snapshot().calls, 101u);
    EXPECT_EQ(this->lu_.counter().snapshot().rhs, 202u);
}

// The factor is diag(4, 4) while the matrix is diag(2, 2): each correction halves the error
// exactly, so the iterates and backward errors are exact binary fractions in every scalar type.
// With b = (1, 1): x0 = b/4 measures ω = 1/3, x1 = 3b/8 measures 1/7, x2 = 7b/16 measures 1/15.
template <class T>
class RefinedSolve : public ::testing::Test {
protected:
    Vec<T> four_ = {make_scalar<T>(4), make_scalar<T>(0), make_scalar<T>(0), make_scalar<T>(4)};
    Vec<T> two_ = {make_scalar<T>(2), make_scalar<T>(0), make_scalar<T>(0), make_scalar<T>(2)};
    DenseLu<T> lu_ = DenseLu<T>::factor(2, four_);
    // The operator below is built from this matrix, so a_ has to be declared before op_.
    sparse::GeneralCsc<T> a_ = testing::general_from_dense<T>(2, two_);
    GeneralCscRefineOperator<T> op_{a_};
    Vec<T> b_ = Vec<T>(2, make_scalar<T>(1));
};
TYPED_TEST_SUITE(RefinedSolve, testing::Scalars, testing::ScalarNames);

TYPED_TEST(RefinedSolve, RecordsOneCallWithTheCorrectionsApplied) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        RefinePolicy policy;
        RefineOutcome outcome;
        double x;
        std::size_t raw_calls;
    };
    // The backward error is |b − A·x| / (|A|·|x| + |b|), taken per entry. For x = 1/4 this is 0.5
    // / 1.5 = 1/3, and for x = 3/8 it is 0.25 / 1.75 = 1/7. With a target of 0.2 the first fails
    // and the second passes, so the middle case stops after one of its three allowed steps.
    const Case cases[] = {
        {"zero steps", {.steps = 0, .target = 0.0}, {0, 1.0 / 3, false}, 0.25, 1},
        {"target met after one correction",
         {.steps = 3, .target = 0.2},
         {1, 1.0 / 7, true},
         0.375,
         2},
        {"budget spent", {.steps = 2, .target = 0.0}, {2, 1.0 / 15, false}, 0.4375, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh factor for each case, so that its totals and raw calls start at zero.
        const auto lu = DenseLu<T>::factor(2, this->four_);

        const auto refined = solve_refined(lu, this->op_, std::span<const T>(this->b_), c.policy);

        ASSERT_TRUE(refined);
        const auto& [x, outcome] = *refined;
        EXPECT_EQ(outcome.steps, c.outcome.steps);
        EXPECT_DOUBLE_EQ(outcome.backward_error, c.outcome.backward_error);
        EXPECT_EQ(outcome.reached, c.outcome.reached);
        EXPECT_EQ(x, Vec<T>(2, make_scalar<T>(c.x)));
        const SolveTotals totals = lu.counter().snapshot();
        // The whole refinement counts as one call with one right-hand side. The corrections appear
        // only in refine_steps, although each of them costs a raw call, which makes raw_calls one
        // more than the steps.
        EXPECT_EQ(totals.calls, 1u);
        EXPECT_EQ(totals.rhs, 1u);
        EXPECT_EQ(totals.refine_steps, c.outcome.steps);
        EXPECT_EQ(lu.raw_calls(), c.raw_calls);
    }
}

TYPED_TEST(RefinedSolve, RejectsAWrongRightHandSideBeforeSolving) {
    using T = TypeParam;
    // Three entries for a factor of order 2, which must be refused before the factor is used.
    const Vec<T> b(3, make_scalar<T>(1));

    const auto refined = solve_refined(this->lu_, this->op_, std::span<const T>(b), {});

    ASSERT_FALSE(refined);
    EXPECT_EQ(refined.error(), TovekError::dimension_mismatch(2, 3));
    EXPECT_EQ(this->lu_.raw_calls(), 0u);
}

TYPED_TEST(RefinedSolve, RejectsAnOperatorOfAnotherOrderAfterTheFirstSolve) {
    using T = TypeParam;
    // This all-ones matrix is singular, which does no harm because it only backs the operator and
    // is not factored.
    const Vec<T> three(9, make_scalar<T>(1));
    const auto other = testing::general_from_dense<T>(3, three);
    const GeneralCscRefineOperator<T> op(other);

    const auto refined = solve_refined(this->lu_, op, std::span<const T>(this->b_), {.steps = 2});

    ASSERT_FALSE(refined);
    EXPECT_EQ(refined.error(), TovekError::dimension_mismatch(2, 3));
    // The first solve needs just the factor and b, so it runs before the operator's order is
    // compared. The call still fails as a whole and must not be recorded.
    EXPECT_EQ(this->lu_.raw_calls(), 1u);
    EXPECT_EQ(this->lu_.counter().snapshot(), SolveTotals{});
}

#ifndef TOVEK_TEST_SCALARS_COMPLEX  // an untyped test runs in the real half only
TEST(SolveLog, WritesOneDebugLinePerSolveOnlyAtDebugLevel) {
    // The four entries of b serve as two columns of length 2, and its first two entries as a
    // single right-hand side.
    const Vec<double> four = {4, 0, 0, 4}, two = {2, 0, 0, 2}, b = {1, 1, 1, 1};
    const auto lu = DenseLu<double>::factor(2, four, "lu");
    const auto a = testing::general_from_dense<double>(2, two);
    const GeneralCscRefineOperator<double> op(a);
    // The elapsed time varies from run to run, so the pattern fixes only its form, three decimals.
    // The leading "lu" is the label given to the factor above.
    const std::regex solve_line(R"(lu solve: n=2 rhs=2 refine_steps=0 \d+\.\d{3} ms)");
    const std::regex refined_line(R"(lu solve: n=2 rhs=1 refine_steps=1 \d+\.\d{3} ms)");

    {
        // The inner scope ends this recording before the one at Debug level begins. At Info level
        // the solve writes nothing, but it still counts in the totals checked at the end.
        testing::ScopedRecording info(LogLevel::Info);
        ASSERT_TRUE(solve(lu, std::span<const double>(b), 2, false));
        EXPECT_TRUE(info.messages().empty());
    }
    testing::ScopedRecording debug(LogLevel::Debug);
    ASSERT_TRUE(solve(lu, std::span<const double>(b), 2, false));
    ASSERT_TRUE(
        solve_refined(lu, op, std::span<const double>(b).first(2), {.steps = 3, .target = 0.2}));
    // Three columns of length 2 need 6 entries and b holds 4. The refused call must write no line,
    // which leaves two messages.
    ASSERT_FALSE(solve(lu, std::span<const double>(b), 3, false));

    const auto messages = debug.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].first, LogLevel::Debug);
    EXPECT_TRUE(std::regex_match(messages[0].second, solve_line)) << messages[0].second;
    EXPECT_TRUE(std::regex_match(messages[1].second, refined_line)) << messages[1].second;
    const SolveTotals totals = lu.counter().snapshot();
    // The silent solve, the logged solve and the refined one make 3 calls and 2 + 2 + 1 = 5
    // right-hand sides. The only correction comes from the refined solve, which meets 0.2 after
    // one step.
    EXPECT_EQ(totals.calls, 3u);
    EXPECT_EQ(totals.rhs, 5u);
    EXPECT_EQ(totals.refine_steps, 1u);
}
#endif

// Adds nothing to its base; it reuses the matrix and factor under a suite name of its own.
template <class T>
class FactorAsPreconditioner : public DirectSolve<T> {};
TYPED_TEST_SUITE(FactorAsPreconditioner, testing::Scalars, testing::ScalarNames);

TYPED_TEST(FactorAsPreconditioner, AppliesAsOneCountedSolve) {
    using T = TypeParam;
    const Vec<T> b = block_b<T>();
    const auto expected = solve(this->lu_, std::span<const T>(b), 2, false);
    ASSERT_TRUE(expected);
    const T sentinel = make_scalar<T>(-9, 9);
    // Two entries longer than the 6 that the block needs, so a write past the end would overwrite
    // a sentinel.
    Vec<T> z(3), zb(8, sentinel);
    Vec<T> r = b;
    r.push_back(make_scalar<T>(42));  // beyond n·nrhs: never read

    ASSERT_TRUE(this->lu_.apply(std::span<const T>(b).first(3), std::span<T>(z)));
    ASSERT_TRUE(this->lu_.apply_block(std::span<const T>(r), std::span<T>(zb), 2, 3));

    // Applying the preconditioner must equal a solve exactly, both for a single vector and for a
    // block.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(z[i], (*expected)[i]);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(zb[i], (*expected)[i]);
    EXPECT_EQ(zb[6], sentinel);
    EXPECT_EQ(zb[7], sentinel);
    const SolveTotals totals = this->lu_.counter().snapshot();
    // The reference solve, apply and apply_block make 3 calls, with 2 + 1 + 2 = 5 right-hand
    // sides.
    EXPECT_EQ(totals.calls, 3u);
    EXPECT_EQ(totals.rhs, 5u);
}

TYPED_TEST(FactorAsPreconditioner, ReportsBlockShapeErrorsAndLeavesZAlone) {
    using T = TypeParam;
    // Both buffers hold 12 entries, more than either case asks for, so the shape arguments alone
    // cause the refusal.
    const Vec<T> r(12, make_scalar<T>(1));
    const T sentinel = make_scalar<T>(5);
    struct Case {
        std::string_view name;
        std::size_t nrhs, n;
        TovekError error;
    };
    // The error sets what the factor needs against what the caller described: 3·2 = 6 against 4·2
    // = 8. With zero columns it is one column, 3, against 0.
    const Case cases[] = {
        {"no columns", 0, 3, TovekError::dimension_mismatch(3, 0)},
        {"caller's n differs", 2, 4, TovekError::dimension_mismatch(6, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vec<T> z(12, sentinel);

        const auto applied =
            this->lu_.apply_block(std::span<const T>(r), std::span<T>(z), c.nrhs, c.n);

        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), c.error);
        EXPECT_EQ(z, Vec<T>(12, sentinel));
    }
    EXPECT_EQ(this->lu_.counter().snapshot(), SolveTotals{});
}

#ifndef TOVEK_TEST_SCALARS_COMPLEX  // an untyped test runs in the real half only
// A default-constructed workspace holds no values, no scratch space and no plan.
TEST(SolveWork, StartsEmpty) {
    const SolveWork<std::complex<double>> work;

    EXPECT_TRUE(work.values.empty());
    EXPECT_TRUE(work.scratch.empty());
    EXPECT_EQ(work.plan.get(), nullptr);
}
#endif

}  // namespace
}  // namespace tovek::numeric
