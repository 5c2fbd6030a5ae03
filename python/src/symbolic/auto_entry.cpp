// `analyze_auto` and `auto_factor`: the entry frame with the automatic settings (the `Settings`
// keywords for the supernodal backends, `klu_settings` for the KLU backend, the two routing
// figures), then the core work in one release of the GIL, followed by a forced collect of freed
// memory whatever the outcome.
//
// Nothing of the caller's arrays or settings objects is referenced by what these functions
// return; only the cancellation flags given as `interrupt` are shared.

#include "symbolic/auto_entry.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/buffer.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/gil.hpp"
#include "common/types.hpp"
#include "factor/auto.hpp"
#include "numeric/auto/auto_solver.hpp"
#include "parallel/runner.hpp"
#include "sparse/layout.hpp"
#include "symbolic/auto_symbolic.hpp"
#include "symbolic/entry_frame.hpp"

namespace tovek::py::symbolic {
namespace {

using numeric::automatic::AutoSettings;
using settings::PySettings;

constexpr const char* auto_params[] = {"n",        "indptr",       "indices",
                                       "data",     "settings",     "klu_settings",
                                       "supernodal_flops_per_entry", "symmetry_tol"};

// A routing figure: omitted or None is not given; anything else through the float protocol.
std::optional<double> figure(PyObject* o, const char* name) {
    if (!o) return std::nullopt;
    return to_f64(o, name);
}

// Workers of the pool that copies and checks a large matrix before the routing: the
// supernodal settings' count clamped to [1, all cores], as the candidate's analysis takes it.
// The copies and the check do not depend on it.
std::size_t entry_workers(const AutoSettings& settings) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(
        settings.supernodal.resolved_threads(), 1, parallel::all_cores()));
}

// The steps before any core work, in the frame's order: binding; `n`, `indptr`, `indices`;
// the `settings` and `klu_settings` classes and the two figures; the settings with the
// keywords; the pattern. Returns `work(state, pattern, auto settings, parsed settings, data,
// workers)`, `workers` being those of the pool that copies and checks the matrix.
template <class Work>
PyObject* auto_entry(PyObject* module, const Signature& sig, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, Work&& work) {
    const Bound<8> a = bind<8>(sig, args, nargs, kwnames);
    const std::uint64_t n = to_u64(a[0], "n");
    const BufferView indptr = index_array(a[1], "indptr");
    const BufferView indices = index_array(a[2], "indices");
    ModuleState& state = state_of_module(module);
    const PySettings* base = settings::settings_arg(state, a.given(4), "settings");
    const settings::PyKluSettings* klu =
        settings::klu_settings_arg(state, a.given(5), "klu_settings");
    const std::optional<double> threshold = figure(a.given(6), "supernodal_flops_per_entry");
    const std::optional<double> tol = figure(a.given(7), "symmetry_tol");
    auto [automatic, parsed] = auto_settings(state, base, klu, threshold, tol, a.kwargs.get());
    const std::size_t workers = entry_workers(automatic);
    Pattern pattern = Pattern::from_py(n, indptr, indices, workers);
    return work(state, std::move(pattern), std::move(automatic), std::move(parsed), a[3],
                workers);
}

constexpr Signature auto_factor_sig{"auto_factor", auto_params, 4, true};

// The routing analysis and the factorization on the backend it selects, in one release; the
// analysis stays inside the solver. The `Settings` record is dropped here: only its core record,
// copied into the automatic settings, reaches the path.
PyObject* auto_factor(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return auto_entry(
            module, auto_factor_sig, args, nargs, kwnames,
            [](ModuleState& state, Pattern pattern, AutoSettings settings, PySettings,
               PyObject* data, std::size_t workers) {
                return with_general_matrix(std::move(pattern), data, [&](auto& matrix,
                                                                         const auto& checked) {
                    using T = typename decltype(matrix.values)::value_type;
                    const auto what = [&] {
                        return matrix_work("automatic analysis and factorization", matrix.n,
                                           matrix.nnz(), numpy_dtype<T>());
                    };
                    auto solver = allocating(what, [&] {
                        return heavy([&] {
                            return numeric::automatic::AutoSolver<T>::factor(checked, settings);
                        });
                    });
                    if (!solver) raise_core(solver.error());
                    return factor::wrap_auto(state, settings, std::move(*solver), std::move(matrix))
                        .release();
                }, workers);
            });
    });
}

