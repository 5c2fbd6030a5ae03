#pragma once
// The factor handle of the supernodal LU path: the numeric factor of one matrix on an analysed
// pattern, held as two triangular-solve plans (L, and U transposed) with the pivot record, the
// report, the solve totals and the scratch pools that refactorizations reuse. `LuSymbolic`
// makes it (`factor`) and renews it in place (`refactor`); this header declares both.
//
// Solves: with P_r, P_c the pivot permutations and R, C the row and column scalings,
// P_r (R A C) P_c = L U, so
//   A x = b:   w = (R b)[row_perm];  w = L \ w;  w = U \ w;  x[col_perm] = C w
//   Aᵀ x = b:  w = (C b)[col_perm];  w = Uᵀ \ w; w = Lᵀ \ w; x[row_perm] = R w
// where the U plan stores Uᵀ as a lower triangle, so "U \" is its backward sweep and "Uᵀ \"
// its forward sweep. Nothing is conjugated. All right-hand sides travel through both sweeps
// together in one row-interleaved buffer.
//
// Solves take the handle shared and write only their output, the caller's `SolveWork` and the
// solve counter (its own mutex): any number may run at once. A refactorization takes the handle
// exclusively.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/direct.hpp"
#include "numeric/lu/factors.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "numeric/lu/panels.hpp"
#include "numeric/refine.hpp"
#include "numeric/supernodal/solve_plan.hpp"
#include "parallel/threads.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::lu {

/// What `LuSymbolic::numeric` hands to `factor` and `refactor`.
template <Scalar T>
struct LuNumericStep {
    Diagnostics report;  ///< stages "analyze" and "factor"
    supernodal::PanelFactor<T> l;
    supernodal::PanelFactor<T> u;
    LuPivots pivots;
    std::uint64_t factor_nnz = 0;
    SolverSettings pinned;  ///< the settings with the chosen worker count fixed
};

/// The LU factor handle. Made by `LuSymbolic::factor`; keeps no reference to the analysis and
/// no copy of the matrix. Movable, not copyable.
template <Scalar T>
class LuSolver {
public:
    using value_type = T;

    /// Whether the handle may be solved with.
    enum class State : std::uint8_t {
        Usable,          ///< made by a factorization or a successful refactorization
        RefactorFailed,  ///< the last refactorization failed: the plans hold no values
    };

    /// Nothing when the handle may solve; after a failed refactorization the invalid-input
    /// error "the last refactorization failed; refactor before solving"; for a factor holding
    /// a pivot that was accepted although exactly zero (a static floor of 0), the rank-deficient
    /// error, since its reciprocal is not finite and every solution would be inf or NaN.
    [[nodiscard]] Result<void> check_usable() const;

    [[nodiscard]] State state() const noexcept { return state_; }
    /// The order of the factored matrix: the dimension every size check compares with.
    [[nodiscard]] std::size_t n() const noexcept { return pivots_.n; }
    [[nodiscard]] const LuPivots& pivots() const noexcept { return pivots_; }
    /// Entries of the numeric factor (the diagonal counted in L and in U).
    [[nodiscard]] std::uint64_t factor_nnz() const noexcept { return factor_nnz_; }
    /// The pinned budget every sweep runs with: `Fixed` with the chosen count, or `Ambient`.
    [[nodiscard]] parallel::Threads threads() const noexcept { return threads_; }
    [[nodiscard]] const supernodal::SolvePlan<T>& l_plan() const noexcept { return l_plan_; }
    [[nodiscard]] const supernodal::SolvePlan<T>& u_plan() const noexcept { return u_plan_; }
    /// The report of the last successful factorization, its solve totals zero.
    [[nodiscard]] const Diagnostics& report() const noexcept { return diagnostics_; }
    /// A copy of the report whose solve totals are a snapshot of the counter.
    [[nodiscard]] Diagnostics diagnostics() const;
    /// The solve totals, over the whole life of the handle (refactorizations keep them).
    [[nodiscard]] SolveCounter& counter() const noexcept { return *counter_; }
    /// The name of this path in the solve log line.
    [[nodiscard]] std::string_view log_name() const noexcept { return "lu"; }

    // Unchecked solves (the driver's contract: `b` and `out` hold n·nrhs values).

