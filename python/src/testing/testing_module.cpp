// `_tovek_testing`: a test-only module built from the same binding sources as `_tovek`, so the
// Python suites can reach the conversion helpers that no public function exposes yet. It is
// staged next to the package for the tests and never installed.

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <string>
#include <thread>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/gil.hpp"
#include "common/module_state.hpp"
#include "common/pattern.hpp"
#include "common/py_ref.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "testing/testing.hpp"

namespace tovek::py::testing {
namespace {

// The name comes back with its own length, so it need not end in a null byte. The new string is
// owned by the returned PyRef, and a failed creation leaves through check as an exception.
template <class T>
PyRef dtype_name() {
    const auto name = numpy_dtype<T>();
    return PyRef::steal(
        check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
}

// Calls f(T{}) for the scalar type of a dtype name ("float64", ...).
template <class F>
PyObject* visit_dtype(PyObject* name, F&& f) {
    // The value handed to f is a zero whose only use is its type: the callers take an unnamed
    // parameter and read T from it. The match is exact, so "Float64" or "f8" reaches the
    // ValueError at the end.
    const std::string s = to_string(name, "dtype");
    if (s == "float64") return f(double{});
    if (s == "complex128") return f(std::complex<double>{});
    if (s == "float32") return f(float{});
    if (s == "complex64") return f(std::complex<float>{});
    raise(PyExc_ValueError, "no scalar type " + s);
}

// PyList_New leaves the slots null and PyList_SetItem takes over the reference to each new int, so
// nothing is released by hand here. If an int cannot be made, the exception drops the partly
// filled list, which its deallocator accepts. An empty vector gives an empty list.
PyObject* list_of(const Vec<std::uint64_t>& v) {
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                       check(PyLong_FromUnsignedLongLong(v[i])));
    return list.release();
}

// The conversions are separate statements because C++ leaves the order of call arguments open.
// This way n is converted first, then indptr, then indices, and with several bad arguments the
// first of them in that order decides the error.
Pattern pattern_from(PyObject* n, PyObject* indptr, PyObject* indices) {
    const std::uint64_t size = to_u64(n, "n");
    BufferView ptr = index_array(indptr, "indptr");
    BufferView idx = index_array(indices, "indices");
    return Pattern::from_py(size, ptr, idx);
}

// The format letter O adds a reference of its own to each list, so the PyRefs still release theirs
// on return. With N the tuple would take the references over and they would be dropped twice.
PyObject* pattern_tuple(const Pattern& p) {
    PyRef ptr = PyRef::steal(list_of(p.indptr));
    PyRef idx = PyRef::steal(list_of(p.indices));
    return check(
        Py_BuildValue("(KOO)", static_cast<unsigned long long>(p.n), ptr.get(), idx.get()));
}

// pattern(n, indptr, indices) -> (n, indptr, indices) as lists
constexpr const char* pattern_params[] = {"n", "indptr", "indices"};
constexpr Signature pattern_sig{"pattern", pattern_params, 3};
// The function is noexcept, so an exception that left it would end the process. Argument binding
// therefore also happens inside guarded, which returns the given nullptr to Python when something
// in the body raises. The other hooks here follow the same shape.
PyObject* pattern(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<3>(pattern_sig, args, nargs, kw);
        return pattern_tuple(pattern_from(a[0], a[1], a[2]));
    });
}

