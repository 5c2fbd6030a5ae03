/*
 * Turns the core's reports and memory figures into nested Python dicts, and index arrays into the
 * inputs of a SciPy matrix. Small converters make one owned object per value, `DictBuilder`
 * collects them, and the section builders feed `diagnostics_dict`. The memory plan is first raised
 * by what the Python objects hold, then reported. All of it calls the interpreter, so the GIL must
 * be held; `PyRef` releases partial results when an exception leaves midway.
 */
#include "common/results.hpp"

#include <string_view>

#include "common/errors.hpp"
#include "common/gil.hpp"

namespace tovek::py {
namespace {


// The unsigned conversion keeps counts of 2^63 and above positive, so a sum saturated at 2^64 - 1
// appears as exactly that integer.
PyRef py_int(std::uint64_t v) {
    return PyRef::steal(check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v))));
}
PyRef py_float(double v) { return PyRef::steal(check(PyFloat_FromDouble(v))); }
// The length is passed along, so the view needs no terminating null. The bytes must be valid
// UTF-8, or the conversion fails.
PyRef py_str(std::string_view s) {
    return PyRef::steal(
        check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}
// `Py_None` comes without a reference of our own, so one is added here for the `PyRef` destructor
// to give back; `steal` would release a reference never taken.
PyRef py_none() { return PyRef::borrow(Py_None); }

// A dict filled in key order (dicts keep insertion order).
class DictBuilder {
public:
    DictBuilder() : dict_(PyRef::steal(check(PyDict_New()))) {}
    DictBuilder& put(const char* key, const PyRef& value) {
        // The dict takes its own reference and does not consume the caller's, so callers can pass
        // temporaries. Putting a key twice would replace the value but keep the first position.
        check_status(PyDict_SetItemString(dict_.get(), key, value.get()));
        return *this;
    }
    // Moves the dict out and leaves the builder empty, so this must be the last call on it.
    PyRef done() { return std::move(dict_); }

private:
    PyRef dict_;
};

PyRef stage_list(const std::vector<StageReport>& stages) {
    // Growing from an empty list means there are no unfilled slots if a conversion throws halfway.
    // Append adds its own reference, and `stage` drops its own at the end of each pass.
    PyRef list = PyRef::steal(check(PyList_New(0)));
    for (const auto& s : stages) {
        PyRef stage = DictBuilder()
                          .put("name", py_str(s.name))
                          .put("wall_ms", py_float(s.wall_ms))
                          .put("flops", py_int(s.flops))
                          .put("bytes", py_int(s.bytes))
                          .done();
        check_status(PyList_Append(list.get(), stage.get()));
    }
    return list;
}

PyRef decisions_dict(const Decisions& d) {
    return DictBuilder()
        .put("ordering_requested", py_str(d.ordering_requested))
        .put("ordering_used", py_str(d.ordering_used))
        .put("amalgamation", py_str(d.amalgamation))
        .put("scaling", py_str(d.scaling))
        .put("method", py_str(d.method))
        .put("n_supernodes", py_int(d.n_supernodes))
        .put("max_front", py_int(d.max_front))
        .put("tree_levels", py_int(d.tree_levels))
        .put("btf_blocks", py_int(d.btf_blocks))
        .done();
}

PyRef numeric_dict(const Diagnostics& d) {
    // Stays None unless the report carries an inertia; then it becomes the tuple (positive,
    // negative, zero). The tuple holds its own references, so the three locals can release theirs.
    PyRef inertia = py_none();
    if (d.inertia) {
        PyRef pos = py_int(d.inertia->n_pos), neg = py_int(d.inertia->n_neg),
              zero = py_int(d.inertia->n_zero);
        inertia = PyRef::steal(check(PyTuple_Pack(3, pos.get(), neg.get(), zero.get())));
    }
    // Presence is tested, not the value: a two-by-two count of 0 is reported as 0, and only an
    // absent one as None.
    return DictBuilder()
        .put("perturbed", py_int(d.perturbed))
        .put("two_by_two", d.two_by_two ? py_int(*d.two_by_two) : py_none())
        .put("inertia", inertia)
        .done();
}

PyRef string_list(const std::vector<std::string>& items) {
    PyRef list = PyRef::steal(check(PyList_New(0)));
    // The temporary string lives until the end of the full expression, so it outlasts the append
    // that takes the list's own reference.
    for (const auto& s : items) check_status(PyList_Append(list.get(), py_str(s).get()));
    return list;
}

PyRef rates_dict(const Rates& r) {
    return DictBuilder()
        .put("analyze_mdof_s", py_float(r.analyze_mdof_s))
        .put("factor_mdof_s", py_float(r.factor_mdof_s))
        .put("factor_gflops", py_float(r.factor_gflops))
        .put("factor_mnnz_s", py_float(r.factor_mnnz_s))
        .put("total_mdof_s", py_float(r.total_mdof_s))
        .put("solve_mdof_s", py_float(r.solve_mdof_s))
        .done();
}

}  // namespace

