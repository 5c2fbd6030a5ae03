#include "numeric/ldlt/panel_trailing.hpp"

// Blocked elimination of a Bunch-Kaufman panel from the rows below it.
//
// For a row x (its entries in the panel columns), the pivots i = k0, k0 + 1, ... are eliminated
// in order. A 1x1 pivot d at i: every later column j gets x_j ← x_j − x_i·L(j, i), then
// x_i ← x_i · (1/d). A 2x2 block [[a, b], [b, c]] at i, i + 1: x_j ← (x_j − x_i·L(j, i)) −
// x_{i+1}·L(j, i + 1), then (x_i, x_{i+1}) ← ((c·x_i − b·x_{i+1}), (x_{i+1}·a − x_i·b)) / det.
// The value of x_i just before its division by D (an entry of L·D) goes to the scratch S.
//
// Blocking: inside a block [w, end) the updates of the later block columns happen at once,
// column sweep by column sweep; the columns at or after `end` receive the block's pending
// columns [idx, q) as one product A[r, c] ← A[r, c] − Σ_t S[r, t]·L(c, t). An interchange whose
// partner p lies beyond the block first flushes the pending columns, so that column p holds
// every earlier pivot's update when it is exchanged.
//
// Every row is computed independently and in the same operation order whatever rows share the
// call, so the rows are worked in tiles of `row_tile` rows that stay in cache through the whole
// block loop; the tile size changes no bit. The product is our own fixed-order loop (per entry:
// the sum over t ascending from its first term, then one subtraction) rather than a library
// call, whose internal blocking could depend on how many rows a call holds.
//
// On a processor with 256-bit vectors the tiles run as a second copy of the same loops compiled
// for it, and the product of doubles takes four columns times eight rows of sums per block in
// vector registers. Plain multiplications and additions (never fused) round alike in every
// vector width and every blocking, so the bits do not depend on which copy runs.

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <concepts>
#include <utility>

#include "dense/wide_vectors.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/ldlt/bk_detail.hpp"

namespace tovek::numeric::ldlt {
namespace {

using tovek::add;
using tovek::mul;
using tovek::sub;

// Rows per tile: a tile of a 128-column complex panel is 128 KiB, well inside a core's L2.
constexpr std::size_t row_tile = 64;

template <Scalar T>
struct Trailing {
    T* front;
    std::size_t ld;
    std::size_t k0;
    std::size_t k1;
    const T* diag;
    const T* offdiag;
    const std::uint8_t* flag;
    const std::size_t* ipiv;
    const T* panel_l;
    std::size_t width;
    std::size_t b;   // block width, 1 <= b <= k1 - k0
    T* s;            // scratch, column-major with leading dimension m
    std::size_t m;
    std::size_t r0;

    T* col(std::size_t c, std::size_t ra) const { return front + c * ld + ra; }
    T* scol(std::size_t t, std::size_t ra) const { return s + t * m + (ra - r0); }
    T l(std::size_t j, std::size_t i) const { return panel_l[(j - k0) + (i - k0) * width]; }

