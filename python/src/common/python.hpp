#pragma once
// The one include of the interpreter's headers: the module is built on the stable ABI of 3.11.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
