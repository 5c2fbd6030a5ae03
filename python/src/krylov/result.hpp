#pragma once
// `KrylovResult`: the outcome of every iterative solve the module offers, and the two builders
// that turn the core's result records into it.

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/arrays.hpp"
#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "numeric/krylov/block_gmres.hpp"
#include "numeric/krylov/result.hpp"

namespace tovek::py::krylov {

namespace detail {
/// Keeps the block solver's residual vector alive behind a NumPy array (taken over, not copied).
struct VectorOwner final : BufferOwner {
    explicit VectorOwner(std::vector<double>&& v) : values(std::move(v)) {
        data = values.data();
        bytes = values.size() * sizeof(double);
    }
    std::vector<double> values;
};

/// A new `KrylovResult` object from its five fields; `x` and `final_res` are taken over.
PyRef make_result(ModuleState& state, PyRef x, bool converged, std::size_t iters,
                  PyRef final_res, numeric::krylov::StopReason stop);
}  // namespace detail

/// The result of a single-vector solve: `x` takes over the record's solution buffer (no copy),
/// `final_res` becomes a float. GIL held. Returns a new reference.
template <Scalar T>
PyRef single(ModuleState& state, numeric::krylov::KrylovResult<T> r) {
    PyRef x = array1(state, std::move(r.x));
    PyRef res = PyRef::steal(check(PyFloat_FromDouble(r.final_res)));
    return detail::make_result(state, std::move(x), r.converged, r.iters, std::move(res), r.stop);
}

/// The result of a block solve of `nrhs` columns of order `n`: `x` is one transposing copy into
/// a C-order (n, nrhs) array, `final_res` a float64 array of the per-column residuals. GIL held.
/// Returns a new reference.
template <Scalar T>
PyRef blocked(ModuleState& state, numeric::krylov::block::BlockKrylovResult<T> r, std::size_t n,
              std::size_t nrhs) {
    PyRef x = array2<T>(state, std::span<const T>(r.x), n, nrhs);
    r.x = Vec<T>();  // the values now live only in the copy
    PyRef res = owning_array(state, std::make_unique<detail::VectorOwner>(std::move(r.final_res)),
                             "float64");
    return detail::make_result(state, std::move(x), r.converged, r.iters, std::move(res), r.stop);
}

/// Builds the `KrylovResult` type of `module` (a new reference).
PyTypeObject* make_krylov_result_type(PyObject* module);

}  // namespace tovek::py::krylov
