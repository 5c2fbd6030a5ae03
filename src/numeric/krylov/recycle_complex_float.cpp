// Recycled GMRES over std::complex<float> with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/recycle_impl.hpp"

namespace tovek::numeric::krylov::recycle {

template Result<KrylovResult<std::complex<float>>> gmres_recycled(
    const LinearOperator<std::complex<float>>&, std::span<const std::complex<float>>, const klu::KluSolver<std::complex<float>>&,
    const KrylovSettings&, std::optional<std::span<const std::complex<float>>>, RecycleSpace<std::complex<float>>&);

}  // namespace tovek::numeric::krylov::recycle
