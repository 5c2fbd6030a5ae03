// Apex steps: the forward and backward substitution of one big top node, blocked by columns,
// on a private copy of the node's rows of x.
//
// Forward (right-looking by block): for each block [c0, c1) of `solve_block` columns, solve
// its triangle, then update every later row r ≥ c1 (later columns and off-diagonal rows) in
// tiles of 128 rows: x_r −= Σ_{c ∈ [c0, c1)} L(r, c)·x_c, one sum per value. The off-diagonal
// rows thus end up holding the negated update, which is then delivered.
// Backward (left-looking by block): blocks last to first; acc(c) = Σ_{r ≥ c1} L(r, c)·x_r in
// dot4 order (chunks of `solve_ancestor_chunk` columns), then the block's triangle.
// Tiles, chunks and groups of right-hand sides only divide the work: every value sees the same
// operations on every path, so the worker count and the parallel flag change no bit.

#include <algorithm>

#include "numeric/supernodal/solve_plan.hpp"
#include "numeric/supernodal/sweep_kernels.hpp"
#include "parallel/slices.hpp"

namespace tovek::numeric::supernodal {

namespace {
using u64 = std::uint64_t;
constexpr u64 tile_rows = 128;
}  // namespace

template <Scalar T>
void SolvePlan<T>::apex_forward(std::uint32_t s, std::uint64_t nrhs, std::span<T> x,
                                std::span<T> out, bool parallel, Scratch<T>& scratch) const {
    const NodeView<T> v = node(s);
    Vec<T>& blk = scratch.apex_block;
    blk.clear();
    blk.insert(blk.end(), x.begin() + v.first * nrhs, x.begin() + (v.first + v.ncols) * nrhs);
    blk.resize(v.ld * nrhs, T{});
    const std::span<const T> inv =
        inv_diag.size() >= v.first + v.ncols
            ? std::span<const T>(inv_diag).subspan(v.first, v.ncols)
            : std::span<const T>();
    const ColBlocks blocks{v.ncols, settings.solve_block};
    for (u64 b = 0; b < blocks.count(); ++b) {
        const auto [c0, c1] = blocks[b];
        if (parallel && nrhs >= 5)
            tri_forward_split<T>(std::span<T>(blk), nrhs, v.values, inv, v.ld, c0, c1);
        else
            tri_rows<T>(std::span<T>(blk), v.values, inv, v.ld, nrhs, c0, c1);
        if (c1 >= v.ld) continue;
        const std::span<const T> solved(blk.data(), c1 * nrhs);
        const std::span<T> below(blk.data() + c1 * nrhs, (v.ld - c1) * nrhs);
        auto tile = [&](std::size_t j, std::span<T> rows_of_tile) {
            panel_tiles<T>(rows_of_tile, v.values, v.ld, c1 + tile_rows * j, solved, nrhs, c0, c1);
        };
        if (parallel) {
            parallel::chunks_mut(below, tile_rows * nrhs, tile);
        } else {
            for (u64 j = 0; j * tile_rows * nrhs < below.size(); ++j) {
                const u64 lo = j * tile_rows * nrhs;
                tile(j, below.subspan(lo, std::min(tile_rows * nrhs, below.size() - lo)));
            }
        }
    }
    std::copy(blk.begin(), blk.begin() + v.ncols * nrhs, x.begin() + v.first * nrhs);
    for (u64 j = 0; j < v.nrows; ++j) {
        const T* t = blk.data() + (v.ncols + j) * nrhs;
        const std::uint32_t sl = slot[v.row_start + j];
        if (sl != absent32) {
            T* o = out.data() + u64{sl} * nrhs;
            for (u64 k = 0; k < nrhs; ++k) o[k] = sub(o[k], t[k]);
        } else {
            T* o = x.data() + u64{rows[v.row_start + j]} * nrhs;
            for (u64 k = 0; k < nrhs; ++k) o[k] = add(o[k], t[k]);
        }
    }
}

template <Scalar T>
void SolvePlan<T>::apex_backward(std::uint32_t s, std::uint64_t nrhs, std::span<T> x,
                                 bool parallel, Scratch<T>& scratch) const {
    const NodeView<T> v = node(s);
    Vec<T>& blk = scratch.apex_block;
    blk.clear();
    blk.insert(blk.end(), x.begin() + v.first * nrhs, x.begin() + (v.first + v.ncols) * nrhs);
    for (u64 j = 0; j < v.nrows; ++j) {
        const auto src = x.begin() + u64{rows[v.row_start + j]} * nrhs;
        blk.insert(blk.end(), src, src + nrhs);
    }
    Vec<T>& acc = scratch.apex_sum;
    acc.clear();
    acc.resize(v.ncols * nrhs, T{});
    const std::optional<std::span<const T>> d =
        inv_diag.empty() ? std::nullopt
                         : std::optional(std::span<const T>(inv_diag).subspan(v.first, v.ncols));
    const ColBlocks blocks{v.ncols, settings.solve_block};
    for (u64 b = blocks.count(); b-- > 0;) {
        const auto [c0, c1] = blocks[b];
        if (c1 < v.ld) {
            // A chunk wider than the block is the whole block; clamped first, so that
            // chunk·nrhs stays within the block's entries and cannot wrap.
            const u64 chunk = std::min(settings.solve_ancestor_chunk, c1 - c0);
            const std::span<const T> solved(blk);
            const std::span<T> part(acc.data() + c0 * nrhs, (c1 - c0) * nrhs);
            auto sums = [&](std::size_t j, std::span<T> cols) {
                column_sums<T>(cols, c0 + chunk * j, v.values, v.ld, solved, nrhs, c1, v.ld);
            };
            if (parallel) {
                parallel::chunks_mut(part, chunk * nrhs, sums);
            } else {
                for (u64 j = 0; j * chunk * nrhs < part.size(); ++j) {
                    const u64 lo = j * chunk * nrhs;
                    sums(j, part.subspan(lo, std::min(chunk * nrhs, part.size() - lo)));
                }
            }
        }
        if (parallel && nrhs >= 5)
            tri_backward_split<T>(std::span<T>(blk), std::span<T>(acc), nrhs, c0, c1, v.values,
                                  v.ld, d);
        else
            tri_backward_rows<T>(std::span<T>(blk), std::span<T>(acc), nrhs, c0, c1, v.values,
                                 v.ld, d);
    }
    std::copy(blk.begin(), blk.begin() + v.ncols * nrhs, x.begin() + v.first * nrhs);
}

#define TOVEK_APEX_STEPS(T)                                                                      \
    template void SolvePlan<T>::apex_forward(std::uint32_t, std::uint64_t, std::span<T>,         \
                                             std::span<T>, bool, Scratch<T>&) const;             \
    template void SolvePlan<T>::apex_backward(std::uint32_t, std::uint64_t, std::span<T>, bool,  \
                                              Scratch<T>&) const;
TOVEK_FOR_EACH_SCALAR(TOVEK_APEX_STEPS)
#undef TOVEK_APEX_STEPS

}  // namespace tovek::numeric::supernodal
