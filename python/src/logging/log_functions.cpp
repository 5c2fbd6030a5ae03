/*
 * Lets Python code set and read the log level of the solver core and choose who receives its
 * messages. Each body runs inside `guarded`, which keeps C++ exceptions from binding or from
 * `raise` out of the C caller and returns null instead. No level or sink is stored here: the level
 * goes to the core and is read back from it, and a sink object is handed on to `set_python_sink`.
 * The method definitions at the end have external linkage because the module's entry point builds
 * the function objects from them.
 */
#include "logging/log_functions.hpp"

#include <cstdint>
#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/types.hpp"
#include "logging.hpp"
#include "logging/py_sink.hpp"

namespace tovek::py {
namespace {

constexpr const char* level_params[] = {"level"};
constexpr Signature set_log_level_sig{"set_log_level", level_params, 1};

PyObject* set_log_level(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<1>(set_log_level_sig, args, nargs, kwnames);
        const std::string text = to_string(a[0], "level");
        // An empty result stands for a text the core does not know. The error is raised before
        // `set_level` runs, so a refused name leaves the current level as it was.
        const auto level = tovek::parse_level(text);
        if (!level) {
            raise(PyExc_ValueError,
                  "level must be 'debug', 'info', 'warning', 'error' or 'off', got '" + text + "'");
        }
        tovek::set_level(static_cast<std::uint8_t>(*level));
        return Py_NewRef(Py_None);
    });
}

PyObject* log_level(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        bind_none("log_level", nargs, kwnames);
        // The text is derived from the stored level, not remembered from the setter, so
        // `LogLevel::Warn` reads back as 'warning'.
        return check(PyUnicode_FromString(level_name(tovek::level())));
    });
}

constexpr const char* sink_params[] = {"sink"};
constexpr Signature set_log_sink_sig{"set_log_sink", sink_params, 1};

PyObject* set_log_sink(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<1>(set_log_sink_sig, args, nargs, kwnames);
        // `module` becomes the `self` of the exit hook that the first installation registers.
        set_python_sink(module, a[0]);
        return Py_NewRef(Py_None);
    });
}

}  // namespace

// A function object keeps a pointer to its definition, so this needs static storage. Python splits
// the docstring at the `--` line and offers the part before it as the text signature.
PyMethodDef set_log_level_def = fastcall(
    "set_log_level", set_log_level,
    "set_log_level(level)\n"
    "--\n"
    "\n"
    "Set the log level of the solver core.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "level : str\n"
    "    One of ``'debug'``, ``'info'``, ``'warning'`` (the default), ``'error'`` or\n"
    "    ``'off'``. The environment variable ``TVK_LOG`` sets the initial level.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n");

PyMethodDef log_level_def = fastcall(
    "log_level", log_level,
    "log_level()\n"
    "--\n"
    "\n"
    "The current log level of the solver core.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The level name in lowercase.\n");

PyMethodDef set_log_sink_def = fastcall(
    "set_log_sink", set_log_sink,
    "set_log_sink(sink)\n"
    "--\n"
    "\n"
    "Send the solver core's log messages to ``sink`` instead of the default writer.\n"
    "\n"
    "The default writer prints timestamped lines to standard output and standard error.\n"
    "An installed sink is called as ``sink(level, message)`` instead, with the lowercase\n"
    "level name and the bare message (no timestamp), so a standard-library logger fits\n"
    "directly::\n"
    "\n"
    "    import logging\n"
    "    logger = logging.getLogger(\"tovek\")\n"
    "    set_log_sink(lambda level, message: logger.log(\n"
    "        logging.getLevelName(level.upper()), message))\n"
    "\n"
    "``None`` restores the default writer.\n"
    "\n"
    "The sink may be called from solver worker threads.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "sink : callable or None\n"
    "    Receiver of the messages, or ``None`` for the default writer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n");

}  // namespace tovek::py
