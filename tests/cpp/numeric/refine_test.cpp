/*
 * Runs refine_in_place on systems of order 0 to 2, small enough to work out the expected iterates
 * and backward errors by hand. A run takes an operator for the products with A, a right side b, a
 * start iterate x that is updated in place, a policy, and a callable that turns a residual into a
 * correction. The tests then compare x and the returned steps, backward error and reached flag
 * with those numbers. Counting wrappers around the operator and the correction show how much work
 * a run did. Two tests call apply_abs directly, to check the magnitudes behind the denominators.
 */
#include "numeric/refine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "support/dense_lu.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric {
namespace {

using testing::general_from_dense;
using testing::make_scalar;

constexpr double inf = std::numeric_limits<double>::infinity();
// An ordered comparison with NaN is false, so as a target this value can never be met, and as a
// start value it stays NaN through every correction added to it.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Counts the products it forwards to another operator.
template <Scalar T>
class CountingOperator final : public RefineOperator<T> {
public:
    explicit CountingOperator(const RefineOperator<T>& inner) : inner_(inner) {}
    // Mutable because the do_ overrides are const. A test builds a new wrapper for each case, so
    // both counts start from zero.
    mutable int applies = 0;
    mutable int abs_applies = 0;

private:
    std::uint64_t do_dim() const noexcept override { return inner_.dim(); }
    void do_apply(std::span<const T> x, std::span<T> y) const override {
        ++applies;
        // Forwards through the public apply of the inner operator, so the values are the inner
        // operator's own and the wrapper adds nothing but the count.
        inner_.apply(x, y);
    }
    void do_apply_abs(std::span<const T> x, std::span<double> y) const override {
        ++abs_applies;
        inner_.apply_abs(x, y);
    }
    // A reference, not a copy: the wrapped operator must outlive this one.
    const RefineOperator<T>& inner_;
};

// A correction solve d = r / 4 that counts its calls: the factor of diag(4, …) against the
// matrix diag(2, …), which halves the error of every iterate exactly.
template <Scalar T>
struct QuarterSolve {
    // Mutable for the same reason as the operator's counts. The tests read it from their own
    // object after the run, so the calls have to reach that object.
    mutable int calls = 0;
    // With A = diag(2, 2) and error e, the residual is 2e and the correction e/2, which leaves
    // e/2. From x = 1/4: r = 1 − 1/2 = 1/2, d = 1/8, and the next x is 3/8.
    Result<Vec<T>> operator()(std::span<const T> r) const {
        ++calls;
        Vec<T> d(r.size());
        for (std::size_t i = 0; i < r.size(); ++i) d[i] = tovek::div(r[i], make_scalar<T>(4));
        return d;
    }
};

template <Scalar T>
Vec<T> filled(std::size_t n, double re, double im = 0.0) {
    return Vec<T>(n, make_scalar<T>(re, im));
}

// A = diag(2, 2), b = (1, 1). Starting from x0 = b/4 the quarter solve gives x_k = (1 − 2^-(k+2))
// · b/2 ... exactly: x = 1/4, 3/8, 7/16, 15/32 with normwise and componentwise ω both
// 1/3, 1/7, 1/15, 1/31.
template <class T>
class Refine : public ::testing::Test {
protected:
    // The order of these members matters, since they are initialized as declared: a_ is built from
    // diag2_, and op_ from a_.
    Vec<T> diag2_ = {make_scalar<T>(2), make_scalar<T>(0), make_scalar<T>(0), make_scalar<T>(2)};
    sparse::GeneralCsc<T> a_ = general_from_dense<T>(2, diag2_);
    GeneralCscRefineOperator<T> op_{a_};
    Vec<T> b_ = filled<T>(2, 1);
};
TYPED_TEST_SUITE(Refine, testing::Scalars, testing::ScalarNames);

TYPED_TEST(Refine, FollowsItsStopRulesAndKeepsTheBestIterate) {
    using T = TypeParam;
    // One run per row. The outcome lists steps, backward error and reached, and x is the value
    // expected in both entries afterwards.
    struct Case {
        std::string_view name;
        RefinePolicy policy;
        double x0;
        RefineOutcome outcome;
        double x;
        int applies, abs_applies;
    };
    // Normwise ω is max|r| / (‖A‖∞·max|x| + max|b|), at the start 0.5 / (2·0.25 + 1) = 1/3. With
    // target 0.1 the run passes 1/3 and 1/7 and stops at 1/15 ≈ 0.067: two corrections, three
    // measurements. Both entries of x are equal, so the componentwise measure gives the same
    // numbers.
    const Case cases[] = {
        {"zero steps: one measurement", {.steps = 0}, 0.25, {0, 1.0 / 3, false}, 0.25, 1, 1},
        {"zero steps, target met",
         {.steps = 0, .target = 0.5},
         0.25,
         {0, 1.0 / 3, true},
         0.25,
         1,
         1},
        {"componentwise zero steps",
         {.steps = 0, .componentwise = true},
         0.25,
         {0, 1.0 / 3, false},
         0.25,
         1,
         1},
        {"exact solution stops at once", {.steps = 5}, 0.5, {0, 0.0, true}, 0.5, 1, 1},
        {"target met after two corrections",
         {.steps = 5, .target = 0.1},
         0.25,
         {2, 1.0 / 15, true},
         0.4375,
         3,
         1},
        {"componentwise target",
         {.steps = 5, .target = 0.1, .componentwise = true},
         0.25,
         {2, 1.0 / 15, true},
         0.4375,
         3,
         3},
        {"NaN target runs every step",
         {.steps = 3, .target = nan},
         0.25,
         {3, 1.0 / 31, false},
         0.46875,
         4,
         1},
        {"infinite target stops at once",
         {.steps = 3, .target = inf},
         0.25,
         {0, 1.0 / 3, true},
         0.25,
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is a dependent base class in a typed test, so its members need this-> to be
        // found.
        CountingOperator<T> op(this->op_);
        QuarterSolve<T> quarter;
        Vec<T> x = filled<T>(2, c.x0);

        const auto outcome = refine_in_place<T>(op, this->b_, x, c.policy, quarter);

        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->steps, c.outcome.steps);
        EXPECT_DOUBLE_EQ(outcome->backward_error, c.outcome.backward_error);
        EXPECT_EQ(outcome->reached, c.outcome.reached);
        // Compared exactly: the iterates are sums of a few powers of two, such as 0.46875 = 15/32,
        // and have no rounding even in single precision.
        EXPECT_EQ(x, filled<T>(2, c.x));
        EXPECT_EQ(quarter.calls, static_cast<int>(c.outcome.steps));
        // One more product than corrections, because the start iterate is measured as well.
        EXPECT_EQ(op.applies, c.applies);
        // A normwise run needs one absolute product however many rounds it makes, as the norm of A
        // does not depend on x. A componentwise run needs one per measurement, as |A|·|x| + |b|
        // changes with the iterate.
        EXPECT_EQ(op.abs_applies, c.abs_applies);
    }
}

TYPED_TEST(Refine, KeepsTheEarlierIterateWhenACorrectionMakesItWorse) {
    using T = TypeParam;
    Vec<T> x = filled<T>(2, 0.25);
    int calls = 0;
    // A good correction, then one that throws the iterate far off.
    const auto correction = [&calls](std::span<const T> r) -> Result<Vec<T>> {
        if (calls++ == 0)
            return Vec<T>{tovek::div(r[0], make_scalar<T>(4)),
                          tovek::div(r[1], make_scalar<T>(4))};
        // Takes x from 0.375 to 10.375, where r = −19.75 and ω = 19.75 / 21.75 ≈ 0.91, far above
        // the 1/7 before it. The run must hand back 0.375 with its own ω.
        return filled<T>(2, 10);
    };

    const auto outcome = refine_in_place<T>(this->op_, this->b_, x, {.steps = 2}, correction);

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->steps, 2u);  // every correction applied is counted
    EXPECT_DOUBLE_EQ(outcome->backward_error, 1.0 / 7);
    EXPECT_FALSE(outcome->reached);
    EXPECT_EQ(x, filled<T>(2, 0.375));
}

