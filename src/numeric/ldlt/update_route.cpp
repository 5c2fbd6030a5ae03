#include "numeric/ldlt/update_route.hpp"

namespace tovek::numeric::ldlt {

Vec<std::uint8_t> top_of_tree(std::span<const symbolic::supernode::Supernode> supernodes,
                              const supernodal::LlSchedule& schedule) {
    const std::size_t n_sn = supernodes.size();
    // Subtree work, children first: every child has a smaller index than its parent.
    Vec<double> subtree(n_sn, 0.0);
    double total = 0.0;
    for (std::size_t s = 0; s < n_sn; ++s) {
        const double c = static_cast<double>(supernodes[s].ncols);
        const double b = supernodes[s].ncols == 0
                             ? 0.0
                             : static_cast<double>(schedule.sn_ptr[s + 1] - schedule.sn_ptr[s]) - c;
        const double own = c * c * c / 3.0 + c * c * b + c * b * (b + 1.0) / 2.0;
        subtree[s] += own;
        total += own;
        if (schedule.parent[s] != supernodal::no_parent) subtree[schedule.parent[s]] += subtree[s];
    }
    Vec<std::uint8_t> top(n_sn, 0);
    const double share = static_cast<double>(top_work_share);
    for (std::size_t s = 0; s < n_sn; ++s) top[s] = subtree[s] * share >= total ? 1 : 0;
    return top;
}

UpdateRoute update_route(bool parallel, bool top, std::uint64_t flops, std::uint64_t ncols,
                         std::uint64_t tile, const dense::KernelSettings& kernels) noexcept {
    UpdateRoute r;
    r.grid = parallel || (top && flops >= kernels.par_gemm);
    r.split = r.grid && tile <= ncols / 2;  // ncols >= 2·tile, without wrapping for a huge tile
    return r;
}

dense::KernelSettings cdiv_kernels(bool top, const dense::KernelSettings& kernels) noexcept {
    dense::KernelSettings k = kernels;
    if (top && k.par_gemm < k.fork_min_flops) k.fork_min_flops = k.par_gemm;
    if (top && k.par_gemm < k.par_cdiv) k.par_cdiv = k.par_gemm;
    return k;
}

}  // namespace tovek::numeric::ldlt
