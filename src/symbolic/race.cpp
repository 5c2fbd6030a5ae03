#include "symbolic/race.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "parallel/fork_join.hpp"
#include "parallel/frame.hpp"
#include "parallel/maps.hpp"
#include "symbolic/column_counts.hpp"
#include "vec.hpp"

namespace tovek::symbolic {
namespace {


// The given permutation's one-pass check: n entries, each below n, none twice.
bool is_permutation(std::span<const std::uint64_t> perm, std::uint64_t n) {
    if (perm.size() != n) return false;
    Vec<std::uint8_t> seen(n, 0);
    for (const std::uint64_t v : perm) {
        if (v >= n || seen[v]) return false;
        seen[v] = 1;
    }
    return true;
}

Prefix make_prefix(Structure structure, OrderingMethod method) {
    const std::uint64_t nnz = symbolic::total_factor_nnz(structure.col_counts);
    return Prefix{std::move(structure), nnz, method};
}

// The sum of the squared column counts, wrapping: the predicted flops of the ensemble gate.
std::uint64_t squared_counts(const Prefix& p) {
    std::uint64_t sum = 0;
    for (const std::uint64_t c : p.structure.col_counts) sum += c * c;
    return sum;
}

// What the body of the race's scope hands back: the best cheap candidate, the last error
// among the cheap ones, and how many nested-dissection seeds count.
struct Outcome {
    std::optional<Prefix> best;
    std::optional<TovekError> error;
    std::uint64_t admitted = 0;

    // Candidate order: a success replaces the best only when strictly smaller, so the
    // earlier of equal candidates stays; a failure replaces the recorded error.
    void combine(Result<Prefix>&& r) {
        if (!r) {
            error = std::move(r.error());
        } else if (!best || r->factor_nnz < best->factor_nnz) {
            best = std::move(*r);
        }
    }
};

}  // namespace

StartGates start_gates(std::uint64_t n, std::uint64_t nnz, const OrderingSettings& settings) {
    StartGates gates;
    if (n <= settings.race_nd_min_n) return gates;
    gates.early = parallel::threads() >= 2;
    gates.eager = gates.early && (n + nnz) / 2 >= settings.race_eager_nd_min_nnz;
    return gates;
}

Result<Prefix> prefix(const OrderingGraph& graph, const OrderingSettings& settings,
                      OrderingMethod method, std::uint64_t seed,
                      const std::atomic<bool>* abandon) {
    const sparse::CscPattern& pattern = graph.pattern();
    if (settings.given_ordering) {
        const std::vector<std::uint64_t>& given = *settings.given_ordering;
        if (!is_permutation(given, pattern.n)) {
            return fail(TovekError::invalid_input(
                fmt::format("given ordering is not a permutation of 0..{}", pattern.n)));
        }
        Vec<std::uint64_t> perm(given.begin(), given.end());
        return make_prefix(symbolic::structure(pattern, std::move(perm)), method);
    }

    auto perm = graph.order(method, seed, abandon);
    if (!perm) return fail(perm.error());
    // `order` succeeded, so the form exists.
    const Ordered& form = *graph.ordered();
    Structure structure = tovek::timed(
        [&] {
            return fmt::format("analysis: prefix tail {} (etree, column counts)",
                               debug_name(method));
        },
        [&] {
            return form.supervariables ? symbolic::grouped_structure(form, *perm)
                                       : symbolic::structure(pattern, std::move(*perm));
        });
    return make_prefix(std::move(structure), method);
}

std::uint64_t prefix_work(const Prefix& prefix, std::uint64_t workers) {
    const auto& counts = prefix.structure.col_counts;
    const auto& tree = prefix.structure.etree;
    const std::size_t n = counts.size();
    // path[i]: the heaviest chain of squared counts from a leaf up to i, i excluded. Parents
    // stand above their children, so one ascending pass completes each path before it is read.
    Vec<std::uint64_t> path(n, 0);
    std::uint64_t critical = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t square = counts[i] * counts[i];
        const std::uint64_t w = square + path[i];
        critical = std::max(critical, w);
        if (tree.has_parent(i)) path[tree.parent[i]] = std::max(path[tree.parent[i]], w);
        total += square;
    }
    return std::max(total / std::max<std::uint64_t>(workers, 1), critical);
}

