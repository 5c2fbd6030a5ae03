#pragma once
// The module functions of the KLU path: `analyze_klu` and `klu_factor`.

#include "common/python.hpp"

namespace tovek::py::symbolic {

/// `klu_factor(n, indptr, indices, data, settings=None, **kwargs)`: a `Klu` object.
extern PyMethodDef klu_factor_def;

/// `analyze_klu(n, indptr, indices, data, settings=None, **kwargs)`: a `KluSymbolic` object.
extern PyMethodDef analyze_klu_def;

}  // namespace tovek::py::symbolic
