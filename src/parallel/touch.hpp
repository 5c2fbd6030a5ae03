#pragma once
// Fresh large buffers whose pages are brought in on the pool.
//
// The first write to each page of a fresh buffer faults into the kernel, which maps and clears
// the page there; a value initialisation on one thread takes every one of those faults in
// turn, and on arrays of tens of megabytes they cost more than the writes themselves. Here the
// pool writes one byte a page first, so the faults are taken on many threads, and the value
// initialisation then runs over resident memory. The values are those of a plain value
// initialisation on any worker count.

#include <cstddef>
#include <type_traits>

#include "vec.hpp"

namespace tovek::parallel {

/// Writes a zero byte into every page of [data, data + bytes) on the current pool. The bytes
/// are raw storage the caller owns and has not yet given values.
void touch_pages(void* data, std::size_t bytes);

/// n value-initialised elements (all bits zero) in a fresh buffer whose pages the current
/// pool brought in. Below a few pages it is a plain value initialisation.
template <class X>
    requires std::is_trivially_copyable_v<X>
Vec<X> zeroed(std::size_t n) {
    Vec<X> v;
    v.reserve(n);
    touch_pages(v.data(), n * sizeof(X));
    v.resize(n);
    return v;
}

}  // namespace tovek::parallel
