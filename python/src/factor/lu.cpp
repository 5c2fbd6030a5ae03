// The `Lu` class: the members shared with `Ldlt` over the six variants of an LU factor, and
// the precision-selected factorization that makes one.

#include "factor/lu.hpp"

#include <complex>

namespace tovek::py::factor {
namespace {

constexpr char lu_doc[] =
    "A general factor ``P_r^T A P_c = L U`` (supernodal left-looking LU with\n"
    "threshold pivoting), made by ``tovek.lu`` or ``LuSymbolic.factor``.";

// `Lu` adds no property of its own, so the shared getter table is used directly, where `Ldlt`
// builds a longer copy. The deallocator and the size in the spec must name the same
// `SupernodalObject<LuKind>`.
PyType_Slot lu_slots[] = {
    {Py_tp_doc, const_cast<char*>(lu_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&members::dealloc<SupernodalObject<LuKind>>)},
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

// The four input scalars lead to six variants: each has a factor in its own precision, and float64
// and complex128 can also select a 32-bit twin.
template <Scalar T>
LuAny lu_field_factor(const numeric::lu::LuSymbolic& analysis, sparse::SharedGeneral<T> matrix,
                      const numeric::SolverSettings& settings,
                      const std::optional<std::string>& factor_dtype) {
    // The move passes on this call's share of the matrix.
    return field_factor<LuKind, T>(analysis, std::move(matrix), settings, factor_dtype);
}

#define TOVEK_FIELD_FACTOR(T)                                                     \
    template LuAny lu_field_factor<T>(const numeric::lu::LuSymbolic&,             \
                           sparse::SharedGeneral<T>, const numeric::SolverSettings&, \
                           const std::optional<std::string>&);
// The template body is visible only in this source, so callers elsewhere link against these
// instantiations; a scalar left out of the list would fail at link time.
TOVEK_FOR_EACH_SCALAR(TOVEK_FIELD_FACTOR)
#undef TOVEK_FIELD_FACTOR

PyRef wrap_lu(const ModuleState& state, LuAny value) {
    return wrap_supernodal<LuKind>(state.lu_type, std::move(value));
}

PyTypeObject* make_lu_type(PyObject* module) { return make_type(module, &lu_spec); }

}  // namespace tovek::py::factor
