// Flexible GMRES over float64 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/gmres_impl.hpp"

namespace tovek::numeric::krylov {

template Vec<double> true_residual(std::span<const double>, std::span<const double>);
template Result<KrylovResult<double>> gmres(
    const LinearOperator<double>&, std::span<const double>,
    const klu::KluSolver<double>&, const KrylovSettings&,
    std::optional<std::span<const double>>);
template Result<KrylovResult<double>> gmres(
    const LinearOperator<double>&, std::span<const double>,
    const NoPreconditioner&, const KrylovSettings&,
    std::optional<std::span<const double>>);
template Result<KrylovResult<double>> gmres(
    const LinearOperator<double>&, std::span<const double>,
    const MixedPrecision<klu::KluSolver<float>>&, const KrylovSettings&,
    std::optional<std::span<const double>>);

}  // namespace tovek::numeric::krylov
