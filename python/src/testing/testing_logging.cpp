// This module's copy of the log control functions, and threads that log through it. The
// module links its own copy of the core, so its log is separate from `_tovek`'s.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/types.hpp"
#include "logging.hpp"
#include "logging/log_functions.hpp"
#include "parallel/runner.hpp"
#include "parallel/loops.hpp"
#include "testing/testing.hpp"

namespace tovek::py::testing {
namespace {


LogLevel message_level(PyObject* o) {
    const std::string name = to_string(o, "level");
    const auto level = tovek::parse_level(name);
    if (!level || *level == LogLevel::Off) raise(PyExc_ValueError, "not a message level: " + name);
    return *level;
}

// log(level, message): one message from the calling thread, with the GIL held.
constexpr const char* log_params[] = {"level", "message"};
constexpr Signature log_sig{"log", log_params, 2};
PyObject* log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<2>(log_sig, args, nargs, kw);
        tovek::emit(message_level(a[0]), to_string(a[1], "message"));
        return Py_NewRef(Py_None);
    });
}

// Logger threads started by start_loggers and joined by join_loggers (GIL-protected).
std::vector<std::thread> loggers;

void start(std::uint64_t threads, std::uint64_t count, LogLevel level, const std::string& text) {
    for (std::uint64_t t = 0; t < threads; ++t) {
        loggers.emplace_back([=] {
            for (std::uint64_t i = 0; i < count; ++i) tovek::emit(level, text);
        });
    }
}

void join() {
    std::vector<std::thread> running = std::move(loggers);
    loggers.clear();
    without_gil([&] {
        for (auto& t : running) t.join();
    });
}

// start_loggers(threads, count, level, message): threads that each log `count` messages.
constexpr const char* start_params[] = {"threads", "count", "level", "message"};
constexpr Signature start_sig{"start_loggers", start_params, 4};
PyObject* start_loggers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<4>(start_sig, args, nargs, kw);
        start(to_u64(a[0], "threads"), to_u64(a[1], "count"), message_level(a[2]),
              to_string(a[3], "message"));
        return Py_NewRef(Py_None);
    });
}

PyObject* join_loggers(PyObject*, PyObject*) noexcept {
    return guarded<PyObject*>(nullptr, [] {
        join();
        return Py_NewRef(Py_None);
    });
}

// log_from_threads(threads, count, level, message): start_loggers, then join them.
constexpr Signature from_threads_sig{"log_from_threads", start_params, 4};
PyObject* log_from_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<4>(from_threads_sig, args, nargs, kw);
        start(to_u64(a[0], "threads"), to_u64(a[1], "count"), message_level(a[2]),
              to_string(a[3], "message"));
        join();
        return Py_NewRef(Py_None);
    });
}

// log_from_pool(workers, count, level, message): `count` messages from the loop pieces of a
// scoped pool of `workers` workers, run as core work is, with the GIL released.
constexpr const char* pool_params[] = {"workers", "count", "level", "message"};
constexpr Signature from_pool_sig{"log_from_pool", pool_params, 4};
PyObject* log_from_pool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const auto a = bind<4>(from_pool_sig, args, nargs, kw);
        const std::uint64_t workers = to_u64(a[0], "workers"), count = to_u64(a[1], "count");
        const LogLevel level = message_level(a[2]);
        const std::string text = to_string(a[3], "message");
        heavy([&] {
            parallel::run_on_pool(workers, 0, [&] {
                parallel::for_each(count, 1,
                                   [&](std::size_t) { tovek::emit(level, text); });
            });
        });
        return Py_NewRef(Py_None);
    });
}

PyMethodDef logging_methods[] = {
    fastcall("log_from_pool", log_from_pool,
             "log_from_pool(workers, count, level, message)\n--\n\n"),
    fastcall("log", log, "log(level, message)\n--\n\n"),
    fastcall("start_loggers", start_loggers,
             "start_loggers(threads, count, level, message)\n--\n\n"),
    {"join_loggers", join_loggers, METH_NOARGS, "join_loggers()\n--\n\n"},
    fastcall("log_from_threads", log_from_threads,
             "log_from_threads(threads, count, level, message)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_logging_functions(PyObject* module) {
    for (PyMethodDef* def : {&set_log_level_def, &log_level_def, &set_log_sink_def}) {
        PyRef fn = PyRef::steal(check(PyCFunction_NewEx(def, module, nullptr)));
        check_status(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
    }
    check_status(PyModule_AddFunctions(module, logging_methods));
}

}  // namespace tovek::py::testing
