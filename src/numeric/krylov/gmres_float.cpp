// Flexible GMRES over float32 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/gmres_impl.hpp"

namespace tovek::numeric::krylov {

template Vec<float> true_residual(std::span<const float>, std::span<const float>);

TOVEK_KRYLOV_FACTORS_FLOAT(TOVEK_GMRES_INSTANCE, template)
TOVEK_GMRES_INSTANCE(template, float, NoPreconditioner)

}  // namespace tovek::numeric::krylov
