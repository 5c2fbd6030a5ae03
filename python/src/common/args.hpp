#pragma once
// Binding call arguments to named parameters, and converting them with the module's error texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/py_ref.hpp"
#include "common/python.hpp"

namespace tovek::py {

/// The parameter list of a function or method: every parameter is positional-or-keyword; the
/// first `required` have no default; `var_keywords` collects unknown keywords (`**kwargs`).
struct Signature {
    const char* function;                  // name used in binding errors
    std::span<const char* const> params;   // parameter names in order
    std::size_t required = 0;
    bool var_keywords = false;
};

/// The bound arguments: one borrowed slot per parameter (null when omitted) and, for
/// `**kwargs` signatures, the remaining keywords in call order.
template <std::size_t N>
struct Bound {
    std::array<PyObject*, N> slot{};
    PyRef kwargs;  // a dict, or null when no extra keyword was given

    PyObject* operator[](std::size_t i) const { return slot[i]; }
    /// The slot, with an omitted argument and an explicit None both read as null.
    PyObject* given(std::size_t i) const { return slot[i] == Py_None ? nullptr : slot[i]; }
};

/// Binds a vectorcall argument list (`METH_FASTCALL | METH_KEYWORDS`) to `sig`, raising
/// `TypeError` in the interpreter's wording for missing, surplus, repeated or unknown arguments.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots, PyRef* kwargs);

template <std::size_t N>
Bound<N> bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<N> b;
    bind_arguments(sig, args, nargs, kwnames, b.slot, sig.var_keywords ? &b.kwargs : nullptr);
    return b;
}

/// Refuses any argument: "<name>() takes no arguments (<k> given)".
void bind_none(const char* function, Py_ssize_t nargs, PyObject* kwnames);

/// Converts to an unsigned 64-bit integer through `__index__`: a non-integer raises
/// `TypeError("argument '<name>': ...")`, a negative or too large one the interpreter's
/// `OverflowError`, unchanged, or with `name_overflow` as `OverflowError("argument '<name>':
/// ...")` with the interpreter's error as its cause.
std::uint64_t to_u64(PyObject* o, const char* name, bool name_overflow = false);

/// Converts to a float through `__float__` (ints and NumPy scalars too); a non-number raises
/// `TypeError("argument '<name>': ...")`.
double to_f64(PyObject* o, const char* name);

/// Converts a `str` to UTF-8; anything else raises `TypeError("argument '<name>': ...")`.
std::string to_string(PyObject* o, const char* name);

/// The object's type name, as the interpreter prints it in messages.
std::string type_name(PyObject* o);

/// `repr(o)` as UTF-8.
std::string repr(PyObject* o);

}  // namespace tovek::py
