// Flexible GMRES over complex128 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/gmres_impl.hpp"

namespace tovek::numeric::krylov {

template Vec<std::complex<double>> true_residual(std::span<const std::complex<double>>,
                                                std::span<const std::complex<double>>);

TOVEK_KRYLOV_FACTORS_COMPLEX_DOUBLE(TOVEK_GMRES_INSTANCE, template)
TOVEK_GMRES_INSTANCE(template, std::complex<double>, NoPreconditioner)

}  // namespace tovek::numeric::krylov
