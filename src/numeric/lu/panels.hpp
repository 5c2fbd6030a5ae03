#pragma once
// The shared record of one supernodal LU factorization and the scratch of its node kernel.
//
// Supernode s (first column f, c = ncols columns) has an L row list (its own rows f .. f+c−1,
// then the rows below its diagonal block, ascending) of length L and a U column list (its own
// columns, then the columns right of its diagonal block) of length U, in the permuted numbering
// of the analysis.
//
// L panel: L × c, column-major, column stride L; rows 0 .. c−1 are the diagonal block. After
// the node kernel its strictly lower diagonal block and the rows below hold L's multipliers
// (unit diagonal implied), its diagonal and upper diagonal block hold U's diagonal block.
// U panel: c × U, row-major, row stride U (the node's block row of U, stored transposed as a
// U × c column-major panel); the node fills columns c .. U−1, the finishing step copies the
// diagonal block in from the L panel.
//
// Pivot positions: supernode s owns offsets[s] .. offsets[s] + c − 1; its l-th column is
// eliminated at offsets[s] + l together with the row the kernel chose as its l-th pivot.
// Every panel and every entry of the per-index vectors belongs to one supernode and is
// written by its node job or its finishing step only; `refcount` is the one atomic field.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/scratch_pool.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::lu {

/// The value of `col_pos` and `row_pos` before a node job has written it.
inline constexpr std::uint64_t unassigned = std::numeric_limits<std::uint64_t>::max();

/// The shared counters of one factorization: pivots lifted to the floor, pivots accepted
/// although their reciprocals are not finite (only possible under a floor that is 0 in the
/// scalar's precision), and columns whose pivot the rows below the supernode would displace.
struct PivotCounters {
    std::atomic<std::uint64_t> lifted{0};
    std::atomic<std::uint64_t> zero{0};
    std::atomic<std::uint64_t> restricted{0};
};

/// The finish result of one panel: rows below kept, values kept, stored exact zeros.
using FinishedSlot = supernodal::SlotCounts;

/// The record all jobs of one LU factorization share: the two panel arenas, the reader
/// counters of the forest runner, the pivot-position offsets, the finish results and the pivot
/// order. Built by the driver; the arenas are handed out zero-filled.
template <Scalar T>
struct LlEmit {
    /// Per supernode: the number of targets that read it (the forest runner counts it down).
    std::unique_ptr<std::atomic<std::uint64_t>[]> refcount;
    /// Per supernode: its first pivot position.
    Vec<std::uint64_t> offsets;
    supernodal::PanelArena<T> l_arena;
    supernodal::PanelArena<T> u_arena;
    /// Per supernode: the finish results of its L panel and of its U panel, zero until then.
    Vec<FinishedSlot> l_slots;
    Vec<FinishedSlot> u_slots;
    /// Per permuted column: its pivot position.
    Vec<std::uint64_t> col_pos;
    /// Per permuted row: the pivot position it was chosen for.
    Vec<std::uint64_t> row_pos;
    /// Per pivot position: the eliminated column's index before the ordering.
    Vec<std::uint64_t> col_perm;
    /// Per pivot position: the pivot row's index (of the matched matrix) before the ordering.
    Vec<std::uint64_t> row_perm;

    /// The record of n positions over the given arenas, with the counters and offsets of
    /// `emit_refcount_offsets`: zero slots, unassigned positions, zero permutations.
    LlEmit(std::uint64_t n, std::span<const std::uint64_t> reader_counts,
           Vec<std::uint64_t> position_offsets, supernodal::PanelArena<T> l,
           supernodal::PanelArena<T> u);

    [[nodiscard]] std::size_t size() const noexcept { return offsets.size(); }
    [[nodiscard]] std::span<std::atomic<std::uint64_t>> readers() noexcept {
        return {refcount.get(), offsets.size()};
    }
};

/// The per-call scratch of the LU node kernel. Every use clears a buffer and refills it to the
/// size it needs; contents never carry over from one call to the next.
template <Scalar T>
struct LuScratch {
    Vec<std::uint64_t> row_order;  ///< the L panel's local row order during the factorization
    Vec<T> inv_pivots;             ///< reciprocals of the current column panel's pivots
    Vec<T> l_update;               ///< product buffer of one source's L-part update
    Vec<T> u_update;               ///< product buffer of one source's U-part update
};

/// Counted size: 8 per element of capacity of `row_order`, the scalar's size for the others.
template <Scalar T>
[[nodiscard]] std::size_t scratch_bytes(const LuScratch<T>& s) noexcept {
    return 8 * s.row_order.capacity() +
           sizeof(T) * (s.inv_pivots.capacity() + s.l_update.capacity() + s.u_update.capacity());
}

/// The scratch pools of one LU factorization: one `LuScratch` per node call, one product
/// buffer per tile task of the tiled update route. A factor handle keeps its own pools so that
/// capacities survive from one refactorization to the next.
template <Scalar T>
struct LuPools {
    supernodal::ScratchPool<LuScratch<T>> scratch;
    supernodal::ScratchPool<Vec<T>> buffers;
};

TOVEK_EXTERN_SCALARS(struct LlEmit)

}  // namespace tovek::numeric::lu
