// `analyze_klu` and `klu_factor`: the entry frame with the KLU settings, then the KLU analysis
// (and for `klu_factor` the numeric factorization) in one release of the GIL, followed by a
// forced collect of freed memory whatever the outcome.
//
// Nothing of the caller's arrays or settings object is referenced by what these functions
// return; only a cancellation flag given as `interrupt` is shared.

#include "symbolic/klu_entry.hpp"

#include <memory>
#include <utility>

#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/module_state.hpp"
#include "common/types.hpp"
#include "factor/klu.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "settings/klu_settings.hpp"
#include "symbolic/entry_frame.hpp"
#include "symbolic/klu_symbolic.hpp"

namespace tovek::py::symbolic {
namespace {

using numeric::klu::KluSymbolic;
using settings::PyKluSettings;

// The steps before any core work: binding and conversion, the KLU settings (the `settings`
// argument, then the keywords), the pattern. Calls `work(state, settings, matrix)` with the
// matrix of the value type `data` selects on the validated pattern, and returns its result.
template <class Work>
PyObject* klu_entry(PyObject* module, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Work&& work) {
    EntryArgs e = bind_entry(sig, args, nargs, kwnames);
    ModuleState& state = state_of_module(module);
    const PyKluSettings* base = settings::klu_settings_arg(state, e.settings(), "settings");
    PyKluSettings settings = settings::klu_settings_from(state, base, e.kwargs());
    return with_shared_matrix(Pattern::from_py(e.n, e.indptr, e.indices), e.data(),
                              [&](auto& matrix) {
                                  return work(state, std::move(settings), matrix).release();
                              });
}

constexpr Signature klu_factor_sig{"klu_factor", entry_params, 4, true};

PyObject* klu_factor(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return klu_entry(module, klu_factor_sig, args, nargs, kwnames,
                         [](ModuleState& state, PyKluSettings settings, auto& matrix) {
                             // Analysis and factorization in one release; the analysis is dropped
                             // as soon as the factorization returns, before the GIL is taken back.
                             using T = typename decltype(matrix.values)::value_type;
                             const auto what = [&] {
                                 return matrix_work("KLU analysis and factorization", matrix.n(),
                                                    matrix.nnz(), numpy_dtype<T>());
                             };
                             auto solver = allocating(what, [&] {
                                 return heavy([&]() -> Result<numeric::klu::KluSolver<T>> {
                                     auto analysis = KluSymbolic::analyze(matrix, settings.core);
                                     if (!analysis) return fail(std::move(analysis.error()));
                                     return numeric::klu::factor(*analysis, matrix, settings.core);
                                 });
                             });
                             if (!solver) raise_core(solver.error());
                             return factor::wrap_klu(state, std::move(*solver), std::move(matrix));
                         });
    });
}

constexpr Signature analyze_klu_sig{"analyze_klu", entry_params, 4, true};

PyObject* analyze_klu(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return klu_entry(
            module, analyze_klu_sig, args, nargs, kwnames,
            [](ModuleState& state, PyKluSettings settings, auto& matrix) {
                using T = typename decltype(matrix.values)::value_type;
                const auto what = [&] {
                    return matrix_work("KLU analysis", matrix.n(), matrix.nnz(), numpy_dtype<T>());
                };
                auto analysis = allocating(what, [&] {
                    return heavy([&] { return KluSymbolic::analyze(matrix, settings.core); });
                });
                if (!analysis) raise_core(analysis.error());
                auto shared = std::make_shared<const KluSymbolic>(std::move(*analysis));
                return wrap_klu_symbolic(state,
                                         PyKluSymbolic{std::move(shared), std::move(settings)});
            });
    });
}

}  // namespace

PyMethodDef klu_factor_def = {
    "klu_factor",
    as_pycfunction(klu_factor),
    METH_FASTCALL | METH_KEYWORDS,
    "klu_factor(n, indptr, indices, data, settings=None, **kwargs)\n"
    "--\n"
    "\n"
    "Analyze and factor in one step (one GIL release).",
};

PyMethodDef analyze_klu_def = {
    "analyze_klu",
    as_pycfunction(analyze_klu),
    METH_FASTCALL | METH_KEYWORDS,
    "analyze_klu(n, indptr, indices, data, settings=None, **kwargs)\n"
    "--\n"
    "\n"
    "Analyze the CSC pattern ``(n, indptr, indices, data)`` for the KLU path.",
};

}  // namespace tovek::py::symbolic
