// Flexible GMRES over complex64 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/gmres_impl.hpp"

namespace tovek::numeric::krylov {

template Vec<std::complex<float>> true_residual(std::span<const std::complex<float>>,
                                               std::span<const std::complex<float>>);
template Result<KrylovResult<std::complex<float>>> gmres(
    const LinearOperator<std::complex<float>>&, std::span<const std::complex<float>>,
    const klu::KluSolver<std::complex<float>>&, const KrylovSettings&,
    std::optional<std::span<const std::complex<float>>>);
template Result<KrylovResult<std::complex<float>>> gmres(
    const LinearOperator<std::complex<float>>&, std::span<const std::complex<float>>,
    const NoPreconditioner&, const KrylovSettings&,
    std::optional<std::span<const std::complex<float>>>);

}  // namespace tovek::numeric::krylov
