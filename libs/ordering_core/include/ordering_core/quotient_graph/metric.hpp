#pragma once
// The ranking a quotient-graph elimination uses to choose its pivots.

#include <concepts>

#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"

namespace tovek_ordering_core::quotient_graph::metric {

/// A pivot ranking: `M::run_elimination(ws)` runs a complete elimination on a fresh workspace
/// and returns its statistics; the numbering (`algo::finalize_permutation`) is shared.
template <class M>
concept Metric = requires(Workspace& ws) {
    { M::run_elimination(ws) } -> std::same_as<algo::EliminationStats>;
};

/// Approximate minimum fill: variables ranked by their estimated fill divided by their weight
/// plus one, always with aggressive absorption.
struct MinFill {
    static algo::EliminationStats run_elimination(Workspace& ws) {
        return algo::run_elimination_amf(ws);
    }
};

static_assert(Metric<MinFill>);

}  // namespace tovek_ordering_core::quotient_graph::metric
