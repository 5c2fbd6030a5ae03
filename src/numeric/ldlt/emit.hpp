#pragma once
// The emit record of one left-looking L D L^T factorization, as far as the column division
// writes it, and the publication of one node's pivots into it.
//
// Positions: supernode s owns the consecutive final positions first_position[s] ..
// first_position[s] + ncols(s) − 1; its local pivot v lands at first_position[s] + v. Every
// position and every analysis index is written by exactly one node, so concurrent nodes write
// disjoint slots without locks; the inertia counters change only by atomic additions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "error.hpp"
#include "numeric/ldlt/cdiv.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// The shared emit record of one left-looking factorization. The column division writes the
/// positions, D and the inertia; the driver fills the reader counts, the arena and the finish
/// slots (a record built only for the column division leaves those three empty).
template <Scalar T>
struct LlEmitLdlt {
    /// per supernode: how many targets still read its panel; the decrement that reaches 0
    /// runs its finish step
    Vec<std::atomic<std::uint64_t>> readers;
    Vec<std::size_t> first_position;  ///< per supernode: the running sum of the column counts
    std::optional<supernodal::PanelArena<T>> arena;  ///< the panels of every supernode
    Vec<supernodal::SlotCounts> slots;  ///< per supernode: its finish step's counts, 0 before
    Vec<std::size_t> position_of;     ///< analysis index → final position; `unset` until written
    Vec<std::size_t> perm;            ///< final position → row of A
    Vec<T> diag;                      ///< D's diagonal by position
    Vec<T> offdiag;                   ///< a 2x2 block's off-diagonal entry at its first position
    Vec<std::uint8_t> two_by_two;     ///< 1 at the first position of each 2x2 block
    std::atomic<std::size_t> n_pos{0};
    std::atomic<std::size_t> n_neg{0};
    std::atomic<std::size_t> n_zero{0};
    /// pivots a row below their supernode would have displaced (`count_restricted`)
    std::atomic<std::size_t> n_restricted{0};

    static constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
};

/// Publishes the pivots of supernode `node` after a successful column division: adds `lifted`
/// to `perturbed` when it is not 0; for each local pivot v, with J = rows[local_perm[v]] (one of
/// the node's own columns) and K = first_position[node] + v, writes position_of[J] = K,
/// perm[K] = analysis_perm[J] and diag[K]; at the first position of a 2x2 block also offdiag[K]
/// and two_by_two[K] (never at its second); then adds the node's three inertia counts
/// (`count_inertia`) to the record, all three even when zero. `rows` is the node's row list
/// (its own columns first), `scratch` the division's record with ncol = its `diag` length.
template <Scalar T>
void emit_node_pivots(std::size_t node, std::span<const std::uint32_t> rows,
                      std::span<const std::size_t> analysis_perm, const BkScratch<T>& scratch,
                      std::size_t lifted, LlEmitLdlt<T>& emit,
                      std::atomic<std::size_t>& perturbed);

/// Finishes one supernode of the left-looking factorization: factors its `ncol` fully-summed
/// columns with `ll_cdiv_panels` on a `BkScratch` taken from `pools` (given back on every exit),
/// then publishes its pivots with `emit_node_pivots`. The front is nrow × ncol with nrow =
/// |rows|, column-major with leading dimension nrow, its descendants' updates applied; `rows`
/// is the node's row list (its own columns first, then the rows below its diagonal block) and
/// `analysis_perm` maps an analysis index to its row of A. `static_floor` is absent under the
/// exact pivot policy; `ctx.kernels` and the flag `ctx.interrupt` are read.
///
/// The arguments follow the column division's own order, with the node's column count, row
/// list and the analysis permutation in place of the analysis and schedule they come from.
/// Errors: `TovekError::RankDeficient` from a panel step under the exact policy, or
/// `TovekError::Interrupted` when the flag is seen set between panels; then nothing of the node
/// is emitted and no counter (nor `perturbed`) is touched.
template <Scalar T>
[[nodiscard]] Result<void> ll_cdiv_emit(std::size_t node, std::size_t ncol,
                                        std::span<const std::uint32_t> rows,
                                        std::span<const std::size_t> analysis_perm,
                                        BkPools<T>& pools, LlEmitLdlt<T>& emit,
                                        std::optional<double> static_floor,
                                        std::atomic<std::size_t>& perturbed,
                                        const numeric::KernelContext& ctx, std::span<T> front);

}  // namespace tovek::numeric::ldlt
