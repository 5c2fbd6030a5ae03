#include "common/results.hpp"

#include "common/errors.hpp"

namespace tovek::py {
namespace detail {

PyRef int64_array(ModuleState& state, std::span<const std::uint64_t> indices) {
    Vec<std::int64_t> out(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) out[i] = static_cast<std::int64_t>(indices[i]);
    return array1(state, std::move(out));
}

PyRef call_csc_matrix(ModuleState& state, PyRef values, PyRef row_idx, PyRef col_ptr,
                      std::uint64_t n) {
    if (!state.scipy_csc_matrix) {
        PyRef sparse = PyRef::steal(check(PyImport_ImportModule("scipy.sparse")));
        state.scipy_csc_matrix = check(PyObject_GetAttrString(sparse.get(), "csc_matrix"));
    }
    PyRef arrays =
        PyRef::steal(check(PyTuple_Pack(3, values.get(), row_idx.get(), col_ptr.get())));
    PyRef shape = PyRef::steal(check(Py_BuildValue("(KK)", static_cast<unsigned long long>(n),
                                                   static_cast<unsigned long long>(n))));
    return PyRef::steal(check(
        PyObject_CallFunctionObjArgs(state.scipy_csc_matrix, arrays.get(), shape.get(), nullptr)));
}

}  // namespace detail
}  // namespace tovek::py
