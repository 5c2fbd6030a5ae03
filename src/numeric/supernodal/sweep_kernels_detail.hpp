#pragma once
// Loop helpers shared by the sweep kernels and the node steps: dispatch over groups of four
// right-hand sides with a compile-time width, and the dot4-ordered sums of one group.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "scalar.hpp"

namespace tovek::numeric::supernodal::detail {

using u64 = std::uint64_t;

// Calls f.template operator()<W>(k0) for every group of four right-hand sides, the last group
// holding the remaining one to three.
template <class F>
void for_groups(u64 nrhs, F&& f) {
    u64 k0 = 0;
    for (; k0 + 4 <= nrhs; k0 += 4) f.template operator()<4>(k0);
    switch (nrhs - k0) {
        case 1: f.template operator()<1>(k0); break;
        case 2: f.template operator()<2>(k0); break;
        case 3: f.template operator()<3>(k0); break;
        default: break;
    }
}

// Group g of nrhs right-hand sides as f<W>(4g).
template <class F>
void run_group(u64 nrhs, u64 g, F&& f) {
    const u64 k0 = 4 * g;
    switch (std::min<u64>(nrhs - k0, 4)) {
        case 4: f.template operator()<4>(k0); break;
        case 3: f.template operator()<3>(k0); break;
        case 2: f.template operator()<2>(k0); break;
        case 1: f.template operator()<1>(k0); break;
        default: break;
    }
}

/// s[k] = dot4-ordered Σ_q a[q]·x[q·stride + k] for k < W, over q < t.
template <Scalar T, int W>
inline void dot4_group(const T* a, u64 t, const T* x, u64 stride, T (&s)[W]) {
    T p[4][W] = {};
    u64 q = 0;
    for (; q + 4 <= t; q += 4)
        for (int u = 0; u < 4; ++u) {
            const T l = a[q + u];
            const T* xr = x + (q + u) * stride;
            for (int k = 0; k < W; ++k) p[u][k] = add(p[u][k], mul(l, xr[k]));
        }
    for (int k = 0; k < W; ++k)
        s[k] = t >= 4 ? add(add(p[2][k], p[3][k]), add(p[0][k], p[1][k])) : T{};
    for (; q < t; ++q) {
        const T l = a[q];
        const T* xr = x + q * stride;
        for (int k = 0; k < W; ++k) s[k] = add(s[k], mul(l, xr[k]));
    }
}

/// 1 / d with the rescaled fallback of the core (`tovek::reciprocal`), shared with the
/// Bunch-Kaufman and LU kernels so that the factor and its solves form the same bits.
using tovek::reciprocal;

}  // namespace tovek::numeric::supernodal::detail
