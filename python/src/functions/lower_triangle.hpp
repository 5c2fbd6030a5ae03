#pragma once
// The module function `lower_triangle`.

#include "common/python.hpp"

namespace tovek::py {

/// `lower_triangle(n, indptr, indices, data)`: the lower triangle of a square CSC matrix as
/// three new arrays in the index and value types it came in.
extern PyMethodDef lower_triangle_def;

}  // namespace tovek::py
