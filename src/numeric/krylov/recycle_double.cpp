// Recycled GMRES over double with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/recycle_impl.hpp"

namespace tovek::numeric::krylov::recycle {

template Result<KrylovResult<double>> gmres_recycled(
    const LinearOperator<double>&, std::span<const double>, const klu::KluSolver<double>&,
    const KrylovSettings&, std::optional<std::span<const double>>, RecycleSpace<double>&);
template Result<KrylovResult<double>> gmres_recycled(
    const LinearOperator<double>&, std::span<const double>, const MixedPrecision<klu::KluSolver<float>>&,
    const KrylovSettings&, std::optional<std::span<const double>>, RecycleSpace<double>&);

}  // namespace tovek::numeric::krylov::recycle
