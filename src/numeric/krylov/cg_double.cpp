// COCG and COCR over float64 values, one source per scalar so the instantiations build in
// parallel.

#include "numeric/krylov/cg_detail.hpp"

namespace tovek::numeric::krylov {

TOVEK_KRYLOV_FACTORS_DOUBLE(TOVEK_SHORT_RECURRENCE_INSTANCE, template)
TOVEK_SHORT_RECURRENCE_INSTANCE(template, double, NoPreconditioner)

}  // namespace tovek::numeric::krylov
