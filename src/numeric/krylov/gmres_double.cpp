// Flexible GMRES over float64 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/gmres_impl.hpp"

namespace tovek::numeric::krylov {

template Vec<double> true_residual(std::span<const double>, std::span<const double>);

TOVEK_KRYLOV_FACTORS_DOUBLE(TOVEK_GMRES_INSTANCE, template)
TOVEK_GMRES_INSTANCE(template, double, NoPreconditioner)

}  // namespace tovek::numeric::krylov
