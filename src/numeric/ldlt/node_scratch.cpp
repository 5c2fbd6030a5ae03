#include "numeric/ldlt/node_scratch.hpp"

// The column division factors the front in panels [a, e) of width w. A panel followed by C > 0
// fully-summed columns and R > 0 rows below needs its L rows below (R × K, K = e − a) and their
// product with D (the same size, hence the factor 2 with the w × w panel block), and either one
// update of all C columns or, when it looks ahead (more than one further panel and
// R·(C − w)·K >= par_cdiv), the update of the next panel and the deferred remainder. A product
// update subtracts in place and buffers only the diagonal square of its first column block
// (min(C, schur_tile)², min(w, schur_tile)² and min(C − w, schur_tile)²); the scalar update of
// `use_gemm_schur` = false buffers all C columns (R × C). Buffers are reused from panel to panel, so each capacity grows as a vector
// does (`tovek::grown`). The per-row buffers (multipliers, permutation, trailing scratch) add
// nrows·(b + 5) entries, the 64-bit index buffers 16 bytes per panel column.

#include <algorithm>
#include <complex>
#include <limits>

#include "memory.hpp"
#include "numeric/ldlt/bk_detail.hpp"
#include "numeric/ldlt/lower_tile_gemm.hpp"

namespace tovek::numeric::ldlt {
namespace {

using detail::saturating_mul;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t s = 0;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

template <Scalar T>
CdivScratch ll_cdiv_scratch(std::uint64_t ncols, std::uint64_t nrows,
                            const dense::KernelSettings& kernels) noexcept {
    const std::uint64_t c = ncols;
    const std::uint64_t r = nrows;
    const std::uint64_t w =
        std::min(std::max<std::uint64_t>(c, 1), kernels.panel_width(kernels.panel_nb, c));
    // Products count as parallel only in a node that forks at all.
    const std::uint64_t h = saturating_mul(saturating_mul(c, c), r) >= kernels.fork_min_flops
                                ? kernels.par_cdiv
                                : std::numeric_limits<std::uint64_t>::max();
    // The product updates subtract in place and keep only the diagonal square of their first
    // column block: min(columns, schur_tile)² entries.
    const std::uint64_t block = std::max<std::uint64_t>(kernels.schur_tile, 1);
    const auto square = [block](std::uint64_t cols) {
        const std::uint64_t b = std::min(cols, block);
        return saturating_mul(b, b);
    };
    std::uint64_t pd = 0, up = 0, rs = 0, planes = 0;
    for (std::uint64_t a = 0; a < c;) {
        const std::uint64_t e = std::min(saturating_add(a, w), c);
        if (saturating_add(a, w) < c && r > e) {
            const std::uint64_t rows = r - e;
            const std::uint64_t k = e - a;
            const std::uint64_t cols = c - e;
            pd = tovek::grown(pd, saturating_mul(rows, k));
            if (!kernels.use_gemm_schur) {
                up = tovek::grown(up, saturating_mul(cols, rows));
            } else if (saturating_add(e, w) < c &&
                       saturating_mul(saturating_mul(rows, cols - w), k) >= kernels.par_cdiv) {
                up = tovek::grown(up, square(w));
                rs = tovek::grown(rs, square(cols - w));
                planes = std::max({planes, lower_tile_planes(rows, w, k, h, kernels),
                                   lower_tile_planes(rows, cols - w, k, h, kernels)});
            } else {
                up = tovek::grown(up, square(cols));
                planes = std::max(planes, lower_tile_planes(rows, cols, k, h, kernels));
            }
        }
        a = e;
    }
    const std::uint64_t tb = std::max<std::uint64_t>(kernels.trailing_block, 1);
    std::uint64_t entries = saturating_add(rs, up);
    entries = saturating_add(entries, saturating_mul(2, saturating_add(pd, saturating_mul(w, w))));
    entries = saturating_add(entries, saturating_mul(r, saturating_add(tb, 5)));
    const std::uint64_t bytes =
        saturating_add(saturating_mul(16, w), saturating_mul(sizeof(T), entries));
    return {bytes, tovek::is_complex_v<T> ? planes : 0};
}

template <Scalar T>
NodeScratch ll_node_scratch(std::uint64_t c, std::uint64_t f, std::uint64_t r,
                            std::span<const ScratchSpan> spans, bool parallel, bool split,
                            std::uint64_t tile, const dense::KernelSettings& kernels,
                            std::uint64_t threads) noexcept {
    constexpr bool complex = tovek::is_complex_v<T>;
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    const CdivScratch cdiv = ll_cdiv_scratch<T>(c, r, kernels);
    const std::uint64_t workers = std::max<std::uint64_t>(threads, 1);
    if (!split) {
        // One source at a time: W row (scalar loop), L·D and product buffers, each grown.
        std::uint64_t sc = 0, ld = 0, up = 0, planes = cdiv.plane_entries;
        for (const ScratchSpan& s : spans) {
            const std::uint64_t rr = s.l_hi - s.l_lo;
            const std::uint64_t v = (s.r_src - s.c_src) - s.l_lo;
            const std::uint64_t need = saturating_mul(rr, v);
            if (saturating_mul(need, s.c_src) < kernels.scalar_gate) {
                sc = tovek::grown(sc, s.c_src);
                continue;
            }
            ld = tovek::grown(ld, saturating_mul(rr, s.c_src));
            up = tovek::grown(up, need);
            if (complex)
                planes = std::max(planes, lower_tile_planes(v, rr, s.c_src,
                                                            parallel ? kernels.par_gemm : never,
                                                            kernels));
        }
        const std::uint64_t bytes = saturating_add(
            saturating_mul(saturating_add(saturating_add(sc, ld), up), sizeof(T)), cdiv.bytes);
        return {bytes, complex ? planes : 0, 1};
    }
    // Column tiles of `tile` columns, each with its own L·D and product buffers.
    const std::uint64_t w = std::max<std::uint64_t>(tile, 1);
    const std::uint64_t tiles = c / w + (c % w != 0 ? 1 : 0);
    std::uint64_t biggest = 0, tplanes = 0;
    for (std::uint64_t i = 0; i < tiles; ++i) {
        const std::uint64_t g0 = f + i * w;
        const std::uint64_t g1 = f + std::min((i + 1) * w, c);
        std::uint64_t ld = 0, up = 0;
        for (const ScratchSpan& s : spans) {
            const auto b = s.rows_below.begin();
            const auto first = std::lower_bound(b + s.l_lo, b + s.l_hi, g0);
            const auto last = std::lower_bound(b + s.l_lo, b + s.l_hi, g1);
            const std::uint64_t k = static_cast<std::uint64_t>(last - first);
            if (k == 0) continue;
            const std::uint64_t q = static_cast<std::uint64_t>(first - b);
            const std::uint64_t v = (s.r_src - s.c_src) - q;
            ld = tovek::grown(ld, saturating_mul(k, s.c_src));
            up = tovek::grown(up, saturating_mul(k, v));
            if (complex) tplanes = std::max(tplanes, lower_tile_planes(v, k, s.c_src, never, kernels));
        }
        biggest = std::max(biggest, saturating_add(ld, up));
    }
    const std::uint64_t at_once = std::min(workers, tiles);
    NodeScratch out;
    out.node_bytes = std::max(saturating_mul(saturating_mul(biggest, at_once), sizeof(T)), cdiv.bytes);
    if (complex) {
        out.plane_entries = std::max(tplanes, cdiv.plane_entries);
        out.plane_buffers = tplanes > cdiv.plane_entries ? at_once : 1;
    }
    return out;
}

#define TOVEK_INSTANTIATE(T)                                                              \
    template CdivScratch ll_cdiv_scratch<T>(std::uint64_t, std::uint64_t,                 \
        const dense::KernelSettings&) noexcept;                                        \
    template NodeScratch ll_node_scratch<T>(std::uint64_t, std::uint64_t, std::uint64_t,  \
        std::span<const ScratchSpan>, bool, bool, std::uint64_t,                          \
        const dense::KernelSettings&, std::uint64_t) noexcept;
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
