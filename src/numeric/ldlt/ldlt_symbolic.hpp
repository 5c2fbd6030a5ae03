#pragma once
// The analysis object of the L D L^T path: the supernodal analysis of one symmetric pattern
// (given as its lower triangle), computed once and shared read-only by every factorization of
// values on that pattern, with the figures the analysis objects report.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/ldlt/cdiv.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/plan_layout.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "symbolic/ordering_method.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

template <Scalar T>
class LdltSolver;
template <Scalar T>
struct LdltFactorParts;

/// The a-priori estimates already computed for one analysis, keyed by (scalar bytes, complex).
struct EstimateCache {
    std::mutex mutex;
    Vec<std::pair<std::pair<std::uint64_t, bool>, MemoryEstimate>> entries;
};

/// The analysed pattern of a real or complex symmetric matrix. Immutable after `analyze` apart
/// from the estimate cache, the solve layouts kept from the first factorizations and the two
/// once-built slots of the supernodal analysis (input program and left-looking schedule); any
/// number of threads may use one analysis at once.
class LdltSymbolic {
public:
    /// Validates the lower triangle `a` (its error returned unchanged), refuses an order of
    /// 2^32 or more (the factor's row positions are 32-bit) and runs the supernodal analysis of
    /// its pattern (ordering or ordering race, symbolic factorization, supernodes, levels) on
    /// the scoped pool the settings choose; the analysis' own errors come back unchanged.
    /// Only the pattern is read: values, NaN included, never matter. At info level logs
    /// "ldlt analyze: n={} nnz(A)={} ordering={}{} supernodes={} max_front={} levels={} {:.1} ms",
    /// the second piece " (requested {})" when the ordering run differs from the one asked for.
    /// A failure logs nothing.
    template <Scalar T>
    [[nodiscard]] static Result<LdltSymbolic> analyze(const sparse::CscMatrix<T>& a,
                                                      const SolverSettings& settings);

    /// The same on a lower triangle over a validated pattern: no structure check, only the
    /// value count (the structure check's length text when it is not one per entry).
    template <Scalar T>
    [[nodiscard]] static Result<LdltSymbolic> analyze(const sparse::SharedLower<T>& a,
                                                      const SolverSettings& settings);

    /// `analyze` of the lower pattern (`n`, `col_ptr`, `row_idx`), taken from a validated
    /// matrix and not checked again, without its info line: for an analysis made before it is
    /// known to be wanted (the automatic path builds its candidate beside the routing
    /// analysis); `announce` logs the line once the analysis is taken.
    [[nodiscard]] static Result<LdltSymbolic> analyze_unannounced(
        std::uint64_t n, std::span<const std::uint64_t> col_ptr,
        std::span<const std::uint64_t> row_idx, const SolverSettings& settings);
    /// Logs the info line of `analyze` for this analysis (its own wall time).
    void announce() const;

    /// (columns, front rows) of every supernode, in supernode order; empty when n = 0.
    [[nodiscard]] Vec<std::pair<std::uint64_t, std::uint64_t>> front_dims() const;
    /// Supernodes per level of the supernodal tree, level 0 (the leaves) first; empty when n = 0.
    [[nodiscard]] Vec<std::uint64_t> level_widths() const;
    /// The number of levels; 0 when n = 0.
    [[nodiscard]] std::uint64_t n_levels() const noexcept;
    /// The heap bytes of the supernodal analysis and of the solve layout kept from its first
    /// factorization (the estimate cache not counted).
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept {
        return analysis_.heap_bytes() + layout_cache_->heap_bytes();
    }

    [[nodiscard]] const supernodal::SupernodalAnalysis& analysis() const noexcept {
        return analysis_;
    }
    [[nodiscard]] std::uint64_t n() const noexcept { return analysis_.n(); }
    /// Stored entries of the analysed lower triangle.
    [[nodiscard]] std::uint64_t nnz() const noexcept { return nnz_; }
    /// Wall time of the supernodal analysis in milliseconds (validation excluded).
    [[nodiscard]] double analyze_ms() const noexcept { return analyze_ms_; }
    [[nodiscard]] symbolic::OrderingMethod requested_ordering() const noexcept {
        return requested_ordering_;
    }
    /// The mutex-guarded estimate cache (read and extended by the memory estimate only).
    [[nodiscard]] EstimateCache& estimate_cache() const noexcept { return *estimate_cache_; }

    // Factorization (defined with the factor handle, ldlt_solver.hpp).

    /// Factors the lower triangle `a` (the analysed pattern) up to the finished panels:
    /// validation (its error unchanged); the cached estimate; the worker count t of the budget
    /// (a fixed count, 0 for all cores; the predictor of the analysis below an automatic cap;
    /// the caller's pool size, at least 1, for an ambient budget) pinned into a copy of the
    /// settings; each ignored setting logged as warning "ldlt settings: {}"; the scaling
    /// ("scale" stage: `onepass_scale` by default, none for `Identity`, else `compute_scaling`
    /// on the magnitudes, whose errors such as "external scaling has length {} but matrix has
    /// n={}" come back unchanged); the numeric driver on `recycled` (consumed) with `pools`; the
    /// entry count of L and the report ("analyze", "scale", "factor"), logged at info level as
    /// "ldlt factor: {}". Errors of the driver are returned unchanged; nothing else is logged.
    template <Scalar T>
    [[nodiscard]] Result<LdltFactorParts<T>> numeric(
        const sparse::CscMatrix<T>& a, const SolverSettings& settings,
        std::optional<supernodal::PanelStorage<T>> recycled, BkPools<T>& pools) const;

