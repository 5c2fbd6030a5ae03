#pragma once
// Right-hand sides at the ends of the exponent range.
//
// Every Krylov method sums squares of b and of its residuals (64-bit norms) and forms products
// of two residual-sized vectors in the working precision (COCG's rᵀz, COCR's zᵀAz). For a
// b of entries near 1e-170 in float64, or near 1e-25 in float32, those sums underflow to zero
// and a non-zero b would look like a zero one; near 1e160 they overflow. Such a b is solved as
// b·2^−e, e the binary order of its largest part: a power of two commutes with every rounding
// while nothing leaves the range, so the scaled solve runs the steps of a well-scaled one and
// its x, multiplied back by 2^e, is the answer. A b whose sums stay in range is solved as it is,
// so its bits never change.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "numeric/krylov/arithmetic_detail.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov::detail {

/// The binary order e by which b is scaled down before a solve, or nothing: present exactly when
/// b has a non-zero entry, every entry is finite, and Σ|b_i|² underflows to zero or overflows,
/// either in 64 bits (the norms) or in the working precision (the forms of the recurrences).
template <Scalar T>
[[nodiscard]] std::optional<int> rhs_order(std::span<const T> b) noexcept {
    using R = real_t<T>;
    const double wide = sum_squares(b);
    bool out_of_range = wide == 0.0 || wide == HUGE_VAL;
    if constexpr (!std::is_same_v<R, double>) {
        R narrow = 0;
        for (const T& v : b) {
            if constexpr (tovek::is_complex_v<T>) narrow += v.real() * v.real() + v.imag() * v.imag();
            else narrow += v * v;
        }
        out_of_range = out_of_range || narrow == 0 || std::isinf(narrow);
    }
    if (!out_of_range) return std::nullopt;
    const double big = largest_part(b);
    if (big == 0.0 || !std::isfinite(big)) return std::nullopt;
    return std::ilogb(big);
}

/// v_i·2^e, part by part: exact while the values stay in range.
template <Scalar T>
void scale_by_power(std::span<T> v, int e) noexcept {
    for (T& x : v) {
        if constexpr (tovek::is_complex_v<T>) x = T(std::ldexp(x.real(), e), std::ldexp(x.imag(), e));
        else x = std::ldexp(x, e);
    }
}

/// `solve(b, x0)` for a b whose sums stay in range; otherwise `solve(b·2^−e, x0·2^−e)` with the
/// result's x multiplied by 2^e. `solve` is linear in (b, x0) and reports a relative residual,
/// which the scaling leaves as it is. Errors pass through unchanged.
template <Scalar T, class Solve>
auto solve_rescaled(std::span<const T> b, std::optional<std::span<const T>> x0, Solve&& solve) {
    const std::optional<int> e = rhs_order(b);
    if (!e) return solve(b, x0);
    Vec<T> bs(b.begin(), b.end());
    scale_by_power<T>(bs, -*e);
    std::optional<Vec<T>> xs;
    if (x0) {
        xs.emplace(x0->begin(), x0->end());
        scale_by_power<T>(*xs, -*e);
    }
    auto out = solve(std::span<const T>(bs),
                     xs ? std::optional<std::span<const T>>(*xs) : std::nullopt);
    if (out) scale_by_power<T>(out->x, *e);
    return out;
}

}  // namespace tovek::numeric::krylov::detail
