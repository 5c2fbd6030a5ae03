#pragma once
// The module function `install_diagnose`: the machine calibration from Python.

#include "common/python.hpp"

namespace tovek::py {

/// `install_diagnose()`: loads this machine's calibration, or measures and stores it, with the
/// interpreter lock released, and returns its six figures as a dict.
extern PyMethodDef install_diagnose_def;

}  // namespace tovek::py
