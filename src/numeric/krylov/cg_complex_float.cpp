// COCG and COCR over complex64 values, one source per scalar so the instantiations build in
// parallel.

#include "numeric/krylov/cg_detail.hpp"

namespace tovek::numeric::krylov {

TOVEK_KRYLOV_FACTORS_COMPLEX_FLOAT(TOVEK_SHORT_RECURRENCE_INSTANCE, template)
TOVEK_SHORT_RECURRENCE_INSTANCE(template, std::complex<float>, NoPreconditioner)

}  // namespace tovek::numeric::krylov
