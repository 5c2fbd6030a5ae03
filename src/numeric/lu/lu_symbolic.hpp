#pragma once
// The analysis of the supernodal LU path: a row matching when the diagonal is weak, the
// supernodal analysis of the symmetrized pattern P A + (P A)^T, and the exact L and U
// structure of every supernode. One analysis serves any number of factorizations of matrices
// with its pattern, and predicts their memory before any numeric work.
//
// The analysis is symmetric: the ordering and the supernode tree are those of the symmetrized
// pattern, and the numeric phase pivots only inside each supernode's diagonal block. The
// matching puts large entries on the diagonal first, so that threshold pivoting inside the
// diagonal blocks finds acceptable pivots.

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
#include "numeric/lu/lu_structure.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/plan_layout.hpp"
#include "parallel/once_slot.hpp"
#include "scalar.hpp"
#include "scaling/mc64.hpp"
#include "sparse/general.hpp"
#include "symbolic/ordering_method.hpp"
#include "vec.hpp"

namespace tovek::numeric::lu {

template <Scalar T>
class LuSolver;
template <Scalar T>
struct LuNumericStep;
template <Scalar T>
struct LuPools;

/// A complete maximum-product row matching with its scalings, all of length n.
struct LuMatching {
    Vec<std::uint64_t> perm;  ///< perm[j]: the row of A matched to column j; a permutation
    Vec<double> row_scale;    ///< indexed by rows of A
    Vec<double> col_scale;    ///< indexed by columns of A

    /// The inverse of `perm` as a new vector: out[perm[j]] = j. Row r of A is row out[r] of
    /// P A, so every matched entry (perm[j], j) lands on the diagonal of P A. O(n).
    [[nodiscard]] Vec<std::uint64_t> row_map() const;
};

/// The matching gate: true when some column j needs matching, that is its diagonal entry is
/// stored with a NaN magnitude, or d <= colmax × tol with d the diagonal's magnitude (0 when
/// not stored) and colmax the largest magnitude in the column (NaN magnitudes ignored).
/// Magnitudes are 64-bit (`hypot` for complex values). With a finite tol >= 0 a missing
/// diagonal or an empty column fires; a NaN product fires nothing. Requires a valid matrix.
/// Runs on the current pool in pieces of at least 1024 columns and stops at the first hit;
/// the answer does not depend on the schedule. One pass over A at most.
template <Scalar T>
[[nodiscard]] bool diagonal_needs_matching(const sparse::GeneralCsc<T>& a, double tol);
template <Scalar T>
[[nodiscard]] bool diagonal_needs_matching(const sparse::GeneralView<T>& a, double tol);

/// A symmetric pattern given by its lower triangle, rows ascending in every column.
struct LowerPattern {
    Vec<std::uint64_t> col_ptr;  ///< n + 1 offsets from 0
    Vec<std::uint64_t> row_idx;  ///< distinct rows of each column, ascending
};

/// The lower triangle, diagonal included, of the pattern of P A + (P A)^T, where row r of the
/// pattern (`col_ptr`, `row_idx`, order n = col_ptr.size() − 1) becomes row `row_map[r]` (or
/// stays r without a map): entry (r', j) contributes row max(r', j) to column min(r', j), and a
/// pair stored both ways gives one entry. The diagonal (j, j) is present exactly when P A
/// stores it. Requires a valid pattern and a permutation as map. Two counting passes over the
/// entries, then each column sorted and deduplicated on the current pool (at least 256
/// columns per piece); on one worker, with no row map and every column's rows ascending, each
/// column instead merges its own rows with the mirrored ones, both already ascending. The
/// result does not depend on the schedule.
[[nodiscard]] LowerPattern symmetrized_lower_pattern(
    std::span<const std::uint64_t> col_ptr, std::span<const std::uint64_t> row_idx,
    std::optional<std::span<const std::uint64_t>> row_map);

/// Work made earlier that an LU analysis takes instead of redoing it, with the same result;
/// either part may be absent.
///
/// A supernodal analysis made on the lower pattern (`col_ptr`, `row_idx`) under the ordering
/// settings `race` and the amalgamation settings `amalgamation`: the symbolic analysis reads
/// nothing else, so an LU analysis whose symmetrized pattern and settings equal these takes it
/// (shared) instead of ordering the same pattern again.
///
/// `matching`: `compute_matching_general` of the very matrix being analysed (pattern and
/// values), taken when the matching gate fires instead of matching again.
struct ReadyAnalysis {
    std::span<const std::uint64_t> col_ptr;
    std::span<const std::uint64_t> row_idx;
    const symbolic::OrderingSettings* race = nullptr;
    const symbolic::supernode::AmalgamationSettings* amalgamation = nullptr;
    const supernodal::SupernodalAnalysis* analysis = nullptr;
    const scaling::Mc64Cache* matching = nullptr;

