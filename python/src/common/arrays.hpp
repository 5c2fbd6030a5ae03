#pragma once
// NumPy arrays that own core buffers: a small exporter object keeps the buffer alive and
// `numpy.frombuffer` wraps it without a copy.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "vec.hpp"

namespace tovek::py {

/// Type-erased owner of one contiguous buffer.
struct BufferOwner {
    virtual ~BufferOwner() = default;
    void* data = nullptr;
    std::size_t bytes = 0;
};

template <class T>
struct VecOwner final : BufferOwner {
    explicit VecOwner(Vec<T>&& v) : values(std::move(v)) {
        data = values.data();
        bytes = values.size() * sizeof(T);
    }
    Vec<T> values;
};

template <class T>
constexpr std::string_view numpy_dtype() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, std::complex<double>>) return "complex128";
    else if constexpr (std::is_same_v<T, std::complex<float>>) return "complex64";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else static_assert(sizeof(T) == 0, "no NumPy dtype for this element type");
}

/// A one-dimensional array of `dtype` owning `owner`'s buffer; when `rows` is given, reshaped
/// to (rows, bytes / itemsize / rows) in C order. Returns a new reference.
PyRef owning_array(ModuleState& state, std::unique_ptr<BufferOwner> owner, std::string_view dtype,
                   std::size_t rows = 0, std::size_t cols = 0, bool two_d = false);

/// A 1-D array that owns `values`.
template <class T>
PyRef array1(ModuleState& state, Vec<T> values) {
    return owning_array(state, std::make_unique<VecOwner<T>>(std::move(values)), numpy_dtype<T>());
}

/// A (rows, cols) C-order array that owns `values` (row-major, rows·cols entries).
template <class T>
PyRef array2(ModuleState& state, Vec<T> values, std::size_t rows, std::size_t cols) {
    return owning_array(state, std::make_unique<VecOwner<T>>(std::move(values)), numpy_dtype<T>(),
                        rows, cols, true);
}

/// Creates the exporter type; called once at module initialisation.
PyTypeObject* make_owned_buffer_type(PyObject* module);

}  // namespace tovek::py
