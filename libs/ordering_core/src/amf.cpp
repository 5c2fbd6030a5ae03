// Entry points of the minimum-fill ordering.

#include "ordering_core/amf.hpp"

#include <chrono>

#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/metric.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"
#include "quotient_output.hpp"

namespace tovek_amf {

namespace qg = tovek_ordering_core::quotient_graph;

// Orders a pattern by minimum fill: the workspace is built, eliminated with the fill ranking and
// numbered by the same postorder that minimum degree uses. The shorter entry point calls the full
// one and drops only the elapsed time.
OrderingResult<AmfTimedOutput> amf_order_full(const CscPattern& pattern,
                                              const AmfOptions& options) {
    const auto t0 = std::chrono::steady_clock::now();
    AmfTimedOutput result;
    {
        // Scores need more lists than degrees: bucket 0, one for each score 1 to n, and coarse
        // ones up to 2n. With n = 16 the coarse width is 2, so score 21 goes to bucket 16 + 5 / 2
        // = 18 of 34.
        auto ws =
            qg::Workspace::new_with_n_buckets(pattern, options.dense_alpha, 2 * pattern.n() + 2);
        if (!ws) return std::unexpected(ws.error());
        ws->stop = options.stop;
        const auto stats = qg::metric::MinFill::run_elimination(*ws);
        if (ws->cut_short) {
            return std::unexpected(tovek_ordering_core::OrderingError::cancelled());
        }
        auto perm = qg::algo::finalize_permutation(*ws);
        result.output = tovek_ordering_core::detail::make_output(*ws, stats, std::move(perm));
    }  // the workspace is dropped inside the timed span
    const auto t1 = std::chrono::steady_clock::now();
    result.elapsed_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    return result;
}

OrderingResult<AmfOutput> amf_order_opts(const CscPattern& pattern, const AmfOptions& options) {
    auto full = amf_order_full(pattern, options);
    if (!full) return std::unexpected(full.error());
    return std::move(full->output);
}

}  // namespace tovek_amf
