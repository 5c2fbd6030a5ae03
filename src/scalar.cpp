#include "scalar.hpp"

#include <algorithm>
#include <climits>

namespace tovek {
namespace {

// The binary exponent of the larger part, 0 for a zero value.
template <class R>
int exponent_of(R x, R y) {
    const R m = std::fmax(std::fabs(x), std::fabs(y));
    return m == R(0) ? 0 : std::ilogb(m);
}

// a / b for finite a and finite nonzero b. With a = 2^ea·a' and b = 2^eb·b', the parts of a' and
// b' lie below 2 in magnitude and the larger part of b' is at least 1, so the textbook form on
// them neither overflows nor loses the denominator; scalbn applies 2^(ea − eb) once, rounding
// only where the true quotient leaves the normal range.
template <class R>
std::complex<R> rescaled(std::complex<R> a, std::complex<R> b) {
    const int ea = exponent_of(a.real(), a.imag());
    const int eb = exponent_of(b.real(), b.imag());
    const R p = std::scalbn(a.real(), -ea);
    const R q = std::scalbn(a.imag(), -ea);
    const R c = std::scalbn(b.real(), -eb);
    const R d = std::scalbn(b.imag(), -eb);
    const R den = c * c + d * d;
    const R pc = p * c;
    const R qd = q * d;
    const R qc = q * c;
    const R pd = p * d;
    const int e = ea - eb;
    return {std::scalbn((pc + qd) / den, e), std::scalbn((qc - pd) / den, e)};
}

}  // namespace

std::complex<float> div_rescaled(std::complex<float> a, std::complex<float> b) noexcept {
    return rescaled(a, b);
}

std::complex<double> div_rescaled(std::complex<double> a, std::complex<double> b) noexcept {
    return rescaled(a, b);
}

}  // namespace tovek
