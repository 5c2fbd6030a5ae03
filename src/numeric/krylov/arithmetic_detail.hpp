#pragma once
// The arithmetic every Krylov method of the core is written in, fixed to the bit.
//
// - Norms: ‖v‖ = √(Σ_i |v_i|²), one running 64-bit sum started at zero in increasing index
//   order; each real and imaginary part is widened to 64 bits before it is squared and
//   |v_i|² = re² + im² is formed before it is added. No hypot. Where that sum is finite and
//   non-zero it is the norm's only source; where finite entries, not all zero, make it
//   underflow to zero or overflow, the residual norms that decide a solve (`scaled_norm`) are
//   taken of the vector scaled by a power of two instead, so a tiny or huge vector is never
//   mistaken for a zero or an infinite one.
// - Forms: uᵀv = Σ_i u_i v_i (unconjugated, COCG and COCR) or uᴴv = Σ_i conj(u_i) v_i (GMRES), in
//   the working precision, one running sum started at zero in increasing index order. A complex
//   sum keeps its real and imaginary parts as two independent running sums; each term is the
//   textbook product, every product rounded before the addition.
// - Quotients: a division by d is the product with `reciprocal(d)`: 1/d for reals and, for
//   complex d, (re / (re² + im²), −im / (re² + im²)) with no rescaling, so a denominator whose
//   squared magnitude leaves the exponent range gives infinities or NaN on purpose.
// - Breakdown: only an exact zero (both parts of a complex value) is one; NaN is not.
// - Convergence: `res <= tol`, so a NaN on either side never passes.
//
// The accumulators below are the single definition of each running sum: a method that fuses
// several sums and updates into one pass over its vectors feeds them element by element and
// gets the bits of the separate passes. Sums are never split or reassociated; passes win time
// by running independent sums side by side.

#include <cmath>
#include <complex>
#include <cstddef>
#include <span>

#include "scalar.hpp"

namespace tovek::numeric::krylov::detail {

/// |v|² in 64 bits: re² + im² of the widened parts (re² for reals).
template <Scalar T>
[[nodiscard]] inline double squared_magnitude(T v) noexcept {
    if constexpr (tovek::is_complex_v<T>) {
        const double re = static_cast<double>(v.real());
        const double im = static_cast<double>(v.imag());
        return re * re + im * im;
    } else {
        const double x = static_cast<double>(v);
        return x * x;
    }
}

/// The running 64-bit sum of squared magnitudes behind every vector norm.
struct SumSquares {
    double sum = 0.0;

    template <Scalar T>
    void add(T v) noexcept {
        sum += squared_magnitude(v);
    }
    /// The norm: the square root of the sum.
    [[nodiscard]] double norm() const noexcept { return std::sqrt(sum); }
};

/// The running unconjugated form Σ u_i v_i in the working precision; complex parts summed side
/// by side.
template <Scalar T>
struct Bilinear {
    using R = real_t<T>;
    R re = 0;
    R im = 0;

    void add(T u, T v) noexcept {
        if constexpr (tovek::is_complex_v<T>) {
            // (a.re·b.re − a.im·b.im) + i·(a.im·b.re + a.re·b.im)
            const R rr = u.real() * v.real();
            const R ii = u.imag() * v.imag();
            const R ir = u.imag() * v.real();
            const R ri = u.real() * v.imag();
            re += rr - ii;
            im += ir + ri;
        } else {
            re += u * v;
        }
    }
    [[nodiscard]] T value() const noexcept {
        if constexpr (tovek::is_complex_v<T>) return T(re, im);
        else return re;
    }
};

/// The running Hermitian form Σ conj(u_i) v_i in the working precision: the textbook product of
/// (u.re, −u.im) and v, i.e. (u.re·v.re + u.im·v.im) + i·(u.re·v.im − u.im·v.re).
template <Scalar T>
struct Hermitian {
    using R = real_t<T>;
    R re = 0;
    R im = 0;

