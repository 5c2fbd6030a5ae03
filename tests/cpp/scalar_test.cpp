#include "scalar.hpp"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tovek::scalar {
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
    // No rescaling: c² + d² overflows, so a huge divisor gives zeros and NaNs, not a scaled answer.
    const C q = div(C(1, 1), C(1e200, 1e200));
    EXPECT_EQ(q.real(), 0.0);
    EXPECT_EQ(q.imag(), 0.0);
    const C r = div(C(1e200, 0), C(1e200, 0));
    EXPECT_TRUE(std::isnan(r.real()));
    // The dividend's parts are multiplied, not the reciprocal: (p·c + q·d) / (c² + d²).
    const C s = div(C(0.1, 0.3), C(0.7, 0.0));
    EXPECT_EQ(bits(s.real()), bits((0.1 * 0.7 + 0.3 * 0.0) / (0.7 * 0.7)));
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
}  // namespace tovek::scalar
