// Block GMRES over float64 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/block_gmres_impl.hpp"

namespace tovek::numeric::krylov::block {

TOVEK_BLOCK_GMRES_INSTANCE(template, double, klu::KluSolver<double>);
TOVEK_BLOCK_GMRES_INSTANCE(template, double, NoPreconditioner);
TOVEK_BLOCK_GMRES_INSTANCE(template, double, MixedPrecision<klu::KluSolver<float>>);

}  // namespace tovek::numeric::krylov::block