// The first correction moves x from 0.25 to 0.375 and the second call fails. The error comes back
// in place of an outcome, while the correction already applied stays in x.
TYPED_TEST(Refine, ReturnsACorrectionErrorWithTheIterateOfThatMoment) {
    using T = TypeParam;
    Vec<T> x = filled<T>(2, 0.25);
    int calls = 0;
    const auto correction = [&calls](std::span<const T> r) -> Result<Vec<T>> {
        if (calls++ == 0) return filled<T>(2, 0.125);
        return fail(TovekError::rank_deficient());
    };

    const auto outcome = refine_in_place<T>(this->op_, this->b_, x, {.steps = 3}, correction);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TovekError::rank_deficient());
    EXPECT_EQ(x, filled<T>(2, 0.375));
}

TYPED_TEST(Refine, NonFiniteIteratesNeverStopEarlyNorCountAsReached) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        double x0;
        RefinePolicy policy;
        double backward_error;
        std::size_t steps;
    };
    const Case cases[] = {
        // max|x| and max|r| skip the NaNs: ω = 0 / (0·2 + 1) = 0, which becomes the best
        // iterate, yet the loop never stops early on it.
        {"NaN iterate measures zero", nan, {.steps = 2, .target = 1.0}, 0.0, 2},
        // ω = ∞ / ∞ = NaN in every round: nothing qualifies and x ends as it entered.
        {"infinite iterate never measures", inf, {.steps = 1, .target = inf}, inf, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vec<T> x = filled<T>(2, c.x0);
        // Ignores the residual. Adding 1 to NaN or infinity changes nothing, so the iterate is
        // non-finite in every round.
        const auto one = [](std::span<const T>) -> Result<Vec<T>> { return filled<T>(2, 1); };

        const auto outcome = refine_in_place<T>(this->op_, this->b_, x, c.policy, one);

        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->steps, c.steps);
        // Infinity here means that no iterate was ever accepted as best.
        EXPECT_EQ(outcome->backward_error, c.backward_error);
        EXPECT_FALSE(outcome->reached);
        EXPECT_FALSE(std::isfinite(tovek::magnitude(x[0])));
    }
}

