// Entry points of the minimum-degree ordering.

#include "ordering_core/amd.hpp"

#include <chrono>

#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"
#include "quotient_output.hpp"

namespace tovek_amd {

namespace qg = tovek_ordering_core::quotient_graph;

// Turns a pattern into an elimination order by minimum degree: builds the quotient graph,
// eliminates on it, then numbers the result, passing an error on as soon as a step reports one.
// The overload with options and the one with the pattern alone each unwrap the result of the
// fuller one, so they pay for statistics and timing too. The scratch overload runs the same steps
// on a workspace kept between calls.
OrderingResult<AmdTimedOutput> amd_order_full(const CscPattern& pattern,
                                              const AmdOptions& options) {
    const auto t0 = std::chrono::steady_clock::now();
    AmdTimedOutput result;
    {
        auto ws = qg::Workspace::new_with_n_buckets(pattern, options.dense_alpha, pattern.n());
        if (!ws) return std::unexpected(ws.error());
        ws->stop = options.stop;
        const auto stats = qg::algo::run_elimination(*ws, options.aggressive);
        if (ws->cut_short) return std::unexpected(OrderingError::cancelled());
        // Flips list_start and elem_count in place, so it may run only once per elimination, and
        // only on one that was not cut short.
        auto perm = qg::algo::finalize_permutation(*ws);
        result.output = tovek_ordering_core::detail::make_output(*ws, stats, std::move(perm));
    }  // the workspace is dropped inside the timed span
    const auto t1 = std::chrono::steady_clock::now();
    // The cast truncates: 1999 ns is reported as 1 microsecond.
    result.elapsed_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    return result;
}

OrderingResult<AmdOutput> amd_order_opts(const CscPattern& pattern, const AmdOptions& options) {
    auto full = amd_order_full(pattern, options);
    if (!full) return std::unexpected(full.error());
    return std::move(full->output);
}

OrderingResult<std::vector<std::int32_t>> amd_order(const CscPattern& pattern) {
    auto out = amd_order_opts(pattern, AmdOptions{});
    if (!out) return std::unexpected(out.error());
    return std::move(out->perm);
}

OrderingResult<std::span<const std::int32_t>> amd_order(const CscPattern& pattern,
                                                        AmdScratch& scratch,
                                                        const std::atomic<bool>* stop) {
    const AmdOptions defaults;
    if (auto ok = scratch.ws_.reset(pattern, defaults.dense_alpha, pattern.n()); !ok) {
        return std::unexpected(ok.error());
    }
    // Set on every call, null included, so that a flag from an earlier call is not polled again.
    scratch.ws_.stop = stop;
    (void)qg::algo::run_elimination(scratch.ws_, defaults.aggressive);  // statistics unused
    if (scratch.ws_.cut_short) return std::unexpected(OrderingError::cancelled());
    qg::algo::finalize_permutation(scratch.ws_, scratch.numbering_, scratch.perm_);
    // A view into the scratch: a later call that reuses it overwrites this order, so copy it to
    // keep it.
    return std::span<const std::int32_t>(scratch.perm_);
}

}  // namespace tovek_amd
