#pragma once
// Parallel maps: one result per index or item, handed back in index order.
//
// Pieces are cut as for `for_each` (loops.hpp). The result array is allocated once before
// any work starts and each slot is written by exactly one piece, so element i is the result
// for index (item) i whichever piece finished first. An exception ends its piece; every other
// piece still runs; then the results so far are dropped and one exception is rethrown.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "parallel/parallel_detail.hpp"
#include "vec.hpp"

namespace tovek::parallel {
namespace detail {

/// A result array of n slots that pieces fill by index. Types that can be default
/// constructed are filled in place; others go through optional slots, moved out once at
/// the end. So does `bool`: a vector of bools packs bits, and neighbouring slots written by
/// two pieces at once would race.
template <class R>
class ResultSlots {
public:
    explicit ResultSlots(std::size_t n) : slots_(n) {}
    template <class... Args>
    void put(std::size_t i, Args&&... args) {
        if constexpr (direct) {
            slots_[i] = R(std::forward<Args>(args)...);
        } else {
            slots_[i].emplace(std::forward<Args>(args)...);
        }
    }
    Vec<R> take() && {
        if constexpr (direct) {
            return std::move(slots_);
        } else {
            Vec<R> out;
            out.reserve(slots_.size());
            for (auto& s : slots_) out.push_back(std::move(*s));
            return out;
        }
    }

private:
    static constexpr bool direct = std::default_initializable<R> &&
                                   std::is_nothrow_move_assignable_v<R> &&
                                   !std::is_same_v<R, bool>;
    std::conditional_t<direct, Vec<R>, Vec<std::optional<R>>> slots_;
};

}  // namespace detail

/// Returns [f(0), ..., f(n-1)], computed in pieces of at least max(min, 1) indices on the
/// current pool (one piece on the calling thread when n < 2·max(min, 1)). Ordering: indices
/// increase within a piece; element i is f(i) whatever order the pieces finish in.
template <class F, class R = std::invoke_result_t<F&, std::size_t>>
    requires std::invocable<F&, std::size_t> && (!std::is_void_v<R>) &&
             (!std::is_reference_v<R>)
[[nodiscard]] Vec<R> map(std::size_t n, std::size_t min, F&& f) {
    const std::size_t m = std::max<std::size_t>(min, 1);
    detail::ResultSlots<R> out(n);
    if (detail::single_piece(n, m)) {
        for (std::size_t i = 0; i < n; ++i) out.put(i, f(i));
    } else {
        detail::run_pieces(n, m, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) out.put(i, f(i));
        });
    }
    return std::move(out).take();
}

/// As `map` with a minimum of 1, but each piece first makes a scratch value with `init()` on
/// the thread that runs it and passes it to `f(scratch, i)` for each of its indices; the
/// scratch is dropped when the piece ends. `init` runs once per piece, never per index, and
/// not at all for n = 0; n = 1 calls init and f once each on the calling thread.
template <class Init, class F, class S = std::invoke_result_t<Init&>,
          class R = std::invoke_result_t<F&, S&, std::size_t>>
    requires std::invocable<Init&> && std::invocable<F&, S&, std::size_t> &&
             (!std::is_void_v<R>) && (!std::is_reference_v<R>)
[[nodiscard]] Vec<R> map_init(std::size_t n, Init&& init, F&& f) {
    detail::ResultSlots<R> out(n);
    const auto piece = [&](std::size_t lo, std::size_t hi) {
        S scratch = init();
        for (std::size_t i = lo; i < hi; ++i) out.put(i, f(scratch, i));
    };
    if (detail::single_piece(n, 1)) {
        if (n == 1) piece(0, 1);
    } else {
        detail::run_pieces(n, 1, piece);
    }
    return std::move(out).take();
}

/// Returns [f(item 0), ..., f(item k-1)], moving each item into `f` once, in pieces of at
/// least max(min, 1) items on the current pool. Ordering as in `map`. The item array's
/// storage is released before the call returns or rethrows.
template <class Item, class Alloc, class F, class R = std::invoke_result_t<F&, Item&&>>
    requires std::invocable<F&, Item&&> && (!std::is_void_v<R>) && (!std::is_reference_v<R>)
[[nodiscard]] Vec<R> map_owned(std::vector<Item, Alloc> items, std::size_t min, F&& f) {
    std::vector<Item, Alloc> owned(std::move(items));
    const std::size_t n = owned.size();
    const std::size_t m = std::max<std::size_t>(min, 1);
    detail::ResultSlots<R> out(n);
    if (detail::single_piece(n, m)) {
        for (std::size_t i = 0; i < n; ++i) out.put(i, f(std::move(owned[i])));
    } else {
        detail::run_pieces(n, m, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) out.put(i, f(std::move(owned[i])));
        });
    }
    std::vector<Item, Alloc>().swap(owned);  // release the storage before handing results back
    return std::move(out).take();
}

}  // namespace tovek::parallel
