/*
 * Decides, from sizes and settings alone, how a supernode's update and column division run. The
 * marks from `top_of_tree` feed two decisions: `update_route` lets a marked supernode take the
 * grid at a lower amount of work, and `cdiv_kernels` lowers two thresholds for it. While widening
 * the column tile, `update_route` asks `grid_tiles` how many tiles each candidate would leave.
 * Nothing is kept between calls.
 */
#include "numeric/ldlt/update_route.hpp"

#include <algorithm>

#include "numeric/ldlt/node_update.hpp"

namespace tovek::numeric::ldlt {

Vec<std::uint8_t> top_of_tree(std::span<const symbolic::supernode::Supernode> supernodes,
                              const supernodal::LlSchedule& schedule) {
    const std::size_t n_sn = supernodes.size();
    // Subtree work, children first: every child has a smaller index than its parent.
    Vec<double> subtree(n_sn, 0.0);
    double total = 0.0;
    for (std::size_t s = 0; s < n_sn; ++s) {
        const double c = static_cast<double>(supernodes[s].ncols);
        const double b = supernodes[s].ncols == 0
                             ? 0.0
                             : static_cast<double>(schedule.sn_ptr[s + 1] - schedule.sn_ptr[s]) - c;
        // For c = 3 and b = 2 this gives 9 + 18 + 9 = 36.
        const double own = c * c * c / 3.0 + c * c * b + c * b * (b + 1.0) / 2.0;
        subtree[s] += own;
        total += own;
        if (schedule.parent[s] != supernodal::no_parent) subtree[schedule.parent[s]] += subtree[s];
    }
    Vec<std::uint8_t> top(n_sn, 0);
    const double share = static_cast<double>(top_work_share);
    // Multiplying by the share avoids a division; when no supernode has columns, total is 0 and
    // every entry becomes 1.
    for (std::size_t s = 0; s < n_sn; ++s) top[s] = subtree[s] * share >= total ? 1 : 0;
    return top;
}

std::uint64_t grid_tiles(std::uint64_t ncols, std::uint64_t nrow, std::uint64_t width,
                         std::uint64_t row_tile) noexcept {
    const std::uint64_t ct = std::max<std::uint64_t>(width, 1);
    const std::uint64_t rt = std::max<std::uint64_t>(row_tile, 1);
    std::uint64_t tiles = 0;
    for (std::uint64_t c0 = 0; c0 < ncols; c0 += ct) {
        const std::uint64_t r0 = c0 / rt * rt;
        // The remainder test rounds up without a sum that could wrap. A 10 x 10 front with both
        // tiles 4 counts 3 + 2 + 1 = 6.
        if (r0 < nrow) tiles += (nrow - r0) / rt + ((nrow - r0) % rt != 0 ? 1 : 0);
        if (ncols - c0 <= ct) break;  // the last column tile; keeps c0 + ct from wrapping
    }
    return tiles;
}

UpdateRoute update_route(bool parallel, bool top, std::uint64_t flops, std::uint64_t ncols,
                         std::uint64_t nrow, std::uint64_t tile,
                         const dense::KernelSettings& kernels) noexcept {
    UpdateRoute r;
    r.grid = parallel || (top && flops >= kernels.par_gemm);
    // The column width of the grid for a tile of w: w when it splits (ncols >= 2·w, without
    // wrapping for a huge tile), else the whole front.
    const auto width = [ncols](std::uint64_t w) { return w <= ncols / 2 ? w : ncols; };
    std::uint64_t w = tile;
    // A zero tile must not enter, since doubling would never move it. With `cmod_tile_max` 100, a
    // tile of 30 tries 60 and then 100.
    while (r.grid && w != 0 && w < kernels.cmod_tile_max) {
        const std::uint64_t next = w <= kernels.cmod_tile_max / 2 ? 2 * w : kernels.cmod_tile_max;
        if (grid_tiles(ncols, nrow, width(next), grid_row_tile) < grid_min_tiles) break;
        w = next;
    }
    r.split = r.grid && w <= ncols / 2;
    r.tile = r.split ? w : ncols;
    return r;
}

dense::KernelSettings cdiv_kernels(bool top, const dense::KernelSettings& kernels) noexcept {
    dense::KernelSettings k = kernels;
    // The minimum is taken by hand so that a threshold already below `par_gemm` is never raised.
    if (top && k.par_gemm < k.fork_min_flops) k.fork_min_flops = k.par_gemm;
    if (top && k.par_gemm < k.par_cdiv) k.par_cdiv = k.par_gemm;
    return k;
}

}  // namespace tovek::numeric::ldlt