PyRef diagnostics_dict(const Diagnostics& d) {
    // Both counts become doubles before the division, so 250 factor entries over 100 matrix
    // entries give 2.5 and not 2. The zero case avoids an infinity or NaN in the report.
    const double fill = d.nnz_a == 0 ? 0.0
                                     : static_cast<double>(d.factor_nnz) /
                                           static_cast<double>(d.nnz_a);
    PyRef solves = DictBuilder()
                       .put("calls", py_int(d.solves.calls))
                       .put("rhs", py_int(d.solves.rhs))
                       .put("wall_ms", py_float(d.solves.wall_ms))
                       .put("refine_steps", py_int(d.solves.refine_steps))
                       .done();
    return DictBuilder()
        .put("n", py_int(d.n))
        .put("nnz_a", py_int(d.nnz_a))
        .put("factor_nnz", py_int(d.factor_nnz))
        .put("fill_ratio", py_float(fill))
        .put("threads", py_int(d.threads))
        .put("stages", stage_list(d.stages))
        .put("total_ms", py_float(d.total_ms()))
        .put("decisions", decisions_dict(d.decisions))
        .put("numeric", numeric_dict(d))
        .put("solves", solves)
        .put("warnings", string_list(d.warnings))
        .put("rates", rates_dict(d.rates()))
        .put("estimate", d.estimate ? memory_estimate_dict(*d.estimate) : py_none())
        .put("summary", py_str(d.summary()))
        .done();
}

PyRef memory_plan_dict(MemoryPlan plan, const Pattern& pattern,
                       std::uint64_t value_bytes) {
    // Capacity counts, not size, because reserved slots occupy memory too. With 4 and 5 slots the
    // pattern takes 8 * 9 = 72 bytes. `false` makes each factor count its own pattern copy.
    return memory_plan_dict(
        plan, pattern.n, pattern.nnz(),
        mul_sat(8, add_sat(pattern.indptr.capacity(), pattern.indices.capacity())), false,
        value_bytes);
}

