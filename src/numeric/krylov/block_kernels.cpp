// The pool choice of the block solves.

#include "numeric/krylov/block_kernels.hpp"

#include <algorithm>
#include <cstdint>

namespace tovek::numeric::krylov::util {

settings::PoolHandle solve_thread_pool(settings::Threads budget) {
    if (budget.kind == settings::Threads::Ambient) return {};
    // The solve form of the count: the cap as given, no calibration; 0 means all cores.
    const std::uint64_t count =
        std::max<std::uint64_t>(budget.resolve(settings::solve_predictor), 1);
    return settings::scoped_pool(static_cast<std::size_t>(count), 0);
}

}  // namespace tovek::numeric::krylov::util
