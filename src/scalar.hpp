#pragma once
// The four scalar types, their explicit arithmetic and the 64/32-bit twins.
//
// `std::complex` is used for storage only: its operators recover NaNs and rescale, which changes
// bits. Every product and quotient of complex values goes through `mul` and `div` below, each
// partial product rounded before it is added (the build forbids contraction into FMA).

#include <cmath>
#include <complex>
#include <concepts>
#include <limits>
#include <string_view>
#include <type_traits>

namespace tovek {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "IEEE 754 floating point is required");

/// The four scalar types of every numeric routine.
template <class T>
concept Scalar = std::same_as<T, float> || std::same_as<T, double> ||
                 std::same_as<T, std::complex<float>> || std::same_as<T, std::complex<double>>;

template <class T>
inline constexpr bool is_complex_v = std::same_as<T, std::complex<float>> ||
                                     std::same_as<T, std::complex<double>>;

template <class T>
struct real_of {
    using type = T;
};
template <class R>
struct real_of<std::complex<R>> {
    using type = R;
};
/// The real type underlying a scalar: `float` for `std::complex<float>`, etc.
template <class T>
using real_t = typename real_of<T>::type;

/// NumPy's name of the scalar type.
template <Scalar T>
constexpr std::string_view name() {
    if constexpr (std::same_as<T, float>) return "float32";
    else if constexpr (std::same_as<T, double>) return "float64";
    else if constexpr (std::same_as<T, std::complex<float>>) return "complex64";
    else return "complex128";
}

template <Scalar T>
constexpr T zero() {
    return T{};
}
template <Scalar T>
constexpr T one() {
    return T{1};
}

template <Scalar T>
constexpr real_t<T> re(T a) {
    if constexpr (is_complex_v<T>) return a.real();
    else return a;
}
template <Scalar T>
constexpr real_t<T> im(T a) {
    if constexpr (is_complex_v<T>) return a.imag();
    else return real_t<T>{0};
}

template <Scalar T>
inline T add(T a, T b) {
    if constexpr (is_complex_v<T>) return T(a.real() + b.real(), a.imag() + b.imag());
    else return a + b;
}

template <Scalar T>
inline T sub(T a, T b) {
    if constexpr (is_complex_v<T>) return T(a.real() - b.real(), a.imag() - b.imag());
    else return a - b;
}

/// The plain (never conjugated) product: re = a.re·b.re − a.im·b.im, im = a.im·b.re + a.re·b.im.
template <Scalar T>
inline T mul(T a, T b) {
    if constexpr (is_complex_v<T>) {
        using R = real_t<T>;
        const R rr = a.real() * b.real();
        const R ii = a.imag() * b.imag();
        const R ir = a.imag() * b.real();
        const R ri = a.real() * b.imag();
        return T(rr - ii, ir + ri);
    } else {
        return a * b;
    }
}

/// The quotient of two complex values whose textbook form would over- or underflow: both
/// operands rescaled by powers of two (exact), the textbook formula on the rescaled parts, the
/// scale put back at the end. Defined for float and double parts.
std::complex<float> div_rescaled(std::complex<float> a, std::complex<float> b) noexcept;
std::complex<double> div_rescaled(std::complex<double> a, std::complex<double> b) noexcept;

/// The textbook quotient: with a = p + qi, b = c + di,
/// re = (p·c + q·d) / (c² + d²), im = (q·c − p·d) / (c² + d²).
/// When c² + d² is not a normal number or a part of the quotient is not finite although both
/// operands are finite and b is not zero, the textbook form has lost the answer to over- or
/// underflow (a pivot of magnitude 1e20 in single precision gives 0, one of 1e-20 gives NaN):
/// the quotient is then taken from `div_rescaled`. Every quotient the textbook form computes
/// without such a loss keeps its bits.
template <Scalar T>
inline T div(T a, T b) {
    if constexpr (is_complex_v<T>) {
        using R = real_t<T>;
        const R c = b.real();
        const R d = b.imag();
        const R cc = c * c;
        const R dd = d * d;
        const R den = cc + dd;
        const R pc = a.real() * c;
        const R qd = a.imag() * d;
        const R qc = a.imag() * c;
        const R pd = a.real() * d;
        const T q((pc + qd) / den, (qc - pd) / den);
        constexpr R min_normal = std::numeric_limits<R>::min();
        constexpr R max_finite = std::numeric_limits<R>::max();
        const bool exact = den >= min_normal && den <= max_finite &&
                           std::fabs(q.real()) <= max_finite && std::fabs(q.imag()) <= max_finite;
        if (exact) [[likely]] return q;
        const bool finite = std::isfinite(c) && std::isfinite(d) && std::isfinite(a.real()) &&
                            std::isfinite(a.imag());
        if (!finite || (c == R(0) && d == R(0))) return q;
        return div_rescaled(a, b);
    } else {
        return a / b;
    }
}

