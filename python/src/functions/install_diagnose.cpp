#include "functions/install_diagnose.hpp"

#include <optional>

#include "calibration.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/py_ref.hpp"
#include "common/types.hpp"

namespace tovek::py {
namespace {

// Sets dict[key] = value, stealing the new reference `value`.
void put(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned = PyRef::steal(check(value));
    check_status(PyDict_SetItemString(dict, key, owned.get()));
}

PyObject* install_diagnose(PyObject*, PyObject* const*, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        bind_none("install_diagnose", nargs, kwnames);
        // Measuring takes seconds and runs factorizations on worker pools; it never fails. A
        // measurement on a thread that the interpreter's exit would wait for is abandoned when
        // the exit begins; the thread then parks and never comes back here.
        const std::optional<Calibration> measured =
            without_gil([stop = exit_stop()] { return tovek::install_diagnose(stop); });
        if (!measured) raise_core(TovekError::interrupted());
        const Calibration& c = *measured;
        PyRef dict = PyRef::steal(check(PyDict_New()));
        put(dict.get(), "gflops_f64", PyFloat_FromDouble(c.gflops_f64));
        put(dict.get(), "gflops_complex", PyFloat_FromDouble(c.gflops_complex));
        put(dict.get(), "speedup", PyFloat_FromDouble(c.speedup));
        put(dict.get(), "speedup_threads",
            PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(c.speedup_threads)));
        put(dict.get(), "speedup_at_4", PyFloat_FromDouble(c.speedup_at_4));
        put(dict.get(), "timing_cv", PyFloat_FromDouble(c.timing_cv));
        return dict.release();
    });
}

}  // namespace

PyMethodDef install_diagnose_def = fastcall(
    "install_diagnose", install_diagnose,
    "install_diagnose()\n"
    "--\n"
    "\n"
    "One-time machine calibration: measure this machine's factorization\n"
    "throughput and thread-speedup curve and cache them, so later factor calls\n"
    "pick their worker count from the measurement. Returns the measured values.");

}  // namespace tovek::py