TYPED_TEST(Refine, ComponentwiseIgnoresRowsWithZeroDenominators) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        Vec<T> dense;  // 2 × 2, column-major
        Vec<T> b;
        double omega;
    };
    const Case cases[] = {
        // Row 1 of A and b_1 vanish: x_1 is arbitrary and does not count.
        {"one zero row",
         {make_scalar<T>(2), make_scalar<T>(0), make_scalar<T>(0), make_scalar<T>(0)},
         {make_scalar<T>(1), make_scalar<T>(0)},
         1.0 / 3},
        {"every row zero", filled<T>(4, 0), filled<T>(2, 0), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = general_from_dense<T>(2, c.dense);
        const GeneralCscRefineOperator<T> op(a);
        // Row 0 gives 0.5 / (2·0.25 + 1) = 1/3. The 5 meets only zeros in A, so a row with a zero
        // denominator would be 0/0 if it were not skipped.
        Vec<T> x = {make_scalar<T>(0.25), make_scalar<T>(5)};
        const QuarterSolve<T> quarter;

        const auto outcome =
            refine_in_place<T>(op, c.b, x, {.steps = 0, .componentwise = true}, quarter);

        ASSERT_TRUE(outcome);
        EXPECT_DOUBLE_EQ(outcome->backward_error, c.omega);
    }
}

