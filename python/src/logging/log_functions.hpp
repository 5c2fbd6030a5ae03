#pragma once
// The module functions that control the core's log: `set_log_level`, `log_level` and
// `set_log_sink`.

#include "common/python.hpp"

namespace tovek::py {

extern PyMethodDef set_log_level_def;
extern PyMethodDef log_level_def;
extern PyMethodDef set_log_sink_def;

}  // namespace tovek::py
