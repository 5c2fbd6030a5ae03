#pragma once
// `KluSymbolic`: the analysis of a general pattern for the KLU path, made by `analyze_klu`, from
// which any number of value sets on the same pattern are factored.

#include <memory>

#include "common/module_state.hpp"
#include "common/pattern.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "settings/klu_settings.hpp"

namespace tovek::py::symbolic {

/// The value inside a `KluSymbolic` object, never changed after construction (the analysis
/// caches its symbolic fill internally, safely for concurrent first use). Several threads may
/// use one object at once, so it needs no borrow flag: no call ever takes it exclusively.
struct PyKluSymbolic {
    /// Permutations, block boundaries, permuted pattern and predictions, and the analysed
    /// validated pattern (`analysis->pattern()`), against which every later value set is
    /// checked and which every factor made from this object shares. Never null.
    std::shared_ptr<const numeric::klu::KluSymbolic> analysis;
    /// The settings the analysis ran with; the base of `factor` and `memory_plan`. Its
    /// cancellation flag is shared with the caller's `Interrupt`.
    settings::PyKluSettings settings;
};

/// A new `KluSymbolic` object holding `value` (a new reference).
PyRef wrap_klu_symbolic(const ModuleState& state, PyKluSymbolic value);

/// Builds the `KluSymbolic` type of `module` (a new reference).
PyTypeObject* make_klu_symbolic_type(PyObject* module);

}  // namespace tovek::py::symbolic