    void add(T u, T v) noexcept {
        if constexpr (tovek::is_complex_v<T>) {
            const R rr = u.real() * v.real();
            const R ii = u.imag() * v.imag();
            const R ir = u.imag() * v.real();
            const R ri = u.real() * v.imag();
            re += rr + ii;
            im += ri - ir;
        } else {
            re += u * v;
        }
    }
    [[nodiscard]] T value() const noexcept {
        if constexpr (tovek::is_complex_v<T>) return T(re, im);
        else return re;
    }
};

/// Σ |v_i|² (see `SumSquares`).
template <Scalar T>
[[nodiscard]] double sum_squares(std::span<const T> v) noexcept {
    SumSquares s;
    for (const T& e : v) s.add(e);
    return s.sum;
}

/// ‖v‖ = √(Σ |v_i|²).
template <Scalar T>
[[nodiscard]] double norm(std::span<const T> v) noexcept {
    return std::sqrt(sum_squares(v));
}

/// The largest magnitude of a real or imaginary part of v, widened to 64 bits; NaN when a part
/// is NaN, infinite when one is infinite.
template <Scalar T>
[[nodiscard]] double largest_part(std::span<const T> v) noexcept {
    double m = 0.0;
    for (const T& e : v) {
        double a = 0.0;
        if constexpr (tovek::is_complex_v<T>)
            a = std::fmax(std::fabs(static_cast<double>(e.real())),
                          std::fabs(static_cast<double>(e.imag())));
        else a = std::fabs(static_cast<double>(e));
        if (!(a <= m)) m = a;  // a NaN part takes the place and keeps it
        if (std::isnan(m)) return m;
    }
    return m;
}

/// ‖v‖ from s = Σ|v_i|² (as `sum_squares` gives it): √s whenever s is finite and non-zero,
/// so the bits are those of `norm`. When finite entries, not all zero, make s underflow to
/// zero or overflow, the norm is 2^e·√(Σ|2^−e v_i|²) with 2^e the binary order of the largest
/// part: the scaling is exact, and the sum is then at least 1 and at most 2·n·4. Non-finite
/// entries keep √s (infinite or NaN); an all-zero vector gives 0.
template <Scalar T>
[[nodiscard]] double scaled_norm(std::span<const T> v, double s) noexcept {
    if (s > 0.0 && s < HUGE_VAL) return std::sqrt(s);
    if (std::isnan(s)) return s;
    const double big = largest_part(v);
    if (big == 0.0 || !std::isfinite(big)) return std::sqrt(s);
    const int e = std::ilogb(big);
    SumSquares q;
    for (const T& x : v) {
        if constexpr (tovek::is_complex_v<T>)
            q.add(std::complex<double>(std::ldexp(static_cast<double>(x.real()), -e),
                                       std::ldexp(static_cast<double>(x.imag()), -e)));
        else q.add(std::ldexp(static_cast<double>(x), -e));
    }
    return std::ldexp(q.norm(), e);
}

/// ‖v‖ by `scaled_norm`: the plain sum's bits where it is finite and non-zero.
template <Scalar T>
[[nodiscard]] double scaled_norm(std::span<const T> v) noexcept {
    return scaled_norm(v, sum_squares(v));
}

/// uᵀv, unconjugated, over the first u.size() entries (v holds at least as many).
template <Scalar T>
[[nodiscard]] T bilinear(std::span<const T> u, std::span<const T> v) noexcept {
    Bilinear<T> s;
    const std::size_t n = u.size();
    for (std::size_t i = 0; i < n; ++i) s.add(u[i], v[i]);
    return s.value();
}

/// uᴴv over the first u.size() entries (v holds at least as many).
template <Scalar T>
[[nodiscard]] T inner(std::span<const T> u, std::span<const T> v) noexcept {
    Hermitian<T> s;
    const std::size_t n = u.size();
    for (std::size_t i = 0; i < n; ++i) s.add(u[i], v[i]);
    return s.value();
}

/// inv(d) in the working precision: 1/d for reals; (re / (re² + im²), −(im / (re² + im²))) for
/// complex d, unscaled (1e-200 + 0i gives (inf, NaN) in 64 bits: re² underflows to 0).
template <Scalar T>
[[nodiscard]] inline T reciprocal(T d) noexcept {
    if constexpr (tovek::is_complex_v<T>) {
        using R = real_t<T>;
        const R den = d.real() * d.real() + d.imag() * d.imag();
        return T(d.real() / den, -(d.imag() / den));
    } else {
        return real_t<T>{1} / d;
    }
}

/// Whether a denominator breaks a recurrence: exactly zero (either sign; both parts for
/// complex). NaN is not zero.
template <Scalar T>
[[nodiscard]] inline bool is_exact_zero(T d) noexcept {
    if constexpr (tovek::is_complex_v<T>) return d.real() == 0 && d.imag() == 0;
    else return d == 0;
}

/// The convergence test res ≤ tol; false whenever either side is NaN.
[[nodiscard]] inline bool meets_tol(double res, double tol) noexcept { return res <= tol; }

}  // namespace tovek::numeric::krylov::detail
