// Stage times of the KLU analysis for the benchmarks: the analysis of a matrix with the time of
// each of its stages, and the time of its symbolic fill.

#include <chrono>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/pattern.hpp"
#include "common/py_ref.hpp"
#include "common/types.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "symbolic/entry_frame.hpp"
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

PyMethodDef klu_methods[] = {
    fastcall("klu_analysis_stages", klu_analysis_stages,
             "klu_analysis_stages(n, indptr, indices, data)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_klu_functions(PyObject* module) {
    check_status(PyModule_AddFunctions(module, klu_methods));
}

}  // namespace tovek::py::testing
