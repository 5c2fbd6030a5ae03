// `analyze_lu` and `analyze_ldlt`: the entry frame with the supernodal settings, then the
// analysis in one release of the GIL, followed by a forced collect of freed memory whatever
// the outcome. The object keeps the settings with the core record the analysis ran with, so its
// `settings` property shows the pivot policy the analysis decided.
//
// Nothing of the caller's arrays or settings object is referenced by what these functions
// return; only a cancellation flag given as `interrupt` is shared.

#include "symbolic/supernodal_entry.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/gil.hpp"
#include "common/module_state.hpp"
#include "common/types.hpp"
#include "factor/ldlt.hpp"
#include "factor/lu.hpp"
#include "parallel/pool.hpp"
#include "symbolic/entry_frame.hpp"
#include "symbolic/supernodal_symbolic.hpp"

namespace tovek::py::symbolic {
namespace {

using settings::PySettings;

// Workers of the pool that copies and checks a large pattern before the analysis: the
// settings' count clamped to [1, all cores], as the analysis' own first stages take it. The
// copies and the check do not depend on it.
std::size_t entry_workers(const PySettings& settings) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(settings.core.resolved_threads(), 1, parallel::all_cores()));
}

// The steps before any core work: binding and conversion, the settings (the `settings`
// argument, then the keywords), the pattern. Returns `work(state, pattern, settings, data,
// workers)`, `workers` being those of the pool that copies and checks the pattern.
template <class Work>
PyObject* supernodal_entry(PyObject* module, const Signature& sig, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, Work&& work) {
    EntryArgs e = bind_entry(sig, args, nargs, kwnames);
    ModuleState& state = state_of_module(module);
    const PySettings* base = settings::settings_arg(state, e.settings(), "settings");
    PySettings settings = settings::settings_from(state, base, e.kwargs());
    const std::size_t workers = entry_workers(settings);
    Pattern pattern = Pattern::from_py(e.n, e.indptr, e.indices, workers);
    return work(state, std::move(pattern), std::move(settings), e.data(), workers);
}

// The analysis of the checked general matrix with the GIL released once and a collect
// afterwards; a core error raises `RuntimeError` with its text.
template <Scalar T>
CoreAnalysis<numeric::lu::LuSymbolic> run_lu_analysis(const sparse::SharedGeneral<T>& matrix,
                                                      const PySettings& settings) {
    const auto what = [&] {
        return matrix_work("LU analysis", matrix.n(), matrix.nnz(), numpy_dtype<T>());
    };
    auto core = allocating(what, [&] {
        return heavy([&] { return analyze_lu_core(matrix, settings); });
    });
    if (!core) raise_core(core.error());
    return std::move(*core);
}

// The same for the lower triangle of the L D L^T path.
template <Scalar T>
CoreAnalysis<numeric::ldlt::LdltSymbolic> run_ldlt_analysis(const sparse::SharedLower<T>& matrix,
                                                            const PySettings& settings) {
    const auto what = [&] {
        return matrix_work("LDL^T analysis", matrix.n(), matrix.nnz(), numpy_dtype<T>());
    };
    auto core = allocating(what, [&] {
        return heavy([&] { return analyze_ldlt_core(matrix, settings); });
    });
    if (!core) raise_core(core.error());
    return std::move(*core);
}

constexpr Signature analyze_lu_sig{"analyze_lu", entry_params, 4, true};

PyObject* analyze_lu(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return supernodal_entry(
            module, analyze_lu_sig, args, nargs, kwnames,
            [](ModuleState& state, Pattern pattern, PySettings settings, PyObject* data,
               std::size_t workers) {
                return with_shared_matrix(std::move(pattern), data, [&](auto& matrix) {
                    auto core = run_lu_analysis(matrix, settings);
                    PyLuSymbolic value{adopt(settings, std::move(core.settings)),
                                       std::move(core.analysis), matrix.pattern};
                    return wrap_lu_symbolic(state, std::move(value)).release();
                }, workers);
            });
    });
}

constexpr Signature lu_factor_sig{"lu_factor", entry_params, 4, true};

