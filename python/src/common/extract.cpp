/*
 * Tests Python array arguments for element type and rank and reports a refusal as a Python error.
 * array_1d is the shared test and answers a mismatch with an empty optional, so each caller picks
 * its own error text; the templates of the header build their held arguments on it. The block copy
 * and the dtype name lookup serve those templates too.
 */
#include "common/extract.hpp"

#include <string>

namespace tovek::py {

std::optional<BufferView> array_1d(PyObject* o, ElementType type) {
    auto b = BufferView::of(o);
    if (!b || b->ndim() != 1 || b->element_type() != type) return std::nullopt;
    return b;
}

void require_contiguous(const BufferView& b) {
    if (!b.contiguous()) raise(PyExc_TypeError, "The given array is not contiguous");
}

BufferView index_array(PyObject* o, const char* name) {
    auto b = array_1d(o, ElementType::Int64);
    if (!b) {
        // The failed conversion's own error, named and chained as every argument error is.
        PyErr_SetString(PyExc_TypeError, "expected a one-dimensional int64 array");
        // Must not return, since the next statement dereferences b.
        rethrow_as_argument_error(name);
    }
    return std::move(*b);
}

void unsupported_dtype() {
    raise(PyExc_ValueError,
          "unsupported dtype: expected float64, float32, complex128, or complex64");
}

void dtype_mismatch(const char* name) {
    raise(PyExc_ValueError, std::string(name) + " dtype does not match the factor dtype");
}

namespace detail {

// For a C-ordered 3 x 2 block of doubles rs is 16 and cs is 8, so element (2, 1) is read at byte
// 40 and written as value 5 of the output.
void copy_column_major(const BufferView& b, std::size_t elem_size, void* out) {
    const std::size_t rows = b.shape(0), cols = b.shape(1);
    const Py_ssize_t rs = b.stride(0), cs = b.stride(1);
    const auto esize = static_cast<Py_ssize_t>(elem_size);
    auto* dst = static_cast<unsigned char*>(out);
    const auto* base = static_cast<const unsigned char*>(b.data());
    // Fortran order without gaps: the column-major copy is the buffer itself.
    const bool fortran = (rows == 1 || rs == esize) &&
                         (cols == 1 || cs == static_cast<Py_ssize_t>(rows) * esize);
    // A dimension of extent 1 is never stepped along, so its stride may hold anything.
    if (fortran) {
        std::memcpy(dst, base, rows * cols * elem_size);
        return;
    }
    for (std::size_t j = 0; j < cols; ++j) {
        // The index is made signed first because a reversed view has a negative stride.
        const unsigned char* column = base + static_cast<Py_ssize_t>(j) * cs;
        for (std::size_t i = 0; i < rows; ++i, dst += elem_size)
            std::memcpy(dst, column + static_cast<Py_ssize_t>(i) * rs, elem_size);
    }
}

}  // namespace detail

// The size alone is ambiguous: float64 and complex64 both take 8 bytes, and the flag separates
// them.
ScalarKind scalar_kind(std::string_view name) {
    if (name == "float64" || name == "f8" || name == "d") return {8, false};
    if (name == "float32" || name == "f4" || name == "f") return {4, false};
    if (name == "complex128" || name == "c16" || name == "D") return {16, true};
    if (name == "complex64" || name == "c8" || name == "F") return {8, true};
    raise(PyExc_ValueError,
          "dtype must be 'float64', 'float32', 'complex128' or 'complex64', got '" +
              std::string(name) + "'");
}

}  // namespace tovek::py