// `plan` is a by-value copy, so the additions do not reach the caller's plan. They must all come
// before the dict is built, because `resident` and the reported fields read the raised figures.
PyRef memory_plan_dict(MemoryPlan plan, std::uint64_t n, std::uint64_t nnz,
                       std::uint64_t pattern_bytes, bool shared_pattern,
                       std::uint64_t value_bytes) {
    // The pattern the analysis object keeps.
    plan.analysis_bytes = add_sat(plan.analysis_bytes, pattern_bytes);
    // The matrix a factor object keeps: a value per entry, and unless it shares the analysed
    // pattern its own copy of it (a row index per entry, n + 1 pointers).
    const std::uint64_t matrix_copy =
        shared_pattern ? mul_sat(nnz, value_bytes)
                       : add_sat(mul_sat(nnz, add_sat(value_bytes, 8)), mul_sat(add_sat(n, 1), 8));
    // For n = 3, nnz = 5 and 8-byte values the copy is 5 * 16 + 4 * 8 = 112 bytes, or 5 * 8 = 40
    // with a shared pattern. It is added to the lasting size and to the peak alike.
    plan.factor_bytes = add_sat(plan.factor_bytes, matrix_copy);
    plan.factor_peak_bytes = add_sat(plan.factor_peak_bytes, matrix_copy);
    // The result array of one solve.
    plan.solve_bytes =
        add_sat(plan.solve_bytes, mul_sat(mul_sat(n, value_bytes), plan.nrhs));

    // What stays allocated between calls: the analysis with its growth, one factor and the kept
    // bytes. The factor peak and the solve bytes are left out.
    std::uint64_t resident = add_sat(plan.analysis_bytes, plan.analysis_growth_bytes);
    resident = add_sat(add_sat(resident, plan.factor_bytes), plan.kept_bytes);
    return DictBuilder()
        .put("threads", py_int(plan.threads))
        .put("nrhs", py_int(plan.nrhs))
        .put("peak_bytes", py_int(plan.peak_bytes()))
        .put("resident_bytes", py_int(resident))
        .put("analysis_bytes", py_int(plan.analysis_bytes))
        .put("analysis_growth_bytes", py_int(plan.analysis_growth_bytes))
        .put("factor_bytes", py_int(plan.factor_bytes))
        .put("factor_peak_bytes", py_int(plan.factor_peak_bytes))
        .put("solve_bytes", py_int(plan.solve_bytes))
        .put("kept_bytes", py_int(plan.kept_bytes))
        .done();
}

PyRef memory_estimate_dict(const MemoryEstimate& e) {
    // The megabyte figures divide as doubles, so 2,500,000 bytes read 2.5; the exact byte counts
    // stand beside them.
    return DictBuilder()
        .put("value_bytes", py_int(e.value_bytes))
        .put("factor_nnz", py_int(e.factor_nnz))
        .put("factor_bytes", py_int(e.factor_bytes))
        .put("factor_mb", py_float(static_cast<double>(e.factor_bytes) / 1e6))
        .put("transient_peak_bytes", py_int(e.transient_peak_bytes))
        .put("transient_peak_mb", py_float(static_cast<double>(e.transient_peak_bytes) / 1e6))
        .put("factor_flops", py_int(e.factor_flops))
        .put("critical_path_flops", py_int(e.critical_path_flops))
        .done();
}

namespace detail {

PyRef int64_array(ModuleState& state, std::span<const std::uint64_t> indices) {
    Vec<std::int64_t> out(indices.size());
    // The cast does not check the range: an index must be below 2^63 to stay non-negative.
    for (std::size_t i = 0; i < indices.size(); ++i) out[i] = static_cast<std::int64_t>(indices[i]);
    return array1(state, std::move(out));
}

PyRef call_csc_matrix(ModuleState& state, PyRef values, PyRef row_idx, PyRef col_ptr,
                      std::uint64_t n) {
    // The class is looked up once per module state. If the import or the lookup fails, the field
    // stays null and the next call tries again.
    if (!state.scipy_csc_matrix) {
        PyRef sparse = PyRef::steal(
            check(call_python([] { return PyImport_ImportModule("scipy.sparse"); })));
        // The state keeps the new reference from the attribute lookup as a raw pointer, so no
        // `PyRef` may own it here; the module reference is released at the end of the block.
        state.scipy_csc_matrix = check(PyObject_GetAttrString(sparse.get(), "csc_matrix"));
    }
    // SciPy reads this tuple as (data, indices, indptr), so the order matters.
    PyRef arrays =
        PyRef::steal(check(PyTuple_Pack(3, values.get(), row_idx.get(), col_ptr.get())));
    // `K` reads an unsigned long long from the variable arguments, hence the casts. The shape is
    // given because SciPy would otherwise infer the row count from the largest index and lose
    // empty rows at the end.
    PyRef shape = PyRef::steal(check(Py_BuildValue("(KK)", static_cast<unsigned long long>(n),
                                                   static_cast<unsigned long long>(n))));
    return PyRef::steal(check(call_python([&] {
        return PyObject_CallFunctionObjArgs(state.scipy_csc_matrix, arrays.get(), shape.get(),
                                            nullptr);
    })));
}

}  // namespace detail
}  // namespace tovek::py
