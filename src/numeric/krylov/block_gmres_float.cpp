// Block GMRES over float32 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/block_gmres_impl.hpp"

namespace tovek::numeric::krylov::block {

TOVEK_KRYLOV_FACTORS_FLOAT(TOVEK_BLOCK_GMRES_INSTANCE, template)
TOVEK_BLOCK_GMRES_INSTANCE(template, float, NoPreconditioner)

}  // namespace tovek::numeric::krylov::block
