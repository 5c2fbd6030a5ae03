#pragma once
// Core results as Python objects: sparse factors as SciPy matrices and the report
// dictionaries, whose keys, key order, value types and units are the module's public format.

#include <complex>
#include <cstdint>
#include <span>

#include "common/arrays.hpp"
#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "vec.hpp"

namespace tovek::py {

namespace detail {
/// `scipy.sparse.csc_matrix((values, row_idx, col_ptr), (n, n))` of three owning arrays.
PyRef call_csc_matrix(ModuleState& state, PyRef values, PyRef row_idx, PyRef col_ptr,
                      std::uint64_t n);
/// Copies unsigned indices into a new owning int64 array.
PyRef int64_array(ModuleState& state, std::span<const std::uint64_t> indices);
}  // namespace detail

/// A square compressed-column matrix (a KLU factor) as a `scipy.sparse.csc_matrix`: one copy
/// each of the values (the factor's dtype), the row indices and the column pointers (int64),
/// in that order. SciPy is imported on first use; its exceptions (SciPy missing included)
/// pass through. Returns a new reference.
template <class T>
PyRef csc_matrix(ModuleState& state, std::span<const std::uint64_t> col_ptr,
                 std::span<const std::uint64_t> row_idx, std::span<const T> values,
                 std::uint64_t n) {
    PyRef v = array1(state, Vec<T>(values.begin(), values.end()));
    PyRef r = detail::int64_array(state, row_idx);
    PyRef c = detail::int64_array(state, col_ptr);
    return detail::call_csc_matrix(state, std::move(v), std::move(r), std::move(c), n);
}

}  // namespace tovek::py