    /// Whether it was made on `pattern` under the ordering and amalgamation of `settings`.
    [[nodiscard]] bool serves(const LowerPattern& pattern, const SolverSettings& settings) const;
};

/// Wall-clock milliseconds of the stages of one analysis, for benchmarks. A stage that does
/// not run stays 0.
struct LuAnalysisTimes {
    double gate = 0.0;        ///< validation and the matching gate
    double matching = 0.0;    ///< the maximum-product matching and its scalings
    double symmetrize = 0.0;  ///< the symmetrized lower pattern
    double supernodal = 0.0;  ///< the supernodal analysis (ordering, tree, supernodes)
    double schedule = 0.0;    ///< the left-looking schedule (shared with the numeric phase)
    double structure = 0.0;   ///< the exact structure
};

/// The analysis object of the supernodal LU path. Immutable after `analyze` except for three
/// interior parts, each safe under concurrent callers: the left-looking schedule inside the
/// supernodal analysis and the input program (each built once, on first use), and the
/// estimate cache (a mutex). Shared read-only between threads and factors.
class LuSymbolic {
public:
    /// Analyses the square unsymmetric matrix `a`, in this order: validates it (an error of
    /// `GeneralCsc::validate` is returned unchanged); for n = 0 returns the empty analysis
    /// without timing or logging; runs the matching gate when `settings.matching.enabled`, and
    /// when it fires the maximum-product matching (on a scoped pool, timed "lu analyze:
    /// matching"; its error is returned unchanged) — a matching of fewer than n columns logs
    /// the warning "lu analyze: structurally rank-deficient ({matched} of {n} columns
    /// matched); row matching skipped" and the analysis continues on A unpermuted; builds the
    /// symmetrized lower pattern of P A + (P A)^T (scoped pool, timed "lu analyze: symmetrized
    /// pattern"); runs the supernodal analysis on it (its error is returned unchanged); builds
    /// the left-looking schedule (its error, n >= 2^32, is returned unchanged) and the exact
    /// structure (timed "lu analyze: exact structure"); and at information level logs
    /// "lu analyze: n={} nnz(A)={} ordering={used}{suffix} supernodes={} max_front={}
    /// levels={} {ms:.1} ms", the suffix " (requested {name})" present exactly when the
    /// requested ordering's name differs from the one used.
    ///
    /// The matching and symmetrization pools get `settings.resolved_threads()` workers clamped
    /// to [1, all cores]; the result does not depend on the worker count.
    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<const LuSymbolic>> analyze(
        const sparse::GeneralCsc<T>& a, const SolverSettings& settings);

    /// The same, filling the stage times (added to what `times` holds).
    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<const LuSymbolic>> analyze(
        const sparse::GeneralCsc<T>& a, const SolverSettings& settings, LuAnalysisTimes& times);

    /// The same, taking `ready`'s supernodal analysis in place of its own when that analysis
    /// serves the symmetrized pattern and the settings (no matching, or the same pattern
    /// after it), and `ready`'s matching, when present, in place of its own when the gate
    /// fires; otherwise exactly `analyze(a, settings)`.
    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<const LuSymbolic>> analyze(
        const sparse::GeneralCsc<T>& a, const SolverSettings& settings,
        const ReadyAnalysis& ready);