    template <bool wide>
    void run_tile(std::size_t ra, std::size_t rb) const;
    template <bool wide>
    void flush(std::size_t ra, std::size_t n, std::size_t w, std::size_t idx, std::size_t q,
               std::size_t end) const;
    template <std::size_t nc, std::size_t nr>
    void flush_block(std::size_t ra, std::size_t r, std::size_t w, std::size_t idx,
                     std::size_t q, std::size_t c) const;
    void one_by_one(std::size_t ra, std::size_t n, std::size_t w, std::size_t i,
                    std::size_t end) const;
    void two_by_two(std::size_t ra, std::size_t n, std::size_t w, std::size_t i,
                    std::size_t end) const;
};

// A[r, c] ← A[r, c] − Σ_{t ∈ [idx, q)} S[r, t]·L(c, t) for c ∈ [end, k1), rows of the tile.
// Register blocking: `nc` columns times `nr` rows of sums are held at once, so each S entry
// loaded serves `nc` columns; the order of every entry's operations is unchanged by it.
template <Scalar T>
template <std::size_t nc, std::size_t nr>
void Trailing<T>::flush_block(std::size_t ra, std::size_t r, std::size_t w, std::size_t idx,
                              std::size_t q, std::size_t c) const {
    T acc[nc][nr];
    const T* s0 = scol(idx - w, ra) + r;
    for (std::size_t u = 0; u < nc; ++u) {
        const T l0 = l(c + u, idx);
        for (std::size_t i = 0; i < nr; ++i) acc[u][i] = mul(s0[i], l0);
    }
    for (std::size_t t = idx + 1; t < q; ++t) {
        const T* st = scol(t - w, ra) + r;
        for (std::size_t u = 0; u < nc; ++u) {
            const T lt = l(c + u, t);
            for (std::size_t i = 0; i < nr; ++i) acc[u][i] = add(acc[u][i], mul(st[i], lt));
        }
    }
    for (std::size_t u = 0; u < nc; ++u) {
        T* dst = col(c + u, ra) + r;
        for (std::size_t i = 0; i < nr; ++i) dst[i] = sub(dst[i], acc[u][i]);
    }
}

// `flush_block<4, 8>` of doubles in 256-bit registers: the same products and sums, in the same
// order. `sp` is S[r, idx] (column stride m), `lp` is L(c, idx) (column stride `ldl`), `dst`
// the front entry (r, c) (column stride `ldf`); `terms` = q − idx >= 1.
[[gnu::target("avx2")]] inline void flush_block_wide(const double* sp, std::size_t m,
                                                     const double* lp, std::size_t ldl,
                                                     std::size_t terms, double* dst,
                                                     std::size_t ldf) {
    __m256d acc[4][2];
    {
        const __m256d s0 = _mm256_loadu_pd(sp);
        const __m256d s1 = _mm256_loadu_pd(sp + 4);
        for (std::size_t u = 0; u < 4; ++u) {
            const __m256d lu = _mm256_broadcast_sd(lp + u);
            acc[u][0] = _mm256_mul_pd(s0, lu);
            acc[u][1] = _mm256_mul_pd(s1, lu);
        }
    }
    for (std::size_t t = 1; t < terms; ++t) {
        const double* st = sp + t * m;
        const double* lt = lp + t * ldl;
        const __m256d s0 = _mm256_loadu_pd(st);
        const __m256d s1 = _mm256_loadu_pd(st + 4);
        for (std::size_t u = 0; u < 4; ++u) {
            const __m256d lu = _mm256_broadcast_sd(lt + u);
            acc[u][0] = _mm256_add_pd(acc[u][0], _mm256_mul_pd(s0, lu));
            acc[u][1] = _mm256_add_pd(acc[u][1], _mm256_mul_pd(s1, lu));
        }
    }
    for (std::size_t u = 0; u < 4; ++u) {
        double* x = dst + u * ldf;
        _mm256_storeu_pd(x, _mm256_sub_pd(_mm256_loadu_pd(x), acc[u][0]));
        _mm256_storeu_pd(x + 4, _mm256_sub_pd(_mm256_loadu_pd(x + 4), acc[u][1]));
    }
}

template <Scalar T>
template <bool wide>
void Trailing<T>::flush(std::size_t ra, std::size_t n, std::size_t w, std::size_t idx,
                        std::size_t q, std::size_t end) const {
    constexpr std::size_t nr = tovek::is_complex_v<T> ? 4 : 8;
    std::size_t c = end;
    if constexpr (wide && std::same_as<T, double>) {
        // Four columns at a time: each S entry loaded serves four columns, and eight sums are
        // in flight.
        for (; c + 4 <= k1; c += 4) {
            std::size_t r = 0;
            for (; r + 8 <= n; r += 8)
                flush_block_wide(scol(idx - w, ra) + r, m, &panel_l[(c - k0) + (idx - k0) * width],
                                 width, q - idx, col(c, ra) + r, ld);
            for (; r < n; ++r) flush_block<4, 1>(ra, r, w, idx, q, c);
        }
    }
    for (; c + 2 <= k1; c += 2) {
        std::size_t r = 0;
        for (; r + nr <= n; r += nr) flush_block<2, nr>(ra, r, w, idx, q, c);
        for (; r < n; ++r) flush_block<2, 1>(ra, r, w, idx, q, c);
    }
    for (; c < k1; ++c) {
        std::size_t r = 0;
        for (; r + nr <= n; r += nr) flush_block<1, nr>(ra, r, w, idx, q, c);
        for (; r < n; ++r) flush_block<1, 1>(ra, r, w, idx, q, c);
    }
}

template <Scalar T>
void Trailing<T>::one_by_one(std::size_t ra, std::size_t n, std::size_t w, std::size_t i,
                             std::size_t end) const {
    T* xi = col(i, ra);
    for (std::size_t j = i + 1; j < end; ++j) {
        const T lji = l(j, i);
        // A zero multiplier (either sign) leaves column j as it is; a NaN one is applied.
        if (tovek::is_zero(lji)) continue;
        T* xj = col(j, ra);
        for (std::size_t r = 0; r < n; ++r) xj[r] = sub(xj[r], mul(xi[r], lji));
    }
    const T inv = detail::reciprocal(diag[i]);
    T* si = scol(i - w, ra);
    for (std::size_t r = 0; r < n; ++r) {
        si[r] = xi[r];
        xi[r] = mul(xi[r], inv);
    }
}

template <Scalar T>
void Trailing<T>::two_by_two(std::size_t ra, std::size_t n, std::size_t w, std::size_t i,
                             std::size_t end) const {
    T* xi = col(i, ra);
    T* yi = col(i + 1, ra);
    for (std::size_t j = i + 2; j < end; ++j) {
        const T l1 = l(j, i);
        const T l2 = l(j, i + 1);
        T* xj = col(j, ra);
        for (std::size_t r = 0; r < n; ++r) xj[r] = sub(sub(xj[r], mul(xi[r], l1)), mul(yi[r], l2));
    }
    const T a = diag[i];
    const T c = diag[i + 1];
    const T bb = offdiag[i];
    const T inv = detail::reciprocal(detail::det2(a, bb, c));
    T* s0 = scol(i - w, ra);
    T* s1 = scol(i + 1 - w, ra);
    for (std::size_t r = 0; r < n; ++r) {
        const T x = xi[r];
        const T y = yi[r];
        s0[r] = x;
        s1[r] = y;
        xi[r] = mul(sub(mul(c, x), mul(bb, y)), inv);
        yi[r] = mul(sub(mul(y, a), mul(x, bb)), inv);
    }
}

template <Scalar T>
template <bool wide>
void Trailing<T>::run_tile(std::size_t ra, std::size_t rb) const {
    const std::size_t n = rb - ra;
    std::size_t w = k0;
    while (w < k1) {
        // Nominal end w + b, one further when it would cut a 2x2 block in two.
        const std::size_t nominal = w + b;
        const std::size_t end = nominal >= k1 ? k1 : nominal + flag[nominal - 1];
        std::size_t idx = w;  // block columns eliminated but not yet applied to [end, k1)
        std::size_t i = w;
        while (i < end) {
            const bool two = flag[i] != 0;
            const std::size_t p = ipiv[i - k0];
            if (p != no_interchange) {
                // A partner inside the block has received every update already; one beyond it
                // needs the pending columns first.
                if (p >= end && end != k1 && i != idx) {
                    flush<wide>(ra, n, w, idx, i, end);
                    idx = i;
                }
                T* u = col(i + (two ? 1 : 0), ra);
                T* v = col(p, ra);
                for (std::size_t r = 0; r < n; ++r) std::swap(u[r], v[r]);
            }
            if (two) {
                two_by_two(ra, n, w, i, end);
                i += 2;
            } else {
                one_by_one(ra, n, w, i, end);
                i += 1;
            }
        }
        if (end != k1 && idx != end) flush<wide>(ra, n, w, idx, end, end);
        w = end;
    }
}

/// The tiles of rows [r0, r1), one after another.
template <Scalar T>
void run_tiles_base(const Trailing<T>& t, std::size_t r0, std::size_t r1) {
    for (std::size_t ra = r0; ra < r1; ra += row_tile)
        t.template run_tile<false>(ra, std::min(ra + row_tile, r1));
}

/// The same loops compiled for 256-bit vectors.
template <Scalar T>
[[gnu::target("avx2"), gnu::flatten]] void run_tiles_wide(const Trailing<T>& t, std::size_t r0,
                                                          std::size_t r1) {
    for (std::size_t ra = r0; ra < r1; ra += row_tile)
        t.template run_tile<true>(ra, std::min(ra + row_tile, r1));
}

}  // namespace

template <Scalar T>
void apply_bk_panel_trailing(std::span<T> front, std::size_t ld, std::size_t k0, std::size_t k1,
                             std::span<const T> diag, std::span<const T> offdiag,
                             std::span<const std::uint8_t> two_by_two,
                             std::span<const std::size_t> ipiv, std::span<const T> panel_l,
                             std::size_t width, std::size_t r0, std::size_t r1,
                             std::uint64_t trailing_block, Vec<T>& scratch) {
    if (r1 <= r0 || k1 <= k0) return;
    TOVEK_ASSERT(k0 <= k1 && k1 <= r0 && r1 <= ld, "rows below the panel, inside the front");
    TOVEK_ASSERT(front.size() >= k1 * ld, "the front holds the panel's columns");
    TOVEK_ASSERT(diag.size() >= k1 && offdiag.size() >= k1 && two_by_two.size() >= k1,
                 "D is indexed by front column");
    TOVEK_ASSERT(ipiv.size() >= k1 - k0 && width >= k1 - k0 &&
                     panel_l.size() >= width * (k1 - k0),
                 "the panel record covers the panel");

    // A block never reaches past the panel, so a block width beyond it behaves as the panel's
    // own width (and keeps the scratch size finite for any setting).
    const std::size_t pw = k1 - k0;
    const std::size_t b =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(trailing_block, 1, pw));
    const std::size_t m = r1 - r0;
    const std::size_t need = (b + 1) * m;  // the extra column: a block extended over a 2x2
    // A tile writes each scratch column of a block, all its rows, before a flush reads it:
    // the buffer is sized (only entries past its old length are cleared), not cleared whole
    // for every panel.
    if (scratch.capacity() < need) {
        scratch.clear();  // nothing is copied into the larger buffer
        scratch.reserve(tovek::grown(scratch.capacity(), need));
    }
    scratch.resize(need);

    const Trailing<T> t{front.data(),     ld,    k0,    k1, diag.data(), offdiag.data(),
                        two_by_two.data(), ipiv.data(), panel_l.data(), width, b,
                        scratch.data(),   m,     r0};
    if (dense::wide_vectors()) run_tiles_wide<T>(t, r0, r1);
    else run_tiles_base<T>(t, r0, r1);
}

#define TOVEK_INSTANTIATE(T)                                                                 \
    template void apply_bk_panel_trailing<T>(std::span<T>, std::size_t, std::size_t,         \
        std::size_t, std::span<const T>, std::span<const T>, std::span<const std::uint8_t>,  \
        std::span<const std::size_t>, std::span<const T>, std::size_t, std::size_t,          \
        std::size_t, std::uint64_t, Vec<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
