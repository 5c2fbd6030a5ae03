#pragma once
// Turning NumPy arguments into core-owned buffers: index arrays, value arrays of the four
// scalar types, right-hand sides as vectors and column-major blocks, and dtype names.
//
// Everything here runs with the GIL held and copies: no core object ever points into the
// memory of a Python array, so the caller may change or free its arrays once a call returns.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/buffer.hpp"
#include "common/errors.hpp"
#include "common/python.hpp"
#include "vec.hpp"

namespace tovek::py {

/// The element type a scalar `T` is read from.
template <class T>
constexpr ElementType element_type_of() {
    if constexpr (std::is_same_v<T, double>) return ElementType::Float64;
    else if constexpr (std::is_same_v<T, std::complex<double>>) return ElementType::Complex128;
    else if constexpr (std::is_same_v<T, float>) return ElementType::Float32;
    else if constexpr (std::is_same_v<T, std::complex<float>>) return ElementType::Complex64;
    else if constexpr (std::is_same_v<T, std::int64_t>) return ElementType::Int64;
    else if constexpr (std::is_same_v<T, std::int32_t>) return ElementType::Int32;
    else static_assert(sizeof(T) == 0, "no element type for this scalar");
}

/// The object's buffer when it is a one-dimensional array of element type `type`, else nothing.
std::optional<BufferView> array_1d(PyObject* o, ElementType type);

/// Raises `TypeError("The given array is not contiguous")` unless `b` is C- or
/// Fortran-contiguous.
void require_contiguous(const BufferView& b);

/// An index argument (`indptr`, `indices`) as a one-dimensional int64 array; anything else
/// raises `TypeError("argument '<name>': ...")`. Contiguity is checked later, by its user.
BufferView index_array(PyObject* o, const char* name);

/// Raises the error of a value array of none of the four scalar types:
/// `ValueError("unsupported dtype: expected float64, float32, complex128, or complex64")`.
[[noreturn]] void unsupported_dtype();

/// Copies a contiguous one-dimensional buffer of element type `T`.
template <class T>
Vec<T> copy_contiguous(const BufferView& b) {
    Vec<T> out(b.shape(0));
    if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * sizeof(T));
    return out;
}

/// Takes `data` as the value array of a call: a one-dimensional array of float64, complex128,
/// float32 or complex64, tried in that order, else `unsupported_dtype()`. The chosen array must
/// be contiguous (`TypeError`). Calls `f(Vec<T>)` with the copied values and returns its result;
/// the first type that fits fixes the scalar type of the whole call.
template <class F>
decltype(auto) visit_values(PyObject* data, F&& f) {
    if (auto b = array_1d(data, ElementType::Float64)) {
        require_contiguous(*b);
        return std::forward<F>(f)(copy_contiguous<double>(*b));
    }
    if (auto b = array_1d(data, ElementType::Complex128)) {
        require_contiguous(*b);
        return std::forward<F>(f)(copy_contiguous<std::complex<double>>(*b));
    }
    if (auto b = array_1d(data, ElementType::Float32)) {
        require_contiguous(*b);
        return std::forward<F>(f)(copy_contiguous<float>(*b));
    }
    if (auto b = array_1d(data, ElementType::Complex64)) {
        require_contiguous(*b);
        return std::forward<F>(f)(copy_contiguous<std::complex<float>>(*b));
    }
    unsupported_dtype();
}

/// Raises `ValueError("<name> dtype does not match the factor dtype")`.
[[noreturn]] void dtype_mismatch(const char* name);

/// A right-hand side, start vector or new value set of scalar `T`: a one-dimensional array of
/// exactly `T`'s dtype, of any memory layout, copied in index order. Any other object raises
/// `dtype_mismatch(name)`.
template <class T>
Vec<T> vector(PyObject* o, const char* name) {
    auto b = array_1d(o, element_type_of<T>());
    if (!b) dtype_mismatch(name);
    if (b->shape(0) < 2 || b->stride(0) == static_cast<Py_ssize_t>(sizeof(T)))
        return copy_contiguous<T>(*b);
    return b->template copy_1d<T>();
}

/// A block of right-hand sides: `rows` x `cols` values in column-major order.
template <class T>
struct Block {
    std::size_t rows = 0;
    std::size_t cols = 0;
    Vec<T> values;
};

namespace detail {
/// Copies a two-dimensional buffer of `elem_size`-byte elements into `out` in column-major
/// order, following both strides.
void copy_column_major(const BufferView& b, std::size_t elem_size, void* out);
}  // namespace detail

/// A block argument of scalar `T`: a two-dimensional array of exactly `T`'s dtype, of any
/// memory layout, copied column by column. Any other object raises `dtype_mismatch(name)`.
/// Checking the shape against a factor is the caller's task; `rows` x `cols` may exceed
/// the factor's n x nrhs range only through a zero dimension (the copy is then empty).
template <class T>
Block<T> block(PyObject* o, const char* name) {
    auto b = BufferView::of(o);
    if (!b || b->ndim() != 2 || b->element_type() != element_type_of<T>()) dtype_mismatch(name);
    Block<T> out{b->shape(0), b->shape(1), Vec<T>(b->size())};
    if (!out.values.empty()) detail::copy_column_major(*b, sizeof(T), out.values.data());
    return out;
}

/// What a dtype name selects: the bytes per value and whether the type is complex.
struct ScalarKind {
    std::size_t bytes;
    bool complex;
};

/// The scalar type named by a dtype name, compared exactly ("float64", "f8", "d", ...);
/// any other name raises `ValueError("dtype must be 'float64', 'float32', 'complex128' or
/// 'complex64', got '<name>'")`.
ScalarKind scalar_kind(std::string_view name);

}  // namespace tovek::py
