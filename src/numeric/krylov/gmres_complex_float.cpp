// Flexible GMRES over complex64 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/gmres_impl.hpp"

namespace tovek::numeric::krylov {

template Vec<std::complex<float>> true_residual(std::span<const std::complex<float>>,
                                               std::span<const std::complex<float>>);

TOVEK_KRYLOV_FACTORS_COMPLEX_FLOAT(TOVEK_GMRES_INSTANCE, template)
TOVEK_GMRES_INSTANCE(template, std::complex<float>, NoPreconditioner)

}  // namespace tovek::numeric::krylov
