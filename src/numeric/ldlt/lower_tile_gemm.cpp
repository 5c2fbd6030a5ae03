#include "numeric/ldlt/lower_tile_gemm.hpp"

// Column block j0 of width b writes rows j0..m−1 of columns j0..j0+b−1: the lower trapezoid
// plus the upper triangle of the block's own diagonal square (meaningless, never read). Cost:
// about Σ_blocks 2·(m − j0)·b·k flops (real), so wide blocks waste at most b²/2 entries each.

#include <algorithm>
#include <complex>
#include <limits>

#include "dense/gemm_backend.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/ldlt/bk_detail.hpp"
#include "parallel/fork_join.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"

namespace tovek::numeric::ldlt {
namespace {

// (m − j0)·k·b, the largest value instead of wrapping: a product of 2^64 or more reaches every
// threshold.
bool block_is_parallel(std::uint64_t rows, std::uint64_t k, std::uint64_t b,
                       std::uint64_t threshold) {
    return detail::saturating_mul(detail::saturating_mul(rows, k), b) >= threshold;
}

}  // namespace

template <Scalar T>
void lower_tile_gemm(std::span<T> c, std::size_t m, std::size_t n, std::size_t k,
                     std::span<const T> a, std::size_t lda, std::span<const T> b,
                     std::size_t ldb, std::uint64_t threshold,
                     const dense::KernelSettings& kernels) {
    if (n == 0) return;
    TOVEK_ASSERT(n <= m && c.size() >= m * n, "C is an m × n lower trapezoid, n <= m");
    TOVEK_ASSERT(k == 0 || (lda >= m && ldb >= n && a.size() >= lda * (k - 1) + m &&
                            b.size() >= ldb * (k - 1) + n),
                 "A is m × k and B is n × k");
    const std::size_t w = static_cast<std::size_t>(std::max<std::uint64_t>(kernels.schur_tile, 1));
    for (std::size_t j0 = 0; j0 < n; j0 += w) {
        const std::size_t bw = std::min(n - j0, w);
        const std::size_t rows = m - j0;
        const dense::GemmMode mode(block_is_parallel(rows, k, bw, threshold), 0, kernels);
        // C[j0.., j0..j0+bw) = A[j0.., :] · B[j0..j0+bw, :]ᵀ, destination not read.
        dense::gemm<T>(rows, bw, k, {c.data() + j0 * m + j0, static_cast<std::ptrdiff_t>(m), 1},
                       false, {a.data() + j0, static_cast<std::ptrdiff_t>(lda), 1},
                       {b.data() + j0, 1, static_cast<std::ptrdiff_t>(ldb)}, tovek::zero<T>(),
                       tovek::one<T>(), mode);
        if (n - j0 <= w) break;  // the last block; also keeps j0 + w from wrapping
    }
}

template <Scalar T>
void lower_tile_subtract(T* f, std::size_t ldf, std::size_t m, std::size_t n, std::size_t skip,
                         std::size_t k, const T* a, std::size_t lda, const T* b,
                         std::size_t ldb, std::uint64_t threshold,
                         const dense::KernelSettings& kernels, Vec<T>& square) {
    if (n == 0) return;
    TOVEK_ASSERT(n + skip <= m && ldf >= m && (k == 0 || (lda >= m && ldb >= n)),
                 "F is m × n with n + skip <= m, A is m × k and B is n × k");
    const std::size_t w = static_cast<std::size_t>(std::max<std::uint64_t>(kernels.schur_tile, 1));
    const T minus_one = tovek::neg(tovek::one<T>());
    const std::size_t blocks = (n - 1) / w + 1;
    const auto width = [&](std::size_t j0) { return std::min(n - j0, w); };
    const auto rhs = [&](std::size_t j0) {
        return dense::StridedBlock<const T>{b + j0, 1, static_cast<std::ptrdiff_t>(ldb)};
    };

    // S (sq × bw) = A[top.., :]·B[j0.., :]ᵀ, then F[top + r, j0 + j] −= S[r, j] for r >= j;
    // the block's diagonal square starts at row top = j0 + skip.
    const auto diagonal = [&](std::size_t j0) {
        const std::size_t bw = width(j0);
        const std::size_t top = j0 + skip;
        const std::size_t sq = std::min(bw, m - top);
        if (square.size() < sq * bw) {
            if (square.capacity() < sq * bw) square.reserve(tovek::grown(square.capacity(), sq * bw));
            square.resize(sq * bw);
        }
        dense::gemm<T>(sq, bw, k, {square.data(), static_cast<std::ptrdiff_t>(sq), 1}, false,
                       {a + top, static_cast<std::ptrdiff_t>(lda), 1}, rhs(j0), tovek::zero<T>(),
                       tovek::one<T>(),
                       dense::GemmMode(block_is_parallel(sq, k, bw, threshold), 0, kernels));
        for (std::size_t j = 0; j < bw; ++j) {
            T* dst = f + (j0 + j) * ldf + top;
            const T* src = square.data() + j * sq;
            for (std::size_t r = j; r < sq; ++r) dst[r] = tovek::sub(dst[r], src[r]);
        }
    };
    // The rows under the square, in place: F[top + sq.., j0..] ← F − A[top + sq.., :]·Bᵀ.
    const auto under = [&](std::size_t j0) {
        const std::size_t bw = width(j0);
        const std::size_t top = j0 + skip;
        const std::size_t sq = std::min(bw, m - top);
        const std::size_t rows = m - top - sq;
        if (rows > 0)
            dense::gemm<T>(rows, bw, k,
                           {f + (j0 * ldf) + top + sq, static_cast<std::ptrdiff_t>(ldf), 1}, true,
                           {a + top + sq, static_cast<std::ptrdiff_t>(lda), 1}, rhs(j0),
                           tovek::one<T>(), minus_one,
                           dense::GemmMode(block_is_parallel(rows, k, bw, threshold), 0, kernels));
    };

    // The blocks write disjoint columns of F, and a block's square and the rows under it
    // disjoint rows: when every product runs on the pool (none then takes a serial route with
    // its own buffers), the squares (one after another, through the one buffer) run beside
    // the blocks' rows under them, so that no product waits for the last tiles of the one
    // before it. Every product is the same call either way.
    bool overlap = blocks > 1 && parallel::threads() > 1;
    for (std::size_t i = 0; overlap && i < blocks; ++i) {
        const std::size_t j0 = i * w, bw = width(j0), top = j0 + skip;
        const std::size_t sq = std::min(bw, m - top), rows = m - top - sq;
        overlap = block_is_parallel(sq, k, bw, threshold) &&
                  (rows == 0 || block_is_parallel(rows, k, bw, threshold));
    }
    if (overlap) {
        parallel::join(
            [&] {
                for (std::size_t i = 0; i < blocks; ++i) diagonal(i * w);
            },
            [&] { parallel::for_each(blocks, 1, [&](std::size_t i) { under(i * w); }); });
        return;
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        diagonal(i * w);
        under(i * w);
    }
}

std::uint64_t lower_tile_planes(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                std::uint64_t threshold,
                                const dense::KernelSettings& kernels) {
    std::uint64_t most = 0;
    const std::uint64_t w = std::max<std::uint64_t>(kernels.schur_tile, 1);
    for (std::uint64_t j0 = 0; j0 < n; j0 += w) {
        const std::uint64_t bw = std::min(n - j0, w);
        const std::uint64_t rows = m > j0 ? m - j0 : 0;
        const bool parallel = block_is_parallel(rows, k, bw, threshold);
        most = std::max(most, dense::split_plane_entries(rows, bw, k, parallel, kernels));
        if (n - j0 <= w) break;  // the last block; also keeps j0 + w from wrapping
    }
    return most;
}

#define TOVEK_INSTANTIATE(T)                                                               \
    template void lower_tile_gemm<T>(std::span<T>, std::size_t, std::size_t, std::size_t,  \
        std::span<const T>, std::size_t, std::span<const T>, std::size_t, std::uint64_t,   \
        const dense::KernelSettings&);                                                     \
    template void lower_tile_subtract<T>(T*, std::size_t, std::size_t, std::size_t,          \
        std::size_t, std::size_t, const T*, std::size_t, const T*, std::size_t,             \
        std::uint64_t, const dense::KernelSettings&, Vec<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
