/*
 * Turns one settings record into the three things the factorization paths ask of it: a bounded
 * view for the kernels, warnings for knobs the chosen path does not read, and a copy with a fixed
 * worker count. The record itself is left unchanged by each of them. Bounds are applied in the
 * kernel view alone, so the warnings compare and print the values exactly as stored, out-of-range
 * ones included.
 */
#include "numeric/solver_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "numbers.hpp"

namespace tovek::numeric {

KernelContext SolverSettings::kernel() const noexcept {
    KernelContext ctx;
    // std::clamp keeps a NaN threshold as NaN.
    ctx.pivot_threshold = std::clamp(pivoting.threshold, 0.0, 1.0);
    // A borrowed pointer, null when the caller gave no flag; the context's poll reads null as not
    // interrupted.
    ctx.interrupt = interrupt.get();
    ctx.kernels = kernels;
    // The whole group is copied first, so knobs without a lower bound pass through as stored. A
    // stored panel_nb of 0 or 5 becomes 8 here, while 64 stays 64.
    ctx.kernels.panel_nb = std::max<std::uint64_t>(kernels.panel_nb, 8);
    ctx.kernels.lu_panel_nb = std::max<std::uint64_t>(kernels.lu_panel_nb, 1);
    ctx.kernels.cmod_tile_min = std::max<std::uint64_t>(kernels.cmod_tile_min, 1);
    ctx.kernels.cmod_tile_max = std::max<std::uint64_t>(kernels.cmod_tile_max, 1);
    ctx.kernels.trsm_rows = std::max<std::uint64_t>(kernels.trsm_rows, 1);
    return ctx;
}

std::vector<std::string> SolverSettings::ignored_on(bool lu) const {
    const dense::KernelSettings defaults;
    std::vector<std::string> warnings;
    if (lu) {
        if (scaling.kind() != scaling::ScalingStrategy::OnePassInfNorm)
            warnings.push_back(fmt::format(
                "scaling = {} is ignored by the LU path (it equilibrates rows and columns with "
                "its own two-sided scaling)",
                scaling.debug_text()));
        if (kernels.panel_nb != defaults.panel_nb)
            warnings.push_back(fmt::format(
                "kernels.panel_nb = {} is ignored by the LU path (an LDL^T kernel knob)",
                kernels.panel_nb));
        if (kernels.use_gemm_schur != defaults.use_gemm_schur)
            warnings.emplace_back(
                "kernels.use_gemm_schur is ignored by the LU path (an LDL^T kernel knob)");
        return warnings;
    }
    // A NaN compares unequal to every default, so it is reported.
    if (!(pivoting.threshold == PivotSettings{}.threshold))
        warnings.push_back(fmt::format(
            "pivoting.threshold = {} is ignored by the LDL^T path (Bunch-Kaufman pivots the "
            "fully-summed block)",
            tovek::plain(pivoting.threshold)));
    const MatchingSettings matching_defaults;
    // Equality is negated instead of using an ordering test, so a NaN negligible_diagonal counts
    // as changed. Either field alone triggers the single warning.
    if (matching.enabled != matching_defaults.enabled ||
        !(matching.negligible_diagonal == matching_defaults.negligible_diagonal))
        warnings.emplace_back("matching is ignored by the LDL^T path (an LU setting)");
    if (kernels.lu_panel_nb != defaults.lu_panel_nb)
        warnings.push_back(fmt::format(
            "kernels.lu_panel_nb = {} is ignored by the LDL^T path (an LU kernel knob)",
            kernels.lu_panel_nb));
    if (kernels.trsm_rows != defaults.trsm_rows)
        warnings.push_back(fmt::format(
            "kernels.trsm_rows = {} is ignored by the LDL^T path (an LU kernel knob)",
            kernels.trsm_rows));
    return warnings;
}

SolverSettings SolverSettings::pinned(std::uint64_t n) const {
    SolverSettings copy = *this;
    // An ambient budget must keep running in the caller's pool, so n is dropped for it. For the
    // others n = 0 does not mean no workers: a fixed count of 0 resolves to all logical cores.
    if (threads.kind != parallel::Threads::Ambient) copy.threads = parallel::Threads{parallel::Threads::Fixed, n};
    return copy;
}

}  // namespace tovek::numeric
