#pragma once
// Parts of the test-only module `_tovek_testing`.

#include "common/python.hpp"

namespace tovek::py::testing {

/// Adds the report-dictionary hooks.
void add_report_functions(PyObject* module);
/// Adds the log control functions (this module's own copy of the log) and the logging threads.
void add_logging_functions(PyObject* module);
/// Adds the stage times of the KLU analysis, and the KLU, LU and L D L^T entry points, classes
/// and structure-check hooks.
void add_klu_functions(PyObject* module);

}  // namespace tovek::py::testing
