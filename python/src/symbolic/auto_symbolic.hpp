#pragma once
// `AutoSymbolic`: a general pattern analysed once for the automatic path by `analyze_auto`.
// The routing analysis it holds is shared, by reference counting, with every `Auto` factor made
// from it by `factor`.

#include <memory>

#include "common/module_state.hpp"
#include "common/pattern.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "numeric/auto/auto_symbolic.hpp"
#include "settings/settings.hpp"

namespace tovek::py::symbolic {

/// The value inside an `AutoSymbolic` object, never changed after construction. The analysis
/// was routed when it was made (on the supernodal route with its LU analysis), so no member
/// changes it and several threads may use one object at once.
struct PyAutoSymbolic {
    /// The settings every `factor` runs with: the supernodal part from the `Settings`
    /// keywords, the KLU part from `klu_settings`, the routing threshold and the symmetry
    /// tolerance.
    numeric::automatic::AutoSettings auto_settings;
    /// The `Settings` as parsed: the base of `memory_plan`.
    settings::PySettings settings;
    /// The analysed pattern, against which every later value set is checked.
    Pattern pattern;
    /// The routed analysis, shared with the factors made from this object.
    std::shared_ptr<const numeric::automatic::AutoSymbolic> analysis;
};

/// A new `AutoSymbolic` object holding `value` (a new reference).
PyRef wrap_auto_symbolic(const ModuleState& state, PyAutoSymbolic value);

/// Builds the `AutoSymbolic` type of `module` (a new reference).
PyTypeObject* make_auto_symbolic_type(PyObject* module);

}  // namespace tovek::py::symbolic
