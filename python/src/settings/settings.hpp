#pragma once
// `Settings`: the settings of the supernodal L D L^T and LU paths as Python sees them, built from
// keyword arguments by one parser, and exported as a dictionary of those keywords.

#include <optional>
#include <string>
#include <string_view>

#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "numeric/solver_settings.hpp"
#include "settings/interrupt.hpp"

namespace tovek::py::settings {

/// The value inside a `Settings` object: the core record plus what only the module keeps.
/// A copy copies the race candidates, an external scale vector and the dtype name, and shares
/// the cancellation flag.
struct PySettings {
    /// Every knob; its pivot policy is `Static(*preconditioner)` when a floor was given, and its
    /// cancellation flag is the same flag as `interrupt`.
    numeric::SolverSettings core;
    /// The static pivot floor as the `preconditioner` keyword gave it.
    std::optional<double> preconditioner;
    /// "float64", "float32", "complex128" or "complex64" when the `factor_dtype` keyword was given.
    std::optional<std::string> factor_dtype;
    /// The flag of the `interrupt` keyword.
    InterruptFlag interrupt;
    /// The `threads` keyword was applied; tells an unset budget from ('auto', cap) in the export.
    bool threads_explicit = false;
    /// Accept tiny pivots instead of failing, unless a static floor is given.
    bool force_accept = false;

    /// Sets the field(s) of one keyword from a Python value. Raises `TypeError("unknown setting
    /// '<key>'")` for a key that is none of the 64 keyword names (compared byte for byte), and
    /// the keyword's conversion error (mostly `ValueError`) for a refused value; on failure the
    /// fields may be half-written, so the caller drops the record.
    void apply(const ModuleState& state, std::string_view key, PyObject* value);

    /// The core record an analysis or factorization works with: with `force_accept` and no
    /// `preconditioner`, the pivot policy becomes `ForceAccept`; otherwise the record unchanged.
    [[nodiscard]] numeric::SolverSettings adopted() const;
};

/// A copy of `base` (the defaults when null) with each entry of `kwargs` (a dict, or null)
/// applied in order; a `None` value is skipped before its name is looked at, and a key that is
/// no text raises `TypeError`. The first error ends the call; `base` is never modified.
PySettings settings_from(const ModuleState& state, const PySettings* base, PyObject* kwargs);

/// The `Settings` object given as argument `name`, or null when `value` is null: any other
/// object raises `TypeError("argument '<name>': '<type>' object cannot be converted to
/// 'Settings'")`. The record stays owned by the object.
const PySettings* settings_arg(const ModuleState& state, PyObject* value, const char* name);

/// The export: a new dict of the 64 keywords in their fixed order, with values in the forms the
/// parser accepts (`Settings(**s.to_dict())` rebuilds `s`, except an external scale vector).
PyRef settings_dict(const ModuleState& state, const PySettings& s);

/// Builds the `Settings` type of `module` (a new reference).
PyTypeObject* make_settings_type(PyObject* module);

}  // namespace tovek::py::settings
