// Flexible GMRES over complex128 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/gmres_impl.hpp"

namespace tovek::numeric::krylov {

template Vec<std::complex<double>> true_residual(std::span<const std::complex<double>>,
                                                std::span<const std::complex<double>>);
template Result<KrylovResult<std::complex<double>>> gmres(
    const LinearOperator<std::complex<double>>&, std::span<const std::complex<double>>,
    const klu::KluSolver<std::complex<double>>&, const KrylovSettings&,
    std::optional<std::span<const std::complex<double>>>);
template Result<KrylovResult<std::complex<double>>> gmres(
    const LinearOperator<std::complex<double>>&, std::span<const std::complex<double>>,
    const NoPreconditioner&, const KrylovSettings&,
    std::optional<std::span<const std::complex<double>>>);
template Result<KrylovResult<std::complex<double>>> gmres(
    const LinearOperator<std::complex<double>>&, std::span<const std::complex<double>>,
    const MixedPrecision<klu::KluSolver<std::complex<float>>>&, const KrylovSettings&,
    std::optional<std::span<const std::complex<double>>>);

}  // namespace tovek::numeric::krylov