constexpr Signature analyze_auto_sig{"analyze_auto", auto_params, 4, true};

// The layout of the checked matrix and the routing analysis on its values, routed at once, in
// one release.
PyObject* analyze_auto(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return auto_entry(
            module, analyze_auto_sig, args, nargs, kwnames,
            [](ModuleState& state, Pattern pattern, AutoSettings settings, PySettings parsed,
               PyObject* data, std::size_t) {
                return with_general_matrix(pattern, data, [&](auto& matrix, const auto&) {
                    using T = typename decltype(matrix.values)::value_type;
                    using numeric::automatic::AutoSymbolic;
                    const auto what = [&] {
                        return matrix_work("automatic analysis", matrix.n, matrix.nnz(),
                                           numpy_dtype<T>());
                    };
                    auto analysis = allocating(what, [&] {
                        return heavy([&]() -> Result<std::shared_ptr<AutoSymbolic>> {
                            auto layout = sparse::CscLayout::of(matrix);
                            if (!layout) return fail(std::move(layout.error()));
                            return AutoSymbolic::analyze<T>(std::move(*layout),
                                                            std::span<const T>(matrix.values),
                                                            settings);
                        });
                    });
                    if (!analysis) raise_core(analysis.error());
                    PyAutoSymbolic value{std::move(settings), std::move(parsed), std::move(pattern),
                                         std::move(*analysis)};
                    return wrap_auto_symbolic(state, std::move(value)).release();
                });
            });
    });
}

}  // namespace

std::pair<AutoSettings, PySettings> auto_settings(const ModuleState& state,
                                                  const PySettings* settings,
                                                  const settings::PyKluSettings* klu,
                                                  std::optional<double> supernodal_flops_per_entry,
                                                  std::optional<double> symmetry_tol,
                                                  PyObject* kwargs) {
    PySettings parsed = settings::settings_from(state, settings, kwargs);
    AutoSettings out = AutoSettings{}
                           .with_supernodal(parsed.core)
                           .with_klu(klu ? klu->core : numeric::klu::KluSettings{})
                           .with_shared_interrupt();
    if (supernodal_flops_per_entry) out.supernodal_flops_per_entry = *supernodal_flops_per_entry;
    if (symmetry_tol) out.symmetry_tol = *symmetry_tol;
    return {std::move(out), std::move(parsed)};
}

PyMethodDef auto_factor_def = {
    "auto_factor",
    as_pycfunction(auto_factor),
    METH_FASTCALL | METH_KEYWORDS,
    "auto_factor(n, indptr, indices, data, settings=None, klu_settings=None, "
    "supernodal_flops_per_entry=None, symmetry_tol=None, **kwargs)\n"
    "--\n"
    "\n"
    "One-shot factorization of ``(n, indptr, indices, data)`` on the automatic\n"
    "path.",
};

PyMethodDef analyze_auto_def = {
    "analyze_auto",
    as_pycfunction(analyze_auto),
    METH_FASTCALL | METH_KEYWORDS,
    "analyze_auto(n, indptr, indices, data, settings=None, klu_settings=None, "
    "supernodal_flops_per_entry=None, symmetry_tol=None, **kwargs)\n"
    "--\n"
    "\n"
    "Analyze the CSC pattern ``(n, indptr, indices, data)`` for the automatic\n"
    "path, on the values ``data``.",
};

}  // namespace tovek::py::symbolic
