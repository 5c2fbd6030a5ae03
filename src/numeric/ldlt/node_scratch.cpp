#include "numeric/ldlt/node_scratch.hpp"

// The column division factors the front in panels [a, e) of width w. A panel followed by C > 0
// fully-summed columns and R > 0 rows below needs its L rows below (R × K, K = e − a) and their
// product with D (the same size, hence the factor 2 with the w × w panel block), and either one
// update of all C columns (R × C) or, when it looks ahead (more than one further panel and
// R·(C − w)·K >= par_cdiv), the update of the next panel (w × R) and the deferred remainder
// ((C − w) × R). Buffers are reused from panel to panel, so each capacity grows as a vector
// does (`memory::grown`). The per-row buffers (multipliers, permutation, trailing scratch) add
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
                            const settings::KernelSettings& kernels) noexcept {
    const std::uint64_t c = ncols;
    const std::uint64_t r = nrows;
    const std::uint64_t w =
        std::min(std::max<std::uint64_t>(c, 1), kernels.panel_width(kernels.panel_nb, c));
    // Products count as parallel only in a node that forks at all.
    const std::uint64_t h = saturating_mul(saturating_mul(c, c), r) >= kernels.fork_min_flops
                                ? kernels.par_cdiv
                                : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t pd = 0, up = 0, rs = 0, planes = 0;
    for (std::uint64_t a = 0; a < c;) {
        const std::uint64_t e = std::min(saturating_add(a, w), c);
        if (saturating_add(a, w) < c && r > e) {
            const std::uint64_t rows = r - e;
            const std::uint64_t k = e - a;
            const std::uint64_t cols = c - e;
            pd = memory::grown(pd, saturating_mul(rows, k));
            if (!kernels.use_gemm_schur) {
                up = memory::grown(up, saturating_mul(cols, rows));
            } else if (saturating_add(e, w) < c &&
                       saturating_mul(saturating_mul(rows, cols - w), k) >= kernels.par_cdiv) {
                up = memory::grown(up, saturating_mul(w, rows));
                rs = memory::grown(rs, saturating_mul(cols - w, rows));
                planes = std::max({planes, lower_tile_planes(rows, w, k, h, kernels),
                                   lower_tile_planes(rows, cols - w, k, h, kernels)});
            } else {
                up = memory::grown(up, saturating_mul(rows, cols));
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
    return {bytes, scalar::is_complex_v<T> ? planes : 0};
}

template CdivScratch ll_cdiv_scratch<float>(std::uint64_t, std::uint64_t,
                                            const settings::KernelSettings&) noexcept;
template CdivScratch ll_cdiv_scratch<double>(std::uint64_t, std::uint64_t,
                                             const settings::KernelSettings&) noexcept;
template CdivScratch ll_cdiv_scratch<std::complex<float>>(std::uint64_t, std::uint64_t,
                                                          const settings::KernelSettings&) noexcept;
template CdivScratch ll_cdiv_scratch<std::complex<double>>(
    std::uint64_t, std::uint64_t, const settings::KernelSettings&) noexcept;

}  // namespace tovek::numeric::ldlt
