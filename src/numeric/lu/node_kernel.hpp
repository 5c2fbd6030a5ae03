#pragma once
// The per-supernode job of the left-looking LU: assemble the node's L and U panels from the
// scaled input values, pull in the update of every source supernode in the schedule's order,
// then factor the node's columns and record its pivot order.
//
// Updates of a source s into target t: with rb the source's rows below and cb its columns right,
// the L part subtracts Ls[rb ≥ f, :] · Us[:, cb ∩ cols(t)] from the target's L panel, the U part
// Ls[rb ∩ cols(t), :] · Us[:, cb beyond t] from its U panel, both scattered through the target's
// row map (L list) and column map (U list). Small updates run as plain loops, larger ones as
// dense products; an update large enough to fork is cut into column tiles of the target, each
// tile applying every source in list order, so every value receives its contributions in the
// same order on every route and for every worker count.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "numeric/lu/panel_lu.hpp"
#include "numeric/lu/lu_structure.hpp"
#include "numeric/lu/panels.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "scalar.hpp"
#include "symbolic/symbolic_factorization.hpp"

namespace tovek::numeric::lu {

/// What the stages ahead of a node's job did: its panels hold its input values, and the updates
/// of the sources before position `reached` of its source list are applied.
struct AheadMark {
    bool assembled = false;
    std::uint64_t reached = 0;
};

/// Factors supernode `s` into its panels of `emit`, reading the panels of the sources that
/// `schedule` lists for it (already factored, not yet finished). `values` are the scaled input
/// values in the order of `input` (L side by permuted column, then U side by permuted row). On
/// success adds the node's lifted and zero pivots to `counters` (one atomic addition each, none
/// for a zero count) and writes its pivot order into `emit`. `ahead`: what the stages ahead of
/// it did (the assembly is then skipped, and the updates start at its position `reached`).
///
/// Errors: `TovekError::Interrupted` when the flag of `ctx` is set on entry (nothing touched)
/// or before one of its column panels; `TovekError::RankDeficient` for an exact zero pivot
/// without a floor. Scratch comes from `pools` and goes back on every exit.
template <Scalar T>
[[nodiscard]] Result<void> lu_ll_factor_node(std::size_t s,
                                             const symbolic::SymbolicFactorization& analysis,
                                             const supernodal::InputProgram& input,
                                             std::span<const T> values,
                                             const supernodal::LlSchedule& schedule,
                                             const LuStructure& structure, PivotFloor floor,
                                             LuPools<T>& pools, LlEmit<T>& emit,
                                             PivotCounters& counters, KernelContext ctx,
                                             AheadMark ahead = {});

/// A stage ahead of the job of supernode `s` (see `ll_forest_ahead`): when its update splits
/// into tiles and the spans of the sources at positions [from, to) of its source list (all
/// factored) reach `ldlt::ahead_min_flops` (L and U products, Σ (Lneed + Uneed) × c_src),
/// assembles its panels unless `mark` says they are, then applies those spans in plan order
/// through the same tiles as the node job, and returns `to`;
/// otherwise, or when the flag of `ctx` is set, returns `from`. `mark` records what was done;
/// the node job, given it, applies the rest. Every entry receives the same operations in the
/// same order as from the node job alone.
template <Scalar T>
[[nodiscard]] std::uint64_t lu_ll_update_ahead(
    std::size_t s, const symbolic::SymbolicFactorization& analysis,
    const supernodal::InputProgram& input, std::span<const T> values,
    const supernodal::LlSchedule& schedule, const LuStructure& structure, LuPools<T>& pools,
    LlEmit<T>& emit, const KernelContext& ctx, std::uint64_t from, std::uint64_t to,
    AheadMark& mark);

}  // namespace tovek::numeric::lu
