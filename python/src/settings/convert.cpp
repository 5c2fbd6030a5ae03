/*
 * Converts Python keyword values to C++ values and turns the ordering and scaling enums back into
 * names. The functions returning an optional clear the error of a refused value, so a caller can
 * try another form or report it through `bad`; `lower` and the two parsers raise at once. The
 * parsers compare exact lower-case spellings, so their input must be lower-cased first. Several
 * spellings can lead to one value, which has a single export name: "nd" parses to `MetisND` and is
 * written back as "metis".
 */
#include "settings/convert.hpp"

#include <fmt/format.h>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/py_ref.hpp"

namespace tovek::py::settings {
namespace {

// A NumPy boolean counts as a bool. NumPy is never imported for this: when it is not loaded, no
// NumPy boolean can exist.
bool is_numpy_bool(PyObject* value) {
    PyRef name = PyRef::steal(check(PyUnicode_FromString("numpy")));
    // Looks only among the modules already loaded. Null may come with or without a pending error,
    // and clearing covers both.
    PyRef numpy = PyRef::steal(PyImport_GetModule(name.get()));
    if (!numpy) {
        PyErr_Clear();
        return false;
    }
    PyRef bool_type = PyRef::steal(PyObject_GetAttrString(numpy.get(), "bool_"));
    if (!bool_type) {
        PyErr_Clear();
        return false;
    }
    // Compares the exact type, so a one-element boolean array, whose type is `ndarray`, does not
    // match.
    return reinterpret_cast<PyObject*>(Py_TYPE(value)) == bool_type.get();
}

}  // namespace

// The explicit range test does not depend on the C locale and leaves the bytes of multi-byte UTF-8
// characters alone: "MÉTIS" becomes "mÉtis".
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// `expected` must read well after "must be": key "tol", "a number" and the value 'x' give "tol
// must be a number, got 'x'".
void bad(std::string_view key, std::string_view expected, PyObject* value) {
    raise(PyExc_ValueError, fmt::format("{} must be {}, got {}", key, expected, repr(value)));
}

std::optional<std::string> text_of(PyObject* value) {
    if (!PyUnicode_Check(value)) return std::nullopt;
    Py_ssize_t size = 0;
    // The pointer refers to a buffer owned by the `str` object, so the text is copied before
    // returning. Using the size keeps embedded null characters.
    const char* s = PyUnicode_AsUTF8AndSize(value, &size);
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(s, static_cast<std::size_t>(size));
}

std::string lower(std::string_view key, PyObject* value) {
    auto text = text_of(value);
    if (!text) bad(key, "a string", value);
    // `bad` does not return, so `text` holds a value here.
    return ascii_lower(std::move(*text));
}

std::optional<std::string> lower_unicode(PyObject* value) {
    // Refuses non-strings before the call below, which would raise a `TypeError` for them. Unlike
    // `ascii_lower`, this path also turns "É" into "é".
    if (!text_of(value)) return std::nullopt;
    // str.lower taken from the type, so a subclass cannot substitute its own lower-casing.
    PyRef lowered = PyRef::steal(check(PyObject_CallMethod(
        reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", value)));
    return text_of(lowered.get());
}

std::optional<std::uint64_t> as_u64(PyObject* value) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones result is ambiguous: 2^64 - 1 yields it with no error pending, while -1 yields
    // it with an `OverflowError`. Only the pending error tells them apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or above 2^64 - 1
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

std::optional<double> as_f64(PyObject* value) {
    const double v = PyFloat_AsDouble(value);
    // -1.0 is also a legitimate value, so the error state decides. An integer too large for a
    // double, such as 10**400, ends here as nothing.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::optional<bool> as_bool(PyObject* value) {
    if (PyBool_Check(value)) return value == Py_True;
    if (!is_numpy_bool(value)) return std::nullopt;
    // A NumPy boolean is never the `Py_True` object, so its truth value is asked for; a failure of
    // that call throws.
    return check_status(PyObject_IsTrue(value)) != 0;
}

symbolic::OrderingMethod parse_ordering(std::string_view name) {
    using symbolic::OrderingMethod;
    if (name == "auto") return OrderingMethod::Auto;
    if (name == "amd") return OrderingMethod::Amd;
    if (name == "amf") return OrderingMethod::Amf;
    if (name == "rcm") return OrderingMethod::Rcm;
    if (name == "metis" || name == "nd" || name == "metisnd" || name == "metis_nd")
        return OrderingMethod::MetisND;
    raise(PyExc_ValueError,
          fmt::format("ordering must be 'auto', 'amd', 'amf', 'metis' or 'rcm', got '{}'", name));
}

// `External` has no spelling here: `scaling_name` can export "external", but passing that text in
// raises.
scaling::ScalingStrategy parse_scaling(std::string_view name) {
    using scaling::ScalingStrategy;
    if (name == "inf_norm" || name == "infnorm" || name == "ruiz") return ScalingStrategy::InfNorm;
    if (name == "one_pass" || name == "one_pass_inf_norm" || name == "default")
        return ScalingStrategy::OnePassInfNorm;
    if (name == "mc64" || name == "mc64_symmetric") return ScalingStrategy::Mc64Symmetric;
    if (name == "identity" || name == "none" || name == "off") return ScalingStrategy::Identity;
    raise(PyExc_ValueError,
          fmt::format("scaling must be 'inf_norm', 'one_pass', 'mc64' or 'identity', got '{}'",
                      name));
}

PyRef keyword_repr(std::string_view class_name, PyObject* dict) {
    std::string out(class_name);
    out += '(';
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;  // borrowed
    bool first = true;
    // `PyDict_Next` walks the dict in place, so its size must not change during the loop.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!first) out += ", ";
        first = false;
        // Keys are written bare and values through `repr`, so {"a": 1, "b": "x"} for class `S`
        // gives S(a=1, b='x'). A key that is no text throws.
        out += check(PyUnicode_AsUTF8AndSize(key, nullptr));
        out += '=';
        out += repr(value);
    }
    out += ')';
    return PyRef::steal(
        check(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()))));
}

std::string_view ordering_name(symbolic::OrderingMethod m) noexcept {
    using symbolic::OrderingMethod;
    switch (m) {
        case OrderingMethod::Auto: return "auto";
        case OrderingMethod::Amd: return "amd";
        case OrderingMethod::Amf: return "amf";
        case OrderingMethod::MetisND: return "metis";
        case OrderingMethod::Rcm: return "rcm";
    }
    // Reached only for a value outside the enumerators; returning a name keeps the function
    // `noexcept`. The views refer to string literals and stay valid for the whole run.
    return "auto";
}

std::string_view scaling_name(const scaling::ScalingStrategy& s) noexcept {
    using scaling::ScalingStrategy;
    switch (s.kind()) {
        case ScalingStrategy::InfNorm: return "inf_norm";
        case ScalingStrategy::OnePassInfNorm: return "one_pass";
        case ScalingStrategy::Mc64Symmetric: return "mc64";
        case ScalingStrategy::Identity: return "identity";
        case ScalingStrategy::External: return "external";
    }
    return "one_pass";
}

}  // namespace tovek::py::settings
