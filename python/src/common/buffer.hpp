#pragma once
// Reading arrays from Python through the buffer protocol (no NumPy C API).

#include <cstddef>
#include <cstring>
#include <optional>

#include "common/python.hpp"
#include "vec.hpp"

namespace tovek::py {

/// Element types the module understands, from the buffer's format and item size.
enum class ElementType { Float64, Complex128, Float32, Complex64, Int64, Int32, Other };

/// A held buffer of a Python object, released in the destructor. Only native byte order
/// counts as a known element type.
class BufferView {
public:
    /// The object's buffer, or nothing (and no Python error) when it exports none.
    static std::optional<BufferView> of(PyObject* o);

    BufferView(BufferView&& other) noexcept;
    BufferView& operator=(BufferView&&) = delete;
    BufferView(const BufferView&) = delete;
    ~BufferView();

    ElementType element_type() const noexcept { return type_; }
    int ndim() const noexcept { return view_.ndim; }
    std::size_t shape(int axis) const noexcept;
    /// Stride of `axis` in bytes.
    Py_ssize_t stride(int axis) const noexcept;
    /// Total number of elements.
    std::size_t size() const noexcept;
    /// True when the elements lie in C order without gaps.
    bool c_contiguous() const noexcept;
    /// True when the elements lie in C or Fortran order without gaps (the same for one axis).
    bool contiguous() const noexcept;

    const void* data() const noexcept { return view_.buf; }

private:
    BufferView() = default;
    Py_buffer view_{};
    bool held_ = false;
    ElementType type_ = ElementType::Other;
};

}  // namespace tovek::py
