/*
 * Checks a wrapper that solves in working precision W through a factor held in the narrower type
 * demote_t<W>: a right-hand side is demoted, solved by the low factor and promoted back. The
 * fixture builds the same low factor twice, once inside the wrapper and once on its own, so
 * results can be compared for exact equality rather than within a tolerance. Solve counts are read
 * from the wrapped factor's own counter. Further tests cover columns scaled into the low range,
 * iterative refinement against the working-precision matrix, errors and the extent of block
 * writes.
 */
#include "numeric/krylov/mixed_precision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string_view>

#include "support/dense_lu.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::krylov {
namespace {

using testing::DenseLu;
using testing::make_scalar;

template <class W>
using Mixed = MixedPrecision<DenseLu<tovek::demote_t<W>>>;

// The wrapper must fit both the factorization and the preconditioner concept, yet must not pass as
// a SolveCore; the negative assertion stops the build if it ever does.
static_assert(Factorization<Mixed<double>, double>);
static_assert(Preconditioner<Mixed<std::complex<double>>, std::complex<double>>);
static_assert(!SolveCore<Mixed<double>, double>);

using WorkingScalars = ::testing::Types<double, std::complex<double>>;

// A = [[4, 1/7, 0], [1/3, 5, 2/3], [0, 1/11 + i/3, 3 + i/9]]: no entry but 4, 5 and 0 is a
// 32-bit value, so the low factor alone leaves a single-precision residual.
template <class W>
class MixedSolve : public ::testing::Test {
protected:
    using Low = tovek::demote_t<W>;

    // Takes the working-precision entries column by column and factors their demoted copy, so
    // rounding to the low type happens before elimination.
    static DenseLu<Low> low_factor(const Vec<W>& a) {
        const Vec<Low> low = demoted<W>(a);
        return DenseLu<Low>::factor(3, low, "lu");
    }

    // Stored by columns: the first three entries 4, 1/3, 0 are the first column of A. The members
    // below are initialised in declaration order and draw on a_, with op_ drawing on csc_, so this
    // order must stay.
    Vec<W> a_ = {
        make_scalar<W>(4),       make_scalar<W>(1.0 / 3), make_scalar<W>(0),
        make_scalar<W>(1.0 / 7), make_scalar<W>(5),       make_scalar<W>(1.0 / 11, 1.0 / 3),
        make_scalar<W>(0),       make_scalar<W>(2.0 / 3), make_scalar<W>(3, 1.0 / 9)};
    sparse::GeneralCsc<W> csc_ = testing::general_from_dense<W>(3, a_);
    GeneralCscRefineOperator<W> op_{csc_};
    Mixed<W> mixed_{low_factor(a_)};
    DenseLu<Low> twin_ = low_factor(a_);  // the same factor, used directly
    // Entries that are exact 32-bit values pass through demotion unchanged.
    Vec<W> b_ = {make_scalar<W>(0.5), make_scalar<W>(3.0, -1), make_scalar<W>(-2),
                 make_scalar<W>(1),   make_scalar<W>(0.25),    make_scalar<W>(8, 0.5)};

