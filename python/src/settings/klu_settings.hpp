#pragma once
// `KluSettings`: the settings of the KLU path as Python sees them, built from nine keyword
// arguments and exported as a dictionary of those keywords.

#include <string_view>

#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "numeric/klu/klu_settings.hpp"
#include "settings/interrupt.hpp"

namespace tovek::py::settings {

/// The value inside a `KluSettings` object. The core record's cancellation flag is the same flag
/// as `interrupt`; a copy shares it.
struct PyKluSettings {
    /// The flag of the `interrupt` keyword.
    InterruptFlag interrupt;
    numeric::klu::KluSettings core;

    /// Sets the field of one keyword from a Python value. Raises `TypeError("unknown KLU setting
    /// '<key>'")` for any other key (compared byte for byte) and `ValueError("<key> must be
    /// <form>, got <repr>")` for a refused value; on failure the caller drops the record.
    void apply(const ModuleState& state, std::string_view key, PyObject* value);
};

/// A copy of `base` (the defaults when null) with each entry of `kwargs` (a dict, or null)
/// applied in order; a `None` value is skipped, so `parallel` cannot return to the automatic
/// gate by a keyword. A key that is no text raises `TypeError`. The first error ends the call;
/// `base` is never modified.
PyKluSettings klu_settings_from(const ModuleState& state, const PyKluSettings* base,
                                PyObject* kwargs);

/// The export: a new dict of the nine keywords in their fixed order; `KluSettings(**d)` rebuilds
/// the same settings, sharing the flag.
PyRef klu_settings_dict(const ModuleState& state, const PyKluSettings& s);

/// Builds the `KluSettings` type of `module` (a new reference).
PyTypeObject* make_klu_settings_type(PyObject* module);

}  // namespace tovek::py::settings
