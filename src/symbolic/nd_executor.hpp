#pragma once
// The executor through which nested dissection runs its parallel work on the core's pools.

#include <cstddef>

#include "nested_dissection/executor.hpp"

namespace tovek::symbolic {

/// Runs the library's fork-joins and loops with the parallel primitives on the current pool
/// of the calling thread (a scoped pool's worker, or the process-wide pool outside every
/// scoped pool); `threads()` is that pool's size. Stateless, so one instance serves any
/// number of concurrent runs. Exceptions of the closures reach the caller after every closure
/// has ended, as the primitives guarantee.
class PoolExecutor final : public tovek_metis::Executor {
public:
    std::size_t threads() const noexcept override;
    void join(tovek_metis::FunctionRef<void()> a,
              tovek_metis::FunctionRef<void()> b) const override;
    void for_each(std::size_t n,
                  tovek_metis::FunctionRef<void(std::size_t)> body) const override;
};

}  // namespace tovek::symbolic