    /// `numeric` on fresh pools, then the solve plan of the unit lower factor (stage
    /// "solve-layout"; copied from the layout this analysis kept when the panel structure is
    /// the one it was made for): a valid handle with a zero counter and empty pools.
    template <Scalar T>
    [[nodiscard]] Result<LdltSolver<T>> factor(const sparse::CscMatrix<T>& a,
                                               const SolverSettings& settings) const;

    /// Factors new values of the analysed pattern into `solver`, a handle this analysis made,
    /// reusing the plan's value and row buffers and the handle's pools; the plan is refilled in
    /// place when the panel structure and solve settings are unchanged, else rebuilt. The
    /// handle is invalid while this runs and stays invalid after a failure (the errors of
    /// `numeric`, unchanged), keeping its old pivots, scale, report and budget; its plan then
    /// has its structure but no values. The solve totals run on. Holds `solver` exclusively.
    template <Scalar T>
    [[nodiscard]] Result<void> refactor(const sparse::CscMatrix<T>& a,
                                        const SolverSettings& settings,
                                        LdltSolver<T>& solver) const;

    /// `factor` and `refactor` of a lower triangle over a validated pattern: the structure is
    /// not checked again (only the value count, with the structure check's length text); the
    /// rest as above, with the same results.
    template <Scalar T>
    [[nodiscard]] Result<LdltSolver<T>> factor(const sparse::SharedLower<T>& a,
                                               const SolverSettings& settings) const;
    template <Scalar T>
    [[nodiscard]] Result<void> refactor(const sparse::SharedLower<T>& a,
                                        const SolverSettings& settings,
                                        LdltSolver<T>& solver) const;

    // Memory (ldlt_memory.cpp).

    /// The heap a factorization in T with `settings` and solves of `nrhs` right-hand sides will
    /// need, from the structure alone (closed formulas over the supernodes, the left-looking
    /// schedule, which this builds and keeps on first use, and the kernel settings). The empty
    /// analysis gives only `threads` and `nrhs`. Worker counts up to 2^64 − 1 are accepted:
    /// every product saturates. Never fails.
    template <Scalar T>
    [[nodiscard]] MemoryPlan memory_plan(const SolverSettings& settings, std::uint64_t nrhs) const;

    /// The estimate for T with default settings on all cores and one right-hand side, computed
    /// on the first request per (scalar bytes, complex) and cached; later requests return the
    /// cached copy. The cache mutex is never held across the computation; when two first
    /// requests race, the first insert wins and both return equal estimates. Never fails.
    template <Scalar T>
    [[nodiscard]] MemoryEstimate estimate_memory() const;

private:
    LdltSymbolic(supernodal::SupernodalAnalysis analysis, std::uint64_t nnz, double ms,
                 symbolic::OrderingMethod requested);

    // `numeric`, `factor` and `refactor` over either form of the lower triangle
    // (ldlt_numeric.cpp).
    template <Scalar T, class M>
    [[nodiscard]] Result<LdltFactorParts<T>> numeric_on(
        const M& a, const SolverSettings& settings,
        std::optional<supernodal::PanelStorage<T>> recycled, BkPools<T>& pools) const;
    template <Scalar T, class M>
    [[nodiscard]] Result<LdltSolver<T>> factor_on(const M& a,
                                                  const SolverSettings& settings) const;
    template <Scalar T, class M>
    [[nodiscard]] Result<void> refactor_on(const M& a, const SolverSettings& settings,
                                           LdltSolver<T>& solver) const;

    /// `analyze` after validation: the pattern alone; the info line only when `announced`.
    [[nodiscard]] static Result<LdltSymbolic> analyze_pattern(
        std::uint64_t n, std::span<const std::uint64_t> col_ptr,
        std::span<const std::uint64_t> row_idx, const SolverSettings& settings,
        bool announced = true);

    supernodal::SupernodalAnalysis analysis_;
    std::uint64_t nnz_ = 0;
    double analyze_ms_ = 0.0;
    std::unique_ptr<EstimateCache> estimate_cache_;
    /// The solve layouts of the factors' plans, copied by later factorizations.
    std::unique_ptr<supernodal::LayoutCache> layout_cache_;
    symbolic::OrderingMethod requested_ordering_ = symbolic::OrderingMethod::Auto;
    /// The validated pattern this analysis was made from, when given as one (weak: the
    /// analysis never keeps the caller's arrays alive), and whether it has matched the input
    /// program: both are immutable, so later factorizations on it skip the comparison.
    struct OwnPattern {
        std::weak_ptr<const sparse::ValidatedLower> pattern;
        std::atomic<bool> matched{false};
    };
    std::unique_ptr<OwnPattern> own_pattern_;
};

/// The log line of an analysis as the info level shows it (see `LdltSymbolic::analyze`).
[[nodiscard]] std::string analyze_line(std::uint64_t n, std::uint64_t nnz, const Decisions& d,
                                       double ms);

}  // namespace tovek::numeric::ldlt