// The analysis in a first release of the GIL, then the factorization in the precision
// `factor_dtype` selects in a second one; the analysis is dropped, with the GIL held, once the
// factor exists or has failed.
PyObject* lu_factor(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return supernodal_entry(
            module, lu_factor_sig, args, nargs, kwnames,
            [](ModuleState& state, Pattern pattern, PySettings settings, PyObject* data,
               std::size_t workers) {
                return with_shared_matrix(std::move(pattern), data, [&](auto& matrix) {
                    using T = typename decltype(matrix.values)::value_type;
                    auto core = run_lu_analysis(matrix, settings);
                    auto value = factor::lu_field_factor<T>(*core.analysis, std::move(matrix),
                                                            core.settings, settings.factor_dtype);
                    return factor::wrap_lu(state, std::move(value)).release();
                }, workers);
            });
    });
}

constexpr Signature ldlt_factor_sig{"ldlt_factor", entry_params, 4, true};

// As `lu_factor`, on the lower triangle.
PyObject* ldlt_factor(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return supernodal_entry(
            module, ldlt_factor_sig, args, nargs, kwnames,
            [](ModuleState& state, Pattern pattern, PySettings settings, PyObject* data,
               std::size_t workers) {
                return with_shared_lower(std::move(pattern), data, [&](auto& matrix) {
                    using T = typename decltype(matrix.values)::value_type;
                    auto core = run_ldlt_analysis(matrix, settings);
                    auto value = factor::ldlt_field_factor<T>(*core.analysis, std::move(matrix),
                                                              core.settings, settings.factor_dtype);
                    return factor::wrap_ldlt(state, std::move(value)).release();
                }, workers);
            });
    });
}

constexpr Signature analyze_ldlt_sig{"analyze_ldlt", entry_params, 4, true};

PyObject* analyze_ldlt(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return supernodal_entry(
            module, analyze_ldlt_sig, args, nargs, kwnames,
            [](ModuleState& state, Pattern pattern, PySettings settings, PyObject* data,
               std::size_t workers) {
                return with_shared_lower(std::move(pattern), data, [&](auto& matrix) {
                    auto core = run_ldlt_analysis(matrix, settings);
                    PyLdltSymbolic value{adopt(settings, std::move(core.settings)),
                                         matrix.pattern, std::move(core.analysis)};
                    return wrap_ldlt_symbolic(state, std::move(value)).release();
                }, workers);
            });
    });
}

}  // namespace

settings::PySettings adopt(const settings::PySettings& settings, numeric::SolverSettings derived) {
    settings::PySettings out = settings;
    out.core = std::move(derived);
    return out;
}

PyMethodDef ldlt_factor_def = {
    "ldlt_factor",
    as_pycfunction(ldlt_factor),
    METH_FASTCALL | METH_KEYWORDS,
    "ldlt_factor(n, indptr, indices, data, settings=None, **kwargs)\n"
    "--\n"
    "\n"
    "Analyze and factor in one step (one GIL release).",
};

PyMethodDef lu_factor_def = {
    "lu_factor",
    as_pycfunction(lu_factor),
    METH_FASTCALL | METH_KEYWORDS,
    "lu_factor(n, indptr, indices, data, settings=None, **kwargs)\n"
    "--\n"
    "\n"
    "Analyze and factor in one step (one GIL release).",
};

PyMethodDef analyze_lu_def = {
    "analyze_lu",
    as_pycfunction(analyze_lu),
    METH_FASTCALL | METH_KEYWORDS,
    "analyze_lu(n, indptr, indices, data, settings=None, **kwargs)\n"
    "--\n"
    "\n"
    "Analyze the CSC pattern ``(n, indptr, indices, data)`` for the LU path.",
};

PyMethodDef analyze_ldlt_def = {
    "analyze_ldlt",
    as_pycfunction(analyze_ldlt),
    METH_FASTCALL | METH_KEYWORDS,
    "analyze_ldlt(n, indptr, indices, data, settings=None, **kwargs)\n"
    "--\n"
    "\n"
    "Analyze the lower-triangle CSC pattern ``(n, indptr, indices, data)``\n"
    "for the LDL^T path.",
};

}  // namespace tovek::py::symbolic
