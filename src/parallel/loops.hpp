#pragma once
// Parallel loops over index ranges and owned items, and a parallel search.
//
// Pieces are runs of consecutive indices, never shorter than the effective minimum
// max(min, 1) unless the whole range is; a range shorter than twice the minimum is one piece
// on the calling thread and hands nothing to a pool. Within a piece, indices go in increasing
// order; pieces run concurrently in an order the runtime chooses. The body is shared by
// reference among all pieces and must be safe to call concurrently.
//
// An exception ends the piece that raised it at that index; every other piece, started or
// not, still runs to its end; then one of the exceptions is rethrown in the caller.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <utility>
#include <vector>

#include "parallel/parallel_detail.hpp"

namespace tovek::parallel {

/// Calls `body(i)` exactly once for every i in 0..n, in pieces of at least max(min, 1)
/// consecutive indices, on the current pool. Ordering: increasing within a piece, none
/// between pieces. Returns after every piece has finished.
template <class Body>
    requires std::invocable<Body&, std::size_t>
void for_each(std::size_t n, std::size_t min, Body&& body) {
    const std::size_t m = std::max<std::size_t>(min, 1);
    if (detail::single_piece(n, m)) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    detail::run_pieces(n, m, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) body(i);
    });
}

/// Moves every item into `body` exactly once, in pieces of at least max(min, 1) consecutive
/// items, on the current pool. Ordering: list order within a piece. The item array's
/// storage, and any item not handed over because of an exception, is released before the
/// call returns or rethrows.
template <class Item, class Alloc, class Body>
    requires std::invocable<Body&, Item&&>
void for_each_owned(std::vector<Item, Alloc> items, std::size_t min, Body&& body) {
    std::vector<Item, Alloc> owned(std::move(items));  // freed when this call ends
    const std::size_t n = owned.size();
    const std::size_t m = std::max<std::size_t>(min, 1);
    if (detail::single_piece(n, m)) {
        for (std::size_t i = 0; i < n; ++i) body(std::move(owned[i]));
        return;
    }
    detail::run_pieces(n, m, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) body(std::move(owned[i]));
    });
}

/// True when `pred(i)` holds for some i in 0..n. Pieces as in `for_each`; once a piece finds
/// a hit, no piece is cut further, pieces not yet started do nothing and running pieces stop
/// after their current call. The predicate is called at most once per index, exactly once per
/// index when it holds nowhere; the result never depends on timing. An exception does not
/// count as a hit.
template <class Pred>
    requires std::predicate<Pred&, std::size_t>
[[nodiscard]] bool any(std::size_t n, std::size_t min, Pred&& pred) {
    const std::size_t m = std::max<std::size_t>(min, 1);
    if (detail::single_piece(n, m)) {
        for (std::size_t i = 0; i < n; ++i)
            if (pred(i)) return true;
        return false;
    }
    std::atomic<bool> found{false};
    detail::run_pieces(
        n, m,
        [&](std::size_t lo, std::size_t hi) {
            if (found.load(std::memory_order_relaxed)) return;
            for (std::size_t i = lo; i < hi; ++i) {
                const bool hit = pred(i);
                if (found.load(std::memory_order_relaxed)) return;
                if (hit) {
                    found.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        },
        &found);
    return found.load(std::memory_order_relaxed);
}

}  // namespace tovek::parallel
