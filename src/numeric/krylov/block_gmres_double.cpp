// Block GMRES over float64 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/block_gmres_impl.hpp"

namespace tovek::numeric::krylov::block {

TOVEK_KRYLOV_FACTORS_DOUBLE(TOVEK_BLOCK_GMRES_INSTANCE, template)
TOVEK_BLOCK_GMRES_INSTANCE(template, double, NoPreconditioner)

}  // namespace tovek::numeric::krylov::block
