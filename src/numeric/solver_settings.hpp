#pragma once
// Every tuning constant of the supernodal L D L^T and LU paths, with its default, and the rules
// that read them: the kernels' bounded view, the warnings for knobs a path ignores, and the
// worker count of the budget.
//
// Settings are plain values: building, copying and reading them never fails. A copy copies the
// race candidates and an external scale vector, and shares the given ordering and the
// cancellation flag with its source.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dense/kernel_settings.hpp"
#include "parallel/threads.hpp"
#include "scaling/scaling_strategy.hpp"
#include "symbolic/ordering_method.hpp"
#include "symbolic/ordering_settings.hpp"
#include "symbolic/supernode/amalgamation_settings.hpp"
#include "symbolic/supernode/amalgamation_strategy.hpp"

namespace tovek::numeric {

/// The amalgamation group, defined with the supernodes that read it.
using RelaxLimits = symbolic::supernode::RelaxLimits;
using AmalgamationSettings = symbolic::supernode::AmalgamationSettings;

/// What a factorization does with a zero or tiny pivot.
struct PivotPolicy {
    enum Kind : std::uint8_t {
        ForceAccept = 0,  ///< lift pivots below an automatic floor to it
        Exact = 1,        ///< no floor; a zero pivot fails the factorization
        Static = 2,       ///< lift pivots below `floor` in magnitude to it
    };

    Kind kind = Exact;
    double floor = 0.0;  ///< used by `Static` only

    friend bool operator==(const PivotPolicy&, const PivotPolicy&) = default;
};

struct PivotSettings {
    PivotPolicy policy;
    double threshold = 0.1;  ///< LU threshold partial pivoting, meaningful in [0, 1]
};

/// The ordering group, defined with the symbolic analysis that reads it.
using RaceSettings = symbolic::OrderingSettings;

/// Maximum-product row matching of the LU path.
struct MatchingSettings {
    double negligible_diagonal = 1e-10;
    bool enabled = true;
};

/// Knobs of the triangular-solve plan.
struct SolveSettings {
    std::uint64_t solve_leaf_subtrees = 128;
    std::uint64_t solve_block = 512;
    std::uint64_t solve_ancestor_chunk = 32;
    std::uint64_t solve_apex_min_work = 16384;
    /// Panel entries times right-hand sides (at most four counted) from which a sweep runs on
    /// the pool at all.
    std::uint64_t solve_par_min_work = 1048576;

    friend bool operator==(const SolveSettings&, const SolveSettings&) = default;
};

/// The kernels' view of one factorization or memory plan, built by value without allocating.
/// True when `flag` is given and set (one relaxed load). The kernels poll the caller's flag
/// with it at their job, panel and update boundaries.
[[nodiscard]] inline bool flag_set(const std::atomic<bool>* flag) noexcept {
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

/// It borrows the cancellation flag: the settings must outlive it.
struct KernelContext {
    double pivot_threshold = 0.1;  ///< clamped to [0, 1]; NaN stays NaN
    const std::atomic<bool>* interrupt = nullptr;
    dense::KernelSettings kernels;  ///< with the lower bounds applied

    /// True when the caller's flag is held and set: one relaxed load, cheap enough for every
    /// job, panel and update boundary.
    [[nodiscard]] bool interrupted() const noexcept { return flag_set(interrupt); }
};

/// The settings of the supernodal paths; a default-built record holds every default.
struct SolverSettings {
    std::optional<double> drop_tol;  ///< sparsify the finished factor; none keeps it as computed
    AmalgamationSettings amalgamation;
    PivotSettings pivoting;
    parallel::Threads threads;
    RaceSettings race;
    scaling::ScalingStrategy scaling;
    MatchingSettings matching;
    dense::KernelSettings kernels;
    SolveSettings solve;
    /// The flag the numeric phases poll; shared by copies.
    std::shared_ptr<std::atomic<bool>> interrupt;

    /// The kernels' view: the threshold clamped to [0, 1], `panel_nb` raised to at least 8 and
    /// `lu_panel_nb`, `cmod_tile_min`, `cmod_tile_max`, `trsm_rows` to at least 1.
    [[nodiscard]] KernelContext kernel() const noexcept;

    /// Warnings for the knobs set away from their defaults that the LU path (`lu` true) or the
    /// L D L^T path ignores, compared on the stored values.
    [[nodiscard]] std::vector<std::string> ignored_on(bool lu) const;

    /// The worker count of the budget without a predictor: a fixed count (0: all logical cores),
    /// the cap of an automatic budget (0: all logical cores), or `current_threads()` (at least 1)
    /// for an ambient one.
    template <std::invocable<> CurrentThreads>
    [[nodiscard]] std::uint64_t resolved_threads(CurrentThreads&& current_threads) const {
        return threads.resolve(parallel::solve_predictor, current_threads);
    }

    /// `resolved_threads` with `parallel::threads()` as the current count of an ambient budget.
    [[nodiscard]] std::uint64_t resolved_threads() const {
        return threads.resolve(parallel::solve_predictor);
    }

    /// A copy whose budget is `Fixed` with `n`; an ambient budget stays ambient.
    [[nodiscard]] SolverSettings pinned(std::uint64_t n) const;
};

}  // namespace tovek::numeric