// matrix(n, indptr, indices, data, kind=None) -> (dtype, values): an entry point's order of
// extraction: the pattern, then the value array, then, by kind, the count against the pattern
// (None), the validated general matrix ("general") or the lower-triangle matrix ("csc").
constexpr const char* matrix_params[] = {"n", "indptr", "indices", "data", "kind"};
// Five names but four required arguments: kind may be left out, which is why the body asks
// a.given(4) before it reads a[4].
constexpr Signature matrix_sig{"matrix", matrix_params, 4};
PyObject* matrix(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<5>(matrix_sig, args, nargs, kw);
        Pattern p = pattern_from(a[0], a[1], a[2]);
        // A kind that was left out becomes the empty string, which matches neither branch below,
        // so only the value count is checked.
        const std::string kind = a.given(4) ? to_string(a[4], "kind") : "";
        ModuleState& state = state_of_module(module);
        return visit_values(a[3], [&]<class T>(const VectorArg<T>& arg) -> PyObject* {
            // The count is compared before the copy, so a value array of the wrong length raises
            // without the cost of duplicating it.
            Pattern::check_values(p.nnz(), arg.size());
            Vec<T> values = arg.copy();
            if (kind == "general") {
                // Built and checked once, as the entry points do.
                sparse::GeneralCsc<T> m = p.general<T>(std::move(values));
                // The check reads the assembled matrix, so it has to run before the values are
                // moved back out of m on the next line.
                if (auto ok = sparse::CheckedGeneral<T>::check(m); !ok) raise_core(ok.error());
                values = std::move(m.values);
            } else if (kind == "csc") {
                // The values go into the matrix and come out again, so the array returned to the
                // test is what the matrix held and not the caller's input.
                values = std::move(p.csc<T>(std::move(values)).values);
            }
            PyRef arr = array1(state, std::move(values));
            // PyTuple_Pack adds its own references. The temporary from dtype_name lives until the
            // end of the whole expression, so its borrowed pointer is still valid during the call.
            return check(PyTuple_Pack(2, dtype_name<T>().get(), arr.get()));
        });
    });
}

// check_values(nnz, count)
constexpr const char* check_params[] = {"nnz", "count"};
constexpr Signature check_sig{"check_values", check_params, 2};
// Nothing is computed for the caller: None means the two counts were accepted, and a refusal
// arrives as an exception.
PyObject* check_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<2>(check_sig, args, nargs, kw);
        Pattern::check_values(to_u64(a[0], "nnz"), to_u64(a[1], "count"));
        return Py_NewRef(Py_None);
    });
}

// vector(obj, name, dtype) -> a copied 1-D array
constexpr const char* vector_params[] = {"obj", "name", "dtype"};
constexpr Signature vector_sig{"vector", vector_params, 3};
PyObject* vector_copy(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<3>(vector_sig, args, nargs, kw);
        // vector_arg gets a bare pointer to these characters, so the string is kept in this frame,
        // which outlives the lambda that uses it.
        const std::string name = to_string(a[1], "name");
        return visit_dtype(a[2], [&]<class T>(T) -> PyObject* {
            return array1(state_of_module(module), vector_arg<T>(a[0], name.c_str()).copy())
                .release();
        });
    });
}

// block(obj, name, dtype) -> (rows, cols, column-major values)
constexpr Signature block_sig{"block", vector_params, 3};
PyObject* block_copy(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<3>(block_sig, args, nargs, kw);
        const std::string name = to_string(a[1], "name");
        return visit_dtype(a[2], [&]<class T>(T) -> PyObject* {
            Block<T> b = block_arg<T>(a[0], name.c_str()).copy();
            PyRef values = array1(state_of_module(module), std::move(b.values));
            // Moving b.values out leaves b.rows and b.cols untouched, so both can still be read
            // here. The values stay a flat column-major array, and the two counts tell the test
            // how to cut it: with 3 rows, column 1 starts at index 3.
            return check(Py_BuildValue("(KKO)", static_cast<unsigned long long>(b.rows),
                                       static_cast<unsigned long long>(b.cols), values.get()));
        });
    });
}

// values_of(n, indptr, indices, data, lower) -> the object to take values from
constexpr const char* values_of_params[] = {"n", "indptr", "indices", "data", "lower"};
constexpr Signature values_of_sig{"values_of", values_of_params, 5};
PyObject* values_of(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<5>(values_of_sig, args, nargs, kw);
        Pattern p = pattern_from(a[0], a[1], a[2]);
        // PyObject_IsTrue accepts an object of any type and returns -1 when its truth test raises.
        // check_status turns that into an exception, so an error is not taken for true by the
        // comparison below.
        const int lower = check_status(PyObject_IsTrue(a[4]));
        return p.values_of(state_of_module(module), a[3], lower != 0).release();
    });
}

