#pragma once
// Growable buffers of the core, allocated by mimalloc.

#include <cstddef>
#include <vector>

#include <mimalloc.h>

namespace tovek {

/// The core's owned array type. The allocator is mimalloc's, without replacing the process's
/// global allocator.
template <class T>
using Vec = std::vector<T, mi_stl_allocator<T>>;

}  // namespace tovek