// With no rows, numerator and denominator are both zero, yet the result must be 0 and not NaN.
// That meets the default target at once, so no correction is asked for although three are allowed.
TYPED_TEST(Refine, EmptySystemMeasuresZero) {
    using T = TypeParam;
    const auto a = general_from_dense<T>(0, {});
    const GeneralCscRefineOperator<T> op(a);
    for (const bool componentwise : {false, true}) {
        SCOPED_TRACE(componentwise ? "componentwise" : "normwise");
        Vec<T> x;
        const QuarterSolve<T> quarter;

        const auto outcome =
            refine_in_place<T>(op, {}, x, {.steps = 3, .componentwise = componentwise}, quarter);

        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, (RefineOutcome{.steps = 0, .backward_error = 0.0, .reached = true}));
        EXPECT_EQ(quarter.calls, 0);
    }
}

// The full symmetric matrix [[1, 3], [3, 0]] stored as its lower triangle has ‖A‖∞ = 4, while
// the stored triangle's own row sums peak at 3.
template <class T>
class SymmetricRefine : public ::testing::Test {
protected:
    // The triplets are (0, 0) = 1 and (1, 0) = 3. The 3 stands for the entry at (0, 1) too.
    sparse::CscMatrix<T> a_ = *sparse::CscMatrix<T>::from_triplets(
        2, std::vector<std::uint64_t>{0, 1}, std::vector<std::uint64_t>{0, 0},
        std::vector<T>{make_scalar<T>(1), make_scalar<T>(3)});
};
TYPED_TEST_SUITE(SymmetricRefine, testing::Scalars, testing::ScalarNames);

TYPED_TEST(SymmetricRefine, NormCountsEachOffDiagonalEntryInBothRows) {
    using T = TypeParam;
    const CscMatrixRefineOperator<T> op(this->a_);
    Vec<T> x = {make_scalar<T>(1), make_scalar<T>(0)};  // A x = (1, 3)
    const Vec<T> b = filled<T>(2, 4);                   // r = (3, 1)
    const QuarterSolve<T> quarter;

    const auto outcome = refine_in_place<T>(op, b, x, {.steps = 0}, quarter);

    ASSERT_TRUE(outcome);
    // This is 3/8. Row sums of the stored triangle alone would give 3/7. The product A x is the
    // same either way, because x_1 is zero, so only the norm can make the difference.
    EXPECT_DOUBLE_EQ(outcome->backward_error, 3.0 / (1.0 * 4 + 4));
}

TYPED_TEST(SymmetricRefine, AbsoluteProductsMirrorTheStoredTriangleOnly) {
    using T = TypeParam;
    const CscMatrixRefineOperator<T> sym(this->a_);
    const Vec<T> dense = {make_scalar<T>(1), make_scalar<T>(0), make_scalar<T>(-2),
                          make_scalar<T>(3)};  // [[1, −2], [0, 3]]
    const auto g = general_from_dense<T>(2, dense);
    const GeneralCscRefineOperator<T> general(g);
    const Vec<T> x = {make_scalar<T>(-1), make_scalar<T>(2)};
    // The old values must be overwritten, not added to, and the third entry lies beyond the
    // dimension and must keep its 99.
    std::vector<double> y_sym = {7, 7, 99}, y_general = {7, 7, 99};

    sym.apply_abs(x, y_sym);
    general.apply_abs(x, y_general);

    // The negative x_0 tells absolute products from signed ones: row 0 would otherwise sum to −1 +
    // 6 = 5, not 7.
    EXPECT_EQ(y_sym, (std::vector<double>{1 + 3 * 2, 3 * 1, 99}));
    // No mirroring here: reflecting the −2 into row 1 would make that entry 8.
    EXPECT_EQ(y_general, (std::vector<double>{1 + 2 * 2, 3 * 2, 99}));
}

