#pragma once
// The structure checks' search of a large pattern on the pool. Each check pass over the columns
// is first searched there for a faulty column and runs serially, its first fault in check order
// giving the message, only when one is found or when the pattern is not searched on a pool.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "parallel/context.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"

namespace tovek::sparse {

/// Patterns of at least this many entries have their structure checks searched on the pool
/// when checked on a scoped pool of several workers.
inline constexpr std::uint64_t kSearchOnPoolEntries = std::uint64_t{1} << 18;

}  // namespace tovek::sparse

namespace tovek::sparse::detail {

/// Whether a pattern of `entries` entries is searched on the current pool: at least
/// `kSearchOnPoolEntries` of them, checked on a scoped pool of several workers.
[[nodiscard]] inline bool search_on_pool(std::uint64_t entries) noexcept {
    return entries >= kSearchOnPoolEntries && parallel::on_own_worker() &&
           parallel::threads() > 1;
}

/// Whether a check pass over the columns 0..n must run serially: always when `on_pool` is
/// false, else when `faulty(j)` holds for some column j (searched in pieces of 4096 columns).
template <class Pred>
[[nodiscard]] bool pass_may_fail(bool on_pool, std::uint64_t n, Pred&& faulty) {
    return !on_pool || parallel::any(n, 4096, std::forward<Pred>(faulty));
}

}  // namespace tovek::sparse::detail
