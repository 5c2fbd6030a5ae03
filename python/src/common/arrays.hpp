#pragma once
// NumPy arrays that own core buffers: a small exporter object keeps the buffer alive and
// `numpy.frombuffer` wraps it without a copy.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "error.hpp"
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

/// The solutions of `nrhs` right-hand sides as a new (n, nrhs) C-order array: `block` holds
/// them column-major (value i of column j at j·n + i, at least n·nrhs values). One transposing
/// pass into a fresh zeroed buffer that the array then owns; shape (n, 1) for one column and
/// an empty (n, nrhs) array when either is 0.
template <class T>
PyRef array2(ModuleState& state, std::span<const T> block, std::size_t n, std::size_t nrhs) {
    std::size_t total = 0;
    TOVEK_CHECK(!__builtin_mul_overflow(n, nrhs, &total) && block.size() >= total,
                "A solution block holds n times nrhs values.");
    Vec<T> rows(total);
    // An empty block may still have a huge column count: nothing to copy then.
    if (total != 0)
        for (std::size_t j = 0; j < nrhs; ++j)
            for (std::size_t i = 0; i < n; ++i) rows[i * nrhs + j] = block[j * n + i];
    return owning_array(state, std::make_unique<VecOwner<T>>(std::move(rows)), numpy_dtype<T>(),
                        n, nrhs, true);
}

/// Creates the exporter type; called once at module initialisation.
PyTypeObject* make_owned_buffer_type(PyObject* module);

}  // namespace tovek::py
