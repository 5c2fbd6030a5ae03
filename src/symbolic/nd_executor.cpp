#include "symbolic/nd_executor.hpp"

#include "parallel/fork_join.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"

namespace tovek::symbolic {

std::size_t PoolExecutor::threads() const noexcept { return parallel::threads(); }

void PoolExecutor::join(tovek_metis::FunctionRef<void()> a,
                        tovek_metis::FunctionRef<void()> b) const {
    (void)parallel::join(a, b);  // both results are void
}

void PoolExecutor::for_each(std::size_t n,
                            tovek_metis::FunctionRef<void(std::size_t)> body) const {
    // One index per piece at the least: the library hands over few, large items (components,
    // contraction chunks).
    parallel::for_each(n, 1, body);
}

}  // namespace tovek::symbolic