// scalar_kind(name) -> (bytes, complex)
constexpr const char* kind_params[] = {"name"};
constexpr Signature kind_sig{"scalar_kind", kind_params, 1};
PyObject* scalar_kind_of(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<1>(kind_sig, args, nargs, kw);
        const ScalarKind k = scalar_kind(to_string(a[0], "name"));
        // Py_True and Py_False are borrowed here, and the format letter O adds the reference that
        // the tuple keeps.
        return check(Py_BuildValue("(KO)", static_cast<unsigned long long>(k.bytes),
                                   k.complex ? Py_True : Py_False));
    });
}

// array2(block, n, nrhs): a column-major 1-D block of any value type as an (n, nrhs) array
constexpr const char* array2_params[] = {"block", "n", "nrhs"};
constexpr Signature array2_sig{"array2", array2_params, 3};
PyObject* array2_of(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<3>(array2_sig, args, nargs, kw);
        const std::uint64_t n = to_u64(a[1], "n"), nrhs = to_u64(a[2], "nrhs");
        return visit_values(a[0], [&]<class T>(const VectorArg<T>& arg) -> PyObject* {
            const Vec<T> values = arg.copy();
            std::uint64_t total = 0;
            // The product is tested for overflow first, because a wrapped one could look small: n
            // = 2^33 and nrhs = 2^31 give 2^64, which wraps to 0 and would pass the size test.
            // Without overflow, 6 values for n = 2 and nrhs = 4 fail as 6 < 8, while a block
            // longer than the product is accepted.
            if (__builtin_mul_overflow(n, nrhs, &total) || values.size() < total)
                raise(PyExc_ValueError, "block too short");
            return array2(state_of_module(module), std::span<const T>(values), n, nrhs).release();
        });
    });
}

// csc_matrix(indptr, indices, data, n)
constexpr const char* csc_params[] = {"indptr", "indices", "data", "n"};
constexpr Signature csc_sig{"csc_matrix", csc_params, 4};
PyObject* csc_matrix_of(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<4>(csc_sig, args, nargs, kw);
        const std::uint64_t n = to_u64(a[3], "n");
        // The index arrays come first in the argument list and n last, but the pattern needs n to
        // be built, so n is converted before it.
        Pattern p = Pattern::from_py(n, index_array(a[0], "indptr"), index_array(a[1], "indices"));
        return visit_values(a[2], [&]<class T>(const VectorArg<T>& arg) -> PyObject* {
            const Vec<T> values = arg.copy();
            return csc_matrix<T>(state_of_module(module), p.indptr, p.indices, values, n).release();
        });
    });
}

// core_error(kind): raises the mapped core error of one kind
constexpr const char* core_error_params[] = {"kind"};
constexpr Signature core_error_sig{"core_error", core_error_params, 1};
PyObject* core_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
    // The return type is spelled out because the lambda has no return statement: each path throws,
    // and the deduced type would be void.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto a = bind<1>(core_error_sig, args, nargs, kw);
        const std::string kind = to_string(a[0], "kind");
        if (kind == "interrupted") raise_core(TovekError::interrupted());
        if (kind == "invalid") raise_core(TovekError::invalid_input("GeneralCsc: bad"));
        if (kind == "dimension") raise_core(TovekError::dimension_mismatch(4, 0));
        // From here on plain C++ exceptions are thrown, not core errors passed to raise_core, so
        // these kinds exercise the translation done by guarded itself.
        if (kind == "internal") throw InternalError("broken invariant");
        if (kind == "memory") throw std::bad_alloc();
        // 3 << 62 sets the two top bits of a 64-bit size, which is 3 * 2^62 and above the largest
        // signed 64-bit value. A conversion through a signed type would show it as negative.
        if (kind == "allocation") throw AllocationFailure(std::size_t{3} << 62, 16);
        if (kind == "length") throw std::length_error("vector too long");
        raise(PyExc_ValueError, "no such kind");
    });
}

