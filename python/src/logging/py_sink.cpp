// The Python log sink and its life cycle around interpreter exit.
//
// Locks: the core's sink registry is held only to copy or swap its shared pointer, never while
// a sink runs, so a delivery that waits for the GIL never blocks a thread that holds the GIL
// and installs a sink, and a sink may install another from inside its call.
//
// Exit: every `PySink` is counted. The `atexit` hook marks the interpreter as exiting (from
// then on deliveries return at once and nothing new is installed), removes the installed sink
// and waits, with the GIL released, until the count is zero: copies still held by deliveries
// in progress are released by their threads, which need the GIL for that. So no `PySink`, and
// no reference it holds, outlives the interpreter, and no thread takes the GIL after the
// interpreter has begun to finalise because of a log message.

#include "logging/py_sink.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "common/errors.hpp"

namespace tovek::py {
namespace {


std::atomic<bool> exiting{false};
std::atomic<int> live_sinks{0};
bool exit_hook_registered = false;  // read and written with the GIL held

// The GIL for the scope, on any thread.
class GilScope {
public:
    GilScope() noexcept : state_(PyGILState_Ensure()) {}
    ~GilScope() { PyGILState_Release(state_); }
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;

private:
    PyGILState_STATE state_;
};

// Prints the pending exception with the interpreter's printer, without recording it as the
// last exception. `SystemExit` is displayed instead of acted upon: a sink runs on worker
// threads, where ending the process would tear it down under running work.
void print_pending_exception() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_PrintEx(0);
        return;
    }
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyErr_Display(type, value, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

PyObject* reset_at_exit(PyObject*, PyObject*) noexcept {
    exiting.store(true);
    tovek::reset_sink();  // may destroy the last copy here, with the GIL held
    Py_BEGIN_ALLOW_THREADS
    for (int n = live_sinks.load(); n != 0; n = live_sinks.load()) live_sinks.wait(n);
    Py_END_ALLOW_THREADS
    return Py_NewRef(Py_None);
}

PyMethodDef reset_at_exit_def = {"_reset_log_sink", reset_at_exit, METH_NOARGS,
                                 "_reset_log_sink()\n--\n\nRemove the log sink at exit."};

void register_exit_hook(PyObject* module) {
    if (exit_hook_registered) return;
    PyRef hook = PyRef::steal(check(PyCFunction_NewEx(&reset_at_exit_def, module, nullptr)));
    PyRef atexit = PyRef::steal(check(PyImport_ImportModule("atexit")));
    PyRef done = PyRef::steal(
        check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
    exit_hook_registered = true;
}

}  // namespace

const char* level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Warn: return "warning";
        case LogLevel::Error: return "error";
        case LogLevel::Off: break;
    }
    return "off";
}

PySink::PySink(PyRef callable) noexcept : callable_(callable.release()) {
    live_sinks.fetch_add(1);
}

PySink::~PySink() {
    {
        GilScope gil;
        Py_DECREF(callable_);
    }
    if (live_sinks.fetch_sub(1) == 1) live_sinks.notify_all();
}

void PySink::emit(LogLevel level, std::string_view message) noexcept {
    if (exiting.load()) return;
    GilScope gil;
    PyRef name = PyRef::steal(PyUnicode_FromString(level_name(level)));
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    PyRef result;
    if (name && text) {
        result = PyRef::steal(
            PyObject_CallFunctionObjArgs(callable_, name.get(), text.get(), nullptr));
    }
    if (!result) print_pending_exception();
}

void set_python_sink(PyObject* module, PyObject* sink) {
    if (sink == Py_None) {
        tovek::reset_sink();
        return;
    }
    if (exiting.load()) return;
    register_exit_hook(module);
    tovek::set_sink(std::make_shared<PySink>(PyRef::borrow(sink)));
}

}  // namespace tovek::py
