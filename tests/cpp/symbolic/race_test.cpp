/*
 * Checks how the best fill-reducing ordering is picked: the cost estimate behind the choice, and
 * the race that compares candidate orderings of one sparse pattern. Small builders make patterns
 * or bare prefixes, race_on runs the whole race on a pattern, and the result is compared with
 * hand-worked numbers or a directly computed structure. Which nested-dissection runs started is
 * read back from recorded debug lines, so a recorder has to be alive before the race begins.
 * Results without nested dissection serve as the baseline for races that start it.
 */
#include "symbolic/race.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "parallel/enter.hpp"
#include "parallel/frame.hpp"
#include "parallel/pool.hpp"
#include "support/recording_sink.hpp"
#include "support/symbolic_reference.hpp"

namespace tovek::symbolic {
namespace {

using testing::U64s;
using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// Parent value of a root column, so a tree with several X entries is a forest.
constexpr std::uint64_t X = ordering::EliminationTree::none;

// Fills only the tree and the column counts, and leaves every other field at its default. The two
// inputs need one entry per column each.
Prefix prefix_of(const U64s& parent, const U64s& counts) {
    Prefix p;
    p.structure.etree = ordering::EliminationTree{
        Vec<std::uint64_t>(parent.begin(), parent.end()), parent.size()};
    p.structure.col_counts.assign(counts.begin(), counts.end());
    return p;
}

TEST(PrefixWork, HeaviestChainOrShareOfTheTotal) {
    struct Case {
        std::string_view name;
        U64s parent, counts;
        std::uint64_t workers, want;
    };
    // The expected value is the larger of two sums of squared counts: the heaviest child-to-root
    // chain, and the total divided by the workers. Four isolated columns of count 4 total 64, so
    // two workers get 32, above the single square 16. Counts 1, 1, 5 total 27, a share of 9 for
    // three workers, so the square 25 wins.
    const Case cases[] = {
        {"empty", {}, {}, 4, 0},
        {"path: the whole tree is the critical chain", {1, 2, X}, {3, 2, 1}, 4, 9 + 4 + 1},
        {"isolated: the share of the total", {X, X, X, X}, {4, 4, 4, 4}, 2, 32},
        {"isolated: the largest square when it exceeds the share", {X, X, X}, {1, 1, 5}, 3, 25},
        {"no workers counts as one", {X, X}, {2, 3}, 0, 13},
        // Chains 0-2-3 (1+4+1) and 1-2-3 (9+4+1); total 15 over 4 workers is 3.
        {"branching: the heavier branch", {2, 2, 3, X}, {1, 3, 2, 1}, 4, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(prefix_work(prefix_of(c.parent, c.counts), c.workers), c.want);
    }
}

// A 2-D Laplacian pattern (both triangles) of a k-grid.
sparse::CscPattern grid(std::uint64_t k) {
    Edges e;
    // Vertex v sits at position v % k of row v / k. The bounds stop an edge from wrapping into the
    // next row: with k = 3, vertex 2 is joined to 5 but not to 3. Each edge is listed once, from
    // its lower end.
    for (std::uint64_t v = 0; v < k * k; ++v) {
        if (v % k + 1 < k) e.emplace_back(v, v + 1);
        if (v / k + 1 < k) e.emplace_back(v, v + k);
    }
    return testing::symmetric_of(k * k, e, true);
}

sparse::CscPattern path(std::uint64_t n) {
    Edges e;
    // Written as j + 1 < n because n - 1 would wrap around for n = 0.
    for (std::uint64_t j = 0; j + 1 < n; ++j) e.emplace_back(j, j + 1);
    return testing::symmetric_of(n, e, true);
}

Result<Prefix> race_on(const sparse::CscPattern& p, const OrderingSettings& s,
                       StartGates gates = {},
                       const std::function<void(const Prefix&, const std::function<bool()>&)>&
                           beside_best = {}) {
    const OrderingGraph graph(p, s);
    // EXPECT is used because ASSERT needs a function returning void; a failure here is recorded
    // and the race still runs.
    EXPECT_TRUE(graph.ordered().has_value());
    return race(graph, s, p.n, gates, beside_best);
}

// The two tie cases list the same methods in opposite orders, which shows that list position
// decides and not a fixed preference for one method.
TEST(Race, SmallestFactorWinsAndTheEarlierCandidateOnTies) {
    using M = OrderingMethod;
    struct Case {
        std::string_view name;
        sparse::CscPattern pattern;
        std::vector<M> candidates;
        M want;
    };
    const Case cases[] = {
        // A path has no fill under either method: the first listed wins.
        {"tie keeps Amd", path(30), {M::Amd, M::Rcm}, M::Amd},
        {"tie keeps Rcm", path(30), {M::Rcm, M::Amd}, M::Rcm},
        {"minimum degree beats the band on a grid", grid(20), {M::Rcm, M::Amd}, M::Amd},
        {"one candidate", grid(20), {M::Rcm}, M::Rcm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrderingSettings s;
        s.race_candidates = c.candidates;

        const auto won = race_on(c.pattern, s);

        ASSERT_TRUE(won.has_value()) << won.error().display();
        EXPECT_EQ(won->method, c.want);
        // The key is the candidate's own count, checked against a direct structure.
        const auto direct = symbolic::structure(c.pattern, won->structure.perm);
        // Column counts include the diagonal, so their sum is the number of factor entries. A path
        // of 30 vertices without fill gives 30 + 29 = 59 under either method, hence the tie.
        std::uint64_t nnz = 0;
        for (const auto x : direct.col_counts) nnz += x;
        EXPECT_EQ(won->factor_nnz, nnz);
    }
}

// The seeds of the nested-dissection runs a race started, from their debug lines.
std::vector<std::string> nd_runs(const testing::ScopedRecording& log) {
    // A seed that ran twice appears twice in the result, which lets the callers detect a duplicate
    // start.
    std::vector<std::string> out;
    for (const auto& [level, message] : log.messages()) {
        const std::string_view prefix = "analysis: ordering MetisND seed ";
        // The seed is the text between the prefix and the next colon.
        if (message.starts_with(prefix))
            out.push_back(message.substr(prefix.size(), message.find(':', prefix.size()) -
                                                            prefix.size()));
    }
    // Runs on a pool may log in any order, so the list is sorted before it is compared. The order
    // is that of strings, which matches numeric order for the single digits used here.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Race, NestedDissectionRunsOnlyThroughItsGates) {
    // Thresholds of zero open both the size gate and the work gate. The other settings are copies
    // of this one with a single further change or two, so nd_seed stays 5 in all of them.
    OrderingSettings open;
    open.race_nd_min_n = 0;
    open.race_nd_min_work = 0;
    open.nd_seed = 5;
    // The ensemble size is left at its default, and the expected seeds 5, 6, 7 count up from
    // nd_seed. They depend on that default being three.
    OrderingSettings ensemble = open;
    ensemble.nd_ensemble = true;
    ensemble.race_ensemble_min_flops = 0;
    OrderingSettings ensemble0 = ensemble;
    ensemble0.race_ensemble_size = 0;
    OrderingSettings heavy_only = ensemble;
    heavy_only.race_ensemble_min_flops = std::numeric_limits<std::uint64_t>::max();
    // Only the work threshold differs from the open settings, so a run that still appears must
    // have been started by the gates passed in and not by admission.
    OrderingSettings never = open;
    never.race_nd_min_work = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view name;
        OrderingSettings settings;
        StartGates gates;
        std::vector<std::string> seeds;
        bool admitted;
    };
    const Case cases[] = {
        {"small system: no nested dissection", OrderingSettings{}, {}, {}, false},
        {"admitted: one run with nd_seed", open, {}, {"5"}, true},
        {"ensemble of three seeds", ensemble, {}, {"5", "6", "7"}, true},
        {"ensemble size 0 runs one seed", ensemble0, {}, {"5"}, true},
        {"ensemble below its flops gate", heavy_only, {}, {"5"}, true},
        {"work gate fails: nothing", never, {}, {}, false},
        {"eager start runs even when not admitted", never, {true, true}, {"5"}, false},
        {"early start needs a heavy first candidate", never, {true, false}, {}, false},
        {"early start and admission start it once", open, {true, false}, {"5"}, true},
        {"eager, early and admission start it once", ensemble, {true, true}, {"5", "6", "7"}, true},
    };
    const auto p = grid(16);
    // With the work threshold at its maximum no nested dissection is admitted, so this race yields
    // the best cheap candidate. The cases keep the same default candidates, which makes their
    // cheap best comparable with it.
    OrderingSettings cheap;
    cheap.race_nd_min_work = std::numeric_limits<std::uint64_t>::max();
    const auto baseline = race_on(p, cheap);
    ASSERT_TRUE(baseline.has_value());
    for (const std::size_t workers : {1u, 2u})
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " on " << workers << " workers");
        const auto pool = parallel::ScopedPool::build(workers, 0);
        // A new recorder for each case keeps the runs of earlier cases out of the list.
        testing::ScopedRecording log(LogLevel::Debug);
        std::vector<Prefix> handed;
        std::size_t threads = 0;

        const auto won = parallel::enter(*pool, [&] {
            // Read inside the pool, because the handover expected below depends on the threads the
            // race itself can use.
            threads = parallel::threads();
            return race_on(p, c.settings, c.gates,
                           [&](const Prefix& best, const std::function<bool()>&) {
                               // Stores a copy, so the prefix can still be examined after the race
                               // has returned.
                               handed.push_back(best);
                           });
        });

        ASSERT_TRUE(won.has_value()) << won.error().display();
        EXPECT_EQ(nd_runs(log), c.seeds);
        // The cheap best is handed over once exactly when a run started beside it, on a pool
        // where something can run beside it.
        ASSERT_EQ(handed.size(), c.seeds.empty() || threads < 2 ? 0u : 1u);
        const auto perm_of = [](const Prefix& x) {
            return U64s(x.structure.perm.begin(), x.structure.perm.end());
        };
        // Work running beside the cheap candidates must not change which of them is best. Only
        // nested dissection may then displace the prefix handed over; otherwise the winner has
        // exactly that permutation.
        if (!handed.empty()) {
            EXPECT_EQ(handed[0].method, baseline->method);
            EXPECT_EQ(perm_of(handed[0]), perm_of(*baseline));
            if (won->method != OrderingMethod::MetisND) EXPECT_EQ(perm_of(*won), perm_of(handed[0]));
        }
        // A run that was not admitted never wins.
        if (!c.admitted) {
            // This also covers the eager case, where seed 5 did run: its result is dropped and the
            // baseline permutation is returned.
            EXPECT_EQ(won->method, baseline->method);
            EXPECT_EQ(U64s(won->structure.perm.begin(), won->structure.perm.end()),
                      U64s(baseline->structure.perm.begin(), baseline->structure.perm.end()));
        }
    }
}

TEST(Race, FailsOnlyWhenEveryCheapCandidateFails) {
    // A given permutation of the wrong length fails every candidate; nested dissection,
    // although its gates are open, is never admitted without a cheap best.
    OrderingSettings s;
    s.race_nd_min_n = 0;
    s.race_nd_min_work = 0;
    // One entry for the 25 vertices of the 5 by 5 grid, so the length check cannot pass.
    s.given_ordering = std::make_shared<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{0});
    const auto p = grid(5);
    testing::ScopedRecording log(LogLevel::Debug);

    // The graph itself is still built, as race_on expects, so the error comes from the candidates.
    // The early gate is open as well, yet no run may start without a first candidate that
    // succeeded.
    const auto won = race_on(p, s, {true, false});

    ASSERT_FALSE(won.has_value());
    EXPECT_EQ(won.error().display(), "invalid input: given ordering is not a permutation of 0..25");
    EXPECT_TRUE(nd_runs(log).empty());
}

}  // namespace
}  // namespace tovek::symbolic
