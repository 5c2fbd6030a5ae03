#pragma once
// Turning NumPy arguments into core-owned buffers: index arrays, value arrays of the four
// scalar types, right-hand sides as vectors and column-major blocks, and dtype names.
//
// Everything here runs with the GIL held and copies: no core object ever points into the
// memory of a Python array, so the caller may change or free its arrays once a call returns.
// Lengths are checked before copies (see `VectorArg`).

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/arrays.hpp"
#include "common/buffer.hpp"
#include "common/errors.hpp"
#include "common/python.hpp"
#include "parallel/loops.hpp"
#include "parallel/runner.hpp"
#include "parallel/touch.hpp"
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

// Every array argument is read in two steps. First its type and shape are checked and its
// length is compared with what the call expects; only then are its elements copied. Nothing
// sized by an argument is allocated before that comparison: a zero-stride view such as
// `np.broadcast_to(1.0, (2**37,))` claims a terabyte while holding eight bytes, and copying it
// first would grow the process until the system ends it. The held arguments below (`VectorArg`,
// `BlockArg`) keep the buffer without reading it; `copy` is their second step.

/// `count` value-initialised elements for `what` (a description such as "the copy of 'rhs'
/// (5 float64 values)", built only on failure). Memory that cannot be had raises
/// `MemoryError("cannot allocate {bytes} bytes for {what}")`.
template <class T, class What>
Vec<T> allocate(std::size_t count, What&& what) {
    return allocating(std::forward<What>(what), [&] { return Vec<T>(count); });
}

/// A one-dimensional array argument of element type `T`, held (a read borrow of its buffer)
/// but not yet read.
template <class T>
class VectorArg {
public:
    /// `view` must be a one-dimensional buffer of `T`'s element type; `name` names the argument
    /// in allocation failures and must outlive this object.
    VectorArg(BufferView view, const char* name) : view_(std::move(view)), name_(name) {}

    /// The number of elements, read from the shape alone.
    std::size_t size() const noexcept { return view_.shape(0); }
    /// True when the elements lie one after another (a stride of one element, or fewer than
    /// two elements).
    bool unit_stride() const noexcept {
        return size() < 2 || view_.stride(0) == static_cast<Py_ssize_t>(sizeof(T));
    }

    /// Copies the elements in index order: one block copy with a unit stride, else element by
    /// element. The caller has compared `size()` with the length the call expects. A large
    /// array with a unit stride is copied on the calling thread's pool of `workers`, in pieces,
    /// when that is more than one.
    Vec<T> copy(std::size_t workers = 1) const {
        const auto what = [&] {
            return fmt::format("the copy of '{}' ({} {} values)", name_, size(), numpy_dtype<T>());
        };
        if (workers > 1 && size() >= kCopyOnPool && unit_stride()) {
            const auto* src = static_cast<const T*>(view_.data());
            return allocating(what, [&] {
                return parallel::run_with_caller(workers, [&] {
                    Vec<T> out = parallel::zeroed<T>(size());
                    const std::size_t pieces = (size() + kCopyGrain - 1) / kCopyGrain;
                    parallel::for_each(pieces, 1, [&](std::size_t k) {
                        const std::size_t from = k * kCopyGrain;
                        const std::size_t count = std::min(kCopyGrain, size() - from);
                        std::memcpy(out.data() + from, src + from, count * sizeof(T));
                    });
                    return out;
                });
            });
        }
        Vec<T> out = allocate<T>(size(), what);
        copy_into(std::span<T>(out));
        return out;
    }

    /// The elements where they are, when they lie one after another at `T`'s alignment; the
    /// span is valid while this object holds the buffer.
    std::optional<std::span<const T>> in_place() const noexcept {
        const auto* first = static_cast<const T*>(view_.data());
        if (!unit_stride() || reinterpret_cast<std::uintptr_t>(first) % alignof(T) != 0) {
            return std::nullopt;
        }
        return std::span<const T>(first, size());
    }

    /// Copies the elements into `out`, which holds exactly `size()` elements.
    void copy_into(std::span<T> out) const {
        if (out.empty()) return;
        if (unit_stride()) {
            std::memcpy(out.data(), view_.data(), out.size() * sizeof(T));
            return;
        }
        const auto* base = static_cast<const unsigned char*>(view_.data());
        const Py_ssize_t st = view_.stride(0);
        for (std::size_t i = 0; i < out.size(); ++i)
            std::memcpy(&out[i], base + static_cast<Py_ssize_t>(i) * st, sizeof(T));
    }

private:
    // Arrays of at least this many elements may be copied on a pool; elements per piece.
    static constexpr std::size_t kCopyOnPool = std::size_t{1} << 18;
    static constexpr std::size_t kCopyGrain = 16384;

