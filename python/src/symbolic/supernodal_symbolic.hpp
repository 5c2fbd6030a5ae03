#pragma once
// `LuSymbolic` and `LdltSymbolic`: the analyses of the two supernodal paths, made by
// `analyze_lu` and `analyze_ldlt`, from which any number of value sets on the analysed pattern
// are factored. The two classes have the same members and differ in the matrix they build (a
// general matrix or a lower triangle), the core analysis they hold and the factor they return.

#include <memory>

#include "common/module_state.hpp"
#include "common/pattern.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "settings/settings.hpp"
#include "sparse/pattern.hpp"

namespace tovek::py::symbolic {

/// The value inside a `LuSymbolic` object, never changed after construction: the core analysis
/// builds its schedule, input program and estimates once, safely for concurrent first users,
/// so several threads may use one object at once and no call takes it exclusively.
struct PyLuSymbolic {
    /// The adopted settings: the parsed settings with the core record the analysis ran with
    /// (pivot policy decided). The base of `factor` and `memory_plan`; the cancellation flag is
    /// shared with the caller's `Interrupt`.
    settings::PySettings settings;
    /// Matching, ordering, supernodes and the exact L and U structure.
    std::shared_ptr<const numeric::lu::LuSymbolic> analysis;
    /// The analysed pattern, validated once by `analyze_lu` and shared with every factor made
    /// on this analysis (their kept matrices); later value sets are checked against it.
    std::shared_ptr<const sparse::ValidatedPattern> pattern;
};

/// The value inside a `LdltSymbolic` object, as `PyLuSymbolic` for the lower triangle of a
/// symmetric or complex-symmetric pattern.
struct PyLdltSymbolic {
    settings::PySettings settings;
    /// The analysed lower-triangle pattern, validated once by `analyze_ldlt` and shared with
    /// every factor made on this analysis.
    std::shared_ptr<const sparse::ValidatedLower> pattern;
    /// Ordering, elimination tree, supernodes and levels.
    std::shared_ptr<const numeric::ldlt::LdltSymbolic> analysis;
};

/// New objects holding `value` (new references).
PyRef wrap_lu_symbolic(const ModuleState& state, PyLuSymbolic value);
PyRef wrap_ldlt_symbolic(const ModuleState& state, PyLdltSymbolic value);

/// Build the two types of `module` (new references).
PyTypeObject* make_lu_symbolic_type(PyObject* module);
PyTypeObject* make_ldlt_symbolic_type(PyObject* module);

}  // namespace tovek::py::symbolic
