#pragma once
// The deterministic random generator of nested dissection and the derivation of the seeds of
// subproblems from their parent's seed.

#include <cstdint>
#include <span>

namespace tovek_metis::rng {

/// SplitMix64 increment.
inline constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

/// SplitMix64 output mix: z ^= z >> 30, z *= 0xbf58476d1ce4e5b9, z ^= z >> 27,
/// z *= 0x94d049bb133111eb, z ^= z >> 31 (modulo 2^64).
[[nodiscard]] constexpr std::uint64_t mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

/// The SplitMix64 generator: one 64-bit state advanced by kGamma per draw. Each subproblem of
/// a dissection owns one; it is never shared between threads.
class Rng {
public:
    /// A generator whose state is seed + kGamma.
    explicit constexpr Rng(std::uint64_t seed) noexcept : state_(seed + kGamma) {}

    /// state += kGamma; returns mix(state).
    constexpr std::uint64_t next_u64() noexcept {
        state_ += kGamma;
        return mix(state_);
    }

    /// A value uniform in 0 .. m-1 (m >= 1) by rejection: draws until z < T, T the largest
    /// multiple of m not above 2^64 - 1, and returns z mod m. Every draw advances the state.
    std::uint64_t below(std::uint64_t m) noexcept;

    /// Fisher-Yates from the back: for j = len down to 2, swap a[j-1] with a[below(j)].
    /// A slice of 0 or 1 elements draws nothing.
    void shuffle(std::span<std::int32_t> a) noexcept;

    constexpr std::uint64_t state() const noexcept { return state_; }

private:
    std::uint64_t state_;
};

/// The seed of stream k of seed s: the first output of Rng(s ^ k·kGamma), that is
/// mix((s ^ k·kGamma) + 2·kGamma). Touches no generator.
[[nodiscard]] constexpr std::uint64_t derive_seed(std::uint64_t s, std::uint64_t k) noexcept {
    return Rng(s ^ (k * kGamma)).next_u64();
}

}  // namespace tovek_metis::rng
