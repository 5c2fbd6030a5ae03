// Flexible GMRES over float32 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/gmres_impl.hpp"

namespace tovek::numeric::krylov {

template Vec<float> true_residual(std::span<const float>, std::span<const float>);
template Result<KrylovResult<float>> gmres(
    const LinearOperator<float>&, std::span<const float>,
    const klu::KluSolver<float>&, const KrylovSettings&,
    std::optional<std::span<const float>>);
template Result<KrylovResult<float>> gmres(
    const LinearOperator<float>&, std::span<const float>,
    const NoPreconditioner&, const KrylovSettings&,
    std::optional<std::span<const float>>);

}  // namespace tovek::numeric::krylov
