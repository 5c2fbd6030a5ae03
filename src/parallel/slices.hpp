#pragma once
// Parallel loops over disjoint pieces of a caller's mutable buffer.
//
// Chunk and pair boundaries depend only on the lengths and the chunk length, never on the
// worker count: a caller whose result depends only on what each call computes from its own
// chunk gets identical results for every thread count. A loop of at most one chunk or pair
// runs on the calling thread and hands nothing to a pool; otherwise pieces of one or more
// chunks (pairs) run on the current pool, increasing index order within a piece.
//
// An exception ends its piece at that chunk (pair); every other piece still runs to its end,
// then one exception is rethrown. What the other calls wrote stays in the buffer.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <ranges>
#include <span>
#include <type_traits>

#include "parallel/parallel_detail.hpp"

namespace tovek::parallel {

/// The mutable span over a contiguous range of the caller.
template <std::ranges::contiguous_range R>
using SpanOf = std::span<std::remove_reference_t<std::ranges::range_reference_t<R>>>;

/// Cuts `data` into chunks of c = max(chunk, 1) elements (the last may be shorter) and calls
/// `f(i, chunk i)` exactly once per chunk, chunk i starting at element i·c. No call for an
/// empty slice; one call f(0, data) on the calling thread when the data fits in one chunk.
/// `f` is shared by reference and called concurrently; it writes only through its chunk.
template <std::ranges::contiguous_range R, class F>
    requires std::ranges::sized_range<R> && std::invocable<F&, std::size_t, SpanOf<R>>
void chunks_mut(R&& data, std::size_t chunk, F&& f) {
    const SpanOf<R> all(data);
    const std::size_t len = all.size();
    const std::size_t c = std::max<std::size_t>(chunk, 1);
    const std::size_t k = len / c + (len % c != 0 ? 1 : 0);
    if (k == 0) return;
    if (k == 1) {
        f(std::size_t{0}, all);
        return;
    }
    detail::run_pieces(k, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t start = i * c;
            f(i, all.subspan(start, std::min(c, len - start)));
        }
    });
}

/// Calls `f(i, a[i], b[i])` exactly once for every i below n = min(len a, len b), with a[i]
/// read-only and b[i] mutable; elements at n and beyond are neither read nor written. One
/// pair runs on the calling thread. `f` is shared by reference and called concurrently.
template <std::ranges::contiguous_range A, std::ranges::contiguous_range B, class F>
    requires std::ranges::sized_range<A> && std::ranges::sized_range<B> &&
             std::invocable<F&, std::size_t, const std::ranges::range_value_t<A>&,
                            std::ranges::range_reference_t<B>>
void zip_mut(const A& a, B&& b, F&& f) {
    const std::span<const std::ranges::range_value_t<A>> left(std::ranges::data(a),
                                                              std::ranges::size(a));
    const SpanOf<B> right(b);
    const std::size_t n = std::min(left.size(), right.size());
    if (n == 0) return;
    if (n == 1) {
        f(std::size_t{0}, left[0], right[0]);
        return;
    }
    detail::run_pieces(n, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) f(i, left[i], right[i]);
    });
}

}  // namespace tovek::parallel
