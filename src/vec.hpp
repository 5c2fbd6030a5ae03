#pragma once
// Growable buffers of the core, allocated by mimalloc.

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include <mimalloc.h>

namespace tovek {

/// mimalloc's allocation as a standard allocator that throws `std::bad_alloc` when the memory
/// cannot be had. mimalloc's own STL allocator goes through its `new` entry, which in the plain C
/// build of the library aborts the process on failure instead.
template <class T>
struct MiAllocator {
    static_assert(alignof(T) <= alignof(std::max_align_t),
                  "mimalloc's plain allocation aligns to max_align_t only");

    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::true_type;

    MiAllocator() noexcept = default;
    template <class U>
    MiAllocator(const MiAllocator<U>&) noexcept {}

    /// Memory for `count` values; a failed or overflowing request throws `std::bad_alloc`.
    [[nodiscard]] T* allocate(std::size_t count) {
        void* p = mi_mallocn(count, sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { mi_free(p); }

    template <class U>
    bool operator==(const MiAllocator<U>&) const noexcept {
        return true;
    }
};

/// The core's owned array type. The allocator is mimalloc's, without replacing the process's
/// global allocator.
template <class T>
using Vec = std::vector<T, MiAllocator<T>>;

}  // namespace tovek
