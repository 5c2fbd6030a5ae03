/*
 * Tests the graph that orderings run on: a pattern either kept as it is or compressed into groups
 * of indistinguishable vertices, then ordered and expanded back to a permutation, elimination tree
 * and column counts. The form is obtained through ordered(), order() returns a permutation of that
 * form, and grouped_structure() turns a group order into results for the original vertices. Those
 * results are compared with direct computation and brute force. Further tests cover failure texts,
 * index conversion, the abandon flag and building the form once under concurrent callers, which is
 * observed through a recording log sink.
 */
#include "symbolic/ordering_graph.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "nested_dissection/nested_dissection.hpp"
#include "parallel/maps.hpp"
#include "support/calling_contexts.hpp"
#include "support/symbolic_reference.hpp"
#include "symbolic/column_counts.hpp"

namespace tovek::symbolic {
namespace {

using testing::U64s;
using I32s = std::vector<std::int32_t>;
using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Gives both sides of a comparison the same standard vector type, whatever the element type.
template <class T>
std::vector<T> plain(const Vec<T>& v) {
    return std::vector<T>(v.begin(), v.end());
}

OrderingSettings with_ratio(double ratio) {
    OrderingSettings s;
    s.compress_max_ratio = ratio;
    return s;
}

sparse::CscPattern full(std::uint64_t n, bool diagonal) {
    Edges e;
    for (std::uint64_t a = 0; a < n; ++a)
        for (std::uint64_t b = a + 1; b < n; ++b) e.emplace_back(a, b);
    return testing::symmetric_of(n, e, diagonal);
}

// A path with its diagonal: no two vertices are indistinguishable.
sparse::CscPattern path(std::uint64_t n) {
    Edges e;
    for (std::uint64_t j = 0; j + 1 < n; ++j) e.emplace_back(j, j + 1);
    return testing::symmetric_of(n, e, true);
}

TEST(OrderingGraph, CompressesExactlyWhenTheGroupsAreFewEnough) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string_view name;
        sparse::CscPattern pattern;
        double ratio;
        bool compressed;
        I32s colptr, rowidx, weights;
    };
    // The cases pin down the rule groups <= ratio * n. A path of 3 has 3 groups: 3 <= 2.85 fails,
    // 3 <= 3 holds. An empty pattern passes even at ratio 0, because 0 <= 0, while a comparison
    // with NaN is false for any size. An uncompressed form keeps its diagonal and has no weights;
    // a compressed one drops the diagonal. In the last case vertices 2 and 3 merge, leaving 3
    // groups for 4 vertices, and 3 <= 3.8 holds.
    const Case cases[] = {
        {"no groups, default ratio", path(3), 0.95, false, {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2},
         {}},
        {"no groups, ratio 1 drops the diagonal", path(3), 1.0, true, {0, 1, 3, 4},
         {1, 0, 2, 1}, {1, 1, 1}},
        {"ratio 0 keeps a non-empty pattern", full(3, true), 0.0, false, {0, 3, 6, 9},
         {0, 1, 2, 0, 1, 2, 0, 1, 2}, {}},
        {"ratio 0 compresses an empty pattern", testing::pattern_of({}), 0.0, true, {0}, {}, {}},
        {"empty pattern, default ratio", testing::pattern_of({}), 0.95, true, {0}, {}, {}},
        {"NaN never compresses, not even an empty pattern", testing::pattern_of({}), nan, false,
         {0}, {}, {}},
        {"NaN never compresses", full(3, true), nan, false, {0, 3, 6, 9},
         {0, 1, 2, 0, 1, 2, 0, 1, 2}, {}},
        {"full pattern becomes one vertex", full(4, false), 0.95, true, {0, 0}, {}, {4}},
        {"full pattern of one vertex stays (0.95 < 1)", full(1, true), 0.95, false, {0, 1}, {0},
         {}},
        {"2 and 3 indistinguishable", testing::symmetric_of(4, {{0, 1}, {0, 2}, {0, 3}, {2, 3}}),
         0.95, true, {0, 2, 3, 4}, {1, 2, 0, 0}, {1, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = with_ratio(c.ratio);
        const OrderingGraph graph(c.pattern, settings);

        const auto& form = graph.ordered();

        ASSERT_TRUE(form.has_value());
        EXPECT_EQ(plain(form->colptr), c.colptr);
        EXPECT_EQ(plain(form->rowidx), c.rowidx);
        // Group membership and weights must appear together, since the ordering needs the weights
        // and the expansion needs the members.
        EXPECT_EQ(form->supervariables.has_value(), c.compressed);
        ASSERT_EQ(form->weights.has_value(), c.compressed);
        if (c.compressed) {
            EXPECT_EQ(plain(*form->weights), c.weights);
        }
    }
}

TEST(OrderingGraph, FullPatternOrdersOneGroupAndExpandsToAChain) {
    const std::uint64_t n = 6;
    const auto pattern = full(n, true);
    const OrderingSettings settings;
    const OrderingGraph graph(pattern, settings);

    const auto group_perm = graph.order(OrderingMethod::Amd, 1);
    ASSERT_TRUE(group_perm.has_value());
    // The single group has 6 members, which the expansion numbers one after another. Each column
    // then has the next one as its parent, and the counts fall from 6 to 1 as in a dense triangle.
    const auto s = grouped_structure(*graph.ordered(), *group_perm);

    EXPECT_EQ(plain(*group_perm), U64s{0});
    EXPECT_EQ(plain(s.perm), (U64s{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(plain(s.etree.parent), (U64s{1, 2, 3, 4, 5, ordering::EliminationTree::none}));
    EXPECT_EQ(plain(s.col_counts), (U64s{6, 5, 4, 3, 2, 1}));
}

// The expansion of a group order equals the structure computed on the expanded order, and
// both match a brute-force elimination of the permuted pattern.
TEST(OrderingGraph, GroupedStructureEqualsStructureOfTheExpandedPermutation) {
    const OrderingSettings settings;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        SCOPED_TRACE(seed);
        const auto pattern = testing::pattern_with_twins(1 + seed % 20, 0.25, seed);
        const OrderingGraph graph(pattern, settings);
        const auto& form = graph.ordered();
        ASSERT_TRUE(form.has_value());
        if (!form->supervariables) continue;  // too few twins to compress
        // A random group order is used in place of one from an ordering method, so the expansion
        // is tested on orders that no method might choose. The permutation has one entry per
        // group, not per vertex.
        const auto group_perm = testing::random_permutation(form->n_g(), seed + 99);

        const auto grouped = grouped_structure(*form, group_perm);
        // Works on the full pattern with the expanded order and knows nothing of groups, so
        // agreement shows that the weighted counts lose no rows.
        const auto direct = structure(pattern, grouped.perm);
        // The reference receives a pattern that has really been permuted, which keeps it
        // independent of the code that reads through a permutation.
        const auto reference = testing::brute_force_cholesky(
            testing::permuted_reference(pattern, plain(grouped.perm)));

        EXPECT_EQ(grouped.etree.n, pattern.n);
        EXPECT_EQ(grouped.etree.parent, direct.etree.parent);
        EXPECT_EQ(grouped.col_counts, direct.col_counts);
        EXPECT_EQ(plain(direct.etree.parent), reference.parent);
        EXPECT_EQ(plain(direct.col_counts), reference.counts);
    }
}

// Every vertex of a k x k five-point grid twice: twin pairs joined to each other and to both
// twins of each neighbour, so that the ordering graph compresses them into k² groups.
sparse::CscPattern twin_grid(std::uint64_t k) {
    Edges e;
    // Grid vertex a stands for the twins 2a and 2a + 1. Linking a to b adds all four edges between
    // the two pairs; if one were left out, the twins would have different neighbours and would no
    // longer be merged.
    const auto link = [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t x = 0; x < 2; ++x)
            for (std::uint64_t y = 0; y < 2; ++y) e.emplace_back(2 * a + x, 2 * b + y);
    };
    for (std::uint64_t v = 0; v < k * k; ++v) {
        e.emplace_back(2 * v, 2 * v + 1);
        // The first test keeps links within a row: for k = 100, vertex 99 gives 99 + 1 < 100,
        // which is false, so it is not joined to vertex 100 at the start of the next row. The
        // second stops at the last row. Looking just right and down adds each link once.
        if (v % k + 1 < k) link(v, v + 1);
        if (v + k < k * k) link(v, v + k);
    }
    return testing::symmetric_of(2 * k * k, e, true);
}

// The columns of a permuted pattern are gathered on the pool before the tree and the counts
// read them: both are those read through the permutation one column at a time, on any
// worker count, for the full pattern and for the groups of its compressed form.
TEST(OrderingGraph, StructuresAreTheSameOnEveryWorkerCount) {
    // This makes 20000 vertices in 10000 groups, a ratio of 0.5.
    const auto pattern = twin_grid(100);
    const OrderingSettings settings;
    const OrderingGraph graph(pattern, settings);
    const auto& form = graph.ordered();
    ASSERT_TRUE(form.has_value());
    ASSERT_TRUE(form->supervariables.has_value());
    const auto group_perm = testing::random_permutation(form->n_g(), 5);
    const auto perm = testing::random_permutation(pattern.n, 6);
    const auto inv = testing::inverse_of(perm);
    // The reference for the direct structure is computed once, outside the loop, because the
    // permutation is the same in each context.
    const auto tree = ordering::EliminationTree::from_permuted_pattern(pattern, perm, inv);
    const auto counts = column_counts_permuted(pattern, perm, inv, tree);

    for (const auto& c : testing::calling_contexts) {
        SCOPED_TRACE(c.name);

        const auto direct = testing::run_in(c, [&] {
            return structure(pattern, Vec<std::uint64_t>(perm.begin(), perm.end()));
        });
        const auto grouped =
            testing::run_in(c, [&] { return grouped_structure(*form, group_perm); });

        EXPECT_EQ(direct.etree.parent, tree.parent);
        EXPECT_EQ(direct.col_counts, counts);
        // The grouped result has a permutation of its own, unrelated to perm, so its reference
        // tree and counts must be rebuilt from the expanded order.
        const U64s expanded(grouped.perm.begin(), grouped.perm.end());
        const auto expanded_inv = testing::inverse_of(expanded);
        const auto expanded_tree =
            ordering::EliminationTree::from_permuted_pattern(pattern, expanded, expanded_inv);
        EXPECT_EQ(grouped.etree.parent, expanded_tree.parent);
        EXPECT_EQ(grouped.col_counts,
                  column_counts_permuted(pattern, expanded, expanded_inv, expanded_tree));
    }
}

TEST(OrderingGraph, EveryMethodGivesAPermutationOfTheForm) {
    const OrderingSettings settings;
    const auto pattern = testing::pattern_with_twins(30, 0.15, 5);
    const OrderingGraph graph(pattern, settings);
    // A method orders the vertices of the form, so the length to expect is the number of groups,
    // which can be smaller than pattern.n.
    const std::uint64_t n_g = graph.ordered()->n_g();

    for (const auto method : {OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::MetisND,
                              OrderingMethod::Rcm}) {
        SCOPED_TRACE(debug_name(method));

        const auto perm = graph.order(method, 1);

        ASSERT_TRUE(perm.has_value()) << perm.error().display();
        // After sorting, a permutation of n_g entries reads 0, 1, 2 and so on, so a repeated,
        // missing or out-of-range entry shows up as a mismatch.
        U64s sorted = plain(*perm);
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted.size(), n_g);
        for (std::uint64_t k = 0; k < n_g; ++k) EXPECT_EQ(sorted[k], k);
    }
}

// Nested dissection gets the settings' options with the caller's seed, and the group sizes
// exactly when the form is compressed.
TEST(OrderingGraph, MetisNDOrdersTheFormWithTheGroupSizesAndTheSeed) {
    OrderingSettings settings;
    // Both values are set here and again in the direct options below; the permutations are
    // comparable just as long as the two places agree.
    settings.nd_leaf_size = 8;
    settings.nd_coarsen_floor = 6;
    struct Case {
        std::string_view name;
        sparse::CscPattern pattern;
        bool compressed;
    };
    const Case cases[] = {
        {"path, uncompressed", path(60), false},
        {"twins, compressed", testing::pattern_with_twins(80, 0.08, 3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OrderingGraph graph(c.pattern, settings);
        const Ordered& form = *graph.ordered();
        ASSERT_EQ(form.weights.has_value(), c.compressed);
        // The direct call works on the form's own arrays, so that the comparison covers the choice
        // of options and weights and not the building of the graph.
        const auto view = *tovek_ordering_core::CscPattern::create(form.n_g(), form.colptr,
                                                                  form.rowidx);
        tovek_metis::NdOptions options;
        options.seed = 42;
        options.nd_leaf_size = 8;
        options.nd_coarsen_floor = 6;

        const auto perm = graph.order(OrderingMethod::MetisND, 42);
        const auto direct = c.compressed
                                ? tovek_metis::metis_order_weighted(view, *form.weights, options)
                                : tovek_metis::metis_order_full(view, options);

        ASSERT_TRUE(perm.has_value()) << perm.error().display();
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(plain(*perm), U64s(direct->perm.begin(), direct->perm.end()));

        // A run's own flag: clear, it changes nothing; set, the run ends as interrupted.
        std::atomic<bool> abandon{false};
        const auto kept = graph.order(OrderingMethod::MetisND, 42, &abandon);
        abandon = true;
        const auto abandoned = graph.order(OrderingMethod::MetisND, 42, &abandon);
        ASSERT_TRUE(kept.has_value()) << kept.error().display();
        EXPECT_EQ(plain(*kept), plain(*perm));
        ASSERT_FALSE(abandoned.has_value());
        EXPECT_EQ(abandoned.error(), TovekError::interrupted());
    }
}

// Stand-in orderings run through the same checks as the libraries.
TEST(OrderingGraph, CheckedRunReportsEachFailureWithItsText) {
    using detail::OrderingOutcome;
    using tovek_ordering_core::OrderingError;
    // A path 0 - 1 - 2 without its diagonal: the column pointers 0, 1, 3, 4 give vertex 1 two
    // neighbours and the ends one each. Neither form carries groups or weights. In the malformed
    // one the pointers fall from 2 to 1, which the ordering core rejects.
    const Ordered three{Vec<std::int32_t>{0, 1, 3, 4}, Vec<std::int32_t>{1, 0, 2, 1}, {}, {}};
    const Ordered malformed{Vec<std::int32_t>{0, 2, 1}, Vec<std::int32_t>{0, 1}, {}, {}};
    struct Case {
        std::string_view name;
        // Holds either a form or the text explaining why none could be built; that text must reach
        // the caller behind the usual prefix.
        OrderedSlot slot;
        OrderingOutcome outcome;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {"a permutation", three, I32s{2, 0, 1}, ""},
        {"repeated vertex", three, I32s{0, 1, 1}, "invalid input: ordering is not a permutation"},
        {"vertex out of range", three, I32s{0, 1, 3},
         "invalid input: ordering is not a permutation"},
        {"negative vertex", three, I32s{0, -1, 2}, "invalid input: ordering is not a permutation"},
        {"too short", three, I32s{0, 1}, "invalid input: ordering is not a permutation"},
        {"too long", three, I32s{0, 1, 2, 0}, "invalid input: ordering is not a permutation"},
        {"library error", three, std::unexpected(OrderingError::disconnected_graph()),
         "invalid input: ordering failed: ordering input graph is disconnected"},
        {"form refused by the ordering core", malformed, I32s{0, 1},
         "invalid input: malformed CSC pattern"},
        {"form that could not be built", std::unexpected(std::string("too big")), I32s{},
         "invalid input: too big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;

        // The closure ignores the view and the form and returns the canned outcome, so each result
        // depends on the checks around the ordering and not on an algorithm.
        const auto got = detail::run_checked(c.slot, OrderingMethod::Amd, 1,
                                             [&](const auto&, const Ordered&) {
                                                 ++runs;
                                                 return c.outcome;
                                             });

        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(plain(*got), (U64s{2, 0, 1}));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display(), c.error);
        }
        // A missing or malformed form must be reported before the ordering is called, so those two
        // cases expect 0 runs. A bad permutation can be noticed only after a run and expects 1.
        const bool reaches_the_ordering =
            c.slot.has_value() && c.name != "form refused by the ordering core";
        EXPECT_EQ(runs, reaches_the_ordering ? 1 : 0);
    }
}

TEST(OrderingGraph, ConversionHelpersStopAtTheFirstBadValue) {
    // A valid permutation is widened to 64 bits with its order unchanged. Repeats, short input,
    // values at or above n and negative values yield no result, while an empty array is a valid
    // permutation of size 0.
    EXPECT_EQ(plain(*checked(I32s{1, 0, 2}, 3)), (U64s{1, 0, 2}));
    EXPECT_FALSE(checked(I32s{0, 0}, 3).has_value());
    EXPECT_FALSE(checked(I32s{3}, 3).has_value());
    EXPECT_FALSE(checked(I32s{-1}, 3).has_value());
    EXPECT_TRUE(checked(I32s{}, 0).has_value());
    // 2147483647 is the largest value a signed 32-bit integer can hold, so the pair of checks sits
    // on both sides of the limit.
    EXPECT_EQ(plain(*to_i32(U64s{0, 2147483647})), (I32s{0, 2147483647}));
    EXPECT_FALSE(to_i32(U64s{0, 2147483648ull}).has_value());
    // Arrays long enough to be narrowed on the pool.
    U64s large(300000);
    // The remainder keeps each value within 32-bit range: near the end k * 7919 passes 2147483648,
    // as 299999 * 7919 = 2375692081 does.
    for (std::size_t k = 0; k < large.size(); ++k) large[k] = (k * 7919) % 2147483648ull;
    const auto narrowed = to_i32(large);
    ASSERT_TRUE(narrowed.has_value());
    EXPECT_TRUE(std::equal(large.begin(), large.end(), narrowed->begin(), narrowed->end()));
    // The bad value sits one place before the end, so a check that covers just the first part of
    // the array would miss it.
    large[299998] = 2147483648ull;
    EXPECT_FALSE(to_i32(large).has_value());
    // A permutation long enough to be checked on the pool, and one late fault of each kind.
    I32s perm(300000);
    // 7919 shares no factor with 300000, so the products modulo 300000 hit each value exactly once
    // and the array is a permutation. With a common factor, values would repeat and the first
    // check would fail.
    for (std::size_t k = 0; k < perm.size(); ++k)
        perm[k] = static_cast<std::int32_t>((k * 7919) % perm.size());
    for (const auto& c : testing::calling_contexts) {
        SCOPED_TRACE(c.name);
        const auto widened = testing::run_in(c, [&] { return checked(perm, perm.size()); });
        ASSERT_TRUE(widened.has_value());
        EXPECT_TRUE(std::equal(perm.begin(), perm.end(), widened->begin(), widened->end()));
        // The three faults are a value already present at position 5 (5 * 7919 = 39595), a
        // negative one, and one just past the largest valid index, 299999. Each is put at position
        // 299990 of a fresh copy, so a run sees one fault at a time.
        for (const std::int32_t bad : {perm[5], -1, 300000}) {
            I32s faulty = perm;
            faulty[299990] = bad;
            EXPECT_FALSE(testing::run_in(c, [&] { return checked(faulty, faulty.size()); }));
        }
    }
}

// Keeps log messages in memory. Several threads may log at once, so the mutex guards both the
// writing and the reading of the list.
class RecordingSink final : public LogSink {
public:
    void emit(LogLevel, std::string_view message) override {
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
    }
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so callers can walk through it while other threads
        // go on logging.
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class OrderingGraphLog : public ::testing::Test {
protected:
    void SetUp() override { tovek::set_sink(sink_); }
    // The sink and the level are set through free functions and outlast the fixture, so both are
    // put back here; otherwise later tests would log into this sink or at a changed level.
    void TearDown() override {
        tovek::reset_sink();
        tovek::set_level(0);
    }
    // Matches the start of a line alone, because the rest of a timing line varies from run to run.
    std::size_t count_starting(std::string_view prefix) {
        std::size_t k = 0;
        for (const auto& line : sink_->lines()) k += line.starts_with(prefix);
        return k;
    }
    // Created together with the fixture, so it exists before SetUp installs it, and held here so
    // that the test can still read it.
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Candidates of a race ask for the form at once, from plain threads and from pool workers:
// it is built once (one timing line) and everyone reads the same object.
TEST_F(OrderingGraphLog, FormIsBuiltOnceUnderConcurrentCallers) {
    tovek::set_level(10);
    const OrderingSettings settings;
    const auto pattern = testing::pattern_with_twins(400, 0.02, 3);
    const OrderingGraph graph(pattern, settings);
    // Slots 0 to 3 belong to the plain threads and 4 to 7 to the pool tasks. Each thread writes
    // just its own slot, so no lock is needed.
    std::vector<const OrderedSlot*> seen(8, nullptr);

    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { seen[t] = &graph.ordered(); });
    // Runs while the plain threads may still be asking for the form, so both kinds of caller can
    // meet during its construction.
    const auto from_pool = testing::run_in(testing::calling_contexts[3], [&] {
        return parallel::map(4, 1, [&](std::size_t) {
            // Ordering needs the form as well, so a pool task may trigger the build through
            // order() before it calls ordered() itself.
            const auto perm = graph.order(OrderingMethod::Amd, 1);
            EXPECT_TRUE(perm.has_value());
            return &graph.ordered();
        });
    });
    // Joining comes before the slots are read, since that is what makes the writes of the plain
    // threads visible here.
    for (auto& t : threads) t.join();
    for (std::size_t k = 0; k < 4; ++k) seen[4 + k] = from_pool[k];

    // Equal addresses show that callers share one object, which equal contents would not prove.
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(count_starting("analysis: ordering graph: "), 1u);
    // Sharing covers the form and not the orderings: the four pool tasks each run Amd and log a
    // line of their own.
    EXPECT_EQ(count_starting("analysis: ordering Amd seed 1: "), 4u);
}

TEST_F(OrderingGraphLog, NoTimingLinesBelowDebugLevel) {
    // At level 20 the form is still built and ordered, but the timing lines that level 10 lets
    // through must not reach the sink.
    tovek::set_level(20);
    const OrderingSettings settings;
    const auto pattern = path(10);
    const OrderingGraph graph(pattern, settings);

    ASSERT_TRUE(graph.order(OrderingMethod::Rcm, 3).has_value());

    EXPECT_TRUE(sink_->lines().empty());
}

}  // namespace
}  // namespace tovek::symbolic