    BufferView view_;
    const char* name_;
};

/// Raises `ValueError("<name> dtype does not match the factor dtype")`.
[[noreturn]] void dtype_mismatch(const char* name);

/// A right-hand side, start vector or new value set of scalar `T`: a one-dimensional array of
/// exactly `T`'s dtype, of any memory layout, held for its length check and copy. Any other
/// object raises `dtype_mismatch(name)`.
template <class T>
VectorArg<T> vector_arg(PyObject* o, const char* name) {
    auto b = array_1d(o, element_type_of<T>());
    if (!b) dtype_mismatch(name);
    return VectorArg<T>(std::move(*b), name);
}

/// Takes `data` as the value array of a call: a one-dimensional array of float64, complex128,
/// float32 or complex64, tried in that order, else `unsupported_dtype()`. The chosen array must
/// be contiguous (`TypeError`). Calls `f(VectorArg<T>)` with the held array and returns its
/// result: the first type that fits fixes the scalar type of the whole call, and `f` checks the
/// value count before it copies.
template <class F>
decltype(auto) visit_values(PyObject* data, F&& f) {
    auto held = [&]<class T>(T, BufferView b) -> decltype(auto) {
        require_contiguous(b);
        return std::forward<F>(f)(VectorArg<T>(std::move(b), "data"));
    };
    if (auto b = array_1d(data, ElementType::Float64)) return held(double{}, std::move(*b));
    if (auto b = array_1d(data, ElementType::Complex128))
        return held(std::complex<double>{}, std::move(*b));
    if (auto b = array_1d(data, ElementType::Float32)) return held(float{}, std::move(*b));
    if (auto b = array_1d(data, ElementType::Complex64))
        return held(std::complex<float>{}, std::move(*b));
    unsupported_dtype();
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

/// A two-dimensional array argument of element type `T`, held but not yet read.
template <class T>
class BlockArg {
public:
    /// `view` must be a two-dimensional buffer of `T`'s element type; `name` as for
    /// `VectorArg`.
    BlockArg(BufferView view, const char* name) : view_(std::move(view)), name_(name) {}

    std::size_t rows() const noexcept { return view_.shape(0); }
    std::size_t cols() const noexcept { return view_.shape(1); }

    /// Copies the block column by column (one block copy when it is already column-major
    /// without gaps). The caller has compared the shape with what the call expects; the block
    /// may still be large (n rows and very many columns), and memory that cannot be had raises
    /// `MemoryError` naming the bytes.
    Block<T> copy() const {
        const std::size_t count = view_.size();
        Block<T> out{rows(), cols(), allocate<T>(count, [&] {
                         return fmt::format("the copy of '{}' ({} x {} {} values)", name_, rows(),
                                            cols(), numpy_dtype<T>());
                     })};
        if (count != 0) detail::copy_column_major(view_, sizeof(T), out.values.data());
        return out;
    }

private:
    BufferView view_;
    const char* name_;
};

/// A block argument of scalar `T`: a two-dimensional array of exactly `T`'s dtype, of any
/// memory layout, held for its shape check and copy. Any other object raises
/// `dtype_mismatch(name)`.
template <class T>
BlockArg<T> block_arg(PyObject* o, const char* name) {
    auto b = BufferView::of(o);
    if (!b || b->ndim() != 2 || b->element_type() != element_type_of<T>()) dtype_mismatch(name);
    return BlockArg<T>(std::move(*b), name);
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

/// Calls `f(T{})` for the scalar type `T` a dtype name selects, with the names and the error of
/// `scalar_kind`; every call of `f` must return the same type.
template <class F>
decltype(auto) visit_scalar(std::string_view name, F&& f) {
    const ScalarKind kind = scalar_kind(name);
    if (kind.complex) {
        if (kind.bytes == 16) return std::forward<F>(f)(std::complex<double>{});
        return std::forward<F>(f)(std::complex<float>{});
    }
    if (kind.bytes == 8) return std::forward<F>(f)(double{});
    return std::forward<F>(f)(float{});
}

}  // namespace tovek::py
