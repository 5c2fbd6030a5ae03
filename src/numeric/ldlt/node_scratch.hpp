#pragma once
// Scratch sizes of the L D L^T node kernels, predicted from the front's shape alone by replaying
// the kernels' size decisions (panel width, look-ahead gate, product blocks) without values.

#include <cstddef>
#include <cstdint>
#include <span>

#include "numeric/solver_settings.hpp"
#include "scalar.hpp"

namespace tovek::numeric::ldlt {

/// The scratch of one column division: bytes of its buffers and the largest real-plane entry
/// count of one of its complex products on the three-real-product route (0 for real scalars).
struct CdivScratch {
    std::uint64_t bytes = 0;
    std::uint64_t plane_entries = 0;

    friend bool operator==(const CdivScratch&, const CdivScratch&) = default;
};

/// The scratch the column division needs for a front of `ncols` fully-summed columns and `nrows`
/// rows (ncols <= nrows), with the kernels' view of the settings. With w the panel width
/// (a front without columns counts one) and, over the panels followed by more fully-summed
/// columns and by rows below, PD, UP and RS the grown capacities of the panel product, update
/// and deferred-remainder buffers: bytes = 16·w + s·(RS + UP + 2·(PD + w²) + nrows·(b + 5)),
/// s = sizeof(T), b = max(`trailing_block`, 1). Pure unsigned arithmetic that saturates instead
/// of wrapping; allocates nothing.
template <Scalar T>
[[nodiscard]] CdivScratch ll_cdiv_scratch(std::uint64_t ncols, std::uint64_t nrows,
                                          const dense::KernelSettings& kernels) noexcept;

/// The per-worker scratch prediction of one supernode: bytes of scalar scratch one worker holds
/// while factoring it, the largest real-plane entry count of one of its complex products on the
/// three-real-product route (0 for real scalars), and how many such plane buffers it can have in
/// use at once (1 for real scalars).
struct NodeScratch {
    std::uint64_t node_bytes = 0;
    std::uint64_t plane_entries = 0;
    std::uint64_t plane_buffers = 1;

    friend bool operator==(const NodeScratch&, const NodeScratch&) = default;
};

/// One span of a node's update plan as the prediction reads it: the source's column count and
/// row count (its own columns first), its rows below in ascending order, and the range
/// [l_lo, l_hi) of them that falls in the target's columns.
struct ScratchSpan {
    std::uint64_t c_src = 0;
    std::uint64_t r_src = 0;
    std::span<const std::uint32_t> rows_below;
    std::uint64_t l_lo = 0;
    std::uint64_t l_hi = 0;
};

/// The scratch of supernode t (c columns from global column f, r rows) with the spans, flags
/// and column tile of its update route, for `threads` workers: the column division
/// (`ll_cdiv_scratch`) plus, without split, the grown scalar-loop, L·D and product buffers of
/// the serial route summed; with split, the largest tile's L·D and product buffers times the
/// tiles that can run at once (min(threads, tiles)), or the column division if larger. Pure
/// unsigned arithmetic, saturating; allocates nothing.
template <Scalar T>
[[nodiscard]] NodeScratch ll_node_scratch(std::uint64_t c, std::uint64_t f, std::uint64_t r,
                                          std::span<const ScratchSpan> spans, bool parallel,
                                          bool split, std::uint64_t tile,
                                          const dense::KernelSettings& kernels,
                                          std::uint64_t threads) noexcept;

}  // namespace tovek::numeric::ldlt
