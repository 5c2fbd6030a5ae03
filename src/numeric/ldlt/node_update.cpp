#include "numeric/ldlt/node_update.hpp"

// For a span of source S with k columns and nb below positions, the L·D row of below position c
// is W_c[p] = L_S[c, p]·d_p at a 1x1 pivot p, and at a 2x2 block p, p + 1:
//     W_c[p] = d_p·L_S[c, p] + e_p·L_S[c, p + 1],  W_c[p + 1] = e_p·L_S[c, p] + d_{p+1}·L_S[c, p + 1].
// For lo <= c < hi and c <= r < nb the front entry (map[row_S[r]], row_S[c] − first) decreases
// by Σ_p L_S[r, p]·W_c[p]; rows ascend, so only the front's lower trapezoid is touched.

#include <algorithm>
#include <complex>
#include <limits>

#include "memory.hpp"
#include "numeric/ldlt/bk_detail.hpp"
#include "numeric/ldlt/lower_tile_gemm.hpp"
#include "parallel/slices.hpp"

namespace tovek::numeric::ldlt {
namespace {

using tovek::add;
using tovek::mul;
using tovek::sub;

constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

/// Grows `v` to at least n entries (new ones zero); contents are rewritten before being read.
template <Scalar T>
void grow(Vec<T>& v, std::size_t n) {
    if (v.size() >= n) return;
    if (v.capacity() < n) v.reserve(tovek::grown(v.capacity(), n));
    v.resize(n);
}

/// L_S[q, p]: below position q, column p.
template <Scalar T>
T l_at(const UpdateSpan<T>& s, std::size_t q, std::size_t p) {
    return s.panel[p * s.nrow + s.k + q];
}

/// Writes W for the below positions [e, e + n) as an n × k matrix with leading dimension n.
template <Scalar T>
void fill_w(const UpdateSpan<T>& s, std::size_t e, std::size_t n, T* w) {
    for (std::size_t p = 0; p < s.k;) {
        if (s.two_by_two[p]) {
            const T d0 = s.diag[p], b = s.offdiag[p], d1 = s.diag[p + 1];
            for (std::size_t t = 0; t < n; ++t) {
                const T x = l_at(s, e + t, p), y = l_at(s, e + t, p + 1);
                w[t + p * n] = add(mul(d0, x), mul(b, y));
                w[t + (p + 1) * n] = add(mul(b, x), mul(d1, y));
            }
            p += 2;
        } else {
            const T d = s.diag[p];
            for (std::size_t t = 0; t < n; ++t) w[t + p * n] = mul(l_at(s, e + t, p), d);
            p += 1;
        }
    }
}

/// The product route for below positions [e, e + n) of span s, scattered into `dst`, whose
/// column j holds global column `col0` + j (leading dimension nrow).
template <Scalar T>
void product(const UpdateSpan<T>& s, std::size_t e, std::size_t n, std::uint64_t threshold,
             const dense::KernelSettings& kernels, std::array<Vec<T>, 3>& triple, T* dst,
             std::size_t nrow, std::size_t col0, std::span<const std::uint32_t> map) {
    const std::size_t nb = s.rows_below.size();
    const std::size_t m = nb - e;
    grow(triple[1], s.k * n);
    grow(triple[2], m * n);
    fill_w(s, e, n, triple[1].data());
    lower_tile_gemm<T>(triple[2], m, n, s.k, s.panel.subspan(s.k + e), s.nrow, triple[1], n,
                       threshold, kernels);
    for (std::size_t t = 0; t < n; ++t) {
        T* col = dst + (s.rows_below[e + t] - col0) * nrow;
        const T* c = triple[2].data() + t * m;
        for (std::size_t u = t; u < m; ++u) {
            T& x = col[map[s.rows_below[e + u]]];
            x = sub(x, c[u]);
        }
    }
}

}  // namespace

template <Scalar T>
Result<void> ll_update_serial(const UpdateTarget<T>& target, std::span<const UpdateSpan<T>> spans,
                              bool parallel, const dense::KernelSettings& kernels,
                              std::array<Vec<T>, 3>& triple, const std::atomic<bool>* interrupt) {
    for (const UpdateSpan<T>& s : spans) {
        if (flag_set(interrupt)) return fail(TovekError::interrupted());
        const std::size_t nb = s.rows_below.size();
        const std::size_t n = s.hi - s.lo;
        if (n == 0) continue;
        const std::size_t m = nb - s.lo;
        if (detail::saturating_mul(detail::saturating_mul(m, n), s.k) < kernels.scalar_gate) {
            grow(triple[0], s.k);
            T* w = triple[0].data();
            for (std::size_t c = s.lo; c < s.hi; ++c) {
                fill_w(s, c, 1, w);
                T* col = target.front.data() + (s.rows_below[c] - target.first) * target.nrow;
                for (std::size_t r = c; r < nb; ++r) {
                    T sum{};
                    for (std::size_t p = 0; p < s.k; ++p) sum = add(sum, mul(l_at(s, r, p), w[p]));
                    T& x = col[target.map[s.rows_below[r]]];
                    x = sub(x, sum);
                }
            }
        } else {
            product(s, s.lo, n, parallel ? kernels.par_gemm : never, kernels, triple,
                    target.front.data(), target.nrow, target.first, target.map);
        }
    }
    return {};
}

template <Scalar T>
bool ll_update_tile(std::size_t a, std::span<T> chunk, std::size_t tile,
                    const UpdateTarget<T>& target, std::span<const UpdateSpan<T>> spans,
                    const dense::KernelSettings& kernels, BkPools<T>& pools,
                    const std::atomic<bool>* interrupt) {
    auto triple = pools.triple_pool.take();
    const std::size_t g0 = target.first + a * tile;
    const std::size_t g1 = target.first + std::min((a + 1) * tile, target.ncol);
    for (const UpdateSpan<T>& s : spans) {
        if (flag_set(interrupt)) return false;
        if (s.lo == s.hi) continue;
        const auto b = s.rows_below.begin();
        const std::size_t e = static_cast<std::size_t>(
            std::lower_bound(b + s.lo, b + s.hi, static_cast<std::uint32_t>(g0)) - b);
        const std::size_t end = static_cast<std::size_t>(
            std::lower_bound(b + s.lo, b + s.hi, static_cast<std::uint32_t>(g1)) - b);
        if (end == e) continue;
        product(s, e, end - e, never, kernels, *triple, chunk.data(), target.nrow, g0, target.map);
    }
    return true;
}

template <Scalar T>
Result<void> ll_update_tiles(const UpdateTarget<T>& target, std::span<const UpdateSpan<T>> spans,
                             std::size_t tile, const dense::KernelSettings& kernels,
                             BkPools<T>& pools, const std::atomic<bool>* interrupt) {
    const std::size_t t = std::max<std::size_t>(tile, 1);
    std::atomic<bool> stopped{false};
    parallel::chunks_mut(target.front.first(target.nrow * target.ncol), t * target.nrow,
                         [&](std::size_t a, std::span<T> chunk) {
                             if (!ll_update_tile<T>(a, chunk, t, target, spans, kernels, pools,
                                                    interrupt))
                                 stopped.store(true, std::memory_order_relaxed);
                         });
    if (stopped.load(std::memory_order_relaxed)) return fail(TovekError::interrupted());
    return {};
}

#define TOVEK_INSTANTIATE(T)                                                                   \
    template Result<void> ll_update_serial<T>(const UpdateTarget<T>&,                         \
        std::span<const UpdateSpan<T>>, bool, const dense::KernelSettings&,                  \
        std::array<Vec<T>, 3>&, const std::atomic<bool>*);                                   \
    template Result<void> ll_update_tiles<T>(const UpdateTarget<T>&,                          \
        std::span<const UpdateSpan<T>>, std::size_t, const dense::KernelSettings&,           \
        BkPools<T>&, const std::atomic<bool>*);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
