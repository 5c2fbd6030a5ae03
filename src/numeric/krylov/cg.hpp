#pragma once
// The short-recurrence Krylov solvers for symmetric operators: preconditioned COCG and COCR.
// Over complex scalars they solve complex-symmetric systems (A = Aᵀ, not Hermitian) with the
// unconjugated bilinear form uᵀv = Σ u_i v_i; over real scalars they are preconditioned CG and
// CR. Both rely on A = Aᵀ and on a preconditioner symmetric in the same sense; neither is
// checked.

#include <complex>
#include <span>

#include "error.hpp"
#include "numeric/krylov/factor_list.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "scalar.hpp"

namespace tovek::numeric::krylov {

/// Solves A x = b by preconditioned COCG from x = 0, with z = M⁻¹r applied by `m`.
///
/// Reads `settings.tol` and `settings.maxit` once; nothing else of the record. One step costs
/// one operator product (A p), one preconditioner application, the bilinear forms pᵀq and rᵀz,
/// one norm and two update passes. The step that brings the recurrence ratio ‖r‖ / ‖b‖ to
/// `tol` or below ends the solve; one more operator product then measures b − A x, and only
/// that true ratio meeting `tol` reports `Converged` (with it as `final_res`); otherwise the
/// solve ends as at a breakdown, reporting the true ratio.
///
/// A non-zero b whose sum of squares underflows or overflows (in 64 bits or in the working
/// precision) is solved as b·2^−e, e the binary order of its largest part, and x multiplied
/// back: the steps and ratios are those of the scaled system.
///
/// Returns, in this order of checks:
/// - `DimensionMismatch` (expected n, got b's length) before anything is allocated;
/// - for n = 0, or a b of zeros (either sign), n zeros, 0 steps, `final_res` 0.0, converged,
///   with neither the preconditioner nor the operator touched;
/// - an error of any preconditioner application unchanged, with no result (also from the
///   application before the first step, which runs even when `maxit` is 0);
/// - otherwise a result: `Converged`; `Breakdown` when pᵀq, or the rᵀz of the previous step,
///   is exactly zero while steps are left, or when the true ratio denies a converged
///   recurrence; `MaxIter` when the budget is used up. `final_res` is the true ratio after
///   a converged recurrence, else the ratio of the last completed step (1.0 before any, NaN
///   when b's sum of squares is not finite). A NaN is never a breakdown and never passes the
///   test, so data that has turned NaN runs the whole budget and reports `MaxIter`.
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
/// started steps has applied each of them k + 1 times, and the operator once more when the
/// recurrence converged (the true residual). `Breakdown` means (A p)ᵀ M⁻¹ A p was
/// exactly zero (nothing updated in that step, not counted) or the zᵀ A z of the step before
/// was.
///
/// Memory: eight vectors of n values per call (six without a preconditioner).
template <Scalar T, class P>
    requires Preconditioner<P, T>
[[nodiscard]] Result<KrylovResult<T>> cocr(const LinearOperator<T>& a, std::span<const T> b,
                                           const P& m, const KrylovSettings& settings);

#define TOVEK_SHORT_RECURRENCE_INSTANCE(PREFIX, T, P)                                        \
    PREFIX Result<KrylovResult<T>> cocg(const LinearOperator<T>&, std::span<const T>, const P&, \
                                        const KrylovSettings&);                                 \
    PREFIX Result<KrylovResult<T>> cocr(const LinearOperator<T>&, std::span<const T>, const P&, \
                                        const KrylovSettings&);

// Instantiated in cg_<scalar>.cpp for every factor of the shared list and without a
// preconditioner.
TOVEK_KRYLOV_FACTORS_ALL(TOVEK_SHORT_RECURRENCE_INSTANCE, extern template)
TOVEK_SHORT_RECURRENCE_INSTANCE(extern template, float, NoPreconditioner)
TOVEK_SHORT_RECURRENCE_INSTANCE(extern template, double, NoPreconditioner)
TOVEK_SHORT_RECURRENCE_INSTANCE(extern template, std::complex<float>, NoPreconditioner)
TOVEK_SHORT_RECURRENCE_INSTANCE(extern template, std::complex<double>, NoPreconditioner)

}  // namespace tovek::numeric::krylov
