#pragma once
// The supernodal analysis shared by the L D L^T and LU paths: the symbolic factorization, the
// level structure of the assembly tree, and two slots built on first use (the input program and
// the left-looking schedule), plus the questions the analysis and factor objects ask of it.

#include <cstdint>
#include <memory>
#include <span>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "parallel/once_slot.hpp"
#include "symbolic/analyze.hpp"
#include "symbolic/symbolic_factorization.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// The body of a non-empty analysis. Read-only after construction except for the two slots,
/// each built at most once; concurrent callers of a slot wait for (and help) its one builder.
struct SymbolicInner {
    symbolic::SymbolicFactorization symbolic;
    /// levels[k]: the supernodes of level k, ascending; level 0 holds the leaves and a parent
    /// sits one level above its highest child.
    Vec<Vec<std::uint64_t>> levels;

    /// The left-looking schedule, built on first use (timed as "analysis: schedule"). Refuses
    /// n >= 2^32 with the schedule's error, every time it is asked.
    [[nodiscard]] Result<const LlSchedule*> schedule() const;

    /// Fills the schedule's slot with `built`, made earlier by `LlSchedule::build` from this
    /// very factorization, unless the slot is already filled; logs nothing (the caller logs the
    /// phase where it would have been built).
    void adopt_schedule(Result<LlSchedule> built) const;

    /// The symmetric input program of the stored triangle (col_ptr, row_idx) of the analysed
    /// pattern, built on first use (timed as "ldlt: input program"). Later calls return the
    /// program of the first call whatever they pass.
    [[nodiscard]] const InputProgram& symmetric_input(std::span<const std::uint64_t> col_ptr,
                                                      std::span<const std::uint64_t> row_idx) const;

    /// The built slots, null while unbuilt (or, for the schedule, refused).
    [[nodiscard]] const InputProgram* input_if_built() const noexcept { return input_.peek(); }
    [[nodiscard]] const LlSchedule* schedule_if_built() const noexcept;

private:
    mutable parallel::OnceSlot<InputProgram> input_;
    mutable parallel::OnceSlot<Result<LlSchedule>> schedule_;
};

/// The symbolic result of the supernodal paths; empty (no body) exactly when n is 0.
class SupernodalAnalysis {
public:
    /// Analyses the pattern (col_ptr, row_idx) of order n on the scoped pool of
    /// `settings.resolved_threads()` workers with worker stacks of n × 32 KiB, clamped to
    /// [16 MiB, 8 GiB]. Errors of the symbolic analysis are returned unchanged.
    /// `beside` is handed to `symbolic::analyze`.
    [[nodiscard]] static Result<SupernodalAnalysis> analyze_with(
        std::uint64_t n, std::span<const std::uint64_t> col_ptr,
        std::span<const std::uint64_t> row_idx, const numeric::SolverSettings& settings,
        symbolic::BesideFinish* beside = nullptr);

    /// The same on the current thread and pool: n = 0 gives the empty analysis without timing;
    /// otherwise `symbolic::analyze` timed as "analysis: symbolic {ordering}", then the levels.
    [[nodiscard]] static Result<SupernodalAnalysis> analyze_with_inner(
        std::uint64_t n, std::span<const std::uint64_t> col_ptr,
        std::span<const std::uint64_t> row_idx, const numeric::SolverSettings& settings,
        symbolic::BesideFinish* beside = nullptr);

    /// Wraps an existing symbolic factorization (computes the levels). The entry count is nnz.
    [[nodiscard]] static SupernodalAnalysis from_symbolic(symbolic::SymbolicFactorization symbolic,
                                                          std::uint64_t nnz);

    /// The worker stack of `analyze_with` for order n.
    [[nodiscard]] static std::uint64_t worker_stack_bytes(std::uint64_t n) noexcept;

    [[nodiscard]] std::uint64_t n() const noexcept { return n_; }
    [[nodiscard]] std::uint64_t nnz() const noexcept { return nnz_; }
    /// Null for the empty analysis.
    [[nodiscard]] const SymbolicInner* body() const noexcept { return body_.get(); }

    /// Reserved bytes of the analysis (0 when empty): 8 × (perm, perm_inv, pattern pointers and
    /// rows), 48 per supernode plus 8 per child entry, 24 per level plus 8 per level entry, and
    /// the input program's and schedule's buffers once built.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;

    /// The schedule, built on first use; null for the empty analysis.
    [[nodiscard]] Result<const LlSchedule*> ll_schedule() const;

    /// The decisions record: requested ordering, ordering and amalgamation used, supernode
    /// count, largest front and level count (empty analysis: the requested ordering as used,
    /// empty amalgamation, zero counts).
    [[nodiscard]] Decisions decisions(symbolic::OrderingMethod requested) const;

private:
    std::shared_ptr<SymbolicInner> body_;
    std::uint64_t n_ = 0;
    std::uint64_t nnz_ = 0;
};

/// Workers for a factorization of the analysis: at most 2 for a narrow tree (every level below
/// 128 supernodes) with small fronts (below 512 rows) or an empty analysis; otherwise all
/// max(requested, 1) when the dense work sum(ncols × nrows²) reaches 3 × 10^8, else at most 4.
[[nodiscard]] std::uint64_t recommend_threads_for_sym(const SupernodalAnalysis& analysis,
                                                      std::uint64_t requested) noexcept;

/// The calibrated cost model when the process holds a cached calibration, else
/// `recommend_threads_for_sym(analysis, cap)`.
[[nodiscard]] std::uint64_t auto_threads(const SupernodalAnalysis& analysis,
                                         const MemoryEstimate& estimate,
                                         std::uint64_t cap);

}  // namespace tovek::numeric::supernodal
