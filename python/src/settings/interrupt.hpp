#pragma once
// `Interrupt`: a caller-owned cancellation flag. The flag is one atomic boolean shared by
// reference counting between the Python objects, the settings records that carry it and the
// factors that keep it; it is never copied.

#include <atomic>
#include <memory>

#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"

namespace tovek::py::settings {

/// The shared cancellation flag, as the core settings records hold it.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

/// Builds the `Interrupt` type of `module` (a new reference).
PyTypeObject* make_interrupt_type(PyObject* module);

/// The flag of `value` when it is an `Interrupt`, else null (no Python error).
InterruptFlag interrupt_flag(const ModuleState& state, PyObject* value) noexcept;

/// A new `Interrupt` object holding another reference to `flag` (a new reference).
PyRef wrap_interrupt(const ModuleState& state, InterruptFlag flag);

}  // namespace tovek::py::settings
