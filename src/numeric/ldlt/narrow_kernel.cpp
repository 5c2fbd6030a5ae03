#include "numeric/ldlt/narrow_kernel.hpp"

// Blocks of eight rows (four for complex values) against the span columns: per block the
// columns wholly on or below the diagonal in groups of four, then one by one, then the columns
// that reach above it, masked entry by entry. For doubles on a processor with 256-bit vectors a
// block first copies its rows of L by column into an aligned buffer and W is packed once per
// call in groups of four columns, so that each group reads both front to back.

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <concepts>
#include <utility>

#include "dense/wide_vectors.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/ldlt/node_update.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {
namespace {

using tovek::add;
using tovek::mul;
using tovek::sub;

/// `nc` columns times `nr` rows of `narrow_span`: for the positions u0 + i and the span columns
/// t0 + c, acc = Σ_p L_S[u, p]·W[t, p] from the first term, p ascending, then the front entry
/// decreases by acc where u >= e + t (every entry when `full`).
template <Scalar T, std::size_t nc, std::size_t nr, bool full>
[[gnu::always_inline]] inline void narrow_block(const T* l, std::size_t ldl, std::size_t k,
                                                const T* w, std::size_t ldw, std::size_t u0,
                                                std::size_t t0, std::size_t e, T* const* cols,
                                                const std::uint32_t* rows) {
    T acc[nc][nr];
    for (std::size_t c = 0; c < nc; ++c) {
        const T wc = w[t0 + c];
        for (std::size_t i = 0; i < nr; ++i) acc[c][i] = mul(l[u0 + i], wc);
    }
    for (std::size_t p = 1; p < k; ++p) {
        const T* lp = l + p * ldl + u0;
        const T* wp = w + p * ldw + t0;
        for (std::size_t c = 0; c < nc; ++c) {
            const T wc = wp[c];
            for (std::size_t i = 0; i < nr; ++i) acc[c][i] = add(acc[c][i], mul(lp[i], wc));
        }
    }
    for (std::size_t c = 0; c < nc; ++c) {
        T* col = cols[t0 + c];
        for (std::size_t i = 0; i < nr; ++i) {
            if (!full && u0 + i < e + t0 + c) continue;
            T& x = col[rows[u0 + i]];
            x = sub(x, acc[c][i]);
        }
    }
}

/// Rows per block of `narrow_span`.
template <Scalar T>
inline constexpr std::size_t narrow_rows = tovek::is_complex_v<T> ? 4 : 8;

/// `narrow_block` of `nc` <= 4 columns and eight rows of doubles, every entry on or below the
/// diagonal, in 256-bit registers: the same multiplications and additions in the same order.
/// `lb` holds the eight rows of L packed by column (L_S[u0 + i, p] at lb[8·p + i], 32-byte
/// aligned) and `wb` the columns' W, W[t0 + c, p] at wb[ws·p + c] (ws = 4 for a group packed by
/// `pack_w`, W's own leading dimension otherwise). Only the first `count` <= 8 positions are
/// written (the lanes past them compute on `lb`'s padding and are dropped). Where the eight
/// positions are eight consecutive front rows, each column's entries are updated as one vector;
/// otherwise one by one.
template <std::size_t nc>
[[gnu::target("avx2")]] inline void narrow_block_wide(
    const double* lb, std::size_t k, const double* wb, std::size_t ws, std::size_t u0,
    std::size_t t0, bool in_a_row, std::size_t count, double* const* cols,
    const std::uint32_t* rows) {
    __m256d acc[nc][2];
    {
        const __m256d l0 = _mm256_load_pd(lb);
        const __m256d l1 = _mm256_load_pd(lb + 4);
        for (std::size_t c = 0; c < nc; ++c) {
            const __m256d wc = _mm256_broadcast_sd(wb + c);
            acc[c][0] = _mm256_mul_pd(l0, wc);
            acc[c][1] = _mm256_mul_pd(l1, wc);
        }
    }
    for (std::size_t p = 1; p < k; ++p) {
        const double* lp = lb + 8 * p;
        const double* wp = wb + ws * p;
        const __m256d l0 = _mm256_load_pd(lp);
        const __m256d l1 = _mm256_load_pd(lp + 4);
        for (std::size_t c = 0; c < nc; ++c) {
            const __m256d wc = _mm256_broadcast_sd(wp + c);
            acc[c][0] = _mm256_add_pd(acc[c][0], _mm256_mul_pd(l0, wc));
            acc[c][1] = _mm256_add_pd(acc[c][1], _mm256_mul_pd(l1, wc));
        }
    }
    if (in_a_row) {
        for (std::size_t c = 0; c < nc; ++c) {
            double* x = cols[t0 + c] + rows[u0];
            _mm256_storeu_pd(x, _mm256_sub_pd(_mm256_loadu_pd(x), acc[c][0]));
            _mm256_storeu_pd(x + 4, _mm256_sub_pd(_mm256_loadu_pd(x + 4), acc[c][1]));
        }
        return;
    }
    alignas(32) double out[nc][8];
    for (std::size_t c = 0; c < nc; ++c) {
        _mm256_store_pd(out[c], acc[c][0]);
        _mm256_store_pd(out[c] + 4, acc[c][1]);
    }
    for (std::size_t c = 0; c < nc; ++c) {
        double* col = cols[t0 + c];
        for (std::size_t i = 0; i < count; ++i) {
            double& x = col[rows[u0 + i]];
            x = x - out[c][i];
        }
    }
}

/// The columns [0, full) of `count` <= 8 positions from u in vector registers: the positions'
/// rows of L copied once, by column, into an aligned buffer (zeros past `count`), then groups of
/// four packed columns and the last one to three from W itself. Returns `full`.
[[gnu::target("avx2")]] inline std::size_t narrow_wide_columns(
    const double* l, std::size_t ldl, std::size_t k, const double* w, std::size_t ldw,
    const double* packed, std::size_t u, std::size_t count, std::size_t full,
    double* const* cols, const std::uint32_t* rows) {
    TOVEK_ASSERT(k < narrow_source_k && count >= 1 && count <= 8, "a narrow source");
    alignas(32) double lb[8 * narrow_source_k];
    for (std::size_t p = 0; p < k; ++p) {
        for (std::size_t i = 0; i < count; ++i) lb[8 * p + i] = l[p * ldl + u + i];
        for (std::size_t i = count; i < 8; ++i) lb[8 * p + i] = 0.0;
    }
    const bool in_a_row = count == 8 && rows[u + 7] - rows[u] == 7;
    std::size_t t = 0;
    for (; t + 4 <= full; t += 4)
        narrow_block_wide<4>(lb, k, packed + t * k, 4, u, t, in_a_row, count, cols, rows);
    switch (full - t) {
        case 3: narrow_block_wide<3>(lb, k, w + t, ldw, u, t, in_a_row, count, cols, rows); break;
        case 2: narrow_block_wide<2>(lb, k, w + t, ldw, u, t, in_a_row, count, cols, rows); break;
        case 1: narrow_block_wide<1>(lb, k, w + t, ldw, u, t, in_a_row, count, cols, rows); break;
        default: break;
    }
    return full;
}

/// Positions [u, u + nr) of `narrow_span` against the span columns [0, n): the columns whose
/// every entry lies on or below the diagonal in blocks of four, then one by one, then the
/// columns that reach above it, masked entry by entry. `cols[t]` is the front column of span
/// column t, `rows[u]` the front row of position u; u >= e.
template <Scalar T, std::size_t nr, bool wide>
[[gnu::always_inline]] inline void narrow_rows_block(const T* l, std::size_t ldl, std::size_t k,
                                                     const T* w, std::size_t ldw,
                                                     const T* packed, std::size_t u,
                                                     std::size_t n, std::size_t e,
                                                     T* const* cols, const std::uint32_t* rows) {
    const std::size_t full = std::min(n, u - e + 1);    // u >= e + t for t < full
    const std::size_t reach = std::min(n, u + nr - e);  // some row of the block reaches t
    if constexpr (nr > 1) {
        // The rows of L four blocks ahead, one column after another: the columns are as many
        // separate streams from memory, too short each for the processor to foresee.
        for (std::size_t p = 0; p < k; ++p)
            __builtin_prefetch(l + p * ldl + u + 4 * nr, 0, 3);
    }
    std::size_t t = 0;
    if constexpr (wide && nr == 8 && std::same_as<T, double>) {
        if (full > 0) t = narrow_wide_columns(l, ldl, k, w, ldw, packed, u, 8, full, cols, rows);
    } else {
        for (; t + 4 <= full; t += 4)
            narrow_block<T, 4, nr, true>(l, ldl, k, w, ldw, u, t, e, cols, rows);
    }
    for (; t < full; ++t) narrow_block<T, 1, nr, true>(l, ldl, k, w, ldw, u, t, e, cols, rows);
    for (; t < reach; ++t) narrow_block<T, 1, nr, false>(l, ldl, k, w, ldw, u, t, e, cols, rows);
}

/// The positions [a, b) (a >= e) of `narrow_span` in blocks of `narrow_rows`, then one by one,
/// each against every span column it reaches: a block's rows of L stay in cache across the
/// columns.
template <Scalar T, bool wide>
[[gnu::always_inline]] inline void narrow_all(const T* l, std::size_t ldl, std::size_t k,
                                              const T* w, std::size_t ldw, const T* packed,
                                              std::size_t a,
                                              std::size_t b, std::size_t n, std::size_t e,
                                              T* const* cols, const std::uint32_t* rows) {
    constexpr std::size_t nr = narrow_rows<T>;
    std::size_t u = a;
    for (; u + nr <= b; u += nr)
        narrow_rows_block<T, nr, wide>(l, ldl, k, w, ldw, packed, u, n, e, cols, rows);
    if constexpr (wide && std::same_as<T, double>) {
        // The last rows as one short block: the columns every one of them reaches in vector
        // registers, then each row's own columns up to its diagonal.
        if (u < b) {
            const std::size_t full = std::min(n, u - e + 1);
            if (full > 0)
                narrow_wide_columns(l, ldl, k, w, ldw, packed, u, b - u, full, cols, rows);
            for (std::size_t v = u; v < b; ++v)
                for (std::size_t t = full; t < std::min(n, v - e + 1); ++t)
                    narrow_block<T, 1, 1, true>(l, ldl, k, w, ldw, v, t, e, cols, rows);
        }
        return;
    }
    for (; u < b; ++u)
        narrow_rows_block<T, 1, wide>(l, ldl, k, w, ldw, packed, u, n, e, cols, rows);
}

// The same loops for processors with 256-bit vector arithmetic. Plain multiplications and
// additions (never fused) round alike in every vector width, so the bits do not depend on
// which of the two runs.
template <Scalar T>
[[gnu::target("avx2"), gnu::flatten]] void narrow_all_wide(
    const T* l, std::size_t ldl, std::size_t k, const T* w, std::size_t ldw, const T* packed,
    std::size_t a, std::size_t b, std::size_t n, std::size_t e, T* const* cols,
    const std::uint32_t* rows) {
    narrow_all<T, true>(l, ldl, k, w, ldw, packed, a, b, n, e, cols, rows);
}

template <Scalar T>
void narrow_all_base(const T* l, std::size_t ldl, std::size_t k, const T* w, std::size_t ldw,
                     std::size_t a, std::size_t b, std::size_t n, std::size_t e, T* const* cols,
                     const std::uint32_t* rows) {
    narrow_all<T, false>(l, ldl, k, w, ldw, nullptr, a, b, n, e, cols, rows);
}

/// The calling thread's packed W of a span (see `pack_w`), taken out for one span.
template <Scalar T>
Vec<T>& packed_slot() {
    thread_local Vec<T> slot;
    return slot;
}

/// The groups of four consecutive columns of W (n × k, leading dimension ldw), group g of
/// 4·k values from 4·g·k on holding W[4g + c, p] at 4·p + c; the last n mod 4 columns are not
/// packed (they are read from W itself).
void pack_w(const double* w, std::size_t ldw, std::size_t k, std::size_t n, Vec<double>& out) {
    const std::size_t groups = n / 4;
    const std::size_t need = groups * 4 * k;
    if (out.size() < need) {
        if (out.capacity() < need) out.reserve(tovek::grown(out.capacity(), need));
        out.resize(need);
    }
    double* dst = out.data();
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t p = 0; p < k; ++p)
            for (std::size_t c = 0; c < 4; ++c) *dst++ = w[p * ldw + 4 * g + c];
}

}  // namespace

