#pragma once
// The L D L^T factor handle: P^T S A S P = L D L^T with S = diag(s) the symmetric scaling, P
// the permutation of the pivot record, L unit lower triangular (held by one solve plan) and D
// block diagonal with 1x1 and 2x2 blocks. Complex matrices are complex symmetric: nothing is
// conjugated, so A^T = A and the transposed solve is the plain one.
//
// Solves read the handle only and write their output, the caller's `SolveWork` and the solve
// counter (under its own mutex), so any number of them may run on one handle at once. A
// refactorization (`LdltSymbolic::refactor`) holds the handle exclusively; it clears the valid
// mark while it runs and leaves it clear when it fails, and every solve entry then refuses with
// "the last refactorization failed; refactor before solving".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/direct.hpp"
#include "numeric/ldlt/cdiv.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "numeric/ldlt/pivots.hpp"
#include "numeric/refine.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/solve_plan.hpp"
#include "parallel/threads.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// What `LdltSymbolic::numeric` produces: everything of a factor but its solve plan.
template <Scalar T>
struct LdltFactorParts {
    Diagnostics diagnostics;             ///< stages "analyze", "scale", "factor"
    supernodal::PanelFactor<T> panels;   ///< the finished panels of L
    LdltPivots<T> pivots;
    Vec<double> scale;                   ///< n factors; ones when no scaling was applied
    SolverSettings settings;             ///< the pinned copy the factorization ran with
};

/// A finished L D L^T factor with its report and solve totals. Made by `LdltSymbolic::factor`;
/// refers to neither the analysis nor the matrix. Movable, not copyable.
template <Scalar T>
class LdltSolver {
public:
    using value_type = T;

    /// The report of the last successful factorization or refactorization; its solve totals
    /// are zero (see `diagnostics()` for a copy with the totals).
    [[nodiscard]] const Diagnostics& report() const noexcept { return diagnostics_; }
    /// The worker budget the factorization ran with: `Fixed` with the resolved count, or
    /// `Ambient`. The solves hand it to the plan; block GMRES reads it.
    [[nodiscard]] parallel::Threads threads() const noexcept { return threads_; }
    [[nodiscard]] const LdltPivots<T>& pivots() const noexcept { return pivots_; }
    /// The symmetric scale s by row of A.
    [[nodiscard]] std::span<const double> scale() const noexcept { return scale_; }
    [[nodiscard]] const supernodal::SolvePlan<T>& plan() const noexcept { return plan_; }
    /// False from the start of a refactorization until it succeeds.
    [[nodiscard]] bool valid() const noexcept { return valid_; }
    /// The order of the factored matrix.
    [[nodiscard]] std::size_t n() const noexcept { return pivots_.n; }
    /// The solve totals, updated under their own mutex.
    [[nodiscard]] SolveCounter& counter() const noexcept { return *counter_; }
    /// The name of this path in the solve log line.
    [[nodiscard]] std::string_view log_name() const noexcept { return "ldlt"; }
    /// A copy of the report whose solve totals are a snapshot of the counter.
    [[nodiscard]] Diagnostics diagnostics() const;

    // Unchecked solves (the driver's contract).

