// Block GMRES over complex128 with each preconditioner it is built for; one source per scalar
// keeps the instantiations compiling in parallel.

#include <complex>

#include "numeric/krylov/block_gmres_impl.hpp"

namespace tovek::numeric::krylov::block {

TOVEK_BLOCK_GMRES_INSTANCE(template, std::complex<double>, klu::KluSolver<std::complex<double>>);
TOVEK_BLOCK_GMRES_INSTANCE(template, std::complex<double>, NoPreconditioner);
TOVEK_BLOCK_GMRES_INSTANCE(template, std::complex<double>,
                           MixedPrecision<klu::KluSolver<std::complex<float>>>);

}  // namespace tovek::numeric::krylov::block
