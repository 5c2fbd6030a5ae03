#pragma once
// The settings of the ordering step of the symbolic analysis: the candidates of the ordering
// race, the gates of nested dissection, and the knobs of each ordering method.
//
// Plain values: building, copying and reading them never fails. A copy copies the candidate
// list and shares the given ordering with its source.

#include <cstdint>
#include <memory>
#include <vector>

#include "symbolic/ordering_method.hpp"

namespace tovek::symbolic {

/// The input of the ordering step of the symbolic analysis.
struct RaceSettings {
    std::vector<OrderingMethod> race_candidates = {
        OrderingMethod::Amd, OrderingMethod::Amf,
        OrderingMethod::Rcm};
    std::uint64_t race_nd_min_n = 10000;
    std::uint64_t race_nd_min_work = 1250000000;
    std::uint64_t race_assumed_workers = 4;
    std::uint64_t race_eager_nd_min_nnz = 2000000;
    std::uint64_t race_ensemble_size = 3;
    std::uint64_t race_ensemble_min_flops = 50000000000;
    bool nd_ensemble = false;
    double amd_dense_alpha = 10.0;
    bool amd_aggressive = true;
    /// A permutation used instead of an ordering method; shared by copies.
    std::shared_ptr<const std::vector<std::uint64_t>> given_ordering;
    double compress_max_ratio = 0.95;
    std::uint64_t nd_seed = 1;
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
    OrderingMethod ordering = OrderingMethod::Auto;
};

}  // namespace tovek::symbolic
