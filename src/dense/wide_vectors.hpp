#pragma once
// Whether the processor runs the kernels' 256-bit vector copies.
//
// A few dense kernels carry a second copy of their loops compiled for 256-bit vectors
// (`[[gnu::target("avx2")]]`) and pick it when this says so. Both copies do plain
// multiplications and additions in the same order, and the build never fuses them, so the bits
// do not depend on which copy runs.

namespace tovek::dense {

/// True when the processor has 256-bit vectors (AVX2); asked once per process.
inline bool wide_vectors() noexcept {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

}  // namespace tovek::dense
