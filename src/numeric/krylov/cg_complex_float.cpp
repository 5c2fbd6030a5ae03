// COCG and COCR over complex64 values, one source per scalar so the instantiations build in
// parallel.

#include "numeric/krylov/cg_detail.hpp"

namespace tovek::numeric::krylov {

template Result<KrylovResult<std::complex<float>>>
    cocg(const LinearOperator<std::complex<float>>&,
    std::span<const std::complex<float>>,
    const klu::KluSolver<std::complex<float>>&, const KrylovSettings&);
template Result<KrylovResult<std::complex<float>>>
    cocr(const LinearOperator<std::complex<float>>&,
    std::span<const std::complex<float>>,
    const klu::KluSolver<std::complex<float>>&, const KrylovSettings&);
template Result<KrylovResult<std::complex<float>>>
    cocg(const LinearOperator<std::complex<float>>&,
    std::span<const std::complex<float>>, const NoPreconditioner&, const KrylovSettings&);
template Result<KrylovResult<std::complex<float>>>
    cocr(const LinearOperator<std::complex<float>>&,
    std::span<const std::complex<float>>, const NoPreconditioner&, const KrylovSettings&);

}  // namespace tovek::numeric::krylov
