#pragma once
// The module functions of the automatic path, `analyze_auto` and `auto_factor`, and the
// composition of the automatic settings that both use.

#include <optional>
#include <utility>

#include "common/module_state.hpp"
#include "common/python.hpp"
#include "numeric/auto/auto_symbolic.hpp"
#include "settings/klu_settings.hpp"
#include "settings/settings.hpp"

namespace tovek::py::symbolic {

/// `auto_factor(n, indptr, indices, data, settings=None, klu_settings=None,
/// supernodal_flops_per_entry=None, symmetry_tol=None, **kwargs)`: an `Auto` object; the
/// routing analysis and the factorization run in one release of the GIL.
extern PyMethodDef auto_factor_def;

/// `analyze_auto(n, indptr, indices, data, settings=None, klu_settings=None,
/// supernodal_flops_per_entry=None, symmetry_tol=None, **kwargs)`: an `AutoSymbolic` object,
/// routed on the values `data`.
extern PyMethodDef analyze_auto_def;

/// The automatic settings and the parsed `Settings`: the `Settings` from `settings` (the
/// defaults when null) and the keywords (`settings_from`, its errors); its core record, as
/// parsed (`force_accept` does not reach it), becomes the supernodal part; the KLU part is a
/// copy of `klu` (its flag shared) or the KLU defaults, never touched by a keyword; the two
/// routing figures replace the defaults 25.0 and 0.0 when given, unchecked.
std::pair<numeric::automatic::AutoSettings, settings::PySettings> auto_settings(
    const ModuleState& state, const settings::PySettings* settings,
    const settings::PyKluSettings* klu, std::optional<double> supernodal_flops_per_entry,
    std::optional<double> symmetry_tol, PyObject* kwargs);

}  // namespace tovek::py::symbolic
