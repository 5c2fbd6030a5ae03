/*
 * Implements the Python object that carries deflation vectors from one solve to the next: a
 * variant over four scalar types plus a busy flag. The getters and the repr go through `read`,
 * which refuses a busy state and then visits the variant; `clear` makes the same test itself
 * because it needs mutable access. A solve takes the state through `RecycleHold`, whose lifetime
 * brackets the time the flag is set. Objects start in `new_recycle`, and the slot tables at the
 * end tie these functions to the Python type.
 */
#include "factor/recycle.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/types.hpp"

namespace tovek::py::factor {
namespace {

struct RecycleObject {
    explicit RecycleObject(RecycleAny value) : any(std::move(value)) {}

    bool busy = false;  // a recycled solve holds the state; read and written under the GIL only
    RecycleAny any;
};

RecycleObject& recycle_of(PyObject* self) noexcept { return value_of<RecycleObject>(self); }

// The state for a read, refused while a solve holds it.
const RecycleAny& readable(PyObject* self) {
    const RecycleObject& o = recycle_of(self);
    // This tests the flag without setting it, so the returned reference is good only while the
    // caller keeps the GIL.
    if (o.busy) raise(PyExc_RuntimeError, "Already mutably borrowed");
    return o.any;
}

// `f` must compile for all four scalar spaces. `readable` is called inside `guarded` because this
// function is noexcept: a refusal has to end as a null return, not as an escaping exception.
template <class Read>
PyObject* read(PyObject* self, Read&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return std::visit([&](const auto& space) -> PyObject* { return f(space); },
                          readable(self));
    });
}

template <class Space>
std::string_view dtype_of(const Space&) {
    // The name comes from the static element type of `u`, so a space without vectors still reports
    // its dtype.
    return numpy_dtype<typename decltype(Space::u)::value_type>();
}

PyObject* get_k(PyObject* self, void*) noexcept {
    return read(self, [](const auto& s) { return check(PyLong_FromSize_t(s.k)); });
}

PyObject* get_active(PyObject* self, void*) noexcept {
    return read(self, [](const auto& s) { return check(PyLong_FromSize_t(s.active)); });
}

PyObject* get_dtype(PyObject* self, void*) noexcept {
    return read(self, [](const auto& s) {
        const std::string_view d = dtype_of(s);
        // A string_view need not end in a null byte, hence the explicit length.
        return check(PyUnicode_FromStringAndSize(d.data(), static_cast<Py_ssize_t>(d.size())));
    });
}

PyObject* recycle_repr(PyObject* self) noexcept {
    return read(self, [](const auto& s) {
        const std::string text =
            fmt::format("Recycle(k={}, active={}, dtype='{}')", s.k, s.active, dtype_of(s));
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// Drops the vectors: the buffer stays allocated, `k` and the dtype stay.
PyObject* clear(PyObject* self, PyObject*) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        RecycleObject& o = recycle_of(self);
        // A running solve rewrites these vectors without the GIL, so clearing them now would race
        // with it.
        if (o.busy) raise(PyExc_RuntimeError, "Already borrowed");
        std::visit([](auto& space) { space.clear(); }, o.any);
        Py_RETURN_NONE;
    });
}

constexpr char recycle_doc[] =
    "Deflation-subspace carrier for the ``gmres`` sweeps of the factor classes,\n"
    "created by ``handle.recycle(k)``. It holds up to ``k`` recycle vectors across\n"
    "calls (harvested Ritz vectors of the preconditioned operator), so that a\n"
    "sequence of related solves converges in fewer iterations than cold or warm\n"
    "starts.\n\n"
    "Attributes\n"
    "----------\n"
    "k : int\n"
    "    Target subspace dimension.\n"
    "active : int\n"
    "    Vectors currently held.\n"
    "dtype : str\n"
    "    Scalar field, matching the handle that created it.";

// The null setters make the three attributes read-only from Python.
PyGetSetDef recycle_getset[] = {
    {"k", get_k, nullptr, nullptr, nullptr},
    {"active", get_active, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef recycle_methods[] = {
    {"clear", clear, METH_NOARGS,
     "clear($self)\n--\n\nDrop the held vectors (the next solve starts cold)."},
    {nullptr, nullptr, 0, nullptr},
};

// The dealloc slot must name the same value type that `new_recycle` emplaces.
PyType_Slot recycle_slots[] = {
    {Py_tp_doc, const_cast<char*>(recycle_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<RecycleObject>)},
    {Py_tp_getset, recycle_getset},
    {Py_tp_methods, recycle_methods},
    {Py_tp_repr, reinterpret_cast<void*>(&recycle_repr)},
    {0, nullptr},
};

// The basic size covers the whole holder, as the C++ value lives inside the Python object. Without
// the base-type flag, Python code cannot subclass it.
PyType_Spec recycle_spec = {
    "tovek.Recycle", sizeof(Holder<RecycleObject>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, recycle_slots,
};

}  // namespace

template <Scalar T>
PyRef new_recycle(const ModuleState& state, std::size_t k) {
    numeric::krylov::recycle::RecycleSpace<T> space;
    // `T` picks the variant alternative here, and nothing in this file replaces it later.
    space.k = k;
    return emplace<RecycleObject>(state.recycle_type, RecycleAny(std::move(space)));
}

template PyRef new_recycle<double>(const ModuleState&, std::size_t);
template PyRef new_recycle<float>(const ModuleState&, std::size_t);
template PyRef new_recycle<std::complex<double>>(const ModuleState&, std::size_t);
template PyRef new_recycle<std::complex<float>>(const ModuleState&, std::size_t);

RecycleHold::RecycleHold(PyObject* recycle) {
    RecycleObject& o = recycle_of(recycle);
    // Throwing before the flag is set matters: the destructor does not run for a failed
    // constructor, so the first holder's mark survives.
    if (o.busy) raise(PyExc_RuntimeError, "Already borrowed");
    o.busy = true;
    object_ = PyRef::borrow(recycle);
}

// The body runs before `object_` is destroyed, so the object is still alive when its flag is
// cleared.
RecycleHold::~RecycleHold() { recycle_of(object_.get()).busy = false; }

RecycleAny& RecycleHold::state() noexcept { return recycle_of(object_.get()).any; }

PyTypeObject* make_recycle_type(PyObject* module) { return make_type(module, &recycle_spec); }

}  // namespace tovek::py::factor
