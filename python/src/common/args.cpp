/*
 * Turns the raw vectorcall arguments of a call into one borrowed slot per named parameter, and
 * converts single objects into C++ values. Binding takes positionals first, then keywords, then
 * looks for required parameters still empty, so a null slot is what marks a parameter as not yet
 * given. A failure leaves a Python exception set and unwinds as a C++ exception, so callers must
 * run under a guard that turns it into a failure return.
 */
#include "common/args.hpp"

#include <cstring>

#include "common/errors.hpp"

namespace tovek::py {
namespace {

std::string plural(std::size_t k, const char* word) {
    return std::to_string(k) + " " + word + (k == 1 ? "" : "s");
}

}  // namespace

// The slots must arrive null and number at least `sig.params.size()`, since a non-null slot reads
// as already bound. They take no references: the caller's argument array keeps the objects alive.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots, PyRef* kwargs) {
    const std::size_t n_params = sig.params.size();
    const auto given = static_cast<std::size_t>(nargs);
    if (given > n_params) {
        raise(PyExc_TypeError, std::string(sig.function) + "() takes at most " +
                                   plural(n_params, "positional argument") + " (" +
                                   std::to_string(given) + " given)");
    }
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];

    const Py_ssize_t n_kw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);  // borrowed
        // Vectorcall places keyword values right after the positional ones: with nargs 2, the
        // first keyword's value is args[2].
        PyObject* value = args[nargs + k];
        const char* name = check(PyUnicode_AsUTF8AndSize(key, nullptr));
        std::size_t i = 0;
        while (i < n_params && std::strcmp(sig.params[i], name) != 0) ++i;
        if (i < n_params) {
            if (slots[i]) {
                raise(PyExc_TypeError, std::string(sig.function) +
                                           "() got multiple values for argument '" + name + "'");
            }
            slots[i] = value;
            continue;
        }
        // A null `kwargs` means the signature takes no `**kwargs`, so an unknown name is an error.
        if (!kwargs) {
            raise(PyExc_TypeError, std::string(sig.function) +
                                       "() got an unexpected keyword argument '" + name + "'");
        }
        // The dict is made at the first unknown keyword and otherwise stays null. Unlike the
        // slots, it holds its own references.
        if (!*kwargs) *kwargs = PyRef::steal(check(PyDict_New()));
        check_status(PyDict_SetItem(kwargs->get(), key, value));
    }
    // This has to wait until both passes are done, because a required parameter may come by
    // position or by keyword.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (!slots[i]) {
            raise(PyExc_TypeError, std::string(sig.function) + "() missing required argument '" +
                                       sig.params[i] + "' (pos " + std::to_string(i + 1) + ")");
        }
    }
}

void bind_none(const char* function, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t n = nargs + (kwnames ? PyTuple_Size(kwnames) : 0);
    if (n != 0) {
        raise(PyExc_TypeError,
              std::string(function) + "() takes no arguments (" + std::to_string(n) + " given)");
    }
}

std::uint64_t to_u64(PyObject* o, const char* name, bool name_overflow) {
    PyRef index = PyRef::steal(PyNumber_Index(o));
    if (!index) rethrow_as_argument_error(name, name_overflow);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error value -1 converts to 2^64 - 1, which is also a valid result, so only a pending
    // exception tells the two apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        rethrow_as_argument_error(name, name_overflow);
    return v;
}

double to_f64(PyObject* o, const char* name) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is a legitimate value too, hence the second test.
    if (v == -1.0 && PyErr_Occurred()) rethrow_as_argument_error(name);
    return v;
}

std::string to_string(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) {
        // The error is set first because `rethrow_as_argument_error` rewraps the pending
        // exception.
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'",
                     type_name(o).c_str());
        rethrow_as_argument_error(name);
    }
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &size);
    if (!s) rethrow_as_argument_error(name);
    // The explicit size keeps any embedded null characters.
    return std::string(s, static_cast<std::size_t>(size));
}

std::string type_name(PyObject* o) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)),
                                                     "__name__"));
    if (!name) throw PythonError{};
    // The UTF-8 bytes belong to the `name` object, so they are copied out before it is released.
    return std::string(check(PyUnicode_AsUTF8AndSize(name.get(), nullptr)));
}

std::string repr(PyObject* o) {
    PyRef r = PyRef::steal(check(PyObject_Repr(o)));
    return std::string(check(PyUnicode_AsUTF8AndSize(r.get(), nullptr)));
}

}  // namespace tovek::py
