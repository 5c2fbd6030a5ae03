/*
 * Pins down the solver settings, the result record and the small arithmetic helpers of the Krylov
 * code. The largest test is a table that derives the restart length from a memory budget,
 * including clamping and overflow. The result tests tie the stop reason to its code, its text and
 * the converged flag. The arithmetic tests fix behaviour at the limits of floating point, such as
 * underflow, overflow, NaN and signed zero, where a rearranged formula would give a different
 * answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "numeric/krylov/arithmetic_detail.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"

namespace tovek::numeric::krylov {
namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(KrylovSettings, RestartForFollowsTheBudgetAndClamps) {
    // A restart set in the settings bypasses budget and clamp, except that 0 becomes 1. Otherwise
    // a zero size product takes the upper clamp, a clamp bound of 0 acts as 1, and the upper bound
    // wins when the lower one exceeds it.
    struct Case {
        std::string_view name;
        KrylovSettings settings;
        std::size_t n, cols, bytes, factor;
        std::size_t expected;
    };
    const KrylovSettings py = standard_settings();
    // Edits a copy, so each such case changes one field and leaves the standard settings intact
    // for the others.
    const auto with = [&](auto edit) {
        KrylovSettings s = py;
        edit(s);
        return s;
    };
    // Expected values follow m = floor(budget / (n · cols · bytes · factor)) - 1, clamped to the
    // minimum and maximum, with a budget of 2^30. For n = 828,504 one vector set takes 828,504 ·
    // 16 = 13,256,064 bytes; 81 sets fit, which gives 80. One more row leaves room for 80 sets,
    // which gives 79.
    const Case cases[] = {
        {"gmres f64 n=1", py, 1, 1, 8, 2, 80},
        {"gmres f64 last 80", py, 828'504, 1, 8, 2, 80},
        {"gmres f64 first 79", py, 828'505, 1, 8, 2, 79},
        {"gmres f64 n=1e6", py, 1'000'000, 1, 8, 2, 66},
        {"gmres f64 last 21", py, 3'050'402, 1, 8, 2, 21},
        {"gmres f64 first 20", py, 3'050'403, 1, 8, 2, 20},
        {"gmres c128 n=1e6", py, 1'000'000, 1, 16, 2, 32},
        {"block f64 4 rhs n=1e6", py, 1'000'000, 4, 8, 1, 32},
        {"gmres f32 n=1e6", py, 1'000'000, 1, 4, 2, 80},
        {"gmres f32 last 80", py, 1'657'008, 1, 4, 2, 80},
        {"gmres f32 first 20", py, 6'100'806, 1, 4, 2, 20},
        {"n=0 takes the upper clamp", py, 0, 1, 8, 2, 80},
        {"no columns takes the upper clamp", py, 1000, 0, 8, 1, 80},
        {"budget below one vector set", py, std::size_t{1} << 40, 1, 8, 2, 20},
        {"product saturates", py, kMax / 2, kMax / 2, 16, 2, 20},
        {"saturates on the last factor", py, kMax / 16, 1, 16, 2, 20},
        {"restart 0 gives 1", with([](auto& s) { s.restart = 0; }), 10, 1, 8, 2, 1},
        {"restart is not clamped", with([](auto& s) { s.restart = 500; }), 10, 1, 8, 2, 500},
        {"restart ignores n", with([](auto& s) { s.restart = 500; }), 0, 1, 8, 2, 500},
        {"min 0 lowers the clamp to 1",
         with([](auto& s) { s.min_restart = 0; }), std::size_t{1} << 40, 1, 8, 2, 1},
        {"max 0 makes the upper clamp 1", with([](auto& s) { s.max_restart = 0; }), 1, 1, 8, 2, 1},
        {"max 0 with n=0", with([](auto& s) { s.max_restart = 0; }), 0, 1, 8, 2, 1},
        {"min above max gives max",
         with([](auto& s) { s.min_restart = 90; }), std::size_t{1} << 40, 1, 8, 2, 80},
        {"min above max, small n",
         with([](auto& s) { s.min_restart = 90; }), 1, 1, 8, 2, 80},
        {"zero budget", with([](auto& s) { s.memory_budget = 0; }), 1, 1, 8, 2, 20},
        {"one set fits exactly: m = 0, raised to lo",
         with([](auto& s) { s.memory_budget = 16; }), 1, 1, 8, 2, 20},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        // An overflowing byte count must act as a huge one. With 64-bit sizes, (kMax / 2)² · 32
        // would wrap to 32 bytes and lead to the upper clamp 80, whereas the saturated product
        // leads to 20.
        const std::size_t m = c.settings.restart_for(c.n, c.cols, c.bytes, c.factor);

        EXPECT_EQ(m, c.expected);
    }
}

TEST(KrylovSettings, StandardSettingsHoldTheFixedValues) {
    // The arguments are tolerance, iteration limit and restart, in that order; the other fields do
    // not depend on them.
    const KrylovSettings s = standard_settings(1e-6, 7, 30);

    EXPECT_EQ(s.restart, std::optional<std::size_t>(30));
    EXPECT_EQ(s.tol, 1e-6);
    EXPECT_EQ(s.maxit, 7u);
    // Equal to 2^30 bytes, the budget behind the restart table above.
    EXPECT_EQ(s.memory_budget, 1073741824u);
    EXPECT_EQ(s.min_restart, 20u);
    EXPECT_EQ(s.max_restart, 80u);
    EXPECT_EQ(s.reorth_ratio, std::sqrt(0.5));  // correctly rounded 1/√2
    EXPECT_EQ(s.row_chunk, 2048u);
    EXPECT_EQ(standard_settings().tol, 1e-8);
    EXPECT_EQ(standard_settings().maxit, 400u);
    // Leaving the restart empty is what makes restart_for work from the memory budget.
    EXPECT_FALSE(standard_settings().restart.has_value());
}

TEST(KrylovResult, StopCodesAndTexts) {
    struct Case {
        StopReason stop;
        std::uint8_t code;
        std::string_view text;
    };
    // Codes are pinned as well as texts, so reordering the enumerators fails here even if the
    // texts still match.
    const Case cases[] = {{StopReason::Converged, 0, "converged"},
                          {StopReason::MaxIter, 1, "max_iter"},
                          {StopReason::Breakdown, 2, "breakdown"},
                          {StopReason::Stalled, 3, "stalled"}};
    static_assert(sizeof(StopReason) == 1);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);

        // The residual 0.5 is the same for each reason, so the converged flag has to come from the
        // stop reason and not from the residual.
        const auto r = make_result<double>(Vec<double>(2, 1.0), 3, 0.5, c.stop);

        EXPECT_EQ(static_cast<std::uint8_t>(c.stop), c.code);
        EXPECT_EQ(stop_text(c.stop), c.text);
        EXPECT_EQ(r.converged, c.stop == StopReason::Converged);
    }
}

TEST(KrylovResult, ZeroResultIsConvergedZeros) {
    const auto r = zero_result<std::complex<float>>(3);

    // Compares length and contents at once, as the expected vector holds three value-initialised
    // zeros.
    EXPECT_EQ(r.x, Vec<std::complex<float>>(3));
    EXPECT_EQ(r.iters, 0u);
    EXPECT_EQ(r.final_res, 0.0);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(stop_text(r.stop), "converged");
}

using C64 = std::complex<double>;
using C32 = std::complex<float>;

TEST(KrylovArithmetic, NormsSumWidenedSquaresWithoutScaling) {
    const std::vector<float> f = {3.0f, 4.0f};
    const std::vector<C32> cf = {C32(1e20f, 1e20f)};       // squares overflow float, not double
    const std::vector<double> tiny = {1e-170, -1e-170};    // every square underflows
    const std::vector<double> huge = {1e200, 1.0};         // the sum overflows
    const std::vector<C64> nan = {C64(1.0, std::nan(""))};

    EXPECT_EQ(detail::norm<float>(f), 5.0);
    // Both parts are widened before squaring: (1e20)² = 1e40 exceeds float's maximum of about
    // 3.4e38, yet the double sum is about 2e40. The expected value starts from 1e20f, so it
    // includes that constant's rounding to float.
    EXPECT_EQ(detail::sum_squares<C32>(cf), 2.0 * static_cast<double>(1e20f) * 1e20f);
    // 1e-170 squared is 1e-340, below the smallest double, so a non-zero vector has a sum of
    // exactly 0. In the next check 1e200 squared overflows to infinity. Rescaling the entries
    // first would change both results.
    EXPECT_EQ(detail::sum_squares<double>(tiny), 0.0);
    EXPECT_EQ(detail::norm<double>(huge), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(detail::norm<C64>(nan)));
}

TEST(KrylovArithmetic, FormsConjugateOnlyInTheHermitianCase) {
    const std::vector<C64> u = {C64(0, 1)};
    const std::vector<C64> b = {C64(1, 0), C64(0, 1)};  // bᵀb = 1 + i² = 0

    // Without conjugation i·i = -1; with it, conj(i)·i = 1.
    EXPECT_EQ(detail::bilinear<C64>(u, u), C64(-1, 0));
    EXPECT_EQ(detail::inner<C64>(u, u), C64(1, 0));
    // A zero bilinear form does not imply a zero vector, so callers cannot treat it as a norm.
    EXPECT_EQ(detail::bilinear<C64>(b, b), C64(0, 0));
    EXPECT_EQ(detail::bilinear<float>(std::vector<float>{1, 2}, std::vector<float>{3, 4}), 11.0f);
}

TEST(KrylovArithmetic, ReciprocalIsUnscaled) {
    const C64 r = detail::reciprocal(C64(1e-200, 0));   // re² + im² underflows to 0
    const C64 q = detail::reciprocal(C64(0, 2));

    // Matches conj(z) / (re² + im²): with the denominator at 0, the real part is 1e-200 / 0 =
    // infinity and the imaginary part is 0 / 0 = NaN. For 2i the same formula gives -2i / 4 =
    // -0.5i.
    EXPECT_TRUE(std::isinf(r.real()));
    EXPECT_TRUE(std::isnan(r.imag()));
    EXPECT_EQ(q, C64(0, -0.5));
    EXPECT_EQ(detail::reciprocal(4.0f), 0.25f);
}

TEST(KrylovArithmetic, OnlyExactZeroBreaksAndNanNeverPasses) {
    const double nan = std::nan("");

    EXPECT_TRUE(detail::is_exact_zero(-0.0));
    EXPECT_TRUE(detail::is_exact_zero(C32(-0.0f, 0.0f)));
    // Zero is judged on the parts themselves. Since 1e-300 squared underflows to 0, a test on the
    // squared magnitude would answer true here.
    EXPECT_FALSE(detail::is_exact_zero(C64(0, 1e-300)));
    EXPECT_FALSE(detail::is_exact_zero(nan));
    // Comparisons with NaN are false, so a test of the form residual <= tol rejects it on either
    // side, while the inverted form !(residual > tol) would accept it. Equality counts as met, so
    // 0 meets 0, but a negative tolerance is out of reach even for 0.
    EXPECT_FALSE(detail::meets_tol(nan, 1.0));
    EXPECT_FALSE(detail::meets_tol(0.0, nan));
    EXPECT_TRUE(detail::meets_tol(0.0, 0.0));
    EXPECT_FALSE(detail::meets_tol(0.0, -1e-300));
}

}  // namespace
}  // namespace tovek::numeric::krylov