Result<Prefix> race(
    const OrderingGraph& graph, const OrderingSettings& settings, std::uint64_t n,
    StartGates gates,
    const std::function<void(const Prefix&, const std::function<bool()>&)>& beside_best) {
    const auto& candidates = settings.race_candidates;
    TOVEK_ASSERT(!candidates.empty(), "The analysis refuses an empty candidate list.");
    const std::uint64_t seeds = std::max<std::uint64_t>(settings.race_ensemble_size, 1);

    // Nested-dissection slot k belongs to the seed nd_seed + k; each is written once, by its
    // own task, and read after the scope has ended. Slot 0 may be claimed from three places
    // (eager start, the first candidate, admission), so a flag turned by atomic exchange
    // decides who starts it. The ensemble's slots exist only once admission asks for them,
    // so a large ensemble size costs nothing unless the ensemble runs.
    std::optional<Prefix> slot0;
    std::atomic<std::uint8_t> claimed0{0};
    Vec<std::optional<Prefix>> ensemble;
    // Runs started and not yet ended: counted up before a spawn, down once the slot is written.
    std::atomic<std::uint64_t> unfinished{0};
    // Set once admission refuses nested dissection: a run the gates started speculatively
    // then ends at its next check instead of holding up the race; its slot is never read.
    std::atomic<bool> abandon{false};

    const auto run_nd = [&](std::uint64_t k, std::optional<Prefix>& slot) {
        auto r = prefix(graph, settings, OrderingMethod::MetisND, settings.nd_seed + k, &abandon);
        if (r) slot = std::move(*r);  // a failed run stays empty and is skipped
        unfinished.fetch_sub(1, std::memory_order_release);
    };
    const auto start_slot0 = [&](const parallel::Scope& scope) {
        if (claimed0.exchange(1, std::memory_order_seq_cst) == 0) {
            unfinished.fetch_add(1, std::memory_order_relaxed);
            scope.spawn([&](parallel::Scope&) { run_nd(0, slot0); });
        }
    };
    const auto heavy = [&](const Prefix& p) {
        return prefix_work(p, settings.race_assumed_workers) >= settings.race_nd_min_work;
    };

    Outcome outcome = parallel::scope([&](parallel::Scope& scope) {
        if (gates.eager) start_slot0(scope);
        auto [first, rest] = parallel::join(
            [&] {
                auto r = prefix(graph, settings, candidates[0], settings.nd_seed);
                // The first cheap candidate already shows a heavy factorization: start
                // nested dissection now so that it runs beside the other candidates.
                if (gates.early && r && heavy(*r)) start_slot0(scope);
                return r;
            },
            [&] {
                return parallel::map(candidates.size() - 1, 1, [&](std::size_t i) {
                    auto r = prefix(graph, settings, candidates[i + 1], settings.nd_seed);
                    if (gates.early && r && heavy(*r)) start_slot0(scope);
                    return r;
                });
            });
        Outcome o;
        o.combine(std::move(first));
        for (auto& r : rest) o.combine(std::move(r));

        // Admission reads only the best cheap candidate and the settings.
        if (o.best && n > settings.race_nd_min_n && heavy(*o.best)) {
            o.admitted = 1;
            if (settings.nd_ensemble && squared_counts(*o.best) >= settings.race_ensemble_min_flops)
                o.admitted = seeds;
        }
        if (o.admitted >= 1) start_slot0(scope);
        if (o.admitted == 0) abandon.store(true, std::memory_order_relaxed);
        if (o.admitted > 1) {
            ensemble.resize(o.admitted - 1);
            for (std::uint64_t k = 1; k < o.admitted; ++k) {
                unfinished.fetch_add(1, std::memory_order_relaxed);
                scope.spawn([&, k](parallel::Scope&) { run_nd(k, ensemble[k - 1]); });
            }
        }
        // The scope waits for the runs anyway: the caller's work on the cheap best goes on
        // beside them. A single worker has nothing to run it beside: the runs wait for it,
        // and it is wasted whenever nested dissection wins.
        const bool running = claimed0.load(std::memory_order_seq_cst) != 0;
        const bool stopped = settings.interrupt != nullptr &&
                             settings.interrupt->load(std::memory_order_relaxed);
        const bool beside = parallel::threads() >= 2;
        if (beside_best && o.best && running && beside && !stopped) {
            beside_best(*o.best, [&] {
                return unfinished.load(std::memory_order_acquire) != 0;
            });
        }
        return o;
    });

    if (!outcome.best) return fail(std::move(*outcome.error));
    // The first strictly smallest admitted nested-dissection result; it must beat the cheap
    // best strictly. Speculative runs beyond `admitted` are ignored.
    std::optional<Prefix>* nd_best = nullptr;
    for (std::uint64_t k = 0; k < outcome.admitted; ++k) {
        std::optional<Prefix>& slot = k == 0 ? slot0 : ensemble[k - 1];
        if (slot && (!nd_best || slot->factor_nnz < (*nd_best)->factor_nnz)) nd_best = &slot;
    }
    if (nd_best && (*nd_best)->factor_nnz < outcome.best->factor_nnz) return std::move(**nd_best);
    return std::move(*outcome.best);
}

}  // namespace tovek::symbolic