// heavy_waits_for_release(): runs work under `heavy` that waits (at most ten seconds) for
// another Python thread to call release(); True when it was released, which needs the GIL free.
std::atomic<bool> released{false};
PyObject* heavy_waits_for_release(PyObject*, PyObject*) noexcept {
    return guarded<PyObject*>(nullptr, [] {
        // The flag is cleared before the wait starts, so a release() left over from an earlier
        // call does not count, and neither does one made just before this line.
        released.store(false);
        const bool seen = heavy([] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The flag is atomic because this loop reads it without the GIL while another thread
            // writes it. If heavy kept the GIL, no Python thread could reach release(), and the
            // loop would run to its deadline and return false instead of hanging the test.
            while (!released.load()) {
                if (std::chrono::steady_clock::now() > until) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        });
        // This runs after heavy has returned, when the GIL is held again, as touching a Python
        // object requires.
        return Py_NewRef(seen ? Py_True : Py_False);
    });
}
// An atomic store and a new reference to None cannot throw, so this one needs no guarded.
PyObject* release(PyObject*, PyObject*) noexcept {
    released.store(true);
    return Py_NewRef(Py_None);
}


// The function objects keep pointers to these entries, so the table must live as long as the
// module, which static storage gives it. The all-null entry marks the end.
PyMethodDef extraction_methods[] = {
    fastcall("pattern", pattern, "pattern(n, indptr, indices)\n--\n\n"),
    fastcall("matrix", matrix, "matrix(n, indptr, indices, data, kind=None)\n--\n\n"),
    fastcall("check_values", check_values, "check_values(nnz, count)\n--\n\n"),
    fastcall("vector", vector_copy, "vector(obj, name, dtype)\n--\n\n"),
    fastcall("block", block_copy, "block(obj, name, dtype)\n--\n\n"),
    fastcall("values_of", values_of, "values_of(n, indptr, indices, data, lower)\n--\n\n"),
    fastcall("scalar_kind", scalar_kind_of, "scalar_kind(name)\n--\n\n"),
    fastcall("array2", array2_of, "array2(block, n, nrhs)\n--\n\n"),
    fastcall("csc_matrix", csc_matrix_of, "csc_matrix(indptr, indices, data, n)\n--\n\n"),
    fastcall("core_error", core_error, "core_error(kind)\n--\n\n"),
    {"heavy_waits_for_release", heavy_waits_for_release, METH_NOARGS, nullptr},
    {"release", release, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A module freed by plain reference counting does not pass through the collector's clear step, so
// the references in its state are dropped here as well.
void module_free(void* module) { (void)state_clear(static_cast<PyObject*>(module)); }

// The positive size makes Python allocate a zeroed ModuleState for the module. The method table is
// null because create_module adds the functions itself, and the traverse function lets the
// collector see the objects that the state holds.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tovek_testing", "Test hooks of the binding layer.",
    sizeof(ModuleState),   nullptr,          nullptr,
    state_traverse,        state_clear,      module_free,
};

}  // namespace

// The owned buffer type is stored in the state before any function is added, so no hook can be
// called without it. If a later step fails, the PyRef drops the half-built module, and module_free
// clears what the state holds by then.
PyObject* create_module() {
    PyRef module = PyRef::steal(check(PyModule_Create(&module_def)));
    state_of_module(module.get()).owned_buffer_type = make_owned_buffer_type(module.get());
    check_status(PyModule_AddFunctions(module.get(), extraction_methods));
    add_report_functions(module.get());
    add_logging_functions(module.get());
    add_klu_functions(module.get());
    return module.release();
}

}  // namespace tovek::py::testing

// The import system looks this symbol up by name, so it must be PyInit_ followed by the name in
// module_def, unmangled and exported even in a build that hides symbols by default. A failure
// inside returns null with the Python error set.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovek_testing() {
    using namespace tovek::py;
    return guarded<PyObject*>(nullptr, [] { return testing::create_module(); });
}
