#pragma once
// The unpreconditioned Krylov functions `gmres_plain`, `gmres_block_plain`, `cocg_plain` and
// `cocr_plain`: a general CSC matrix given as NumPy arrays, iterated on with the identity
// preconditioner.

#include "common/python.hpp"

namespace tovek::py::krylov {

extern PyMethodDef gmres_plain_def;
extern PyMethodDef gmres_block_plain_def;
extern PyMethodDef cocg_plain_def;
extern PyMethodDef cocr_plain_def;

}  // namespace tovek::py::krylov
