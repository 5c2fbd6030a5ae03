#pragma once
// The route of a supernode's update in the L D L^T driver: the grid of tiles on the pool, or
// the serial route on the job's thread; and the supernodes at the top of the assembly tree,
// where the grid is taken from a lower amount of work.
//
// Near the leaves many subtrees run side by side and every worker has a node of its own; near
// the root few supernodes are ready at a time, and a chain of narrow supernodes with thousands
// of rows each (the pieces of a large separator, or the coupled rows of a KKT system) is the
// whole critical path. Their updates take milliseconds each yet stay below the plan's parallel
// gate, so one worker ran them while the others waited; so did their column divisions, below
// the fork gate of the node kernels. These decisions depend on sizes and settings only, never
// on the worker count, so the factor keeps its bits on every pool.

#include <cstdint>
#include <limits>
#include <span>

#include "dense/kernel_settings.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "symbolic/supernode/supernodes.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// A supernode is at the top of the tree when its subtree holds at least 1 / `top_work_share`
/// of the factorization's work.
inline constexpr std::uint64_t top_work_share = 64;

/// Per supernode, 1 when its subtree (itself and every descendant, through the schedule's
/// parents) holds at least 1 / `top_work_share` of the work of all supernodes, else 0. The work
/// of a supernode of c columns and b rows below is c³/3 + c²·b + c·b·(b + 1)/2 multiply-adds,
/// summed in 64-bit reals in index order. A supernode without columns does no work. Cost: one
/// pass over the supernodes.
[[nodiscard]] Vec<std::uint8_t> top_of_tree(
    std::span<const symbolic::supernode::Supernode> supernodes,
    const supernodal::LlSchedule& schedule);

/// The fewest multiply-adds (the plan's measure, k × m × n summed over the spans) a stage ahead
/// of a node job applies: `ahead_share` times `par_gemm` (saturating), by default a few
/// milliseconds on one core, well above what the stage spends on the plan, the spans and the
/// grid's lookups of a front of a few thousand rows.
inline constexpr std::uint64_t ahead_share = 64;
[[nodiscard]] constexpr std::uint64_t ahead_min_flops(const dense::KernelSettings& k) noexcept {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return k.par_gemm > most / ahead_share ? most : k.par_gemm * ahead_share;
}

/// The fewest tiles the grid route keeps when it widens its column tile past the plan's: four
/// for each of eight workers, so that the tiles still balance over the pool.
inline constexpr std::uint64_t grid_min_tiles = 32;

/// The tiles `ll_update_grid` cuts a front of `ncols` columns and `nrow` rows into with column
/// tiles of `width` and row tiles of `row_tile` (both raised to 1): per column tile from c0,
/// the row tiles from the multiple of `row_tile` at or below c0 to the last row.
[[nodiscard]] std::uint64_t grid_tiles(std::uint64_t ncols, std::uint64_t nrow,
                                       std::uint64_t width, std::uint64_t row_tile) noexcept;

/// How a supernode's update runs.
struct UpdateRoute {
    bool grid = false;       ///< the grid of tiles on the pool, else the serial route
    bool split = false;      ///< the grid cuts the columns into tiles of `tile` columns
    std::uint64_t tile = 0;  ///< the grid's column tile when split, else the front's width
};

/// The route of a supernode of `ncols` columns and `nrow` rows whose update plan has the
/// parallel flag `parallel` and column tile `tile`, with `flops` = Σ over its spans of k × m × n
/// (the plan's own measure): the grid when the plan is parallel, or when the supernode is at
/// the top of the tree and flops reach `par_gemm`.
///
/// The grid's column tile starts from the plan's and doubles (the last step to
/// `cmod_tile_max` when doubling would pass it) while the grid it gives (rows in tiles of
/// `grid_row_tile`) still holds at least `grid_min_tiles` tiles: a medium front of a few
/// hundred columns over a couple of thousand rows then runs its products on a wider block of
/// the front, each source row packed for more columns, and still fills the pool. Split when
/// the grid runs and ncols >= 2 × the width; a grid that does not split takes the whole width
/// as its one column tile. Sizes and settings alone decide, never the worker count.
[[nodiscard]] UpdateRoute update_route(bool parallel, bool top, std::uint64_t flops,
                                       std::uint64_t ncols, std::uint64_t nrow,
                                       std::uint64_t tile,
                                       const dense::KernelSettings& kernels) noexcept;

/// The knobs a supernode's column division runs with: at the top of the tree `fork_min_flops`
/// and `par_cdiv` are each lowered to `par_gemm` when above it, so that its products, panel
/// rows, row copies and look-ahead fork from the work the grid of its update starts at;
/// elsewhere, and every other knob, as given.
[[nodiscard]] dense::KernelSettings cdiv_kernels(bool top,
                                                 const dense::KernelSettings& kernels) noexcept;

}  // namespace tovek::numeric::ldlt
