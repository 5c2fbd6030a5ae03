#pragma once
// The kernels with which block GMRES orthogonalises all its working columns at once, the
// rank cut of a slot's triangular factor, and the choice of the pool its passes run in.
//
// Layouts (column length n, nw slots, k basis vectors per slot):
// - V, the packed basis: basis vector i of slot s is the n entries from (i·nw + s)·n, so block
//   i holds vector i of every slot side by side;
// - W, the working block: slot s's column is the n entries from s·n;
// - h, the coefficients: the coefficient of basis vector i for slot s at i·nw + s;
// - S, the scratch of the projection: nc = ceil(n / chunk) blocks of k·nw partial sums.
//
// Bit-reproducibility. Rows are cut into fixed chunks of `chunk` rows. A projection sums each
// chunk in row order from +0 into its own block of S, and the chunk sums are then added on the
// calling thread in chunk order, so h depends on the data, n and chunk only. A subtraction
// updates every row with a fixed order of terms, so it does not even depend on chunk. Neither
// result depends on the pool, the number of workers or the schedule. Products are rounded
// before they are added (the build forbids contraction), in the scalar's own precision.

#include <algorithm>
#include <cstddef>
#include <span>

#include "numeric/krylov/arithmetic_detail.hpp"
#include "numeric/krylov/gmres_kernels.hpp"
#include "parallel/pool.hpp"
#include "parallel/threads.hpp"
#include "parallel/slices.hpp"
#include "scalar.hpp"

namespace tovek::numeric::krylov::util {

/// h[i·nw + s] = Σ_r conj(V[(i·nw + s)·n + r])·W[s·n + r] for i < k, s < nw: each chunk summed
/// in row order from +0 into S, the chunk sums added to h (set to +0 first) in chunk order.
/// k·nw = 0 leaves h alone; n = 0 leaves h zero. V holds k·nw·n entries, W nw·n, h k·nw and S
/// ceil(n / chunk)·k·nw; chunk >= 1. Allocates nothing.
template <Scalar T>
void block_project(std::span<const T> v, std::span<const T> w, std::size_t k, std::size_t nw,
                   std::size_t n, std::size_t chunk, std::span<T> h, std::span<T> s) {
    const std::size_t g = k * nw;
    if (g == 0) return;
    std::fill_n(h.begin(), g, tovek::zero<T>());
    if (n == 0) return;
    const std::size_t nc = n / chunk + (n % chunk != 0 ? 1 : 0);
    const T* vp = v.data();
    const T* wp = w.data();
    parallel::chunks_mut(s.first(nc * g), g, [&](std::size_t c, std::span<T> piece) {
        const std::size_t r0 = c * chunk;
        const std::size_t len = std::min(chunk, n - r0);
        for (std::size_t slot = 0; slot < nw; ++slot) {
            const T* ws = wp + slot * n + r0;
            // The k sums of one slot share its column of W: four run side by side, each still
            // one running sum in row order.
            std::size_t i = 0;
            for (; i + 4 <= k; i += 4) {
                const T* v0 = vp + (i * nw + slot) * n + r0;
                const T* v1 = v0 + nw * n;
                const T* v2 = v1 + nw * n;
                const T* v3 = v2 + nw * n;
                detail::Hermitian<T> p0, p1, p2, p3;
                for (std::size_t r = 0; r < len; ++r) {
                    const T x = ws[r];
                    p0.add(v0[r], x);
                    p1.add(v1[r], x);
                    p2.add(v2[r], x);
                    p3.add(v3[r], x);
                }
                piece[i * nw + slot] = p0.value();
                piece[(i + 1) * nw + slot] = p1.value();
                piece[(i + 2) * nw + slot] = p2.value();
                piece[(i + 3) * nw + slot] = p3.value();
            }
            for (; i < k; ++i) {
                const T* vi = vp + (i * nw + slot) * n + r0;
                detail::Hermitian<T> p;
                for (std::size_t r = 0; r < len; ++r) p.add(vi[r], ws[r]);
                piece[i * nw + slot] = p.value();
            }
        }
    });
    for (std::size_t c = 0; c < nc; ++c) {
        const T* sc = s.data() + c * g;
        for (std::size_t e = 0; e < g; ++e) h[e] = tovek::add(h[e], sc[e]);
    }
}

/// W[s·n + r] = ((W[s·n + r] − V_0[r]·a_0) − V_1[r]·a_1) − … for slot s, a_i = h[i·nw + s]
/// taken as it is (not conjugated), each product rounded first; a coefficient exactly zero
/// (both parts, either sign; NaN is not zero) is left out, so whatever its basis vector holds
/// does not reach W. Parallel over chunks of rows; other columns of W are untouched.
template <Scalar T>
void block_subtract(std::span<T> w, std::span<const T> v, std::span<const T> h, std::size_t k,
                    std::size_t nw, std::size_t s, std::size_t n, std::size_t chunk) {
    if (k == 0 || n == 0) return;
    const T* vp = v.data();
    const T* hp = h.data();
    parallel::chunks_mut(w.subspan(s * n, n), chunk, [&](std::size_t c, std::span<T> rows) {
        const std::size_t r0 = c * chunk;
        const std::size_t len = rows.size();
        T* x = rows.data();
        // Up to four non-zero terms per sweep over the rows; every row still sees its terms
        // in increasing i.
        std::size_t i = 0;
        while (i < k) {
            const T* vs[4];
            T as[4];
            std::size_t q = 0;
            for (; i < k && q < 4; ++i) {
                const T a = hp[i * nw + s];
                if (tovek::is_zero(a)) continue;
                vs[q] = vp + (i * nw + s) * n + r0;
                as[q] = a;
                ++q;
            }
            switch (q) {
                case 4:
                    for (std::size_t r = 0; r < len; ++r) {
                        T t = tovek::sub(x[r], tovek::mul(vs[0][r], as[0]));
                        t = tovek::sub(t, tovek::mul(vs[1][r], as[1]));
                        t = tovek::sub(t, tovek::mul(vs[2][r], as[2]));
                        x[r] = tovek::sub(t, tovek::mul(vs[3][r], as[3]));
                    }
                    break;
                default:
                    for (std::size_t r = 0; r < len; ++r) {
                        T t = x[r];
                        for (std::size_t p = 0; p < q; ++p)
                            t = tovek::sub(t, tovek::mul(vs[p][r], as[p]));
                        x[r] = t;
                    }
                    break;
            }
        }
    });
}

/// The leading dimension of a slot's triangular factor that is safe to back-substitute:
/// with μ the largest |R_ii| over i < q (64-bit magnitudes, hypot for complex, NaN skipped,
/// from 0), the first i with |R_ii| ≤ μ·2⁻⁵², or q. `rows` is row-major with row stride `ld`.
template <Scalar T>
[[nodiscard]] std::size_t well_conditioned_dim(std::span<const T> rows, std::size_t ld,
                                               std::size_t q) {
    return detail::accepted_columns(rows.data(), ld, q);
}

/// The pool the orthogonalisation passes of one block solve run in, from the preconditioner's
/// worker budget: none for `Ambient`; otherwise the calling thread's cached pool of the
/// resolved count (`Fixed(0)`: all logical cores; `Auto(cap)`: cap) with the default stack,
/// or none when it cannot be built. Whether the calling thread already works for a pool does
/// not enter: the passes are entered into the chosen pool from wherever the solve runs.
[[nodiscard]] parallel::PoolHandle solve_thread_pool(parallel::Threads budget);

}  // namespace tovek::numeric::krylov::util
