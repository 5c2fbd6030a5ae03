#include "scalar.hpp"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tovek {
namespace {

using C = std::complex<double>;
using Cf = std::complex<float>;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(Demote, RoundsToNearestAndSaturatesToInfinity) {
    EXPECT_EQ(demote(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(demote(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(demote(0.1), 0.1f);
    EXPECT_TRUE(std::isnan(demote(std::nan(""))));
    // 1 + 2^-24 is halfway between two floats: ties go to the even one, 1.
    EXPECT_EQ(demote(1.0 + std::ldexp(1.0, -24)), 1.0f);
    EXPECT_EQ(demote(1.0 + 3 * std::ldexp(1.0, -24)), 1.0f + std::ldexp(1.0f, -22));
    const Cf z = demote(C(1e300, 0.1));
    EXPECT_EQ(z.real(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(z.imag(), 0.1f);
}

TEST(Demote, PromoteIsExactAndRoundTrips) {
    for (double v : {0.1, -3.7, 1e-40, 6.02e23, 1e300}) {
        SCOPED_TRACE(v);
        const float f = demote(v);
        EXPECT_EQ(demote(promote(f)), f);
        EXPECT_EQ(static_cast<double>(f), promote(f));
    }
    EXPECT_EQ(promote(Cf(0.1f, -2.5f)), C(static_cast<double>(0.1f), -2.5));
}

TEST(ComplexArithmetic, ProductRoundsEachPartialProduct) {
    // a.re·b.re = 1 + 2^-29 + 2^-60 rounds to 1 + 2^-29, which cancels a.im·b.im exactly.
    // A fused multiply-add would keep 2^-60.
    const double x = 1.0 + std::ldexp(1.0, -30);
    const C a(x, 1.0), b(x, 1.0 + std::ldexp(1.0, -29));
    const C p = mul(a, b);
    EXPECT_EQ(bits(p.real()), bits(0.0));
    const double ir = 1.0 * x, ri = x * (1.0 + std::ldexp(1.0, -29));
    EXPECT_EQ(p.imag(), ir + ri);
    // The plain product is never conjugated.
    EXPECT_EQ(mul(C(0, 1), C(0, 1)), C(-1, 0));
}

TEST(ComplexArithmetic, QuotientIsTheTextbookFormula) {
    EXPECT_EQ(div(C(1, 0), C(0, 1)), C(0, -1));
    EXPECT_EQ(div(C(3, 4), C(1, 2)), C(11.0 / 5.0, -2.0 / 5.0));
    // The dividend's parts are multiplied, not the reciprocal: (p·c + q·d) / (c² + d²).
    const C s = div(C(0.1, 0.3), C(0.7, 0.0));
    EXPECT_EQ(bits(s.real()), bits((0.1 * 0.7 + 0.3 * 0.0) / (0.7 * 0.7)));
    // Division by zero and non-finite operands keep the textbook outcome.
    EXPECT_TRUE(std::isnan(div(C(1, 1), C(0, 0)).real()));
    EXPECT_TRUE(std::isnan(div(C(1, 1), C(INFINITY, 0)).real()));
}

// Where c² + d² or a part of the textbook quotient over- or underflows, the quotient comes out
// right instead of as 0 or NaN.
TEST(ComplexArithmetic, QuotientSurvivesOverAndUnderflow) {
    struct Case {
        C a, b, want;
    };
    const Case cases[] = {
        {C(1, 1), C(1e200, 1e200), C(1e-200, 0)},
        {C(1e200, 0), C(1e200, 0), C(1, 0)},
        {C(1e-200, 2e-200), C(1e-200, 0), C(1, 2)},
        {C(1e300, 1e300), C(1e-10, 1e-10), C(INFINITY, 0)},  // the true quotient overflows
        {C(3e-170, 4e-170), C(1e-170, 2e-170), C(11.0 / 5.0, -2.0 / 5.0)},
        {C(0, 0), C(1e-200, 1e-200), C(0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        const C q = div(c.a, c.b);
        if (std::isinf(c.want.real())) {
            EXPECT_TRUE(std::isinf(q.real()));
            continue;
        }
        EXPECT_NEAR(q.real(), c.want.real(), 4e-16 * std::abs(c.want));
        EXPECT_NEAR(q.imag(), c.want.imag(), 4e-16 * std::abs(c.want));
    }
    // Single precision: a pivot of magnitude 1e20 or 1e-20.
    const Cf big = div(Cf(1, 2), Cf(1e20f, 1e20f));
    EXPECT_NEAR(big.real(), 1.5e-20f, 1e-26f);
    EXPECT_NEAR(big.imag(), 0.5e-20f, 1e-26f);
    const Cf tiny = div(Cf(1, 1), Cf(1e-20f, 1e-20f));
    EXPECT_NEAR(tiny.real(), 1e20f, 1e14f);
    EXPECT_EQ(tiny.imag(), 0.0f);
}

TEST(ComplexArithmetic, NegationTurnsZeroIntoPositiveZero) {
    EXPECT_FALSE(std::signbit(neg(0.0)));
    EXPECT_EQ(neg(C(1, -2)), C(-1, 2));
}

TEST(Magnitude, UsesHypotOfWidenedParts) {
    EXPECT_EQ(magnitude(Cf(3e30f, 4e30f)), std::hypot(double(3e30f), double(4e30f)));
    EXPECT_EQ(magnitude(-2.5f), 2.5);
    EXPECT_TRUE(is_finite(C(1, 2)));
    EXPECT_FALSE(is_finite(Cf(1, std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(is_zero(C(0, -0.0)));
}

TEST(Scale, RoundsTheMultiplierToTheScalarType) {
    EXPECT_EQ(scale(1.0f, 0.1), 0.1f);
    EXPECT_EQ(scale(C(2, 4), 0.5), C(1, 2));
}

}  // namespace
}  // namespace tovek
