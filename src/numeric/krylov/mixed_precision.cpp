#include "numeric/krylov/mixed_precision.hpp"

#include <algorithm>
#include <cmath>

namespace tovek::numeric::krylov {

// Demotion is the IEEE 64-to-32-bit conversion (round to nearest, ties to even; overflow to an
// infinity of the sign), part by part for complex values; promotion is exact.

template <Demote T>
Vec<tovek::demote_t<T>> demoted(std::span<const T> v) {
    Vec<tovek::demote_t<T>> out(v.size());
    std::transform(v.begin(), v.end(), out.begin(), [](const T& e) { return tovek::demote(e); });
    return out;
}

template <class L>
    requires requires { typename tovek::promote_of<L>::type; }
void promote_into(std::span<const L> low, std::span<tovek::promote_t<L>> out) {
    TOVEK_ASSERT(out.size() >= low.size(), "The widened copy has room for every entry.");
    std::transform(low.begin(), low.end(), out.begin(),
                   [](const L& e) { return tovek::promote(e); });
}

template <Demote T>
int range_exponent(std::span<const T> v) {
    // m = the largest part magnitude; strict comparison keeps NaN parts out of it.
    double m = 0.0;
    const auto take = [&m](double part) {
        if (std::fabs(part) > m) m = std::fabs(part);
    };
    for (const T& e : v) {
        if constexpr (tovek::is_complex_v<T>) {
            take(e.real());
            take(e.imag());
        } else {
            take(e);
        }
    }
    if (m == 0.0 || !std::isfinite(m)) return 0;
    const int k = std::ilogb(m);  // m in [2^k, 2^(k+1))
    return k < -range_bits || k > range_bits ? -k : 0;
}

template <Demote T>
void scale_by_power_of_two(std::span<T> v, int e) {
    // ldexp, not a product with 2^e: e may exceed the exponent range of a double by itself.
    for (T& x : v) {
        if constexpr (tovek::is_complex_v<T>) {
            x = T(std::ldexp(x.real(), e), std::ldexp(x.imag(), e));
        } else {
            x = std::ldexp(x, e);
        }
    }
}

template Vec<float> demoted<double>(std::span<const double>);
template Vec<std::complex<float>> demoted<std::complex<double>>(
    std::span<const std::complex<double>>);
template void promote_into<float>(std::span<const float>, std::span<double>);
template void promote_into<std::complex<float>>(std::span<const std::complex<float>>,
                                                std::span<std::complex<double>>);
template int range_exponent<double>(std::span<const double>);
template int range_exponent<std::complex<double>>(std::span<const std::complex<double>>);
template void scale_by_power_of_two<double>(std::span<double>, int);
template void scale_by_power_of_two<std::complex<double>>(std::span<std::complex<double>>, int);

}  // namespace tovek::numeric::krylov
