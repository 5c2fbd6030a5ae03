#pragma once
// The module functions of the supernodal paths (`analyze_lu`, `analyze_ldlt`) and the steps
// they share with the `factor` methods of the analysis classes: the analysis with the adopted
// pivot policy, and the adoption of its settings into an analysis object.

#include <memory>
#include <utility>

#include "common/python.hpp"
#include "error.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "numeric/solver_settings.hpp"
#include "scalar.hpp"
#include "settings/settings.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovek::py::symbolic {

/// `ldlt_factor(n, indptr, indices, data, settings=None, **kwargs)`: a `Ldlt` object made from
/// the lower triangle, in two releases of the GIL as `lu_factor`.
extern PyMethodDef ldlt_factor_def;

/// `lu_factor(n, indptr, indices, data, settings=None, **kwargs)`: a `Lu` object. The
/// analysis and the factorization run in two releases of the GIL.
extern PyMethodDef lu_factor_def;

/// `analyze_lu(n, indptr, indices, data, settings=None, **kwargs)`: a `LuSymbolic` object.
extern PyMethodDef analyze_lu_def;

/// `analyze_ldlt(n, indptr, indices, data, settings=None, **kwargs)`: a `LdltSymbolic` object.
extern PyMethodDef analyze_ldlt_def;

/// An analysis and the core settings it ran with.
template <class Analysis>
struct CoreAnalysis {
    std::shared_ptr<const Analysis> analysis;
    numeric::SolverSettings settings;
};

/// The LU analysis of `a`, a matrix over a validated pattern (not checked again), with the
/// settings' core record, whose pivot policy becomes force-accept when `force_accept` is set
/// without a `preconditioner` floor. Touches no Python object: run it with the GIL released.
template <Scalar T>
Result<CoreAnalysis<numeric::lu::LuSymbolic>> analyze_lu_core(
    const sparse::SharedGeneral<T>& a, const settings::PySettings& settings) {
    numeric::SolverSettings core = settings.adopted();
    auto analysis = numeric::lu::LuSymbolic::analyze(a, core);
    if (!analysis) return fail(std::move(analysis.error()));
    return CoreAnalysis<numeric::lu::LuSymbolic>{std::move(*analysis), std::move(core)};
}

/// The L D L^T analysis of the lower triangle `a`, with the settings adopted as for LU.
template <Scalar T>
Result<CoreAnalysis<numeric::ldlt::LdltSymbolic>> analyze_ldlt_core(
    const sparse::SharedLower<T>& a, const settings::PySettings& settings) {
    numeric::SolverSettings core = settings.adopted();
    auto analysis = numeric::ldlt::LdltSymbolic::analyze(a, core);
    if (!analysis) return fail(std::move(analysis.error()));
    return CoreAnalysis<numeric::ldlt::LdltSymbolic>{
        std::make_shared<const numeric::ldlt::LdltSymbolic>(std::move(*analysis)),
        std::move(core)};
}

/// The settings an analysis object keeps: `derived` (the core record the analysis ran with)
/// as the core part, every binding-level choice of `settings` (`preconditioner`,
/// `force_accept`, whether `threads` was given, `factor_dtype`) copied, the cancellation flag
/// shared.
settings::PySettings adopt(const settings::PySettings& settings, numeric::SolverSettings derived);

}  // namespace tovek::py::symbolic
