// The pool choice of the block solves.

#include "numeric/krylov/block_kernels.hpp"

#include <algorithm>
#include <cstdint>

namespace tovek::numeric::krylov::util {

parallel::PoolHandle solve_thread_pool(parallel::Threads budget) {
    if (budget.kind == parallel::Threads::Ambient) return {};
    // The solve form of the count: the cap as given, no calibration; 0 means all cores.
    const std::uint64_t count =
        std::max<std::uint64_t>(budget.resolve(parallel::solve_predictor), 1);
    return parallel::scoped_pool(static_cast<std::size_t>(count), 0);
}

}  // namespace tovek::numeric::krylov::util
