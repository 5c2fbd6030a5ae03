// Bounded draws and shuffles of the nested-dissection generator.

#include "nested_dissection/rng.hpp"

#include <utility>

namespace tovek_metis::rng {

std::uint64_t Rng::below(std::uint64_t m) noexcept {
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    std::uint64_t z = next_u64();
    // The threshold t = kAll - kAll % m (a multiple of m; draws at or above it are biased) is
    // above kAll - m, so a draw below 2^64 - m is accepted without computing it: one division
    // per draw instead of two, the same draws and values.
    if (z >= 0 - m) {
        const std::uint64_t t = kAll - kAll % m;
        while (z >= t) z = next_u64();
    }
    return z % m;
}

void Rng::shuffle(std::span<std::int32_t> a) noexcept {
    for (std::size_t j = a.size(); j >= 2; --j) {
        const auto r = static_cast<std::size_t>(below(j));
        std::swap(a[j - 1], a[r]);
    }
}

}  // namespace tovek_metis::rng
