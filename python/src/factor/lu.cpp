// The `Lu` class: the members shared with `Ldlt` over the six variants of an LU factor, and
// the precision-selected factorization that makes one.

#include "factor/lu.hpp"

#include <complex>

namespace tovek::py::factor {
namespace {

constexpr char lu_doc[] =
    "A general factor ``P_r^T A P_c = L U`` (supernodal left-looking LU with\n"
    "threshold pivoting), made by ``tovek.lu`` or ``LuSymbolic.factor``.";

PyType_Slot lu_slots[] = {
    {Py_tp_doc, const_cast<char*>(lu_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&supernodal_detail::supernodal_dealloc<LuKind>)},
    {Py_tp_repr, reinterpret_cast<void*>(&supernodal_detail::supernodal_repr<LuKind>)},
    {Py_tp_methods, supernodal_methods<LuKind>},
    {Py_tp_getset, supernodal_common_getset<LuKind>},
    {0, nullptr},
};

PyType_Spec lu_spec = {
    "tovek.Lu", sizeof(Holder<SupernodalObject<LuKind>>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, lu_slots,
};

}  // namespace

const char LuKind::diagnostics_doc[] =
    "diagnostics($self)\n--\n\n"
    "The factorization report as a dict: ``stages`` (name, wall_ms, flops, bytes per\n"
    "phase), ``decisions`` (ordering, scaling, method, supernode counts), ``numeric``\n"
    "(perturbed pivots, 2x2 pivots, inertia), ``solves`` (accumulated solve calls,\n"
    "right-hand sides, wall time, refinement steps), ``warnings`` (settings ignored on\n"
    "this path), the throughput ``rates`` (``analyze_mdof_s``, ``factor_mdof_s``,\n"
    "``factor_gflops``, ``factor_mnnz_s``, ``total_mdof_s``, ``solve_mdof_s``), the\n"
    "a-priori ``estimate`` and a one-line ``summary``. A factor stored in float32\n"
    "reports its 32-bit solver and the solves run through it.";

template <Scalar T>
LuAny lu_field_factor(const numeric::lu::LuSymbolic& analysis, sparse::GeneralCsc<T> matrix,
                      const numeric::SolverSettings& settings,
                      const std::optional<std::string>& factor_dtype) {
    return field_factor<LuKind, T>(analysis, std::move(matrix), settings, factor_dtype);
}

template LuAny lu_field_factor<double>(const numeric::lu::LuSymbolic&, sparse::GeneralCsc<double>,
                                       const numeric::SolverSettings&,
                                       const std::optional<std::string>&);
template LuAny lu_field_factor<float>(const numeric::lu::LuSymbolic&, sparse::GeneralCsc<float>,
                                      const numeric::SolverSettings&,
                                      const std::optional<std::string>&);
template LuAny lu_field_factor<std::complex<double>>(
    const numeric::lu::LuSymbolic&, sparse::GeneralCsc<std::complex<double>>,
    const numeric::SolverSettings&, const std::optional<std::string>&);
template LuAny lu_field_factor<std::complex<float>>(
    const numeric::lu::LuSymbolic&, sparse::GeneralCsc<std::complex<float>>,
    const numeric::SolverSettings&, const std::optional<std::string>&);

PyRef wrap_lu(const ModuleState& state, LuAny value) {
    return wrap_supernodal<LuKind>(state.lu_type, std::move(value));
}

PyTypeObject* make_lu_type(PyObject* module) { return make_type(module, &lu_spec); }

}  // namespace tovek::py::factor
