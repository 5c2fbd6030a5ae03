// The `Ldlt` class: the members shared with `Lu` over the six variants of an L D L^T factor,
// the inertia, and the precision-selected factorization that makes one. `solve_transpose`
// solves the same system as `solve`: the matrix is symmetric (complex symmetric, not
// Hermitian, for complex values).

#include "factor/ldlt.hpp"

#include <complex>

namespace tovek::py::factor {
namespace {

using supernodal_detail::read;

// (n_pos, n_neg, n_zero): the signs of the eigenvalues of A, read off D by Sylvester's law.
PyObject* get_inertia(PyObject* self, void*) noexcept {
    return read<LdltKind>(self, [](ModuleState&, const auto& pair) -> PyObject* {
        const auto& p = factor_solver(pair.solver).pivots();
        return check(Py_BuildValue("(KKK)", static_cast<unsigned long long>(p.n_pos),
                                   static_cast<unsigned long long>(p.n_neg),
                                   static_cast<unsigned long long>(p.n_zero)));
    });
}

// The shared rows, then `inertia`.
PyGetSetDef* ldlt_getset() {
    static PyGetSetDef rows[std::size(supernodal_common_getset<LdltKind>) + 1] = {};
    std::size_t i = 0;
    for (const PyGetSetDef& row : supernodal_common_getset<LdltKind>) {
        if (!row.name) break;
        rows[i++] = row;
    }
    rows[i] = {"inertia", get_inertia, nullptr,
               "The inertia ``(n_pos, n_neg, n_zero)``: the eigenvalue sign counts of A read\n"
               "off D (Sylvester's law).",
               nullptr};
    return rows;
}

constexpr char ldlt_doc[] =
    "A symmetric factor ``P^T A P = L D L^T`` (Bunch-Kaufman), made by ``tovek.ldlt``\n"
    "or ``LdltSymbolic.factor``: the supernodal factor, the permutation, the\n"
    "equilibration and a copy of the input lower triangle (for refinement and as\n"
    "the default Krylov operator).";

PyType_Slot ldlt_slots[] = {
    {Py_tp_doc, const_cast<char*>(ldlt_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&members::dealloc<SupernodalObject<LdltKind>>)},
    {Py_tp_repr, reinterpret_cast<void*>(&supernodal_detail::supernodal_repr<LdltKind>)},
    {Py_tp_methods, supernodal_methods<LdltKind>},
    {Py_tp_getset, ldlt_getset()},
    {0, nullptr},
};

PyType_Spec ldlt_spec = {
    "tovek.Ldlt", sizeof(Holder<SupernodalObject<LdltKind>>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, ldlt_slots,
};

}  // namespace

template <Scalar T>
LdltAny ldlt_field_factor(const numeric::ldlt::LdltSymbolic& analysis,
                          sparse::SharedLower<T> matrix,
                          const numeric::SolverSettings& settings,
                          const std::optional<std::string>& factor_dtype) {
    return field_factor<LdltKind, T>(analysis, std::move(matrix), settings, factor_dtype);
}

#define TOVEK_FIELD_FACTOR(T)                                                    \
    template LdltAny ldlt_field_factor<T>(const numeric::ldlt::LdltSymbolic&,    \
                           sparse::SharedLower<T>, const numeric::SolverSettings&, \
                           const std::optional<std::string>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_FIELD_FACTOR)
#undef TOVEK_FIELD_FACTOR

PyRef wrap_ldlt(const ModuleState& state, LdltAny value) {
    return wrap_supernodal<LdltKind>(state.ldlt_type, std::move(value));
}

PyTypeObject* make_ldlt_type(PyObject* module) { return make_type(module, &ldlt_spec); }

}  // namespace tovek::py::factor
