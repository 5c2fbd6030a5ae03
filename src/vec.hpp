#pragma once
// Growable buffers of the core, allocated by mimalloc.

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include <mimalloc.h>

namespace tovek {

/// The `std::bad_alloc` of the core's allocator. It keeps the request, `count` elements of
/// `size` bytes, so that whoever reports the failure can say how much memory could not be had.
class AllocationFailure : public std::bad_alloc {
public:
    AllocationFailure(std::size_t count, std::size_t size) noexcept : count_(count), size_(size) {}
    /// The bytes asked for, count x size (exact: the product may exceed 64 bits).
    unsigned __int128 bytes() const noexcept {
        return static_cast<unsigned __int128>(count_) * size_;
    }
    const char* what() const noexcept override { return "cannot allocate memory"; }

private:
    std::size_t count_;
    std::size_t size_;
};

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

    /// Memory for `count` values; a failed or overflowing request throws `AllocationFailure`.
    [[nodiscard]] T* allocate(std::size_t count) {
        void* p = mi_mallocn(count, sizeof(T));
        if (!p) throw AllocationFailure(count, sizeof(T));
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