    /// x = S P (L D L^T)^-1 P^T S b for the column-major n × nrhs blocks `b` and `out` (each
    /// at least n·nrhs values, nrhs ≥ 1). The gather w[k·nrhs + j] = b[p(k) + j·n]·s[p(k)]
    /// fuses the permutation with the scaling into `work.values` (position-major, so that the
    /// block sweeps read the right-hand sides of one row together), the plan sweeps it on the
    /// factor's worker budget, and the scatter out[p(k) + j·n] = w[k·nrhs + j]·s[p(k)] writes
    /// back. `transpose` is not consulted: A^T = A. Errors: after a failed refactorization the
    /// invalid-input refusal (nothing touched); an exactly zero pivot or 2x2 determinant of D
    /// gives `RankDeficient` (out unwritten). Reuses the capacity of `work`.
    [[nodiscard]] Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs,
                                              bool transpose, std::span<T> out,
                                              SolveWork<T>& work) const;

    /// `solve_raw_into` on a zero-filled output of b's length and a fresh workspace; no length
    /// check, no record.
    [[nodiscard]] Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs,
                                           bool transpose) const {
        return numeric::default_solve_raw(*this, b, nrhs, transpose);
    }

    // Validated, counted solves.

    [[nodiscard]] Result<Vec<T>> solve(std::span<const T> b) const {
        return numeric::solve(*this, b, 1, false);
    }
    [[nodiscard]] Result<Vec<T>> solve_many(std::span<const T> b, std::size_t nrhs) const {
        return numeric::solve(*this, b, nrhs, false);
    }
    [[nodiscard]] Result<Vec<T>> solve_transpose(std::span<const T> b) const {
        return numeric::solve(*this, b, 1, true);
    }
    /// One solve refined against `op` (the factored matrix): the length check, the first
    /// solve, then the operator's order (`DimensionMismatch`, expected n, got `op.dim()`), the
    /// refinement with uncounted correction solves, and one record of one right-hand side.
    [[nodiscard]] Result<RefinedSolve<T>> solve_refined(const RefineOperator<T>& op,
                                                        std::span<const T> b,
                                                        const RefinePolicy& policy) const {
        return numeric::solve_refined(*this, op, b, policy);
    }

    // Preconditioner.

    /// z = A⁻¹r as one counted solve; `z` must have r's length.
    [[nodiscard]] Result<void> apply(std::span<const T> r, std::span<T> z) const {
        return numeric::apply(*this, r, z);
    }
    /// The same for the first n·nrhs values of column-major blocks; the rest of `z` is left
    /// alone. nrhs = 0 or a caller n other than the factor's is `DimensionMismatch`.
    [[nodiscard]] Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs,
                                           std::size_t n) const {
        return numeric::apply_block(*this, r, z, nrhs, n);
    }

private:
    friend class LdltSymbolic;
    LdltSolver() = default;

    Diagnostics diagnostics_;
    parallel::Threads threads_;
    LdltPivots<T> pivots_;
    Vec<double> scale_;
    supernodal::SolvePlan<T> plan_;
    std::unique_ptr<SolveCounter> counter_ = std::make_unique<SolveCounter>();
    std::unique_ptr<BkPools<T>> pools_ = std::make_unique<BkPools<T>>();
    bool valid_ = false;
};

/// The one-pass symmetric scaling of the lower triangle `a`: m_i = the largest magnitude in row
/// i of the whole symmetric matrix (each stored (i, j) counts for row i and, off the diagonal,
/// row j; magnitudes as 64-bit reals, hypot for complex; NaN never raises a maximum), then
/// s_i = 1/sqrt(m_i) when that is a positive finite number, else 1.0 (an empty, all-zero or
/// NaN-only row, and an infinite maximum). One pass over the entries.
template <Scalar T>
[[nodiscard]] Vec<double> onepass_scale(const sparse::CscMatrix<T>& a);
template <Scalar T>
[[nodiscard]] Vec<double> onepass_scale(const sparse::LowerView<T>& a);

TOVEK_EXTERN_SCALARS(class LdltSolver)

#define TOVEK_LDLT_EXTERN(T)                                                                 \
    extern template Vec<double> onepass_scale<T>(const sparse::CscMatrix<T>&);               \
    extern template Vec<double> onepass_scale<T>(const sparse::LowerView<T>&);               \
    extern template Result<LdltFactorParts<T>> LdltSymbolic::numeric<T>(                     \
        const sparse::CscMatrix<T>&, const SolverSettings&,                                  \
        std::optional<supernodal::PanelStorage<T>>, BkPools<T>&) const;                      \
    extern template Result<LdltSolver<T>> LdltSymbolic::factor<T>(const sparse::CscMatrix<T>&, \
                                                                  const SolverSettings&) const; \
    extern template Result<void> LdltSymbolic::refactor<T>(                                  \
        const sparse::CscMatrix<T>&, const SolverSettings&, LdltSolver<T>&) const;           \
    extern template Result<LdltSolver<T>> LdltSymbolic::factor<T>(                           \
        const sparse::SharedLower<T>&, const SolverSettings&) const;                         \
    extern template Result<void> LdltSymbolic::refactor<T>(                                  \
        const sparse::SharedLower<T>&, const SolverSettings&, LdltSolver<T>&) const;         \
    extern template MemoryPlan LdltSymbolic::memory_plan<T>(const SolverSettings&,           \
                                                            std::uint64_t) const;            \
    extern template MemoryEstimate LdltSymbolic::estimate_memory<T>() const;
TOVEK_FOR_EACH_SCALAR(TOVEK_LDLT_EXTERN)
#undef TOVEK_LDLT_EXTERN

}  // namespace tovek::numeric::ldlt