TEST(RefineMagnitudes, ComplexMagnitudesUseHypotInSixtyFourBits) {
    using C = std::complex<double>;
    const Vec<C> dense = {C(3, 4)};
    const auto a = general_from_dense<C>(1, dense);
    const GeneralCscRefineOperator<C> op(a);
    const Vec<C> x = {C(0, -2)};
    std::vector<double> y(1);

    op.apply_abs(x, y);

    // |3 + 4i|·|−2i| = 5·2. Adding the absolute real and imaginary parts instead would give 7·2 =
    // 14.
    EXPECT_EQ(y[0], 10.0);
}

// An iterate whose magnitude overflows counts as not finite: a complex128 entry with finite
// parts can overflow hypot, a complex64 one cannot once widened.
TEST(RefineFiniteness, JudgesComplexEntriesByTheirSixtyFourBitMagnitude) {
    const auto run = []<class T>(T entry) {
        const Vec<T> one = {T(1)};
        const auto a = general_from_dense<T>(1, one);
        const GeneralCscRefineOperator<T> op(a);
        const Vec<T> b = {entry};
        Vec<T> x = {entry};  // exact: r = 0
        const QuarterSolve<T> quarter;
        // The zero residual makes each correction zero, so x stays at the entry and ω is 0 in
        // every round. With an infinite target, only the finiteness check can keep the run going.
        return refine_in_place<T>(op, b, x, {.steps = 2, .target = inf}, quarter);
    };

    // hypot gives about 2.1e308, above the double maximum near 1.8e308. The complex64 entry has
    // magnitude about 4.2e38, too large for a float but well inside a double.
    const auto wide = run(std::complex<double>(1.5e308, 1.5e308));
    const auto narrow = run(std::complex<float>(3e38f, 3e38f));

    ASSERT_TRUE(wide && narrow);
    EXPECT_EQ(wide->backward_error, 0.0);
    EXPECT_FALSE(wide->reached);
    EXPECT_EQ(wide->steps, 2u);  // never stops early on a non-finite iterate
    EXPECT_EQ(narrow->backward_error, 0.0);
    EXPECT_TRUE(narrow->reached);
    EXPECT_EQ(narrow->steps, 0u);
}

TYPED_TEST(Refine, AnyStepCountEndsOnceCorrectionsStopHalvingTheError) {
    using T = TypeParam;
    // As a step limit this is never reached, so the loop has to end by its target or its stall
    // rule.
    constexpr std::size_t every = std::numeric_limits<std::size_t>::max();
    const auto none = [](std::span<const T> r) -> Result<Vec<T>> { return Vec<T>(r.size()); };
    const auto one = [](std::span<const T>) -> Result<Vec<T>> { return filled<T>(2, 1); };
    const QuarterSolve<T> quarter;
    struct Case {
        std::string_view name;
        double x0;
        CorrectionSolve<T> correction;
        double backward_error;
        std::size_t max_steps;
    };
    // In the first two rows max_steps equals the lower bound checked below, which pins the step
    // count exactly. In the third, the error halves until the significand, 24 bits for float or 53
    // for double, runs out and x rounds to 1/2, before 64 steps.
    const Case cases[] = {
        // ω stays 1/3: the limit of corrections without progress, then stop.
        {"corrections that change nothing", 0.25, none, 1.0 / 3, refine_stall_limit},
        // ω measures 0 on a NaN iterate, which never stops the loop through the target.
        {"NaN iterate", nan, one, 0.0, refine_stall_limit},
        // ω halves every round down to the exact solution, where the target 0 stops the loop.
        {"halving corrections reach the exact solution", 0.25, quarter, 0.0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vec<T> x = filled<T>(2, c.x0);

        const auto outcome = refine_in_place<T>(this->op_, this->b_, x, {.steps = every},
                                                c.correction);

        ASSERT_TRUE(outcome);
        EXPECT_LE(outcome->steps, c.max_steps);
        EXPECT_GE(outcome->steps, refine_stall_limit);
        // Exact even for 1/3: 0.5 and 1.5 have no rounding, so their quotient rounds to the same
        // double as 1.0 / 3.
        EXPECT_EQ(outcome->backward_error, c.backward_error);
    }
}

}  // namespace
}  // namespace tovek::numeric
