// COCG and COCR over float32 values, one source per scalar so the instantiations build in
// parallel.

#include "numeric/krylov/cg_detail.hpp"

namespace tovek::numeric::krylov {

template Result<KrylovResult<float>> cocg(const LinearOperator<float>&,
    std::span<const float>, const klu::KluSolver<float>&, const KrylovSettings&);
template Result<KrylovResult<float>> cocr(const LinearOperator<float>&,
    std::span<const float>, const klu::KluSolver<float>&, const KrylovSettings&);
template Result<KrylovResult<float>> cocg(const LinearOperator<float>&,
    std::span<const float>, const NoPreconditioner&, const KrylovSettings&);
template Result<KrylovResult<float>> cocr(const LinearOperator<float>&,
    std::span<const float>, const NoPreconditioner&, const KrylovSettings&);

}  // namespace tovek::numeric::krylov
