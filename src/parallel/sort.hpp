#pragma once
// Parallel unstable sort of a slice.

#include <algorithm>
#include <concepts>
#include <iterator>

#include <oneapi/tbb/parallel_sort.h>

#include "parallel/context.hpp"

namespace tovek::parallel {

/// Sorts [first, last) ascending by `less` on the current pool. Not stable: elements that
/// compare equal end in an order that may depend on the thread count, so a caller that needs
/// the same result everywhere sorts by a total order. `less` must be a strict weak order that
/// neither throws nor starts parallel work (its calls run on runtime tasks that carry no pool
/// mark). Short slices, and every slice under `alone`, are sorted on the calling thread.
/// O(n log n) comparisons.
template <std::random_access_iterator It, class Less>
    requires std::strict_weak_order<Less&, std::iter_reference_t<It>, std::iter_reference_t<It>>
void sort_unstable(It first, It last, Less less) {
    detail::ensure_runtime();
    if (on_alone()) {
        std::sort(first, last, less);
        return;
    }
    tbb::parallel_sort(first, last, less);
}

}  // namespace tovek::parallel
