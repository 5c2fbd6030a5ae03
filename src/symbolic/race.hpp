#pragma once
// The ordering race: candidate orderings of one analysis computed side by side on a shared
// ordering graph, each measured exactly by the column counts of its elimination tree, the one
// with the fewest predicted factor entries kept. Nested dissection, the expensive candidate,
// joins only through gates that predict a factorization heavy enough to pay for it.

#include <atomic>
#include <cstdint>
#include <functional>

#include "error.hpp"
#include "symbolic/ordering_graph.hpp"
#include "symbolic/ordering_method.hpp"
#include "symbolic/ordering_settings.hpp"

namespace tovek::symbolic {


/// One candidate: its permutation, elimination tree and column counts, and the size of the
/// factor they predict.
struct Prefix {
    Structure structure;          ///< perm (position to input index), tree, column counts
    std::uint64_t factor_nnz = 0;  ///< the sum of the column counts (wrapping): the race key
    OrderingMethod method = OrderingMethod::Auto;  ///< the method `prefix` was called with
};

/// When nested dissection may start before the race has admitted it. Computed once per
/// analysis; they decide only when a run starts, never which result counts.
struct StartGates {
    bool early = false;  ///< may start as soon as the first cheap candidate shows heavy work
    bool eager = false;  ///< starts at once, before the cheap candidates
};

/// The start gates of a symmetric pattern of n vertices and `nnz` stored entries: early when
/// n > race_nd_min_n and the current pool has at least two threads (queried only then); eager
/// when early and (n + nnz) / 2 >= race_eager_nd_min_nnz, the halving an integer division.
[[nodiscard]] StartGates start_gates(std::uint64_t n, std::uint64_t nnz,
                                     const OrderingSettings& settings);

/// One candidate of the analysis. With `given_ordering` set, that permutation is checked
/// ("given ordering is not a permutation of 0..{n}" otherwise) and used, and the graph's
/// compressed form is never built; otherwise `method` (not `Auto`) orders the graph's form,
/// seeded with `seed` (nested dissection only), and its errors are returned unchanged. The
/// structure of a permutation of groups is expanded to every vertex. `method` is recorded
/// whichever branch ran. All errors are invalid-input errors. At debug level the tail is
/// timed as "analysis: prefix tail {method} (etree, column counts)". `abandon`, when given,
/// is polled by nested dissection as `OrderingGraph::order` says.
///
/// Thread-safety: any number of calls on one graph may run at once.
[[nodiscard]] Result<Prefix> prefix(const OrderingGraph& graph, const OrderingSettings& settings,
                                    OrderingMethod method, std::uint64_t seed,
                                    const std::atomic<bool>* abandon = nullptr);

/// The predicted factorization work per worker of a candidate: max(total / max(workers, 1),
/// critical), where total is the sum of the squared column counts and critical the heaviest
/// leaf-to-root chain of squared counts in the tree, in wrapping 64-bit arithmetic; 0 for an
/// empty candidate. One pass over the tree.
[[nodiscard]] std::uint64_t prefix_work(const Prefix& prefix, std::uint64_t workers);

/// The race among the cheap candidates of `settings.race_candidates` (validated by the
/// caller: not empty, no `Auto`, no `MetisND`) and nested-dissection runs, on a graph of n
/// vertices whose compressed form is already built. The first candidate runs on the calling
/// thread while the others run in a parallel map; nested dissection starts by the gates and is
/// admitted when n > race_nd_min_n and the best cheap candidate's work for
/// race_assumed_workers workers reaches race_nd_min_work (with `nd_ensemble` and a sum of
/// squared counts from race_ensemble_min_flops, seeds nd_seed + 0 .. size-1); a run the
/// gates started that admission then refuses is abandoned (it ends as interrupted at its next
/// check, and its result is never read). The smallest factor wins, the earlier candidate on
/// ties and a cheap candidate over an equal nested-dissection result. Fails with the last
/// failing cheap candidate's error when every cheap candidate fails; a failing
/// nested-dissection run is skipped.
///
/// The winner does not depend on the number of threads or on timing: admission and
/// selection read only the candidates' column counts and the settings. Returns after every
/// task it started has ended, speculative runs included.
///
/// With `beside_best`, the best cheap candidate is handed to it, on the calling thread, once
/// the cheap candidates are in and a nested-dissection run has started, on a pool of two or
/// more workers (unless the settings' interrupt flag is set): what it does with the candidate
/// runs while the race waits for those runs. It is called at most once, and never when no run started or every cheap
/// candidate failed; the race returns that candidate exactly when no nested-dissection result
/// beats it. Its second argument tells, each time it is asked, whether a started run has not yet
/// ended: work beside the candidate is worth doing only while the race would wait anyway.
[[nodiscard]] Result<Prefix> race(
    const OrderingGraph& graph, const OrderingSettings& settings, std::uint64_t n,
    StartGates gates,
    const std::function<void(const Prefix&, const std::function<bool()>&)>& beside_best = {});

}  // namespace tovek::symbolic