    /// The same, with the information line held back until `announce` (the warning of a
    /// rank-deficient matching is not).
    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<const LuSymbolic>> analyze_unannounced(
        const sparse::GeneralCsc<T>& a, const SolverSettings& settings,
        const ReadyAnalysis& ready);

    /// Logs the information line of the analysis, as `analyze` does at its end.
    void announce() const;

    /// The same on a matrix already validated: the check is not repeated.
    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<const LuSymbolic>> analyze(
        const sparse::CheckedGeneral<T>& checked, const SolverSettings& settings);

    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<const LuSymbolic>> analyze(
        const sparse::CheckedGeneral<T>& checked, const SolverSettings& settings,
        LuAnalysisTimes& times);

    /// The same on a matrix over a validated pattern: no structure check, only its value count
    /// (the structure check's length text when it is not one per entry).
    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<const LuSymbolic>> analyze(
        const sparse::SharedGeneral<T>& a, const SolverSettings& settings);

    LuSymbolic(const LuSymbolic&) = delete;
    LuSymbolic& operator=(const LuSymbolic&) = delete;

    /// Order and stored entries of the analysed matrix: what a numeric phase checks a new
    /// matrix against.
    [[nodiscard]] std::uint64_t n() const noexcept { return n_; }
    [[nodiscard]] std::uint64_t nnz() const noexcept { return nnz_; }
    /// Wall time of the analysis (0.0 for n = 0), reported as the "analyze" stage.
    [[nodiscard]] double analyze_ms() const noexcept { return analyze_ms_; }
    /// The ordering the settings requested, for the decisions of later factorizations.
    [[nodiscard]] symbolic::OrderingMethod requested_ordering() const noexcept {
        return requested_ordering_;
    }
    [[nodiscard]] const LuStructure& structure() const noexcept { return structure_; }
    [[nodiscard]] const supernodal::SupernodalAnalysis& analysis() const noexcept {
        return analysis_;
    }
    /// Present only when the gate fired and every column was matched.
    [[nodiscard]] const std::optional<LuMatching>& row_matching() const noexcept {
        return row_matching_;
    }
    /// The left-looking schedule; null for the empty analysis. Built during `analyze`.
    [[nodiscard]] const supernodal::LlSchedule* schedule() const noexcept;

    /// (ncols, nrows) of every supernode in order; empty for the empty analysis.
    [[nodiscard]] Vec<std::pair<std::uint64_t, std::uint64_t>> front_dims() const;
    /// Supernodes per tree level, the leaves' level first; empty for the empty analysis.
    [[nodiscard]] Vec<std::uint64_t> level_widths() const;
    /// Number of tree levels; 0 for the empty analysis.
    [[nodiscard]] std::uint64_t n_levels() const noexcept;
    /// Entries predicted from the symmetric structure: the sum over supernodes of
    /// c × (c + 1 + 2 b), c the column count and b the rows below in the schedule (the L and U
    /// triangles of each diagonal block, diagonals in both, plus c × b each beyond it).
    [[nodiscard]] std::uint64_t symbolic_factor_nnz() const noexcept;
    /// Heap bytes held: the supernodal analysis, the structure, the input program and the solve
    /// layouts once built and the matching's vectors (8 bytes per capacity entry of 64-bit vectors, 4 of 32-bit
    /// ones). The estimate cache is not counted; 0 for the empty analysis.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;

    /// The LU input program of the pattern (`col_ptr`, `row_idx`) through the row matching,
    /// built by the first caller (timed "lu: input program") and returned to every later one
    /// whatever it passes. The pattern must be the analysed one.
    [[nodiscard]] const supernodal::InputProgram& input_program(
        std::span<const std::uint64_t> col_ptr, std::span<const std::uint64_t> row_idx) const;
    /// The input program when built, else null; never builds.
    [[nodiscard]] const supernodal::InputProgram* input_program_if_built() const noexcept {
        return input_program_.peek();
    }
    /// Whether `pattern` is the very validated pattern this analysis was made from.
    [[nodiscard]] bool made_from(const sparse::ValidatedPattern& pattern) const noexcept {
        const std::shared_ptr<const sparse::ValidatedPattern> p = analysed_pattern_.lock();
        return p.get() == &pattern;
    }
    /// The match mark of that pattern: set by the first factorization on it that finds it
    /// equal to the built input program; both are immutable, so later ones skip the comparison.
    [[nodiscard]] std::atomic<bool>& own_pattern_matched() const noexcept {
        return own_pattern_matched_;
    }

