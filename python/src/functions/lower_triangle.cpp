// `lower_triangle(n, indptr, indices, data)`: the lower triangle (row >= column) of a square CSC
// matrix, in the index and value types it came in. The fast path of the package's
// lower-triangle extraction for canonical matrices; it builds no core matrix, keeps the GIL
// and only copies a suffix of every column.
//
// Checks run in a fixed order: index types, contiguity of indptr then indices, the value type
// and its contiguity, then the shape of the arrays. Row indices are not examined beyond the
// split search: they are neither compared with n nor tested for order or duplicates.

#include "functions/lower_triangle.hpp"

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/module_state.hpp"
#include "common/types.hpp"

namespace tovek::py {
namespace {

template <class I, class T>
struct LowerTriangle {
    Vec<I> indptr;
    Vec<I> indices;
    Vec<T> data;
};

// Element `i` of a contiguous buffer, read without assuming the buffer is aligned for `V`.
template <class V>
V load(const void* base, std::size_t i) {
    V v;
    std::memcpy(&v, static_cast<const unsigned char*>(base) + i * sizeof(V), sizeof(V));
    return v;
}

// The start of column j's lower part within indices[begin, end): the partition point of the
// column's rows for "row < j", by a binary search that halves the remaining range each step.
// For a column sorted ascending this is its first row >= j; for an unsorted one it is simply
// where this search ends.
template <class I>
std::size_t split_point(const void* indices, std::size_t begin, std::size_t end, I j) {
    const std::size_t len = end - begin;
    if (len == 0) return begin;
    std::size_t base = 0, size = len;
    while (size > 1) {
        const std::size_t half = size / 2;
        if (load<I>(indices, begin + base + half) < j) base += half;
        size -= half;
    }
    return begin + base + (load<I>(indices, begin + base) < j ? 1 : 0);
}

// Cuts the lower suffix out of every column, or nothing when the arrays are malformed: wrong
// lengths, a negative, decreasing or misplaced column pointer, or a column number or output
// count that does not fit I. One pass converts indptr, one binary search per column finds the
// split, one pass builds the new pointers and one bulk copy per column fills the outputs,
// which are allocated once at their final size.
template <class I, class T>
std::optional<LowerTriangle<I, T>> lower_suffixes(std::uint64_t n, const BufferView& indptr,
                                                  const BufferView& indices,
                                                  const BufferView& data) {
    constexpr auto i_max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    if (indptr.shape(0) != static_cast<unsigned __int128>(n) + 1) return std::nullopt;
    const std::size_t nnz = indices.shape(0);
    if (data.shape(0) != nnz) return std::nullopt;

    Vec<std::uint64_t> p(n + 1);
    for (std::size_t j = 0; j <= n; ++j) {
        const I v = load<I>(indptr.data(), j);
        if (v < 0) return std::nullopt;
        p[j] = static_cast<std::uint64_t>(v);
    }
    if (p[0] != 0 || p[n] != nnz) return std::nullopt;
    for (std::size_t j = 0; j < n; ++j)
        if (p[j] > p[j + 1]) return std::nullopt;

    Vec<std::uint64_t> split(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (j > i_max) return std::nullopt;
        split[j] = split_point<I>(indices.data(), p[j], p[j + 1], static_cast<I>(j));
    }

    // new_indptr[j + 1] = new_indptr[j] + (p[j + 1] - split[j]), each value a valid I.
    LowerTriangle<I, T> out;
    out.indptr.resize(n + 1);
    std::uint64_t total = 0;
    for (std::size_t j = 0; j < n; ++j) {
        total += p[j + 1] - split[j];
        if (total > i_max) return std::nullopt;
        out.indptr[j + 1] = static_cast<I>(total);
    }

    out.indices.resize(total);
    out.data.resize(total);
    const auto* idx = static_cast<const unsigned char*>(indices.data());
    const auto* val = static_cast<const unsigned char*>(data.data());
    std::size_t at = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t len = p[j + 1] - split[j];
        if (len == 0) continue;
        std::memcpy(out.indices.data() + at, idx + split[j] * sizeof(I), len * sizeof(I));
        std::memcpy(out.data.data() + at, val + split[j] * sizeof(T), len * sizeof(T));
        at += len;
    }
    return out;
}

template <class I, class T>
PyObject* lower_triangle_as(ModuleState& state, std::uint64_t n, const BufferView& indptr,
                            const BufferView& indices, const BufferView& data) {
    auto lower = lower_suffixes<I, T>(n, indptr, indices, data);
    if (!lower) raise(PyExc_ValueError, "lower_triangle: malformed CSC arrays");
    PyRef new_indptr = array1(state, std::move(lower->indptr));
    PyRef new_indices = array1(state, std::move(lower->indices));
    PyRef new_data = array1(state, std::move(lower->data));
    return check(PyTuple_Pack(3, new_indptr.get(), new_indices.get(), new_data.get()));
}

template <class I>
PyObject* lower_triangle_index(ModuleState& state, std::uint64_t n, const BufferView& indptr,
                               const BufferView& indices, PyObject* data) {
    require_contiguous(indptr);
    require_contiguous(indices);
    if (auto d = array_1d(data, ElementType::Float64)) {
        require_contiguous(*d);
        return lower_triangle_as<I, double>(state, n, indptr, indices, *d);
    }
    if (auto d = array_1d(data, ElementType::Complex128)) {
        require_contiguous(*d);
        return lower_triangle_as<I, std::complex<double>>(state, n, indptr, indices, *d);
    }
    if (auto d = array_1d(data, ElementType::Float32)) {
        require_contiguous(*d);
        return lower_triangle_as<I, float>(state, n, indptr, indices, *d);
    }
    if (auto d = array_1d(data, ElementType::Complex64)) {
        require_contiguous(*d);
        return lower_triangle_as<I, std::complex<float>>(state, n, indptr, indices, *d);
    }
    raise(PyExc_ValueError,
          "lower_triangle: data must be float32, float64, complex64 or complex128");
}

constexpr const char* lower_triangle_params[] = {"n", "indptr", "indices", "data"};
constexpr Signature lower_triangle_sig{"lower_triangle", lower_triangle_params, 4};

PyObject* lower_triangle(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto a = bind<4>(lower_triangle_sig, args, nargs, kwnames);
        const std::uint64_t n = to_u64(a[0], "n");
        ModuleState& state = state_of_module(module);

        auto ptr32 = array_1d(a[1], ElementType::Int32);
        auto idx32 = array_1d(a[2], ElementType::Int32);
        if (ptr32 && idx32)
            return lower_triangle_index<std::int32_t>(state, n, *ptr32, *idx32, a[3]);
        auto ptr64 = array_1d(a[1], ElementType::Int64);
        auto idx64 = array_1d(a[2], ElementType::Int64);
        if (ptr64 && idx64)
            return lower_triangle_index<std::int64_t>(state, n, *ptr64, *idx64, a[3]);
        raise(PyExc_ValueError,
              "lower_triangle: indptr and indices must both be int32 or both int64");
    });
}

}  // namespace

PyMethodDef lower_triangle_def = {
    "lower_triangle",
    as_pycfunction(lower_triangle),
    METH_FASTCALL | METH_KEYWORDS,
    "lower_triangle(n, indptr, indices, data)\n"
    "--\n"
    "\n"
    "Lower triangle of a canonical `n x n` CSC matrix as `(indptr, indices,\n"
    "data)`, in the index and value types it came in. The fast path of the\n"
    "Python package's lower-triangle extraction; `_lower_csc` keeps the SciPy\n"
    "route for matrices that are not in canonical format.",
};

}  // namespace tovek::py
