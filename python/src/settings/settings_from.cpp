// The keyword parser of `Settings`: 53 plain keywords set the core field of the same name after
// one conversion; 11 special keywords have their own rules. Each keyword writes only its own
// fields, so a later keyword overwrites an earlier one and the order of the others is free.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/args.hpp"
#include "common/buffer.hpp"
#include "common/errors.hpp"
#include "settings/convert.hpp"
#include "settings/settings.hpp"
#include "settings/settings_detail.hpp"

namespace tovek::py::settings {
namespace {

using numeric::PivotPolicy;
using numeric::RelaxLimits;
using parallel::Threads;
using scaling::ScalingStrategy;
using symbolic::supernode::AmalgamationStrategy;

// What a float keyword whose rule a NaN would switch off asks for.
constexpr std::string_view not_nan = "a float other than NaN";

// What a bounded int keyword asks for.
std::string up_to(std::uint64_t most) {
    return fmt::format("a non-negative int up to {}", most);
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

void apply_plain(PySettings& s, const detail::PlainKeyword& kw, PyObject* value) {
    const std::string_view key = kw.name;
    std::visit(
        Overloaded{
            [&](detail::Field<std::uint64_t> field) {
                const auto v = as_u64(value);
                if (!v) bad(key, "a non-negative int", value);
                if (*v > kw.most) bad(key, up_to(kw.most), value);
                field(s.core) = *v;
            },
            [&](detail::Field<std::uint32_t> field) {
                const auto v = as_u64(value);
                if (!v || *v > std::numeric_limits<std::uint32_t>::max())
                    bad(key, "a non-negative int", value);
                if (*v > kw.most) bad(key, up_to(kw.most), value);
                field(s.core) = static_cast<std::uint32_t>(*v);
            },
            [&](detail::Field<double> field) {
                const auto v = as_f64(value);
                if (!v) bad(key, "a float", value);
                if (kw.nan_refused && std::isnan(*v)) bad(key, not_nan, value);
                field(s.core) = *v;
            },
            [&](detail::Field<bool> field) {
                const auto v = as_bool(value);
                if (!v) bad(key, "a bool", value);
                field(s.core) = *v;
            },
        },
        kw.field);
}

// A tuple of exactly two items, borrowed.
std::optional<std::pair<PyObject*, PyObject*>> pair_of(PyObject* value) {
    if (!PyTuple_Check(value) || PyTuple_Size(value) != 2) return std::nullopt;
    return std::pair{PyTuple_GetItem(value, 0), PyTuple_GetItem(value, 1)};
}

// An int n is Fixed(n); ("auto", cap), lower-cased with full Unicode rules, is Auto(cap); the
// texts "ambient" and "auto" (ASCII lower-casing) are Ambient and Auto without a cap.
void apply_threads(PySettings& s, const ModuleState&, PyObject* value) {
    constexpr std::string_view forms = "an int, 'auto', ('auto', max) or 'ambient'";
    // Marked before the value is examined; a refused value drops the whole record.
    s.threads_explicit = true;
    if (const auto n = as_u64(value)) {
        s.core.threads = Threads{Threads::Fixed, *n};
        return;
    }
    if (const auto pair = pair_of(value)) {
        const auto cap = as_u64(pair->second);
        const auto name = cap ? lower_unicode(pair->first) : std::nullopt;
        if (name) {
            if (*name != "auto") bad("threads", forms, value);
            s.core.threads = Threads{Threads::Auto, *cap};
            return;
        }
    }
    const std::string text = lower("threads", value);
    if (text == "ambient") {
        s.core.threads = Threads{Threads::Ambient, 0};
    } else if (text == "auto") {
        s.core.threads = Threads::unbounded();
    } else {
        bad("threads", forms, value);
    }
}

// True is (256, 64), False no relaxed amalgamation, a pair of ints the limits as given.
void apply_relax(PySettings& s, const ModuleState&, PyObject* value) {
    if (const auto on = as_bool(value)) {
        s.core.amalgamation.relax =
            *on ? std::optional<RelaxLimits>(RelaxLimits{}) : std::nullopt;
        return;
    }
    if (const auto pair = pair_of(value)) {
        const auto width = as_u64(pair->first);
        const auto extra = as_u64(pair->second);
        if (width && extra) {
            s.core.amalgamation.relax = RelaxLimits{*width, *extra};
            return;
        }
    }
    bad("relax", "a bool or (max_width, max_extra_rows)", value);
}

// A scaling name (full Unicode lower-casing), or a one-dimensional float64 array whose values
// become the external scale vector; its length is checked against n by the numeric phase.
void apply_scaling(PySettings& s, const ModuleState&, PyObject* value) {
    if (const auto name = lower_unicode(value)) {
        s.core.scaling = parse_scaling(*name);
        return;
    }
    const auto b = BufferView::of(value);
    if (!b || b->ndim() != 1 || b->element_type() != ElementType::Float64)
        bad("scaling", "a scaling name or a float array of length n", value);
    if (b->shape(0) > 1 && b->stride(0) != static_cast<Py_ssize_t>(sizeof(double)))
        raise(PyExc_TypeError, "The given array is not contiguous");
    std::vector<double> scales(b->shape(0));
    if (!scales.empty()) std::memcpy(scales.data(), b->data(), scales.size() * sizeof(double));
    s.core.scaling = ScalingStrategy::external(std::move(scales));
}

void apply_ordering(PySettings& s, const ModuleState&, PyObject* value) {
    s.core.race.ordering = parse_ordering(lower("ordering", value));
}

// Every element must be text before any is parsed; the list replaces the candidates as it is
// (order and duplicates kept, empty accepted: the analysis judges it).
void apply_race_candidates(PySettings& s, const ModuleState&, PyObject* value) {
    constexpr std::string_view form = "a list of ordering names";
    if (PyUnicode_Check(value) || !PySequence_Check(value)) bad("race_candidates", form, value);
    const Py_ssize_t n = PySequence_Size(value);
    if (n < 0) {
        PyErr_Clear();
        bad("race_candidates", form, value);
    }
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(value, i));
        if (!item) PyErr_Clear();
        auto text = item ? text_of(item.get()) : std::nullopt;
        if (!text) bad("race_candidates", form, value);
        names.push_back(ascii_lower(std::move(*text)));
    }
    std::vector<symbolic::OrderingMethod> candidates;
    candidates.reserve(names.size());
    for (const std::string& name : names) candidates.push_back(parse_ordering(name));
    s.core.race.race_candidates = std::move(candidates);
}

void apply_amalgamation(PySettings& s, const ModuleState&, PyObject* value) {
    const std::string text = lower("amalgamation", value);
    auto& strategy = s.core.amalgamation.strategy;
    if (text == "adjacency") {
        strategy = AmalgamationStrategy::Adjacency;
    } else if (text == "renumber") {
        strategy = AmalgamationStrategy::Renumber;
    } else if (text == "auto") {
        strategy = AmalgamationStrategy::Auto;
    } else {
        bad("amalgamation", "'auto', 'adjacency' or 'renumber'", value);
    }
}

// numpy.dtype(value).name, which must name one of the four factor scalar types.
void apply_factor_dtype(PySettings& s, const ModuleState&, PyObject* value) {
    constexpr std::string_view form = "a dtype ('float32', 'complex64', ...)";
    PyRef numpy = PyRef::steal(check(PyImport_ImportModule("numpy")));
    PyRef dtype_fn = PyRef::steal(check(PyObject_GetAttrString(numpy.get(), "dtype")));
    PyRef dtype = PyRef::steal(PyObject_CallFunctionObjArgs(dtype_fn.get(), value, nullptr));
    PyRef name = dtype ? PyRef::steal(PyObject_GetAttrString(dtype.get(), "name")) : PyRef{};
    const auto text = name ? text_of(name.get()) : std::nullopt;
    if (!text) {
        PyErr_Clear();
        bad("factor_dtype", form, value);
    }
    if (*text != "float64" && *text != "float32" && *text != "complex128" &&
        *text != "complex64") {
        raise(PyExc_ValueError,
              fmt::format("dtype must be 'float64', 'float32', 'complex128' or 'complex64', got "
                          "'{}'",
                          *text));
    }
    s.factor_dtype = *text;
}

// The floor and the static pivot policy, written together. A NaN floor would lift no pivot.
void apply_preconditioner(PySettings& s, const ModuleState&, PyObject* value) {
    const auto v = as_f64(value);
    if (!v) bad("preconditioner", "a float", value);
    if (std::isnan(*v)) bad("preconditioner", not_nan, value);
    s.preconditioner = *v;
    s.core.pivoting.policy = PivotPolicy{PivotPolicy::Static, *v};
}

void apply_force_accept(PySettings& s, const ModuleState&, PyObject* value) {
    const auto v = as_bool(value);
    if (!v) bad("force_accept", "a bool", value);
    s.force_accept = *v;
}

void apply_drop_tol(PySettings& s, const ModuleState&, PyObject* value) {
    const auto v = as_f64(value);
    if (!v) bad("drop_tol", "a float", value);
    s.core.drop_tol = *v;
}

// Both fields take a reference to the object's flag; the flags held before are released.
void apply_interrupt(PySettings& s, const ModuleState& state, PyObject* value) {
    InterruptFlag flag = interrupt_flag(state, value);
    if (!flag) bad("interrupt", "an tovek.Interrupt", value);
    s.core.interrupt = flag;
    s.interrupt = std::move(flag);
}

struct SpecialKeyword {
    std::string_view name;
    void (*apply)(PySettings&, const ModuleState&, PyObject*);
};

constexpr SpecialKeyword special_keywords[] = {
    {"threads", apply_threads},
    {"relax", apply_relax},
    {"scaling", apply_scaling},
    {"ordering", apply_ordering},
    {"race_candidates", apply_race_candidates},
    {"amalgamation", apply_amalgamation},
    {"factor_dtype", apply_factor_dtype},
    {"preconditioner", apply_preconditioner},
    {"force_accept", apply_force_accept},
    {"drop_tol", apply_drop_tol},
    {"interrupt", apply_interrupt},
};

}  // namespace

void PySettings::apply(const ModuleState& state, std::string_view key, PyObject* value) {
    for (const detail::PlainKeyword& kw : detail::plain_keywords) {
        if (kw.name == key) return apply_plain(*this, kw, value);
    }
    for (const SpecialKeyword& kw : special_keywords) {
        if (kw.name == key) return kw.apply(*this, state, value);
    }
    raise(PyExc_TypeError, fmt::format("unknown setting '{}'", key));
}

numeric::SolverSettings PySettings::adopted() const {
    numeric::SolverSettings copy = core;
    if (force_accept && !preconditioner)
        copy.pivoting.policy = PivotPolicy{PivotPolicy::ForceAccept, 0.0};
    return copy;
}

PySettings settings_from(const ModuleState& state, const PySettings* base, PyObject* kwargs) {
    PySettings out = base ? *base : PySettings{};
    for_each_keyword(kwargs, [&](std::string_view key, PyObject* value) {
        out.apply(state, key, value);
    });
    return out;
}

}  // namespace tovek::py::settings
