#pragma once
// The seeded generator of the test matrices and benchmarks: splitmix64, our own, so a seed
// gives the same sequence on every platform and standard library. Independent of the test
// framework, so the benchmarks can use it.

#include <cstdint>

namespace tovek::testing {

/// splitmix64: a small, fast generator with a fixed output sequence per seed.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, 1), 53 random bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    /// Uniform in [0, m) for m > 0 (the tiny modulo bias does not matter for tests).
    std::uint64_t below(std::uint64_t m) { return next() % m; }

private:
    std::uint64_t state_;
};

}  // namespace tovek::testing
