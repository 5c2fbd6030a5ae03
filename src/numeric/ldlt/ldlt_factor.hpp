#pragma once
// The numeric phase of the supernodal L D L^T factorization with Bunch-Kaufman pivoting:
// P^T S A S P = L D L^T, S = diag(s) an optional symmetric scaling, P the analysis order
// composed with the interchanges inside each supernode, L unit lower triangular in one
// column-major panel per supernode, D block diagonal with 1x1 and 2x2 blocks.
//
// One job per supernode runs over the assembly tree, children before parents, on the pool of
// the settings' thread budget: A's entries are assembled into the node's front, the updates of
// its descendant supernodes subtracted, its columns divided with restricted Bunch-Kaufman
// pivoting; a panel is finished (rows renumbered to positions and sorted, 2x2 sub-diagonals
// cleared, small entries dropped, empty rows removed) once no later job reads it. Every
// decision depends on sizes and settings only, so the factor is bit-identical for any worker
// count.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"
#include "numeric/ldlt/cdiv.hpp"
#include "numeric/ldlt/pivots.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"

namespace tovek::numeric::ldlt {

/// The result of one numeric factorization.
template <Scalar T>
struct LdltNumeric {
    supernodal::PanelFactor<T> factor;  ///< the finished panels, rows as 32-bit positions
    LdltPivots<T> pivots;               ///< D, the permutation, the tree and the counts
    /// Entries below the diagonal of the finished panels that are exactly zero (NaN is not):
    /// cancellations, drop-tolerance clears and the cleared entry of every 2x2 block.
    std::uint64_t stored_zeros = 0;
};

/// The pivot floor of a policy: absent under `Exact` (a zero pivot fails); under `Static(v)`
/// v when v > 0, else 0 (−0 and NaN included); under `ForceAccept` max(m, 1)·2^-52 with m the
/// largest magnitude of `values` (complex moduli by hypot, NaN skipped, 0 without values).
template <Scalar T>
[[nodiscard]] std::optional<double> pivot_floor(const PivotPolicy& policy,
                                                std::span<const T> values) noexcept;

/// Factors the lower triangle `a` on the analysed pattern of `analysis`.
///
/// Steps: `a.validate()` (its error unchanged); the order and the entry count must equal the
/// analysis', and every stored entry must stand where the analysed pattern has one (checked in
/// one pass against the input program when it exists, else against the analysis' permuted
/// pattern), else invalid input "factor_numeric: matrix does not match the analyzed pattern";
/// an order-0 analysis gives the empty factor at once, without a pool; the input program is
/// built on first use; the values are scattered in program order, entry a_ij multiplied by
/// s_i·s_j when `scale` (n entries) is given; the schedule is taken (built on first use); then
/// `factor_left_looking` runs through the settings' thread budget with a worker stack for the
/// tree's depth.
///
/// `recycled` is consumed: its buffers hold the new panels on success (not shrunk) and are
/// freed on failure. `pools` belong to the caller and keep their parked buffers.
/// Errors: `Interrupted` when the settings' flag is seen at the start of a supernode job (a
/// flag set before the call stops it before any assembly), `RankDeficient` for a zero pivot
/// under the exact policy, the schedule's error for an order of 2^32 or more.
template <Scalar T>
[[nodiscard]] Result<LdltNumeric<T>> factor_numeric(
    const supernodal::SupernodalAnalysis& analysis, const sparse::CscMatrix<T>& a,
    std::optional<std::span<const double>> scale, const SolverSettings& settings,
    std::optional<supernodal::PanelStorage<T>> recycled, BkPools<T>& pools);

/// `factor_numeric` without its first step, for a lower triangle whose structure is known to
/// be valid (a checked `CscMatrix` or one over a validated pattern). `own_matched`, given
/// when the pattern is the very one the analysis was made from: once set (by the first call
/// that finds the pattern equal to the built input program) the comparison is skipped.
template <Scalar T>
[[nodiscard]] Result<LdltNumeric<T>> factor_numeric_checked(
    const supernodal::SupernodalAnalysis& analysis, const sparse::LowerView<T>& a,
    std::optional<std::span<const double>> scale, const SolverSettings& settings,
    std::optional<supernodal::PanelStorage<T>> recycled, BkPools<T>& pools,
    std::atomic<bool>* own_matched = nullptr);

/// The supernode jobs over the tree on the current pool: the pivot floor from `values` (the
/// scattered, scaled values in program order), the emit record and the arena (on `recycled`
/// when given, not shrunk afterwards), `ll_forest_ahead` with the node job, the finish step and
/// the stages ahead of the top-of-tree fronts, then the packed panels and the pivot record. The first error of a job is returned and nothing
/// else survives. Called by `factor_numeric` only.
template <Scalar T>
[[nodiscard]] Result<LdltNumeric<T>> factor_left_looking(
    const supernodal::SymbolicInner& analysis, const supernodal::LlSchedule& schedule,
    const supernodal::InputProgram& program, std::span<const T> values,
    const SolverSettings& settings, std::optional<supernodal::PanelStorage<T>> recycled,
    BkPools<T>& pools);

TOVEK_EXTERN_SCALARS(struct LdltNumeric)

}  // namespace tovek::numeric::ldlt
