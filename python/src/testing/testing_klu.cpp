// Stage times of the KLU analysis for the benchmarks: the analysis of a matrix with the time of
// each of its stages, and the time of its symbolic fill. And this module's own `klu_factor`,
// `analyze_klu`, `lu_factor`, `analyze_lu`, `ldlt_factor`, `analyze_ldlt` and their classes
// (the binding's code, linked here with its own copy of the core), with the core's
// structure-check counter and the identity of the validated pattern an object holds, so that
// tests can count the checks of one call and see what is shared.

#include <chrono>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/pattern.hpp"
#include "common/py_ref.hpp"
#include "common/module_state.hpp"
#include "common/types.hpp"
#include "factor/klu.hpp"
#include "factor/ldlt.hpp"
#include "factor/lu.hpp"
#include "factor/recycle.hpp"
#include "krylov/result.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "settings/interrupt.hpp"
#include "settings/klu_settings.hpp"
#include "settings/settings.hpp"
#include "sparse/general.hpp"
#include "symbolic/entry_frame.hpp"
#include "symbolic/klu_entry.hpp"
#include "symbolic/klu_symbolic.hpp"
#include "symbolic/supernodal_entry.hpp"
#include "symbolic/supernodal_symbolic.hpp"
#include "testing/testing.hpp"

namespace tovek::py::testing {
namespace {

using numeric::klu::KluAnalysisTimes;
using numeric::klu::KluSymbolic;

void put(PyObject* dict, const char* key, double ms) {
    PyRef v = PyRef::steal(check(PyFloat_FromDouble(ms)));
    check_status(PyDict_SetItemString(dict, key, v.get()));
}

// klu_analysis_stages(n, indptr, indices, data) -> {stage: ms}: one analysis under the default
// settings on the current pool (validate, matching, btf, order, permute, and analysis for the
// whole call), then the symbolic fill computed afresh (fill).
constexpr const char* stages_params[] = {"n", "indptr", "indices", "data"};
constexpr Signature stages_sig{"klu_analysis_stages", stages_params, 4};
PyObject* klu_analysis_stages(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<4>(stages_sig, args, nargs, kw);
        const Pattern p = Pattern::from_py(to_u64(a[0], "n"), index_array(a[1], "indptr"),
                                           index_array(a[2], "indices"));
        return symbolic::with_general_matrix(p, a[3], [&](auto& matrix, const auto&) {
            KluAnalysisTimes times;
            double total = 0.0;
            double fill = 0.0;
            auto error = heavy([&]() -> std::optional<TovekError> {
                using Clock = std::chrono::steady_clock;
                const auto t0 = Clock::now();
                auto sym = KluSymbolic::analyze(matrix, numeric::klu::KluSettings{}, times);
                const auto t1 = Clock::now();
                total = std::chrono::duration<double, std::milli>(t1 - t0).count();
                if (!sym) return std::move(sym.error());
                (void)sym->symbolic_fill_uncached();
                fill = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
                return std::nullopt;
            });
            if (error) raise_core(*error);
            PyRef d = PyRef::steal(check(PyDict_New()));
            put(d.get(), "validate", times.validate);
            put(d.get(), "matching", times.matching);
            put(d.get(), "btf", times.btf);
            put(d.get(), "order", times.order);
            put(d.get(), "permute", times.permute);
            put(d.get(), "analysis", total);
            put(d.get(), "fill", fill);
            return d.release();
        });
    });
}

// structure_checks() -> int: the structure checks of general matrices and patterns this
// module's core has run so far.
PyObject* structure_checks(PyObject*, PyObject*) noexcept {
    return guarded<PyObject*>(nullptr, [] {
        return check(PyLong_FromUnsignedLongLong(sparse::structure_checks()));
    });
}

PyObject* address(const void* p) {
    return check(PyLong_FromVoidPtr(const_cast<void*>(p)));
}

// pattern_ids(obj) -> tuple of int: the address of the validated pattern held by a `Klu` of
// this module (the kept matrix's, then the solver's), by a `KluSymbolic` (its analysis'), by an
// `Lu` or `Ldlt` (its kept matrix's) or by an `LuSymbolic` or `LdltSymbolic`.
PyObject* pattern_ids(PyObject* module, PyObject* obj) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const ModuleState& state = state_of_module(module);
        if (Py_TYPE(obj) == state.klu_symbolic_type) {
            const auto& s = value_of<symbolic::PyKluSymbolic>(obj);
            return Py_BuildValue("(N)", address(s.analysis->pattern().get()));
        }
        if (Py_TYPE(obj) == state.klu_type) {
            const auto& o = value_of<factor::KluObject>(obj);
            return std::visit(
                [](const auto& pair) {
                    return Py_BuildValue("(NN)", address(pair.kept.pattern.get()),
                                         address(pair.solver.pattern().get()));
                },
                o.any);
        }
        if (Py_TYPE(obj) == state.lu_symbolic_type) {
            const auto& s = value_of<symbolic::PyLuSymbolic>(obj);
            return Py_BuildValue("(N)", address(s.pattern.get()));
        }
        if (Py_TYPE(obj) == state.ldlt_symbolic_type) {
            const auto& s = value_of<symbolic::PyLdltSymbolic>(obj);
            return Py_BuildValue("(N)", address(s.pattern.get()));
        }
        const auto kept = [](const auto& o) {
            return std::visit(
                [](const auto& pair) {
                    return Py_BuildValue("(N)", address(pair.kept.pattern.get()));
                },
                o.any);
        };
        if (Py_TYPE(obj) == state.lu_type)
            return kept(value_of<factor::SupernodalObject<factor::LuKind>>(obj));
        if (Py_TYPE(obj) == state.ldlt_type)
            return kept(value_of<factor::SupernodalObject<factor::LdltKind>>(obj));
        raise(PyExc_TypeError, "expected a factor or analysis of _tovek_testing");
    });
}

PyMethodDef klu_methods[] = {
    fastcall("klu_analysis_stages", klu_analysis_stages,
             "klu_analysis_stages(n, indptr, indices, data)\n--\n\n"),
    {"structure_checks", structure_checks, METH_NOARGS, nullptr},
    {"pattern_ids", pattern_ids, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_klu_functions(PyObject* module) {
    ModuleState& state = state_of_module(module);
    state.settings_type = settings::make_settings_type(module);
    state.klu_settings_type = settings::make_klu_settings_type(module);
    state.interrupt_type = settings::make_interrupt_type(module);
    state.klu_type = factor::make_klu_type(module);
    state.recycle_type = factor::make_recycle_type(module);
    state.klu_symbolic_type = symbolic::make_klu_symbolic_type(module);
    state.lu_type = factor::make_lu_type(module);
    state.lu_symbolic_type = symbolic::make_lu_symbolic_type(module);
    state.ldlt_type = factor::make_ldlt_type(module);
    state.ldlt_symbolic_type = symbolic::make_ldlt_symbolic_type(module);
    state.krylov_result_type = krylov::make_krylov_result_type(module);
    check_status(PyModule_AddFunctions(module, klu_methods));
    for (PyMethodDef* def : {&symbolic::klu_factor_def, &symbolic::analyze_klu_def,
                             &symbolic::lu_factor_def, &symbolic::analyze_lu_def,
                             &symbolic::ldlt_factor_def, &symbolic::analyze_ldlt_def}) {
        PyRef name = PyRef::steal(check(PyModule_GetNameObject(module)));
        PyRef fn = PyRef::steal(check(PyCFunction_NewEx(def, module, name.get())));
        check_status(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
    }
}

}  // namespace tovek::py::testing
