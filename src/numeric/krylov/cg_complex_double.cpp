// COCG and COCR over complex128 values, one source per scalar so the instantiations build in
// parallel.

#include "numeric/krylov/cg_detail.hpp"

namespace tovek::numeric::krylov {

// Emits the compiled complex128 bodies of both short-recurrence solvers, once per preconditioner
// type named here; callers that see only declarations link against these.
template Result<KrylovResult<std::complex<double>>>
    cocg(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>,
    const klu::KluSolver<std::complex<double>>&, const KrylovSettings&);
// COCR applies the factor to b once and then to Ap in each step, updating z by recurrence.
template Result<KrylovResult<std::complex<double>>>
    cocr(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>,
    const klu::KluSolver<std::complex<double>>&, const KrylovSettings&);
// The products are unconjugated, so b = (1, i) gives ρ = 1 + i² = 0, and the solve stops
// unconverged for tol below 1.
template Result<KrylovResult<std::complex<double>>>
    cocg(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>, const NoPreconditioner&, const KrylovSettings&);
template Result<KrylovResult<std::complex<double>>>
    cocr(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>, const NoPreconditioner&, const KrylovSettings&);
// Only the factor is complex64; vectors and recurrences stay complex128.
template Result<KrylovResult<std::complex<double>>>
    cocg(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>,
    const MixedPrecision<klu::KluSolver<std::complex<float>>>&, const KrylovSettings&);
template Result<KrylovResult<std::complex<double>>>
    cocr(const LinearOperator<std::complex<double>>&,
    std::span<const std::complex<double>>,
    const MixedPrecision<klu::KluSolver<std::complex<float>>>&, const KrylovSettings&);

}  // namespace tovek::numeric::krylov
