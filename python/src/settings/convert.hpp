#pragma once
// Conversions shared by the keyword parsers of `Settings` and `KluSettings`: the value error of a
// failed conversion, text lower-casing, the number and bool forms, and the ordering and scaling
// names.
//
// Every function runs with the GIL held. A refused value raises the Python exception named in
// its comment and throws `PythonError`; nothing is returned half-converted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "scaling/scaling_strategy.hpp"
#include "symbolic/ordering_method.hpp"

namespace tovek::py::settings {

/// Raises `ValueError("<key> must be <expected>, got <repr(value)>")`, the error of every failed
/// keyword conversion.
[[noreturn]] void bad(std::string_view key, std::string_view expected, PyObject* value);

/// The text of a `str` as UTF-8, or nothing (no Python error) for any other object and for a
/// text that has no UTF-8 form (lone surrogates).
std::optional<std::string> text_of(PyObject* value);

/// `text` with the ASCII letters A-Z lower-cased and every other byte kept.
std::string ascii_lower(std::string text);

/// The value as text with the ASCII letters A-Z lower-cased and every other character kept; a
/// value that is no text raises `bad(key, "a string", value)`.
std::string lower(std::string_view key, PyObject* value);

/// Full Unicode lower-casing of a `str`, as Python's `str.lower` does it, or nothing (no Python
/// error) when `value` is no text.
std::optional<std::string> lower_unicode(PyObject* value);

/// A non-negative integer that fits 64 bits, through `__index__` (ints, bools, NumPy integers),
/// or nothing (no Python error). Floats and text are refused.
std::optional<std::uint64_t> as_u64(PyObject* value);

/// Any object Python converts to a float (floats, ints, NumPy scalars), or nothing (no Python
/// error). No range check: infinities and NaN pass.
std::optional<double> as_f64(PyObject* value);

/// A Python `bool` or a NumPy boolean, or nothing (no Python error); 0 and 1 are refused.
std::optional<bool> as_bool(PyObject* value);

/// Calls `apply(key, value)` for each entry of the keyword dict `kwargs` (or none when null) in
/// the dict's order, skipping `None` values. A key that is no text raises the binding layer's
/// `TypeError`. Works on a snapshot of the items: applying a value can run Python code.
template <class Apply>
void for_each_keyword(PyObject* kwargs, Apply&& apply) {
    if (!kwargs) return;
    PyRef items = PyRef::steal(check(PyDict_Items(kwargs)));
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);  // borrowed, kept alive by `items`
        PyObject* key = PyTuple_GetItem(item, 0);
        PyObject* value = PyTuple_GetItem(item, 1);
        const std::string name = to_string(key, "kwargs");
        if (value == Py_None) continue;
        apply(std::string_view(name), value);
    }
}

/// The ordering named by an already lower-cased text: "auto", "amd", "amf", "rcm", and "metis",
/// "nd", "metisnd" or "metis_nd" for nested dissection. Any other name raises
/// `ValueError("ordering must be 'auto', 'amd', 'amf', 'metis' or 'rcm', got '<name>'")`.
symbolic::OrderingMethod parse_ordering(std::string_view name);

/// The built-in scaling named by an already lower-cased text ("inf_norm", "infnorm", "ruiz";
/// "one_pass", "one_pass_inf_norm", "default"; "mc64", "mc64_symmetric"; "identity", "none",
/// "off"). Any other name raises `ValueError("scaling must be 'inf_norm', 'one_pass', 'mc64' or
/// 'identity', got '<name>'")`.
scaling::ScalingStrategy parse_scaling(std::string_view name);

/// "<class_name>(k1=repr(v1), k2=repr(v2), ...)" over the items of `dict` in order: the repr
/// of both settings classes (a new reference).
PyRef keyword_repr(std::string_view class_name, PyObject* dict);

/// The export name of an ordering: "auto", "amd", "amf", "metis", "rcm".
std::string_view ordering_name(symbolic::OrderingMethod m) noexcept;

/// The export name of a scaling: "inf_norm", "one_pass", "mc64", "identity", "external".
std::string_view scaling_name(const scaling::ScalingStrategy& s) noexcept;

}  // namespace tovek::py::settings
