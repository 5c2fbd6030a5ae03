/*
 * Hands a C++ buffer to NumPy without a copy: the owner moves into a small Python object that
 * exports it through the buffer protocol, and `numpy.frombuffer` builds an array over that object.
 * The array refers to the exporter and the exporter owns the memory, so the data outlives the call
 * that made it. The exporter type must be in the module state before the first array is built.
 */
#include "common/arrays.hpp"

#include "common/errors.hpp"
#include "common/types.hpp"

namespace tovek::py {
namespace {

using OwnerBox = std::unique_ptr<BufferOwner>;

int owned_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    BufferOwner& owner = *value_of<OwnerBox>(self);
    // A zero-length buffer still needs a valid pointer.
    static char empty = 0;
    void* data = owner.bytes ? owner.data : &empty;
    // The view takes a reference to `self`, which keeps the memory alive while exported. The 0
    // marks it as writable.
    return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(owner.bytes), 0, flags);
}

PyType_Slot owned_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<OwnerBox>)},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&owned_getbuffer)},
    {0, nullptr},
};

PyType_Spec owned_spec = {
    "tovek._OwnedBuffer",
    sizeof(Holder<OwnerBox>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    owned_slots,
};

// Returns a borrowed reference; the module state keeps the owned one after the first call.
PyObject* frombuffer(ModuleState& state) {
    if (!state.numpy_frombuffer) {
        PyRef numpy = PyRef::steal(check(PyImport_ImportModule("numpy")));
        state.numpy_frombuffer = check(PyObject_GetAttrString(numpy.get(), "frombuffer"));
    }
    return state.numpy_frombuffer;
}

}  // namespace

PyTypeObject* make_owned_buffer_type(PyObject* module) { return make_type(module, &owned_spec); }

PyRef owning_array(ModuleState& state, std::unique_ptr<BufferOwner> owner, std::string_view dtype,
                   std::size_t rows, std::size_t cols, bool two_d) {
    PyRef box = wrap(state.owned_buffer_type, std::move(owner));
    PyRef dtype_name = PyRef::steal(
        check(PyUnicode_FromStringAndSize(dtype.data(), static_cast<Py_ssize_t>(dtype.size()))));
    PyRef args = PyRef::steal(check(PyTuple_Pack(2, box.get(), dtype_name.get())));
    PyRef flat = PyRef::steal(check(PyObject_Call(frombuffer(state), args.get(), nullptr)));
    // A flag decides, not `rows`, because a shape such as (0, 3) is valid.
    if (!two_d) return flat;
    return PyRef::steal(check(PyObject_CallMethod(flat.get(), "reshape", "(nn)",
                                                  static_cast<Py_ssize_t>(rows),
                                                  static_cast<Py_ssize_t>(cols))));
}

}  // namespace tovek::py
