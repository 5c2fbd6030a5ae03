// Report dictionaries of hand-made core records.

#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/pattern.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "testing/testing.hpp"

namespace tovek::py::testing {
namespace {


// "empty": a default report. "klu": stages analyze, klu-factor, then klu-refactor, with solves
// and warnings. "ldlt": 2x2 pivots, inertia and an attached estimate, no analyze stage.
Diagnostics example(const std::string& name) {
    Diagnostics d;
    // Returned before any field is set, so the test sees how the dictionary shows pure defaults.
    if (name == "empty") return d;
    if (name == "klu") {
        d.n = 1000;
        d.nnz_a = 5000;
        d.factor_nnz = 12000;
        d.threads = 2;
        // The stages are pushed in the order a real run would have them, with the refactor after
        // the first factor.
        d.push("analyze", 2.0, 0, 100);
        d.push("klu-factor", 4.0, 8000000, 200);
        d.push("klu-refactor", 1.0, 6000000, 300);
        // Designated initializers must follow the order in which the fields are declared. The ones
        // left out, such as n_supernodes and max_front, keep their defaults.
        d.decisions = {.ordering_requested = "",
                       .ordering_used = "Amd",
                       .amalgamation = "none",
                       .scaling = "row",
                       .method = "klu",
                       .btf_blocks = 3};
        d.solves = {.rhs = 4, .calls = 2, .wall_ms = 0.5, .refine_steps = 1};
        d.warnings = {"nemin ignored", "relax ignored"};
        return d;
    }
    if (name == "ldlt") {
        d.n = 10;
        d.nnz_a = 30;
        d.factor_nnz = 45;
        d.threads = 1;
        d.push("factor", 0.5, 1000, 10);
        d.decisions = {.ordering_requested = "auto",
                       .ordering_used = "Amf",
                       .amalgamation = "Renumber",
                       .scaling = "OnePassInfNorm",
                       .method = "ldlt",
                       .n_supernodes = 4,
                       .max_front = 6,
                       .tree_levels = 3};
        d.perturbed = 2;
        // The numbers fit together: five 2x2 pivots cover 5 * 2 = 10 columns, which is n, and the
        // inertia below adds up to 7 + 3 + 0 = 10 as well.
        d.two_by_two = 5;
        d.inertia = Inertia{.n_pos = 7, .n_neg = 3, .n_zero = 0};
        // factor_nnz repeats the 45 of the report itself, so estimate and result agree in this
        // example.
        d.estimate = MemoryEstimate{.value_bytes = 8,
                                                 .factor_nnz = 45,
                                                 .factor_bytes = 2500000,
                                                 .transient_peak_bytes = 3000001,
                                                 .factor_flops = 900,
                                                 .critical_path_flops = 400,
                                                 .max_level_width = 2};
        return d;
    }
    // Reached for a name that matches none of the examples, so a typo in a test raises ValueError
    // and does not pass as an empty report.
    raise(PyExc_ValueError, "no example " + name);
}

constexpr const char* name_params[] = {"name"};
constexpr Signature diagnostics_sig{"diagnostics_dict", name_params, 1};
PyObject* diagnostics_of(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<1>(diagnostics_sig, args, nargs, kw);
        const Diagnostics d = example(to_string(a[0], "name"));
        return diagnostics_dict(d).release();
    });
}

// memory_plan_dict(plan, n, indptr, indices, value_bytes), plan an 8-tuple in field order
constexpr const char* plan_params[] = {"plan", "n", "indptr", "indices", "value_bytes"};
constexpr Signature plan_sig{"memory_plan_dict", plan_params, 5};
PyObject* memory_plan_of(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<5>(plan_sig, args, nargs, kw);
        std::uint64_t f[8];
        // Items are read through the sequence protocol, so a list works as well as a tuple.
        // PySequence_GetItem returns a new reference, which the PyRef releases in each round. With
        // six items the read at i = 6 raises IndexError; items after the eighth are not read.
        for (Py_ssize_t i = 0; i < 8; ++i) {
            PyRef item = PyRef::steal(check(PySequence_GetItem(a[0], i)));
            f[i] = to_u64(item.get(), "plan");
        }
        // The fields are filled by position, so this line and the tuples in the tests depend on
        // the order in which MemoryPlan declares them.
        const MemoryPlan plan{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
        const Pattern p = Pattern::from_py(to_u64(a[1], "n"), index_array(a[2], "indptr"),
                                           index_array(a[3], "indices"));
        return memory_plan_dict(plan, p, to_u64(a[4], "value_bytes")).release();
    });
}

}  // namespace

// The table has static storage because the function objects made from it keep pointing at its
// entries.
PyMethodDef report_methods[] = {
    fastcall("diagnostics_dict", diagnostics_of, "diagnostics_dict(name)\n--\n\n"),
    fastcall("memory_plan_dict", memory_plan_of,
             "memory_plan_dict(plan, n, indptr, indices, value_bytes)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

void add_report_functions(PyObject* module) {
    // PyModule_AddFunctions returns -1 on failure, which check_status turns into an exception, so
    // create_module stops there and drops the module.
    check_status(PyModule_AddFunctions(module, report_methods));
}

}  // namespace tovek::py::testing
