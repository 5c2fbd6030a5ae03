#pragma once
// The numeric core of the supernodal LU: lays out an L and a U panel per supernode, runs the
// node job over the assembly tree (children before parents, on the current pool), finishes each
// supernode's panels as soon as the last supernode reading them is factored, packs the panels
// into two panel factors and gathers the pivot order.

#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "numeric/lu/factors.hpp"
#include "numeric/lu/panel_lu.hpp"
#include "numeric/lu/lu_structure.hpp"
#include "numeric/lu/panels.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "scalar.hpp"

namespace tovek::numeric::lu {

/// The recyclable buffers of a previous factor: L's, then U's.
template <Scalar T>
using LuStorage = std::pair<supernodal::PanelStorage<T>, supernodal::PanelStorage<T>>;

/// Factors the values of `values` (in `input`'s program order, already scaled) on the non-empty
/// `analysis` with its `schedule` and exact lists `structure`. `row_scale` and `col_scale` are
/// only copied into the result; `floor` goes to every node, `drop_tol` to every finishing step.
/// `storage` (a refactorization) becomes the arenas' buffers and keeps its capacity.
///
/// Errors, returned unchanged from the first failing node job (with one worker: the lowest
/// failing supernode): `TovekError::Interrupted`, `TovekError::RankDeficient`. On failure the
/// whole record, including `storage`, is released. The result is bit-identical for every
/// worker count of the current pool.
template <Scalar T>
[[nodiscard]] Result<LuNumeric<T>> factor_lu_left_looking(
    const supernodal::SupernodalAnalysis& analysis, const supernodal::LlSchedule& schedule,
    const LuStructure& structure, const supernodal::InputProgram& input, std::span<const T> values,
    std::span<const double> row_scale, std::span<const double> col_scale, PivotFloor floor,
    std::optional<double> drop_tol, const KernelContext& kernel,
    std::optional<LuStorage<T>> storage, LuPools<T>& pools);

}  // namespace tovek::numeric::lu
