#include "symbolic/analyze.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "parallel/parallel.hpp"
#include "sparse/csc.hpp"
#include "symbolic/finish.hpp"
#include "symbolic/ordering_graph.hpp"
#include "symbolic/race.hpp"

namespace tovek::symbolic {
namespace {

// Drops repeated rows from a pattern whose columns ascend, in place. The pattern of A + Aᵀ of
// an input that stores both entries of an off-diagonal pair holds each of them twice; the
// orderings take a pattern free of repeats (a repeat breaks their degree counts), and the
// pattern of the factorization holds every position once. One pass, no allocation; a large
// pattern is first searched for a repeat on the pool (the mirrored lower triangle, the common
// input, holds none).
void drop_repeats(sparse::CscPattern& p) {
    constexpr std::uint64_t kSearchOnPool = std::uint64_t{1} << 18;
    const auto repeats = [&](std::size_t j) {
        for (std::uint64_t q = p.col_ptr[j] + 1; q < p.col_ptr[j + 1]; ++q)
            if (p.row_idx[q - 1] == p.row_idx[q]) return true;
        return false;
    };
    if (p.row_idx.size() >= kSearchOnPool && !parallel::any(p.n, 4096, repeats)) return;
    std::uint64_t out = 0;
    std::uint64_t start = 0;
    for (std::uint64_t j = 0; j < p.n; ++j) {
        const std::uint64_t end = p.col_ptr[j + 1];
        const std::uint64_t first_out = out;
        for (std::uint64_t q = start; q < end; ++q)
            if (out == first_out || p.row_idx[out - 1] != p.row_idx[q]) p.row_idx[out++] = p.row_idx[q];
        start = end;
        p.col_ptr[j + 1] = out;
    }
    p.row_idx.resize(out);
}

}  // namespace

Result<void> check_race_candidates(std::span<const OrderingMethod> candidates) {
    if (candidates.empty())
        return fail(TovekError::invalid_input("ordering race without candidates"));
    for (const OrderingMethod m : candidates) {
        if (m == OrderingMethod::Auto || m == OrderingMethod::MetisND) {
            return fail(TovekError::invalid_input(fmt::format(
                "{} is not a race candidate (nested dissection joins by its own gates)",
                debug_name(m))));
        }
    }
    return {};
}

Result<SymbolicFactorization> analyze(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                      std::span<const std::uint64_t> row_idx,
                                      const OrderingSettings& ordering,
                                      const supernode::AmalgamationSettings& amalgamation,
                                      BesideFinish* beside) {
    TOVEK_ASSERT(col_ptr.size() == n + 1, "A pattern of n columns has n + 1 column offsets.");
    const sparse::CscPattern symmetric =
        tovek::timed([] { return "analysis: symmetric pattern"; }, [&] {
            sparse::CscPattern p = sparse::symmetric_pattern(n, col_ptr, row_idx);
            drop_repeats(p);
            return p;
        });
    const OrderingGraph graph(symmetric, ordering);

    // One candidate: a given permutation (which wins over the method) or the one method named.
    if (ordering.ordering != OrderingMethod::Auto || ordering.given_ordering) {
        auto winner = symbolic::prefix(graph, ordering, ordering.ordering, ordering.nd_seed);
        if (!winner) return fail(winner.error());
        return symbolic::finish(std::move(*winner), symmetric, amalgamation);
    }

    auto checked = check_race_candidates(ordering.race_candidates);
    if (!checked) return fail(checked.error());
    const StartGates gates = symbolic::start_gates(n, symmetric.row_idx.size(), ordering);
    // Built before any task starts, so that the candidates only read it.
    const auto& form = graph.ordered();
    if (!form) return fail(TovekError::invalid_input(form.error()));
    const auto finished = [&](Prefix p) {
        return tovek::timed([] { return "analysis: finish"; }, [&] {
            return symbolic::finish(std::move(p), symmetric, amalgamation);
        });
    };
    // The best cheap candidate is finished while nested dissection still runs; the result
    // counts only when that candidate wins (the winner is the same either way). Its phase
    // line is held back until then, so that the log reads as if it were finished after the race.
    std::optional<SymbolicFactorization> cheap_finished;
    std::chrono::steady_clock::duration cheap_elapsed{};
    bool handed = false;
    auto winner = symbolic::race(graph, ordering, n, gates, [&](const Prefix& best,
                                                                const auto& runs_left) {
        // Every run has already ended (the calling thread may have run one itself while it
        // waited for the cheap candidates): nothing is left to finish beside, and the winner's
        // own finish follows at once.
        if (!runs_left()) return;
        const auto start = std::chrono::steady_clock::now();
        cheap_finished = symbolic::finish(Prefix(best), symmetric, amalgamation);
        cheap_elapsed = std::chrono::steady_clock::now() - start;
        // The caller's next stages of this result, while the race still waits. On one worker
        // the runs only start once the race thread is idle, so nothing would overlap.
        if (beside != nullptr && beside->work && parallel::threads() >= 2 && runs_left()) {
            beside->work(*cheap_finished, runs_left);
            handed = true;
        }
    });
    if (!winner) return fail(winner.error());
    // A cheap candidate may finish while the others stop: the flag decides, not the winner.
    if (ordering.interrupt != nullptr && ordering.interrupt->load(std::memory_order_relaxed))
        return fail(TovekError::interrupted());
    // Cheap candidates are never nested dissection, so a winner of another method is the
    // cheap best itself.
    if (cheap_finished && winner->method != OrderingMethod::MetisND) {
        tovek::detail::log_phase("analysis: finish", cheap_elapsed);
        if (handed) beside->kept = true;
        return std::move(*cheap_finished);
    }
    return finished(std::move(*winner));
}

}  // namespace tovek::symbolic
