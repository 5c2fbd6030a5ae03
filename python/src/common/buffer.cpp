/*
 * Acquires a Python object's buffer, classifies its elements once, and then answers questions
 * about shape and layout from the stored view. The `held_` flag records which instance must give
 * the export back; a move hands that duty to the destination.
 */
#include "common/buffer.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/exiting.hpp"

namespace tovek::py {
namespace {

// Needs both the format code and the item size to agree: "<d" with 8 bytes gives Float64, while
// ">d" gives Other. A null format means unsigned bytes under the buffer protocol, which also ends
// as Other.
ElementType classify(const char* format, Py_ssize_t itemsize) {
    std::string_view f = format ? format : "B";
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<' || f[0] == '>' || f[0] == '!')) {
        if (f[0] == '>' || f[0] == '!') return ElementType::Other;  // non-native on little endian
        f.remove_prefix(1);
    }
    if (f == "d" && itemsize == 8) return ElementType::Float64;
    if (f == "f" && itemsize == 4) return ElementType::Float32;
    if (f == "Zd" && itemsize == 16) return ElementType::Complex128;
    if (f == "Zf" && itemsize == 8) return ElementType::Complex64;
    // The width of codes such as "l" depends on the platform, so the item size picks the type.
    if (f == "q" || f == "l" || f == "i" || f == "n") {
        if (itemsize == 8) return ElementType::Int64;
        if (itemsize == 4) return ElementType::Int32;
    }
    return ElementType::Other;
}

}  // namespace

std::optional<BufferView> BufferView::of(PyObject* o) {
    BufferView b;
    // This request accepts read-only and strided exporters, so callers must check contiguity
    // before walking the data linearly.
    if (PyObject_GetBuffer(o, &b.view_, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    b.held_ = true;
    b.type_ = classify(b.view_.format, b.view_.itemsize);
    return std::optional<BufferView>(std::move(b));
}

BufferView::BufferView(BufferView&& other) noexcept
    : view_(other.view_), held_(std::exchange(other.held_, false)), type_(other.type_) {}

BufferView::~BufferView() {
    // Leaks the export on a thread that the exiting interpreter is ending (`may_release_python`).
    if (held_ && may_release_python()) PyBuffer_Release(&view_);
}

std::size_t BufferView::shape(int axis) const noexcept {
    // A zero-dimensional buffer is a single element and has no shape array to index.
    if (view_.ndim == 0) return 1;
    return static_cast<std::size_t>(view_.shape[axis]);
}

Py_ssize_t BufferView::stride(int axis) const noexcept {
    if (view_.ndim == 0) return view_.itemsize;
    return view_.strides ? view_.strides[axis] : view_.itemsize;
}

std::size_t BufferView::size() const noexcept {
    // Starting from 1 makes a zero-dimensional buffer count one element; shape (3, 4) gives 12,
    // and a zero axis gives 0.
    std::size_t n = 1;
    for (int a = 0; a < view_.ndim; ++a) n *= static_cast<std::size_t>(view_.shape[a]);
    return n;
}

bool BufferView::c_contiguous() const noexcept {
    return PyBuffer_IsContiguous(&view_, 'C') != 0;
}

bool BufferView::contiguous() const noexcept { return PyBuffer_IsContiguous(&view_, 'A') != 0; }

}  // namespace tovek::py