    /// The memory plan of a factorization of this analysis for scalar T with `settings` and
    /// `nrhs` right-hand sides per solve (the figures are listed in lu_memory.hpp). Builds the
    /// schedule if needed; never fails. Figures saturate at 2^64 − 1 instead of wrapping.
    template <Scalar T>
    [[nodiscard]] MemoryPlan memory_plan(const SolverSettings& settings,
                                         std::uint64_t nrhs) const;

    /// The estimate for scalar T with the default settings on all cores and one right-hand
    /// side, computed once per scalar kind (float64 and complex64 apart) and cached. The cache
    /// mutex is held only for the lookup and the insertion; concurrent first callers may both
    /// compute, the first to return inserts, and all return equal estimates. Never fails.
    template <Scalar T>
    [[nodiscard]] MemoryEstimate estimate_memory() const;

    /// Entries of the cache (for tests): one per scalar kind asked so far.
    [[nodiscard]] std::size_t cached_estimates() const;

    // Numeric factorization (lu_solver.hpp holds the handle and the definitions).

    /// A new, usable factor handle of `a`, a matrix with the analysed pattern: `numeric` on
    /// pools of its own (dropped on return), then the L plan (unit diagonal) and the U plan
    /// (reciprocal diagonal) built from the panels with the pinned solve settings (copied from
    /// the layouts this analysis kept when the panel structure is unchanged), timed as the
    /// stage "solve-layout". Errors of `numeric`, unchanged; no handle is made.
    template <Scalar T>
    [[nodiscard]] Result<LuSolver<T>> factor(const sparse::GeneralCsc<T>& a,
                                             const SolverSettings& settings) const;

    /// Factors new values `a` on this analysis into `handle` (made from this analysis), reusing
    /// its buffers: the handle is marked unusable, its plans hand back their value and row
    /// buffers, `numeric` runs on them with the handle's pools, and both plans are refilled (in
    /// place when their structure is unchanged). Success replaces the pivot record, the entry
    /// count, the report and the budget and makes the handle usable; an error is returned
    /// unchanged and leaves it unusable (every solve refuses) until a later refactorization
    /// succeeds. The solve totals and the pools always stay. `settings` take effect for this
    /// factorization and the solves after it.
    template <Scalar T>
    [[nodiscard]] Result<void> refactor(const sparse::GeneralCsc<T>& a,
                                        const SolverSettings& settings,
                                        LuSolver<T>& handle) const;

    /// The step `factor` and `refactor` share: the cached estimate, the worker count of the
    /// budget (fixed: its count, 0 all cores; automatic: the analysis's predictor under the
    /// cap, 0 all cores; ambient: the runtime's current count), the settings pinned to it, one
    /// warning "lu settings: {}" per knob the LU path ignores (before any numeric work),
    /// `factor_general_lu_numeric` timed, and the report: estimate, perturbed pivots, the
    /// decisions of the analysis with scaling "Mc64RowMatching" or "TwoSidedRowCol" and method
    /// "LeftLooking", the warnings, the count as `threads`, the analysed n and nnz, the factor's
    /// entries, and the stages "analyze" (the analysis time) and "factor" (flops of the
    /// estimate, bytes of the panels). At information level logs "lu factor: {summary}".
    template <Scalar T>
    [[nodiscard]] Result<LuNumericStep<T>> numeric(
        const sparse::GeneralCsc<T>& a, const SolverSettings& settings,
        std::optional<std::pair<supernodal::PanelStorage<T>, supernodal::PanelStorage<T>>> storage,
        LuPools<T>& pools) const;

