#include "numeric/krylov/mixed_precision.hpp"

#include <algorithm>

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

template Vec<float> demoted<double>(std::span<const double>);
template Vec<std::complex<float>> demoted<std::complex<double>>(
    std::span<const std::complex<double>>);
template void promote_into<float>(std::span<const float>, std::span<double>);
template void promote_into<std::complex<float>>(std::span<const std::complex<float>>,
                                                std::span<std::complex<double>>);

}  // namespace tovek::numeric::krylov
