/*
 * Copies a CSC pattern from NumPy index arrays into unsigned vectors, and later checks that a
 * matrix passed for its values has that same pattern. from_py does the first, with lengths and
 * signs checked on the way. values_of does the second: it lets a helper of the Python package
 * bring the matrix into canonical form, compares shape and indices with the stored ones, and hands
 * back the value array. Errors leave as C++ exceptions with the Python error set.
 */
#include "common/pattern.hpp"

#include <atomic>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/extract.hpp"
#include "parallel/loops.hpp"
#include "parallel/runner.hpp"
#include "parallel/touch.hpp"

namespace tovek::py {
namespace {

// Index arrays of at least this many entries are copied on a pool of more than one worker;
// entries per piece of that copy.
constexpr std::size_t kCopyOnPool = std::size_t{1} << 18;
// The smallest array that goes to a pool, 262144 entries, makes 16 such pieces.
constexpr std::size_t kCopyGrain = 16384;

// Copies a contiguous int64 buffer into unsigned words in one pass; a negative entry stops it.
// A large buffer with more than one worker is copied on the calling thread's pool of
// `workers`, in pieces; a negative entry anywhere raises after the copy, with the same text.
Vec<std::uint64_t> unsigned_indices(const BufferView& b, std::size_t workers) {
    const std::size_t len = b.shape(0);
    const auto* src = static_cast<const unsigned char*>(b.data());
    // Steps by 8 bytes whatever the stride, so the buffer must be contiguous; memcpy keeps the
    // load valid at an unaligned address.
    const auto entry = [&](std::size_t i) {
        std::int64_t v;
        std::memcpy(&v, src + i * sizeof v, sizeof v);
        return v;
    };
    if (workers > 1 && len >= kCopyOnPool) {
        Vec<std::uint64_t> out;
        std::atomic<bool> negative{false};
        parallel::run_with_caller(workers, [&] {
            out = parallel::zeroed<std::uint64_t>(len);
            parallel::for_each(len, kCopyGrain, [&](std::size_t i) {
                const std::int64_t v = entry(i);
                // The flag only ever goes from false to true, so relaxed order is enough. Raising
                // waits until the loop is over, since the workers must not touch Python's error
                // state.
                if (v < 0) negative.store(true, std::memory_order_relaxed);
                out[i] = static_cast<std::uint64_t>(v);
            });
        });
        if (negative.load(std::memory_order_relaxed))
            raise(PyExc_ValueError, "negative index in the CSC pattern");
        return out;
    }
    Vec<std::uint64_t> out(len);
    for (std::size_t i = 0; i < len; ++i) {
        const std::int64_t v = entry(i);
        if (v < 0) raise(PyExc_ValueError, "negative index in the CSC pattern");
        out[i] = static_cast<std::uint64_t>(v);
    }
    return out;
}

// True when the contiguous int64 buffer holds exactly `expected`.
bool same_indices(const BufferView& b, std::span<const std::uint64_t> expected) {
    // Equal lengths first, as the loop below is bounded by expected alone.
    if (b.shape(0) != expected.size()) return false;
    const auto* src = static_cast<const unsigned char*>(b.data());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::int64_t v;
        std::memcpy(&v, src + i * sizeof v, sizeof v);
        // The sign is tested before the cast, which would turn -1 into 2^64 - 1.
        if (v < 0 || static_cast<std::uint64_t>(v) != expected[i]) return false;
    }
    return true;
}

// PyNumber_Index admits integer-like objects such as NumPy integers and refuses floats.
std::uint64_t shape_entry(PyObject* shape, Py_ssize_t i) {
    PyRef item = PyRef::steal(check(PySequence_GetItem(shape, i)));
    PyRef index = PyRef::steal(check(PyNumber_Index(item.get())));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones value is both the error mark and a valid result, so only a pending Python error
    // tells them apart. A negative entry ends here as an OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return v;
}

// Returns a borrowed reference; the module state owns the helper. A failed import or lookup throws
// before the slot is assigned, so the next call tries again.
PyObject* package_helper(ModuleState& state, bool lower) {
    PyObject*& slot = lower ? state.package_lower_csc : state.package_full_csc;
    if (!slot) {
        PyRef package =
            PyRef::steal(check(call_python([] { return PyImport_ImportModule("tovek"); })));
        slot = check(PyObject_GetAttrString(package.get(), lower ? "_lower_csc" : "_full_csc"));
    }
    return slot;
}

// `M.<name>.astype("int64")` as a one-dimensional int64 array.
BufferView canonical_indices(PyObject* matrix, const char* name, PyRef& keep) {
    PyRef attr = PyRef::steal(check(PyObject_GetAttrString(matrix, name)));
    // The caller's keep holds the converted array beyond this call. The conversion lets indices of
    // another width, such as SciPy's int32, be compared as int64.
    keep = PyRef::steal(check(PyObject_CallMethod(attr.get(), "astype", "s", "int64")));
    auto b = array_1d(keep.get(), ElementType::Int64);
    if (!b) {
        raise(PyExc_TypeError,
              std::string("canonical ") + name + " is not a one-dimensional int64 array");
    }
    return std::move(*b);
}

}  // namespace

