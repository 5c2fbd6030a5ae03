#include "numeric/krylov/settings.hpp"

#include <algorithm>
#include <limits>

namespace tovek::numeric::krylov {
namespace {

// a·b, or the largest word when the product does not fit: a basis that large exceeds any
// budget, which is all the rule needs to know.
std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
    std::size_t p = 0;
    if (__builtin_mul_overflow(a, b, &p)) return std::numeric_limits<std::size_t>::max();
    return p;
}

}  // namespace

std::size_t KrylovSettings::restart_for(std::size_t n, std::size_t cols, std::size_t scalar_bytes,
                                        std::size_t basis_factor) const noexcept {
    if (restart) return std::max<std::size_t>(*restart, 1);

    // Bytes of one vector set, multiplied left to right.
    const std::size_t p =
        saturating_mul(saturating_mul(saturating_mul(n, cols), scalar_bytes), basis_factor);
    const std::size_t hi = std::max<std::size_t>(max_restart, 1);
    if (p == 0) return hi;

    // The sets beyond the first that fit in the budget.
    const std::size_t q = memory_budget / p;
    const std::size_t m = q == 0 ? 0 : q - 1;
    const std::size_t lo = min_restart == 0 ? 1 : std::min(min_restart, hi);
    return m < lo ? lo : std::min(m, hi);
}

}  // namespace tovek::numeric::krylov
