// Recycled GMRES over std::complex<double> with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/recycle_impl.hpp"

namespace tovek::numeric::krylov::recycle {

template Result<KrylovResult<std::complex<double>>> gmres_recycled(
    const LinearOperator<std::complex<double>>&, std::span<const std::complex<double>>, const klu::KluSolver<std::complex<double>>&,
    const KrylovSettings&, std::optional<std::span<const std::complex<double>>>, RecycleSpace<std::complex<double>>&);
template Result<KrylovResult<std::complex<double>>> gmres_recycled(
    const LinearOperator<std::complex<double>>&, std::span<const std::complex<double>>, const MixedPrecision<klu::KluSolver<std::complex<float>>>&,
    const KrylovSettings&, std::optional<std::span<const std::complex<double>>>, RecycleSpace<std::complex<double>>&);

}  // namespace tovek::numeric::krylov::recycle