Pattern Pattern::from_py(std::uint64_t n, const BufferView& indptr, const BufferView& indices,
                         std::size_t workers) {
    require_contiguous(indptr);
    require_contiguous(indices);
    // In 64 bits n = 2^64 - 1 would wrap to an expected length of 0 and accept an empty indptr.
    const unsigned __int128 expected = static_cast<unsigned __int128>(n) + 1;
    if (indptr.shape(0) != expected) {
        raise(PyExc_ValueError,
              fmt::format("indptr has length {}, expected n + 1 = {}", indptr.shape(0), expected));
    }
    Pattern p;
    // Contiguity was established above, which unsigned_indices relies on.
    p.indptr = unsigned_indices(indptr, workers);
    p.indices = unsigned_indices(indices, workers);
    p.n = n;
    return p;
}

void Pattern::check_values(std::uint64_t nnz, std::uint64_t values) {
    if (values != nnz) {
        raise(PyExc_ValueError,
              fmt::format("data length {} does not match the pattern nnz {}", values, nnz));
    }
}

// Returns data itself when it has no indptr attribute, leaving its dtype and length unchecked
// here; otherwise returns the data array of the canonical matrix. The flag lower chooses which
// package helper builds that matrix, and indptr and indices must come from a pattern of the same
// form.
PyRef Pattern::values_of(ModuleState& state, PyObject* data, bool lower, std::uint64_t n,
                         std::span<const std::uint64_t> indptr,
                         std::span<const std::uint64_t> indices) {
    // A value array has no `indptr`; only the attribute's absence means "not a matrix".
    PyRef probe = PyRef::steal(PyObject_GetAttrString(data, "indptr"));
    if (!probe) {
        // Another error, raised for instance inside a property, is passed on instead of being
        // taken for a plain array.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        return PyRef::borrow(data);
    }
    PyObject* helper = package_helper(state, lower);
    // The lambda captures only references, as call_python wants nothing in it that needs a
    // cleanup; the result gets its owner after the call has returned.
    PyRef matrix = PyRef::steal(check(
        call_python([&] { return PyObject_CallFunctionObjArgs(helper, data, nullptr); })));

    PyRef shape = PyRef::steal(check(PyObject_GetAttrString(matrix.get(), "shape")));
    if (!PyTuple_Check(shape.get()) || PyTuple_Size(shape.get()) != 2)
        raise(PyExc_TypeError, "matrix shape is not a pair of integers");
    const std::uint64_t rows = shape_entry(shape.get(), 0);
    const std::uint64_t cols = shape_entry(shape.get(), 1);
    if (rows != n || cols != n) {
        raise(PyExc_ValueError,
              fmt::format("matrix is {}x{}, the analyzed pattern is {}x{}", rows, cols, n, n));
    }

    // Declared before the views, so the arrays are released after the buffers that read them.
    PyRef ptr_owner, idx_owner;
    BufferView ptr = canonical_indices(matrix.get(), "indptr", ptr_owner);
    BufferView idx = canonical_indices(matrix.get(), "indices", idx_owner);
    require_contiguous(ptr);
    require_contiguous(idx);
    // Values are matched to the pattern by position alone, so the order counts too: row indices 2,
    // 0 do not match a stored 0, 2.
    if (!same_indices(ptr, indptr) || !same_indices(idx, indices)) {
        raise(PyExc_ValueError,
              "the matrix has a different sparsity pattern than the one that was analyzed (same "
              "positions, any values, are required; re-analyze for a new pattern)");
    }
    return PyRef::steal(check(PyObject_GetAttrString(matrix.get(), "data")));
}

}  // namespace tovek::py
