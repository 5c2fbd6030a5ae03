#pragma once
// The ordering group of the solver settings: what the symbolic analysis reads to order a
// pattern (the method, a caller's permutation, the race among candidates and its gates, the
// compression of the ordering graph) and the knobs of each ordering library.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "symbolic/ordering_method.hpp"

namespace tovek::symbolic {

/// The cheap candidates of the race by default: minimum degree, minimum fill, reverse
/// Cuthill-McKee.
inline std::vector<OrderingMethod> default_race_candidates() {
    static constexpr std::array<OrderingMethod, 3> methods = {
        OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm};
    return {methods.begin(), methods.end()};
}

/// The input of the ordering step of the symbolic analysis. A plain value: a copy copies the
/// candidate list and shares the given ordering with its source.
struct OrderingSettings {
    /// The cheap candidates of the race, in race order; never `Auto` or `MetisND`, which the
    /// analysis refuses.
    std::vector<OrderingMethod> race_candidates = default_race_candidates();
    std::uint64_t race_nd_min_n = 10000;           ///< nested dissection only above this n
    std::uint64_t race_nd_min_work = 1250000000;   ///< work per assumed worker that admits it
    std::uint64_t race_assumed_workers = 4;        ///< the worker count of the work gate
    std::uint64_t race_eager_nd_min_nnz = 2000000; ///< entries from which it starts at once
    std::uint64_t race_ensemble_size = 3;          ///< seeds of the ensemble (0 counts as 1)
    std::uint64_t race_ensemble_min_flops = 50000000000;  ///< sum of squared counts for it
    bool nd_ensemble = false;                      ///< allow the ensemble
    double amd_dense_alpha = 10.0;
    bool amd_aggressive = true;
    /// A permutation (position to input index) used instead of an ordering method; shared by
    /// copies.
    std::shared_ptr<const std::vector<std::uint64_t>> given_ordering;
    double compress_max_ratio = 0.95;  ///< compress when groups number at most this share of n
    std::uint64_t nd_seed = 1;         ///< seed of nested-dissection run 0
    double nd_two_hop_ratio = 0.85;
    double nd_max_imbalance = 0.2;
    std::uint64_t nd_move_limit = 1048576;
    double nd_max_overshoot = 4.0;
    std::uint64_t nd_parallel_min_vertices = 4096;
    std::uint64_t nd_parallel_min_edges = 200000;
    std::uint32_t nd_init_trials = 7;
    std::uint32_t nd_coarsen_floor = 120;
    std::uint32_t nd_leaf_size = 200;
    std::uint32_t nd_fm_passes = 10;
    double amf_dense_alpha = 10.0;
    OrderingMethod ordering = OrderingMethod::Auto;  ///< `Auto` runs the race
    /// The caller's cancellation flag for one analysis (none in stored settings): the analysis
    /// lends the solver settings' flag here, and the orderings poll it. Borrowed.
    const std::atomic<bool>* interrupt = nullptr;
};

/// The name the solver settings give the ordering group.
using RaceSettings = OrderingSettings;

}  // namespace tovek::symbolic
