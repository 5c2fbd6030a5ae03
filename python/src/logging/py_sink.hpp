#pragma once
// The core's log messages delivered to a Python callable.

#include <string_view>

#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "logging.hpp"

namespace tovek::py {

/// A log sink that calls a Python object as `sink(level_name, message)`: the lower-case level
/// name and the bare message, both `str`. It is called on whatever thread produced the
/// message, pool workers included; each call takes the GIL (registering a thread that never ran
/// Python code). A call that raises prints its traceback to `sys.stderr` and is otherwise
/// ignored: logging never fails and the sink stays installed. Once the interpreter has begun to
/// exit, calls do nothing.
class PySink final : public tovek::LogSink {
public:
    /// Takes over `callable`; needs the GIL. The object is not tested for being callable.
    explicit PySink(PyRef callable) noexcept;
    /// Releases the Python object, taking the GIL on the thread that drops the last copy.
    ~PySink() override;
    PySink(const PySink&) = delete;
    PySink& operator=(const PySink&) = delete;

    void emit(tovek::LogLevel level, std::string_view message) noexcept override;

private:
    PyObject* callable_;
};

/// Installs `sink` as the log sink (None restores the default writer); needs the GIL. The
/// first installation registers an `atexit` hook of `module` that removes the sink and waits
/// until no `PySink` is left, so that none outlives the interpreter; after that hook,
/// installing does nothing.
void set_python_sink(PyObject* module, PyObject* sink);

/// The lower-case name of a level: "debug", "info", "warning", "error" or "off".
const char* level_name(tovek::LogLevel level) noexcept;

}  // namespace tovek::py