    // Counts just the solves made through mixed_. Solves on twin_ go to a different object and
    // leave these totals alone.
    SolveTotals totals() const { return mixed_.low().counter().snapshot(); }
};
TYPED_TEST_SUITE(MixedSolve, WorkingScalars, testing::ScalarNames);

TYPED_TEST(MixedSolve, SolvesAreTheLowSolvesWidened) {
    using W = TypeParam;
    using Low = tovek::demote_t<W>;
    const Vec<Low> low_b = demoted<W>(this->b_);
    const std::span<const W> b0 = std::span<const W>(this->b_).first(3);
    const auto widen = [](const Vec<Low>& v) {
        Vec<W> out(v.size());
        promote_into<Low>(v, out);
        return out;
    };

    const auto x = this->mixed_.solve(b0);
    const auto many = this->mixed_.solve_many(this->b_, 2);
    const auto xt = this->mixed_.solve_transpose(b0);

    ASSERT_TRUE(x && many && xt);
    // Confirms that b_ survives the round trip through the low type, so the widened low solutions
    // belong to the same right-hand sides.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(tovek::promote(low_b[i]), this->b_[i]);
    EXPECT_EQ(*x, widen(*this->twin_.solve(std::span<const Low>(low_b).first(3))));
    EXPECT_EQ(*many, widen(*this->twin_.solve_many(low_b, 2)));
    EXPECT_EQ(*xt, widen(*this->twin_.solve_transpose(std::span<const Low>(low_b).first(3))));
    // The three calls carry 1 + 2 + 1 = 4 right-hand sides, since solve_many counts as one call
    // with two of them.
    EXPECT_EQ(this->totals().calls, 3u);
    EXPECT_EQ(this->totals().rhs, 4u);
    EXPECT_EQ(this->mixed_.diagnostics().solves, this->totals());
    EXPECT_EQ(this->mixed_.threads(), this->twin_.threads());
}

// A column whose largest magnitude 2^k lies beyond 2^±64 is solved as the column times 2^-k and
// scaled back: b·2^e solves to (the solution of b·2^-1, whose largest part is 3·2^-1) times
// 2^(e + 1), whatever e, also in a block beside an unscaled column and in the applications.
TYPED_TEST(MixedSolve, AColumnBeyondTheLowRangeIsSolvedScaledByAPowerOfTwo) {
    using W = TypeParam;
    const std::span<const W> b = std::span<const W>(this->b_).first(3);
    const auto times = [](std::span<const W> v, int e) {
        Vec<W> out(v.begin(), v.end());
        scale_by_power_of_two<W>(out, e);
        return out;
    };
    // Its largest part is 1.5, well within range, so the reference solutions are computed without
    // scaling.
    const Vec<W> half = times(b, -1);
    const auto half_x = this->mixed_.solve(half);
    const auto half_xt = this->mixed_.solve_transpose(half);
    ASSERT_TRUE(half_x && half_xt);
    // With e = -66 the largest part 3·2^-66 has k = -65, one step past the limit; with e = 65, k
    // is 66. At -1060 the entries are subnormal doubles, but b has so few significant bits that
    // they stay exact.
    for (const int e : {-1060, -1000, -200, -66, 65, 200, 1000}) {
        SCOPED_TRACE(e);
        const Vec<W> scaled = times(b, e);
        ASSERT_EQ(range_exponent<W>(scaled), -(e + 1));
        const Vec<W> expected = times(*half_x, e + 1);
        const auto x = this->mixed_.solve(scaled);
        const auto xt = this->mixed_.solve_transpose(scaled);
        ASSERT_TRUE(x && xt);
        EXPECT_EQ(*x, expected);
        EXPECT_EQ(*xt, times(*half_xt, e + 1));
        Vec<W> z(3);
        ASSERT_TRUE(this->mixed_.apply(scaled, z));
        EXPECT_EQ(z, expected);

        // The second column keeps its bits.
        Vec<W> block = scaled;
        block.insert(block.end(), this->b_.begin() + 3, this->b_.end());
        // The exponent has to be chosen per column. At e = 200 a shared factor of 2^-201 would
        // push the second column's entries below the low type's range and flush them to zero.
        const auto many = this->mixed_.solve_many(block, 2);
        const auto unscaled = this->mixed_.solve(std::span<const W>(this->b_).subspan(3));
        ASSERT_TRUE(many && unscaled);
        EXPECT_EQ(Vec<W>(many->begin(), many->begin() + 3), expected);
        EXPECT_EQ(Vec<W>(many->begin() + 3, many->end()), *unscaled);
        Vec<W> zb(6);
        ASSERT_TRUE(this->mixed_.apply_block(block, zb, 2, 3));
        EXPECT_EQ(zb, *many);
    }
    // In range at both ends, and a column the scaling cannot help, go through as they are.
    EXPECT_EQ(range_exponent<W>(times(b, -65)), 0);
    EXPECT_EQ(range_exponent<W>(times(b, 63)), 0);
    EXPECT_EQ(range_exponent<W>(Vec<W>(3, W{})), 0);
    const Vec<W> beyond = {make_scalar<W>(std::numeric_limits<double>::infinity()),
                           make_scalar<W>(1e-300), make_scalar<W>(1)};
    EXPECT_EQ(range_exponent<W>(beyond), 0);
    // An infinite entry is not turned into an error: the solve still yields a value, and the
    // non-finite part shows up in the solution.
    const auto x = this->mixed_.solve(beyond);
    ASSERT_TRUE(x);
    EXPECT_FALSE(std::isfinite(tovek::magnitude((*x)[0])));
}

TYPED_TEST(MixedSolve, RefinementCountsEveryLowSolveAndNoSteps) {
    using W = TypeParam;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string_view name;
        RefinePolicy policy;
        std::uint64_t calls;
    };
    // A NaN target compares false with any backward error, so refinement cannot stop early and
    // uses its full step budget. The calls are one initial solve plus one per step: 0 steps give 1
    // and 3 steps give 1 + 3 = 4, under either error measure.
    const Case cases[] = {
        {"zero steps", {.steps = 0}, 1},
        {"target never met", {.steps = 3, .target = nan}, 4},
        {"componentwise, target never met", {.steps = 3, .target = nan, .componentwise = true}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh wrapper per case starts its counter at zero; the fixture's mixed_ would carry
        // counts over from one case to the next.
        const Mixed<W> mixed(this->low_factor(this->a_));

        const auto refined =
            mixed.solve_refined(this->op_, std::span<const W>(this->b_).first(3), c.policy);

        ASSERT_TRUE(refined);
        EXPECT_EQ(refined->second.steps, c.policy.steps);
        EXPECT_FALSE(refined->second.reached);
        const SolveTotals totals = mixed.low().counter().snapshot();
        EXPECT_EQ(totals.calls, c.calls);
        EXPECT_EQ(totals.rhs, c.calls);
        // Steps are reported in the outcome; the low counter sees them merely as ordinary solves.
        EXPECT_EQ(totals.refine_steps, 0u);
    }
}

TYPED_TEST(MixedSolve, RefinementRecoversWorkingAccuracy) {
    using W = TypeParam;
    const std::span<const W> b = std::span<const W>(this->b_).first(3);

    const auto plain = this->mixed_.solve(b);
    // The operator supplies products with the unrounded matrix, which is what lets corrections
    // from the low factor reduce the working-precision residual.
    const auto refined = this->mixed_.solve_refined(this->op_, b, {.steps = 10, .target = 1e-14});

    ASSERT_TRUE(plain && refined);
    const auto& [x, outcome] = *refined;
    EXPECT_TRUE(outcome.reached);
    EXPECT_LE(outcome.backward_error, 1e-14);
    EXPECT_GE(outcome.steps, 1u);
    // Recomputes the largest entry of |b - A·v| directly, so the accuracy check does not rest on
    // the backward error that the solver reports about itself.
    const auto residual = [&](const Vec<W>& v) {
        Vec<W> ax(3);
        this->op_.apply(v, ax);
        double worst = 0.0;
        for (std::size_t i = 0; i < 3; ++i)
            worst = std::fmax(worst, tovek::magnitude(tovek::sub(b[i], ax[i])));
        return worst;
    };
    EXPECT_GT(residual(*plain), 1e-9);  // single-precision accuracy only
    EXPECT_LT(residual(x), 1e-13);
    // One call for the plain solve, one for the starting solution of the refined solve, and one
    // per step.
    EXPECT_EQ(this->totals().calls, 2 + outcome.steps);
}

TYPED_TEST(MixedSolve, PassesLengthOrderAndFactorErrorsThrough) {
    using W = TypeParam;
    using Low = tovek::demote_t<W>;
    // Four ones make a 2×2 matrix. Just its order matters here, as it must disagree with the
    // factor's order 3.
    const Vec<W> two(4, make_scalar<W>(1));
    const auto small = testing::general_from_dense<W>(2, two);
    const GeneralCscRefineOperator<W> small_op(small);
    const std::span<const W> b = std::span<const W>(this->b_).first(3);
    const auto refusal = TovekError::rank_deficient();
    const Mixed<W> failing(DenseLu<Low>::failing(3, refusal));
    // Filled with 9 so that a write made despite the refusal would show in the last check.
    Vec<W> z(3, make_scalar<W>(9));

    const auto short_b = this->mixed_.solve(b.first(2));
    const auto short_refined = this->mixed_.solve_refined(this->op_, b.first(2), {});
    const auto wrong_order = this->mixed_.solve_refined(small_op, b, {.steps = 2});
    const auto refused = failing.apply(b, z);

    // Short right-hand sides are refused before the low factor is used, so they add nothing to the
    // call count below.
    EXPECT_EQ(short_b.error(), TovekError::dimension_mismatch(3, 2));
    EXPECT_EQ(short_refined.error(), TovekError::dimension_mismatch(3, 2));
    EXPECT_EQ(wrong_order.error(), TovekError::dimension_mismatch(3, 2));
    EXPECT_EQ(this->totals().calls, 1u);  // the first solve before the order check
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_EQ(z, Vec<W>(3, make_scalar<W>(9)));
}

TYPED_TEST(MixedSolve, BlockApplicationWritesExactlyNTimesNrhsEntries) {
    using W = TypeParam;
    const W sentinel = make_scalar<W>(-7);
    Vec<W> r = this->b_;
    r.push_back(make_scalar<W>(1e39));  // beyond n·nrhs: never read
    // Two entries longer than the 3·2 = 6 results, so a write past the block would overwrite a
    // sentinel.
    Vec<W> z(8, sentinel);

    ASSERT_TRUE(this->mixed_.apply_block(r, z, 2, 3));

    const auto many = this->mixed_.solve_many(this->b_, 2);
    ASSERT_TRUE(many);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(z[i], (*many)[i]);
    EXPECT_EQ(z[6], sentinel);
    EXPECT_EQ(z[7], sentinel);
}

}  // namespace
}  // namespace tovek::numeric::krylov
