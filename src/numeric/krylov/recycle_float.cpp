// Recycled GMRES over float with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/recycle_impl.hpp"

namespace tovek::numeric::krylov::recycle {

TOVEK_KRYLOV_FACTORS_FLOAT(TOVEK_RECYCLE_SOLVE_INSTANCE, template)

}  // namespace tovek::numeric::krylov::recycle