/// 1 / d, the reciprocal the factor kernels and the solves share. For complex d = a + bi the
/// unscaled (a / s, −b / s), s = a² + b² (the conjugate over the squared modulus; nothing is
/// conjugated in the factor itself), whenever s is a normal number and both parts come out
/// finite. Otherwise, for a finite nonzero d, the quotient 1 / d of `div`, whose rescaled
/// fallback keeps the representable reciprocal that the bare formula loses when s over- or
/// underflows (a complex64 pivot of magnitude 1e20 would give 0, one of 1e-20 infinities). A
/// zero or non-finite d keeps the bare formula's result (NaN or infinite parts).
template <Scalar T>
inline T reciprocal(T d) {
    if constexpr (is_complex_v<T>) {
        using R = real_t<T>;
        const R a = d.real(), b = d.imag();
        const R s = a * a + b * b;
        const T r(a / s, -b / s);
        const bool normal = s >= std::numeric_limits<R>::min() &&
                            s <= std::numeric_limits<R>::max() && std::isfinite(r.real()) &&
                            std::isfinite(r.imag());
        if (normal || !std::isfinite(a) || !std::isfinite(b) || (a == R(0) && b == R(0))) return r;
        return div(T(1), d);
    } else {
        return T(1) / d;
    }
}

/// 0 − a, which turns +0 into +0 (unlike a sign flip).
template <Scalar T>
inline T neg(T a) {
    return sub(zero<T>(), a);
}

/// Magnitude as a 64-bit real: |a| widened for reals, hypot of the widened parts for complex.
template <Scalar T>
inline double magnitude(T a) {
    if constexpr (is_complex_v<T>)
        return std::hypot(static_cast<double>(a.real()), static_cast<double>(a.imag()));
    else return std::fabs(static_cast<double>(a));
}

template <Scalar T>
inline bool is_zero(T a) {
    if constexpr (is_complex_v<T>) return a.real() == 0 && a.imag() == 0;
    else return a == 0;
}

template <Scalar T>
inline bool is_finite(T a) {
    if constexpr (is_complex_v<T>) return std::isfinite(a.real()) && std::isfinite(a.imag());
    else return std::isfinite(a);
}

/// x × s for a 64-bit real multiplier s: s is rounded to the real type first, and for complex
/// scalars applied as the full product with s + 0i.
template <Scalar T>
inline T scale(T x, double s) {
    const auto sr = static_cast<real_t<T>>(s);
    if constexpr (is_complex_v<T>) return mul(x, T(sr, real_t<T>{0}));
    else return x * sr;
}

/// A real value as a scalar (imaginary part zero).
template <Scalar T>
constexpr T from_real(real_t<T> r) {
    return T(r);
}

/// Pairs each 64-bit scalar with its 32-bit twin.
template <class T>
struct demote_of;
template <>
struct demote_of<double> {
    using type = float;
};
template <>
struct demote_of<std::complex<double>> {
    using type = std::complex<float>;
};
template <class T>
using demote_t = typename demote_of<T>::type;

template <class T>
concept Demote = requires { typename demote_of<T>::type; };

template <class T>
struct promote_of;
template <>
struct promote_of<float> {
    using type = double;
};
template <>
struct promote_of<std::complex<float>> {
    using type = std::complex<double>;
};
/// The 64-bit twin of a 32-bit scalar.
template <class T>
using promote_t = typename promote_of<T>::type;

/// Rounds each component to the nearest 32-bit float (ties to even); out-of-range values become
/// infinities of the same sign, NaN stays NaN.
template <Demote T>
inline demote_t<T> demote(T a) {
    if constexpr (is_complex_v<T>)
        return demote_t<T>(static_cast<float>(a.real()), static_cast<float>(a.imag()));
    else return static_cast<float>(a);
}

/// Widens a 32-bit value exactly.
template <class T>
    requires requires { typename promote_of<T>::type; }
inline promote_t<T> promote(T a) {
    if constexpr (is_complex_v<T>)
        return promote_t<T>(static_cast<double>(a.real()), static_cast<double>(a.imag()));
    else return static_cast<double>(a);
}

}  // namespace tovek

// Explicit instantiation over the four scalars: headers declare with TOVEK_EXTERN_SCALARS,
// one source instantiates with TOVEK_INSTANTIATE_SCALARS. A function template's signature is
// spelled once in a local macro of T that TOVEK_FOR_EACH_SCALAR expands for every scalar.
#define TOVEK_FOR_EACH_SCALAR(M) M(float) M(double) M(std::complex<float>) M(std::complex<double>)
#define TOVEK_EXTERN_SCALARS(template_name)              \
    extern template template_name<float>;                \
    extern template template_name<double>;               \
    extern template template_name<std::complex<float>>;  \
    extern template template_name<std::complex<double>>;
#define TOVEK_INSTANTIATE_SCALARS(template_name) \
    template template_name<float>;               \
    template template_name<double>;              \
    template template_name<std::complex<float>>; \
    template template_name<std::complex<double>>;
