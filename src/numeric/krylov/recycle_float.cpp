// Recycled GMRES over float with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/recycle_impl.hpp"

namespace tovek::numeric::krylov::recycle {

template Result<KrylovResult<float>> gmres_recycled(
    const LinearOperator<float>&, std::span<const float>, const klu::KluSolver<float>&,
    const KrylovSettings&, std::optional<std::span<const float>>, RecycleSpace<float>&);

}  // namespace tovek::numeric::krylov::recycle