    /// `factor` and `refactor` on a matrix over a validated pattern: the structure is not
    /// checked again (only the value count, with the structure check's length text); the rest
    /// as above, with the same results.
    template <Scalar T>
    [[nodiscard]] Result<LuSolver<T>> factor(const sparse::SharedGeneral<T>& a,
                                             const SolverSettings& settings) const;
    template <Scalar T>
    [[nodiscard]] Result<void> refactor(const sparse::SharedGeneral<T>& a,
                                        const SolverSettings& settings,
                                        LuSolver<T>& handle) const;

private:
    LuSymbolic() = default;

    // The analysis of a matrix whose structure is known to be valid.
    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<const LuSymbolic>> analyze_checked(
        const sparse::GeneralView<T>& a, const SolverSettings& settings, LuAnalysisTimes& times,
        const ReadyAnalysis* ready = nullptr,
        std::shared_ptr<const sparse::ValidatedPattern> pattern = nullptr, bool announced = true);

    // `numeric`, `factor` and `refactor` over either matrix form (see lu_solver.cpp).
    template <Scalar T, class M>
    [[nodiscard]] Result<LuNumericStep<T>> numeric_on(
        const M& a, const SolverSettings& settings,
        std::optional<std::pair<supernodal::PanelStorage<T>, supernodal::PanelStorage<T>>> storage,
        LuPools<T>& pools) const;
    template <Scalar T, class M>
    [[nodiscard]] Result<LuSolver<T>> factor_on(const M& a, const SolverSettings& settings) const;
    template <Scalar T, class M>
    [[nodiscard]] Result<void> refactor_on(const M& a, const SolverSettings& settings,
                                           LuSolver<T>& handle) const;

    LuStructure structure_;
    supernodal::SupernodalAnalysis analysis_;
    std::optional<LuMatching> row_matching_;
    std::uint64_t n_ = 0;
    std::uint64_t nnz_ = 0;
    double analyze_ms_ = 0.0;
    /// ((scalar bytes, is complex), estimate), at most one entry per key.
    mutable std::mutex estimates_mutex_;
    mutable Vec<std::pair<std::pair<std::uint64_t, bool>, MemoryEstimate>> estimates_;
    mutable parallel::OnceSlot<supernodal::InputProgram> input_program_;
    /// The solve layouts of the factors' L and U plans, copied by later factorizations.
    mutable supernodal::LayoutCache layout_cache_;
    /// The validated pattern of `a` when the analysis was made on one; weak, so the analysis
    /// never keeps the caller's arrays alive.
    std::weak_ptr<const sparse::ValidatedPattern> analysed_pattern_;
    mutable std::atomic<bool> own_pattern_matched_{false};
    symbolic::OrderingMethod requested_ordering_ = symbolic::OrderingMethod::Auto;
};

#define TOVEK_LU_EXTERN(T)                                                                    \
    extern template bool diagonal_needs_matching(const sparse::GeneralCsc<T>&, double);      \
    extern template bool diagonal_needs_matching(const sparse::GeneralView<T>&, double);     \
    extern template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(            \
        const sparse::SharedGeneral<T>&, const SolverSettings&);                              \
    extern template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(            \
        const sparse::GeneralCsc<T>&, const SolverSettings&);                                 \
    extern template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(            \
        const sparse::GeneralCsc<T>&, const SolverSettings&, LuAnalysisTimes&);               \
    extern template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(            \
        const sparse::GeneralCsc<T>&, const SolverSettings&, const ReadyAnalysis&);           \
    extern template Result<std::shared_ptr<const LuSymbolic>>                                 \
    LuSymbolic::analyze_unannounced(const sparse::GeneralCsc<T>&, const SolverSettings&,      \
                                    const ReadyAnalysis&);                                    \
    extern template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(            \
        const sparse::CheckedGeneral<T>&, const SolverSettings&);                             \
    extern template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(            \
        const sparse::CheckedGeneral<T>&, const SolverSettings&, LuAnalysisTimes&);           \
    extern template MemoryPlan LuSymbolic::memory_plan<T>(const SolverSettings&,              \
                                                          std::uint64_t) const;               \
    extern template MemoryEstimate LuSymbolic::estimate_memory<T>() const;
TOVEK_FOR_EACH_SCALAR(TOVEK_LU_EXTERN)
#undef TOVEK_LU_EXTERN

}  // namespace tovek::numeric::lu
