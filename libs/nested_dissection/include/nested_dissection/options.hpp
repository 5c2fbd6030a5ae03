#pragma once
// The options of one nested-dissection run.

#include <atomic>
#include <cstdint>

namespace tovek_metis {

/// The options of one run, in the order the ordering graph fills them. The defaults are those
/// of the solver settings; only `seed` has none of its own meaning (the caller chooses it).
struct NdOptions {
    /// Seed of the whole run: every subproblem's generator derives from it.
    std::uint64_t seed = 0;
    /// A level of more than 3 vertices also runs two-hop matching when heavy-edge matching
    /// leaves more coarse vertices than this share of its vertices.
    double nd_two_hop_ratio = 0.85;
    /// Allowed excess of a side over half the weight (bisection and separator balance).
    double nd_max_imbalance = 0.2;
    /// A separator refinement pass ends after more than this many moves without improvement.
    std::uint64_t nd_move_limit = 1048576;
    /// A separator refinement pass ends when the separator outgrows its best weight by more
    /// than this factor (times max(best, 1)).
    double nd_max_overshoot = 4.0;
    /// Subgraphs of at least this many vertices order their two halves in parallel.
    std::uint64_t nd_parallel_min_vertices = 4096;
    /// Graphs with at least this many stored adjacency entries contract in parallel.
    std::uint64_t nd_parallel_min_edges = 200000;
    /// Initial bisections tried on the coarsest graph.
    std::uint32_t nd_init_trials = 7;
    /// Coarsening stops at this many vertices or fewer.
    std::uint32_t nd_coarsen_floor = 120;
    /// Subgraphs of at most this many vertices are ordered by minimum degree.
    std::uint32_t nd_leaf_size = 200;
    /// Refinement passes of a bisection and of a separator.
    std::uint32_t nd_fm_passes = 10;
    /// The caller's stop flag (none by default), polled before each subgraph, after its
    /// coarsening and on every level of its separator's refinement: once it is seen set the
    /// run ends with `Cancelled`. Borrowed; it must outlive the run.
    const std::atomic<bool>* stop = nullptr;
    /// A second flag of the caller's (none by default), read with `stop` and to the same
    /// effect: the owner of a run sets it once it no longer needs the result, while `stop`
    /// stays the flag of whoever asked for the whole computation. Borrowed, as `stop`.
    const std::atomic<bool>* abandon = nullptr;
};

}  // namespace tovek_metis
