#pragma once
// The short-recurrence Krylov solvers for symmetric operators: preconditioned COCG and COCR.
// Over complex scalars they solve complex-symmetric systems (A = Aᵀ, not Hermitian) with the
// unconjugated bilinear form uᵀv = Σ u_i v_i; over real scalars they are preconditioned CG and
// CR. Both rely on A = Aᵀ and on a preconditioner symmetric in the same sense; neither is
// checked.

#include <complex>
#include <span>

#include "error.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/krylov/mixed_precision.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "scalar.hpp"

namespace tovek::numeric::krylov {

/// Solves A x = b by preconditioned COCG from x = 0, with z = M⁻¹r applied by `m`.
///
/// Reads `settings.tol` and `settings.maxit` once; nothing else of the record. One step costs
/// one operator product (A p), one preconditioner application, the bilinear forms pᵀq and rᵀz,
/// one norm and two update passes. Convergence is judged on the recurrence residual r, never on
/// b − A x: the step that brings ‖r‖ / ‖b‖ to `tol` or below ends the solve, converged.
///
/// Returns, in this order of checks:
/// - `DimensionMismatch` (expected n, got b's length) before anything is allocated;
/// - for n = 0, or a b whose 64-bit sum of squares is exactly 0 (zeros of either sign, or
///   entries whose squares underflow), n zeros, 0 steps, `final_res` 0.0, converged, with
///   neither the preconditioner nor the operator touched;
/// - an error of any preconditioner application unchanged, with no result (also from the
///   application before the first step, which runs even when `maxit` is 0);
/// - otherwise a result: `Converged`; `Breakdown` when pᵀq, or the rᵀz of the previous step,
///   is exactly zero while steps are left; `MaxIter` when the budget is used up. `final_res` is
///   the ratio of the last completed step (1.0 before any, NaN when b's sum of squares is not
///   finite). A NaN is never a breakdown and never passes the test, so data that has turned NaN
///   runs the whole budget and reports `MaxIter`.
///
/// Memory: five vectors of n values per call (four without a preconditioner); a factor
/// preconditioner allocates its own per application. Runs on the calling thread and only reads
/// `a` and `m`, so concurrent solves may share them; two calls with equal inputs give equal
/// bits. A failed allocation throws `std::bad_alloc`.
template <Scalar T, class P>
    requires Preconditioner<P, T>
[[nodiscard]] Result<KrylovResult<T>> cocg(const LinearOperator<T>& a, std::span<const T> b,
                                           const P& m, const KrylovSettings& settings);

/// Solves A x = b by preconditioned COCR (the minimal-residual sibling of COCG) from x = 0.
///
/// Entry checks, errors, zero right-hand sides and the meaning of the result are those of
/// `cocg`. The initialisation applies the preconditioner to b and the operator to M⁻¹b; each
/// step applies the preconditioner to A p, the operator to that, forms (A p)ᵀ u and zᵀ A z and
/// updates x, r, z, A z, p and A p by recurrence, so a solve that ends without error after k
/// started steps has applied each of them k + 1 times. `Breakdown` means (A p)ᵀ M⁻¹ A p was
/// exactly zero (nothing updated in that step, not counted) or the zᵀ A z of the step before
/// was.
///
/// Memory: eight vectors of n values per call (six without a preconditioner).
template <Scalar T, class P>
    requires Preconditioner<P, T>
[[nodiscard]] Result<KrylovResult<T>> cocr(const LinearOperator<T>& a, std::span<const T> b,
                                           const P& m, const KrylovSettings& settings);

// Instantiated in cg_<scalar>.cpp: a KLU factor, no preconditioner and, for the 64-bit
// scalars, a KLU factor of the 32-bit twin.
extern template Result<KrylovResult<float>> cocg(const LinearOperator<float>&,
    std::span<const float>, const klu::KluSolver<float>&, const KrylovSettings&);
extern template Result<KrylovResult<float>> cocr(const LinearOperator<float>&,
    std::span<const float>, const klu::KluSolver<float>&, const KrylovSettings&);
extern template Result<KrylovResult<float>> cocg(const LinearOperator<float>&,
    std::span<const float>, const NoPreconditioner&, const KrylovSettings&);
extern template Result<KrylovResult<float>> cocr(const LinearOperator<float>&,
    std::span<const float>, const NoPreconditioner&, const KrylovSettings&);
extern template Result<KrylovResult<double>> cocg(const LinearOperator<double>&,
    std::span<const double>, const klu::KluSolver<double>&, const KrylovSettings&);
extern template Result<KrylovResult<double>> cocr(const LinearOperator<double>&,
    std::span<const double>, const klu::KluSolver<double>&, const KrylovSettings&);
extern template Result<KrylovResult<double>> cocg(const LinearOperator<double>&,
    std::span<const double>, const NoPreconditioner&, const KrylovSettings&);
extern template Result<KrylovResult<double>> cocr(const LinearOperator<double>&,
    std::span<const double>, const NoPreconditioner&, const KrylovSettings&);
extern template Result<KrylovResult<double>> cocg(const LinearOperator<double>&,
    std::span<const double>, const MixedPrecision<klu::KluSolver<float>>&, const KrylovSettings&);
extern template Result<KrylovResult<double>> cocr(const LinearOperator<double>&,
    std::span<const double>, const MixedPrecision<klu::KluSolver<float>>&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<float>>>
    cocg(const LinearOperator<std::complex<float>>&,
    std::span<const std::complex<float>>,
    const klu::KluSolver<std::complex<float>>&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<float>>>
    cocr(const LinearOperator<std::complex<float>>&,
    std::span<const std::complex<float>>,
    const klu::KluSolver<std::complex<float>>&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<float>>>
    cocg(const LinearOperator<std::complex<float>>&,
    std::span<const std::complex<float>>, const NoPreconditioner&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<float>>>
    cocr(const LinearOperator<std::complex<float>>&,
    std::span<const std::complex<float>>, const NoPreconditioner&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<double>>>
    cocg(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>,
    const klu::KluSolver<std::complex<double>>&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<double>>>
    cocr(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>,
    const klu::KluSolver<std::complex<double>>&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<double>>>
    cocg(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>, const NoPreconditioner&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<double>>>
    cocr(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>, const NoPreconditioner&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<double>>>
    cocg(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>,
    const MixedPrecision<klu::KluSolver<std::complex<float>>>&, const KrylovSettings&);
extern template Result<KrylovResult<std::complex<double>>>
    cocr(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>,
    const MixedPrecision<klu::KluSolver<std::complex<float>>>&, const KrylovSettings&);

}  // namespace tovek::numeric::krylov