    /// Writes the solution of A X = B (`transpose` clear) or Aᵀ X = B (plain transpose) into
    /// `out`; `b` and `out` are column-major n × nrhs blocks, `out` fully overwritten. Uses
    /// `work.values` as the gather buffer (grown, never shrunk) and `work.plan` for the sweeps,
    /// so a reused workspace allocates nothing once warm. The sweeps run serially or on the
    /// handle's budget as the plan decides from the work; the gather and scatter run on the
    /// calling thread. The same bits for every worker count. Errors: those of `check_usable`,
    /// with nothing read or written.
    [[nodiscard]] Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs,
                                              bool transpose, std::span<T> out,
                                              SolveWork<T>& work) const;

    /// `solve_raw_into` on a zero-filled output of b's length and a fresh workspace.
    [[nodiscard]] Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs,
                                           bool transpose) const {
        return numeric::default_solve_raw(*this, b, nrhs, transpose);
    }

    // Validated, counted solves (length check first, then the handle's state).

    [[nodiscard]] Result<Vec<T>> solve(std::span<const T> b) const {
        return numeric::solve(*this, b, 1, false);
    }
    [[nodiscard]] Result<Vec<T>> solve_many(std::span<const T> b, std::size_t nrhs) const {
        return numeric::solve(*this, b, nrhs, false);
    }
    [[nodiscard]] Result<Vec<T>> solve_transpose(std::span<const T> b) const {
        return numeric::solve(*this, b, 1, true);
    }
    [[nodiscard]] Result<Vec<T>> solve_transpose_many(std::span<const T> b,
                                                      std::size_t nrhs) const {
        return numeric::solve(*this, b, nrhs, true);
    }
    /// One solve refined against `op` (the factored matrix): one recorded call of one
    /// right-hand side however many corrections ran; `op` of another order fails after the
    /// first solve with the dimension error and records nothing.
    [[nodiscard]] Result<RefinedSolve<T>> solve_refined(const RefineOperator<T>& op,
                                                        std::span<const T> b,
                                                        const RefinePolicy& policy) const {
        return numeric::solve_refined(*this, op, b, policy);
    }

    // Preconditioner.

    /// z = A⁻¹r as one counted solve; `z` has r's length and is untouched on an error.
    [[nodiscard]] Result<void> apply(std::span<const T> r, std::span<T> z) const {
        return numeric::apply(*this, r, z);
    }
    /// The same for the first n·nrhs values of column-major blocks; the rest of `z` stays.
    [[nodiscard]] Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs,
                                           std::size_t n) const {
        return numeric::apply_block(*this, r, z, nrhs, n);
    }

private:
    friend class LuSymbolic;
    LuSolver() = default;

    Diagnostics diagnostics_;
    parallel::Threads threads_;
    LuPivots pivots_;
    supernodal::SolvePlan<T> l_plan_;
    supernodal::SolvePlan<T> u_plan_;
    std::uint64_t factor_nnz_ = 0;
    std::unique_ptr<SolveCounter> counter_ = std::make_unique<SolveCounter>();
    std::unique_ptr<LuPools<T>> pools_ = std::make_unique<LuPools<T>>();
    State state_ = State::Usable;
};

TOVEK_EXTERN_SCALARS(class LuSolver)

#define TOVEK_LU_SOLVER_EXTERN(T)                                                            \
    extern template Result<LuNumericStep<T>> LuSymbolic::numeric<T>(                         \
        const sparse::GeneralCsc<T>&, const SolverSettings&,                                 \
        std::optional<std::pair<supernodal::PanelStorage<T>, supernodal::PanelStorage<T>>>,  \
        LuPools<T>&) const;                                                                  \
    extern template Result<LuSolver<T>> LuSymbolic::factor<T>(const sparse::GeneralCsc<T>&,  \
                                                              const SolverSettings&) const;  \
    extern template Result<void> LuSymbolic::refactor<T>(                                    \
        const sparse::GeneralCsc<T>&, const SolverSettings&, LuSolver<T>&) const;            \
    extern template Result<LuSolver<T>> LuSymbolic::factor<T>(                               \
        const sparse::SharedGeneral<T>&, const SolverSettings&) const;                       \
    extern template Result<void> LuSymbolic::refactor<T>(                                    \
        const sparse::SharedGeneral<T>&, const SolverSettings&, LuSolver<T>&) const;
TOVEK_FOR_EACH_SCALAR(TOVEK_LU_SOLVER_EXTERN)
#undef TOVEK_LU_SOLVER_EXTERN

}  // namespace tovek::numeric::lu
