#pragma once
// Arithmetic shared by the Bunch-Kaufman kernels: reciprocals, 2x2 determinants and squared
// magnitudes, each written once so that the panel step, the trailing application and the D
// solve form the same bits from the same stored values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "scalar.hpp"

namespace tovek::numeric::ldlt::detail {

/// 1 / d: `tovek::reciprocal`, the unscaled conjugate over the squared modulus for complex d
/// whenever that modulus is a normal number, with the rescaled quotient where it over- or
/// underflows (a complex64 pivot beyond about 1e19 or below 1e-19). The solves use the same
/// helper, so a pivot's reciprocal has the same bits in the factor and in the D solve.
using tovek::reciprocal;

/// The determinant a·c − b·b of the 2x2 block [[a, b], [b, c]], plain products. For complex
/// values its real part is (Re a·Re c − Im a·Im c) − (Re b·Re b − Im b·Im b) and its imaginary
/// part (Im a·Re c + Re a·Im c) − 2·Re b·Im b.
template <Scalar T>
inline T det2(T a, T b, T c) {
    return tovek::sub(tovek::mul(a, c), tovek::mul(b, b));
}

/// |x|² as a 64-bit real: x² for a real value, re² + im² for a complex one, parts widened first.
template <Scalar T>
inline double square(T x) {
    if constexpr (tovek::is_complex_v<T>) {
        const double re = x.real();
        const double im = x.imag();
        return re * re + im * im;
    } else {
        const double v = x;
        return v * v;
    }
}

/// a · b for unsigned sizes, the largest value instead of wrapping.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t p = 0;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace tovek::numeric::ldlt::detail
