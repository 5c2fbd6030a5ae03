// COCG and COCR over float64 values, one source per scalar so the instantiations build in
// parallel.

#include "numeric/krylov/cg_detail.hpp"

namespace tovek::numeric::krylov {

template Result<KrylovResult<double>> cocg(const LinearOperator<double>&,
    std::span<const double>, const klu::KluSolver<double>&, const KrylovSettings&);
template Result<KrylovResult<double>> cocr(const LinearOperator<double>&,
    std::span<const double>, const klu::KluSolver<double>&, const KrylovSettings&);
template Result<KrylovResult<double>> cocg(const LinearOperator<double>&,
    std::span<const double>, const NoPreconditioner&, const KrylovSettings&);
template Result<KrylovResult<double>> cocr(const LinearOperator<double>&,
    std::span<const double>, const NoPreconditioner&, const KrylovSettings&);
template Result<KrylovResult<double>> cocg(const LinearOperator<double>&,
    std::span<const double>, const MixedPrecision<klu::KluSolver<float>>&, const KrylovSettings&);
template Result<KrylovResult<double>> cocr(const LinearOperator<double>&,
    std::span<const double>, const MixedPrecision<klu::KluSolver<float>>&, const KrylovSettings&);

}  // namespace tovek::numeric::krylov