template <Scalar T>
void narrow_apply(const T* l, std::size_t ldl, std::size_t k, const T* w, std::size_t ldw,
                  std::size_t a, std::size_t b, std::size_t n, std::size_t e, T* const* cols,
                  const std::uint32_t* rows) {
    if (dense::wide_vectors()) {
        // W of each group of four span columns in one run of 4·k values, p outside: the blocks
        // read it front to back instead of from k rows of W at once.
        Vec<T> packed = std::exchange(packed_slot<T>(), Vec<T>{});
        if constexpr (std::same_as<T, double>) pack_w(w, ldw, k, n, packed);
        narrow_all_wide<T>(l, ldl, k, w, ldw, packed.data(), a, b, n, e, cols, rows);
        packed_slot<T>() = std::move(packed);
    } else {
        narrow_all_base<T>(l, ldl, k, w, ldw, a, b, n, e, cols, rows);
    }
}

template <Scalar T>
void narrow_prefetch(const T* l, std::size_t ldl, std::size_t k, std::size_t a, std::size_t b) {
    const std::size_t end = std::min(b, a + narrow_prefetch_rows);
    if (end <= a) return;
    constexpr std::size_t line = 64;
    for (std::size_t p = 0; p < k; ++p) {
        const char* first = reinterpret_cast<const char*>(l + p * ldl + a);
        const char* last = reinterpret_cast<const char*>(l + p * ldl + end - 1);
        // Every cache line from the first entry's to the last one's.
        const auto base = reinterpret_cast<std::uintptr_t>(first) / line * line;
        for (std::uintptr_t x = base; x <= reinterpret_cast<std::uintptr_t>(last); x += line)
            __builtin_prefetch(reinterpret_cast<const char*>(x), 0, 3);
    }
}

#define TOVEK_INSTANTIATE(T)                                                                   \
    template void narrow_prefetch<T>(const T*, std::size_t, std::size_t, std::size_t,         \
                                     std::size_t);                                            \
    template void narrow_apply<T>(const T*, std::size_t, std::size_t, const T*, std::size_t,  \
        std::size_t, std::size_t, std::size_t, std::size_t, T* const*, const std::uint32_t*);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
