// The `KrylovResult` class: a final heap type with five read-only attributes, the mapping
// length and subscript hooks, iteration over its 5-tuple and a repr. It answers no sequence
// hook, so NumPy does not mistake it for a sequence.
//
// It holds no reference that could lead back to itself (a numeric array and a float or a
// float64 array), so it takes no part in cycle collection.

#include "krylov/result.hpp"

#include <string>
#include <string_view>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/types.hpp"

namespace tovek::py::krylov {
namespace {

// The C++ value stored inside each Python object. The member order matters twice: `make_result`
// fills it by position, and `field` exposes the same order to Python. The two PyRef members own
// their references.
struct ResultObject {
    PyRef x;
    bool converged = false;
    std::size_t iters = 0;
    PyRef final_res;
    std::string stop;
};

// Makes no type check of its own: it relies on `self` being a `KrylovResult`, which holds for the
// slots and getters of this type.
ResultObject& result_of(PyObject* self) noexcept { return value_of<ResultObject>(self); }

// Builds a new str on each access, from pointer and length rather than a terminating null.
PyObject* py_stop(const ResultObject& r) {
    return check(
        PyUnicode_FromStringAndSize(r.stop.data(), static_cast<Py_ssize_t>(r.stop.size())));
}

// The field at position i of the 5-tuple view (a new reference).
PyObject* field(const ResultObject& r, int i) {
    // Callers keep `i` within 0 to 4, since anything outside 0 to 3 lands on `stop`: the getters
    // fix it at compile time, the subscript checks its range and the iterator loops below 5.
    switch (i) {
        case 0: return Py_NewRef(r.x.get());
        case 1: return Py_NewRef(r.converged ? Py_True : Py_False);
        case 2: return check(PyLong_FromSize_t(r.iters));
        case 3: return Py_NewRef(r.final_res.get());
        default: return py_stop(r);
    }
}

// The position is a template argument, so the closure pointer that CPython passes to a getter
// stays unused.
template <int I>
PyObject* get_field(PyObject* self, void*) noexcept {
    return guarded<PyObject*>(nullptr, [&] { return field(result_of(self), I); });
}

// Must agree with the number of positions in `field`, the wrap and bound in `result_subscript` and
// the tuple size in `result_iter`.
Py_ssize_t result_length(PyObject*) noexcept { return 5; }

PyObject* result_subscript(PyObject* self, PyObject* key) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Accepts whatever implements `__index__`, such as a NumPy integer. A float or a slice is
        // refused with a TypeError, so `r[0:2]` does not work.
        PyRef index = PyRef::steal(check(PyNumber_Index(key)));
        long long i = PyLong_AsLongLong(index.get());
        // -1 is both a legal index and the failure value, so only the pending error tells them
        // apart. An integer too large for long long leaves here as an OverflowError, not an
        // IndexError.
        if (i == -1 && PyErr_Occurred()) throw PythonError{};
        // Python-style negative indexing: -1 becomes 4 (`stop`) and -5 becomes 0 (`x`), while -6
        // becomes -1 and is refused below, as is 5.
        if (i < 0) i += 5;
        if (i < 0 || i > 4) raise(PyExc_IndexError, "KrylovResult index out of range");
        return field(result_of(self), static_cast<int>(i));
    });
}

// Unpacking goes through here: a temporary tuple is filled and its iterator returned.
PyObject* result_iter(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const ResultObject& r = result_of(self);
        PyRef tuple = PyRef::steal(check(PyTuple_New(5)));
        // PyTuple_SetItem takes over the new reference from `field` even when it fails, so nothing
        // has to be released here.
        for (int i = 0; i < 5; ++i) check_status(PyTuple_SetItem(tuple.get(), i, field(r, i)));
        // The iterator holds its own reference to the tuple, which therefore survives the release
        // of `tuple` at the end of this scope.
        return check(PyObject_GetIter(tuple.get()));
    });
}

PyObject* result_repr(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const ResultObject& r = result_of(self);
        // Leaves out `x`, whose text could be long. A run that used up its budget might read
        // `KrylovResult(converged=False, iters=400, final_res=0.5, stop='max_iter')`. For a block
        // solve `final_res` prints as an array.
        const std::string text = "KrylovResult(converged=" +
                                 std::string(r.converged ? "True" : "False") +
                                 ", iters=" + std::to_string(r.iters) +
                                 ", final_res=" + repr(r.final_res.get()) + ", stop='" + r.stop +
                                 "')";
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// Carries no signature line, since Python code cannot construct the class.
constexpr char result_doc[] =
    "Outcome of an iterative solve.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "x : ndarray\n"
    "    The iterate (``n`` or ``n x nrhs``).\n"
    "converged : bool\n"
    "    Whether the residual target was met.\n"
    "iters : int\n"
    "    Iterations (matrix-vector products) run.\n"
    "final_res : float or ndarray\n"
    "    Final relative residual (one value per column for block solves).\n"
    "stop : str\n"
    "    ``'converged'``, ``'max_iter'``, ``'breakdown'`` or ``'stalled'``.\n"
    "\n"
    "Unpacks as the 5-tuple ``(x, converged, iters, final_res, stop)``.";

// The null setters make the attributes read-only: assignment raises AttributeError. Descriptors
// keep pointers into this table, so it must have static storage; the all-null entry ends it.
PyGetSetDef result_getset[] = {
    {"x", get_field<0>, nullptr, nullptr, nullptr},
    {"converged", get_field<1>, nullptr, nullptr, nullptr},
    {"iters", get_field<2>, nullptr, nullptr, nullptr},
    {"final_res", get_field<3>, nullptr, nullptr, nullptr},
    {"stop", get_field<4>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `no_constructor` takes the place of the `__new__` that would be inherited from object, leaving
// `make_result` to create instances. The zero entry ends the list.
PyType_Slot result_slots[] = {
    {Py_tp_doc, const_cast<char*>(result_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<ResultObject>)},
    {Py_tp_getset, result_getset},
    {Py_mp_length, reinterpret_cast<void*>(&result_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(&result_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(&result_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
    {0, nullptr},
};

// The size is that of the Holder, which wraps the value together with the Python object header.
// Leaving out Py_TPFLAGS_BASETYPE is what forbids subclassing.
PyType_Spec result_spec = {
    "tovek.KrylovResult", sizeof(Holder<ResultObject>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, result_slots,
};

}  // namespace

namespace detail {

// Takes the type from the module state, so `krylov_result_type` must be set before the first solve
// finishes. The stop text is copied into a string that the object owns.
PyRef make_result(ModuleState& state, PyRef x, bool converged, std::size_t iters,
                  PyRef final_res, numeric::krylov::StopReason stop) {
    const std::string_view text = numeric::krylov::stop_text(stop);
    return wrap(state.krylov_result_type,
                ResultObject{std::move(x), converged, iters, std::move(final_res),
                             std::string(text)});
}

}  // namespace detail

// Makes a new heap type on each call, so the caller has to keep the one it gets for `make_result`
// to use.
PyTypeObject* make_krylov_result_type(PyObject* module) {
    return make_type(module, &result_spec);
}

}  // namespace tovek::py::krylov
