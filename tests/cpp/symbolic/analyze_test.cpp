/*
 * Checks the symbolic analysis from its public entry point by comparing what it returns with a
 * brute-force elimination of the same permuted pattern. A test builds a small pattern, sends it
 * through `run`, then passes input and result to `expect_sound`, which judges one result by
 * itself, or passes two results to `expect_same`, which wants them identical. Refused settings are
 * checked by their exact error text, and captured log lines show which internal steps ran. Random
 * patterns come from fixed seeds, so a failure can be repeated.
 */
#include "symbolic/analyze.hpp"

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "support/recording_sink.hpp"
#include "support/symbolic_reference.hpp"

namespace tovek::symbolic {
namespace {

using supernode::AmalgamationSettings;
using supernode::AmalgamationStrategy;
using testing::U64s;
using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Results and references are both brought to `std::vector` before they are compared, so a mismatch
// is judged element by element on one type.
template <class T>
std::vector<T> plain(const Vec<T>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// The lower triangle of a pattern: what the symmetric paths hand to the analysis.
sparse::CscPattern lower_of(const sparse::CscPattern& p) {
    auto cols = testing::columns_of(p);
    // Rows equal to j survive, so stored diagonal entries stay in the triangle; the order of the
    // remaining rows is unchanged.
    for (std::uint64_t j = 0; j < p.n; ++j) std::erase_if(cols[j], [j](auto r) { return r < j; });
    return testing::pattern_of(cols);
}

// The 5-point (dims 2) or 7-point (dims 3) Laplacian pattern of a k-grid, both triangles.
sparse::CscPattern laplacian(std::uint64_t k, int dims) {
    const std::uint64_t n = dims == 2 ? k * k : k * k * k;
    Edges e;
    for (std::uint64_t v = 0; v < n; ++v) {
        // Vertices are numbered v = x + k*y + k*k*z, and z is 0 throughout in two dimensions. For
        // k = 3, v = 5 gives x = 2, y = 1: there is no edge to 6, which starts the next grid line,
        // but there is one to 8. Without the bound checks the ends of grid lines would be joined.
        const std::uint64_t x = v % k, y = (v / k) % k, z = v / (k * k);
        if (x + 1 < k) e.emplace_back(v, v + 1);
        if (y + 1 < k) e.emplace_back(v, v + k);
        if (dims == 3 && z + 1 < k) e.emplace_back(v, v + k * k);
    }
    return testing::symmetric_of(n, e, true);
}

// A pattern that stores each entry of a random symmetric pattern in one triangle only,
// chosen at random: the analysis must symmetrize it.
sparse::CscPattern one_sided(std::uint64_t n, double density, std::uint64_t seed) {
    const auto sym = testing::random_symmetric_pattern(n, density, seed);
    // A generator with another seed picks the triangles, so the choice does not replay the draws
    // that decided which edges exist.
    testing::Rng rng(seed + 7);
    std::vector<U64s> cols(n);
    for (std::uint64_t j = 0; j < n; ++j)
        for (auto q = sym.col_ptr[j]; q < sym.col_ptr[j + 1]; ++q) {
            const auto r = sym.row_idx[q];
            if (r == j) cols[j].push_back(r);
            // Each off-diagonal pair is met twice in `sym`, once from either column. Acting only
            // on r > j tosses one coin per pair, so the pair is stored exactly once: as (r, j)
            // below the diagonal or as (j, r) above it.
            if (r > j) (rng.next() & 1) ? cols[j].push_back(r) : cols[r].push_back(j);
        }
    for (auto& c : cols) std::sort(c.begin(), c.end());
    return testing::pattern_of(cols);
}

Result<SymbolicFactorization> run(const sparse::CscPattern& p, const OrderingSettings& o,
                                  const AmalgamationSettings& a = {}) {
    return analyze(p.n, p.col_ptr, p.row_idx, o, a);
}

// Fields other than the method keep their defaults; tests then change single fields on the
// returned copy.
OrderingSettings method(OrderingMethod m) {
    OrderingSettings s;
    s.ordering = m;
    return s;
}

// Every property of a result that a brute-force elimination of its permuted pattern decides.
void expect_sound(const sparse::CscPattern& input, const SymbolicFactorization& f) {
    // The positions of A + Aᵀ, each once.
    const std::uint64_t n = input.n;
    // The list may name a pair twice, as (i, j) and (j, i), when the input stores both triangles;
    // `symmetric_of` removes such repeats.
    Edges edges;
    for (std::uint64_t j = 0; j < n; ++j)
        for (auto q = input.col_ptr[j]; q < input.col_ptr[j + 1]; ++q)
            edges.emplace_back(input.row_idx[q], j);
    // The diagonal flag stays off, so only diagonal entries stored in the input are expected. The
    // exact comparison below would therefore fail if the analysis added missing ones.
    const auto symmetric = testing::symmetric_of(n, edges);
    // The sizes are asserted before anything is indexed by them. A fatal failure here leaves only
    // this helper, and the calling test carries on.
    ASSERT_EQ(f.n, n);
    ASSERT_EQ(f.perm.size(), n);
    ASSERT_EQ(f.perm_inv.size(), n);
    // Holding for every k, this also proves that `perm` has no repeats: two positions with the
    // same value would need two different inverses.
    for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ(f.perm_inv[f.perm[k]], k);
    const U64s perm = plain(f.perm);
    const auto permuted = testing::permuted_reference(symmetric, perm);
    EXPECT_EQ(plain(f.pattern.col_ptr), plain(permuted.col_ptr));
    EXPECT_EQ(plain(f.pattern.row_idx), plain(permuted.row_idx));

    const auto bf = testing::brute_force_cholesky(permuted);
    std::uint64_t nnz = 0;
    for (const auto c : bf.counts) nnz += c;
    // The expected size counts the diagonal of every column, even where the pattern stores none,
    // because the brute-force counts start at 1. It must match for all amalgamation settings, so
    // entries added by merging columns may not be included in `factor_nnz`.
    EXPECT_EQ(f.factor_nnz, nnz);
    // Auto is only a request; a result has to name the strategy that was really used.
    EXPECT_NE(f.amalgamation, AmalgamationStrategy::Auto);

    // Supernodes: consecutive, covering 0..n-1, children listed before their parent, and the
    // tree of supernodes that of the columns: the parent column of a supernode's last column
    // lies in the supernode that lists it as a child.
    U64s owner(n, 0);
    // First column not yet covered. Requiring each supernode to start there rules out gaps and
    // overlaps, and the final comparison with n rules out a missing tail.
    std::uint64_t next = 0;
    for (std::uint64_t s = 0; s < f.supernodes.size(); ++s) {
        const auto& sn = f.supernodes[s];
        ASSERT_EQ(sn.first, next);
        ASSERT_GE(sn.ncols, 1u);
        EXPECT_GE(sn.nrows, sn.ncols);
        // Only a lower bound: the panel must have room for all rows of its first column, while
        // merging columns with different structures can make it taller.
        EXPECT_GE(sn.nrows, bf.counts[sn.first]);
        for (std::uint64_t c = sn.first; c < sn.first + sn.ncols; ++c) owner[c] = s;
        next += sn.ncols;
    }
    ASSERT_EQ(next, n);
    // Roots keep `none`, since no supernode lists them as a child.
    U64s parent_of(f.supernodes.size(), testing::SymbolicFactor::none);
    for (std::uint64_t s = 0; s < f.supernodes.size(); ++s)
        for (const auto c : f.supernodes[s].children) {
            EXPECT_LT(c, s);
            parent_of[c] = s;
        }
    for (std::uint64_t s = 0; s < f.supernodes.size(); ++s) {
        // Parents of the earlier columns may lie inside the same supernode, but the last column's
        // parent is always beyond it. If a supernode covers columns 3 to 5 and column 5 has parent
        // 8, the supernode owning column 8 must list this one among its children.
        const auto last = f.supernodes[s].first + f.supernodes[s].ncols - 1;
        const auto p = bf.parent[last];
        EXPECT_EQ(parent_of[s], p == testing::SymbolicFactor::none ? p : owner[p]);
    }
}

// Compares the chosen ordering and strategy as well as the arrays, so two runs that reach equal
// structures by different choices still count as different.
void expect_same(const SymbolicFactorization& a, const SymbolicFactorization& b) {
    EXPECT_EQ(a.ordering, b.ordering);
    EXPECT_EQ(a.amalgamation, b.amalgamation);
    EXPECT_EQ(a.factor_nnz, b.factor_nnz);
    EXPECT_EQ(plain(a.perm), plain(b.perm));
    EXPECT_EQ(plain(a.perm_inv), plain(b.perm_inv));
    EXPECT_EQ(plain(a.pattern.col_ptr), plain(b.pattern.col_ptr));
    EXPECT_EQ(plain(a.pattern.row_idx), plain(b.pattern.row_idx));
    EXPECT_TRUE(a.supernodes == b.supernodes);
}

// The name views a string literal, which outlives every use of the struct.
struct Named {
    std::string_view name;
    sparse::CscPattern pattern;
};

// The inputs cover one stored triangle, both triangles, a random mix of the two, twins,
// disconnected graphs and n = 0. At density 0.006, 120 vertices have about 43 expected edges, far
// fewer than the 119 needed to connect them, so the elimination forest has many roots.
std::vector<Named> patterns() {
    return {
        {"2-D Laplacian 12x12, lower triangle", lower_of(laplacian(12, 2))},
        {"3-D Laplacian 5x5x5, both triangles", laplacian(5, 3)},
        {"random, one triangle per entry", one_sided(150, 0.03, 11)},
        {"random with twins (compressed graph)", testing::pattern_with_twins(60, 0.08, 5)},
        {"random, sparse forest", testing::random_symmetric_pattern(120, 0.006, 3)},
        {"empty", testing::pattern_of({})},
    };
}

TEST(Analyze, FactorSizeAndStructureMatchABruteForceElimination) {
    AmalgamationSettings relaxed;
    relaxed.relax = supernode::RelaxLimits{};
    relaxed.relax_min_n = 0;
    relaxed.root_cap_min_n = 0;
    AmalgamationSettings adjacency;
    adjacency.strategy = AmalgamationStrategy::Adjacency;
    AmalgamationSettings renumber;
    renumber.strategy = AmalgamationStrategy::Renumber;
    const std::pair<std::string_view, AmalgamationSettings> amalgamations[] = {
        {"auto", {}}, {"adjacency", adjacency}, {"renumber", renumber}, {"relaxed", relaxed}};
    const OrderingMethod methods[] = {OrderingMethod::Auto, OrderingMethod::Amd,
                                      OrderingMethod::Amf, OrderingMethod::Rcm};
    for (const auto& p : patterns()) {
        for (const auto m : methods) {
            for (const auto& [aname, a] : amalgamations) {
                // Names the combination in every failure below, including those raised inside
                // `expect_sound`.
                SCOPED_TRACE(std::string(p.name) + " / " + std::string(debug_name(m)) + " / " +
                             std::string(aname));

                const auto f = run(p.pattern, method(m), a);

                ASSERT_TRUE(f.has_value()) << f.error().display();
                // Under Auto the winner is left open and the comparison holds trivially; a method
                // asked for by name must be reported back.
                EXPECT_EQ(f->ordering, m == OrderingMethod::Auto ? f->ordering : m);
                if (a.strategy != AmalgamationStrategy::Auto) {
                    EXPECT_EQ(f->amalgamation, a.strategy);
                }
                expect_sound(p.pattern, *f);
            }
        }
    }
}

TEST(Analyze, EmptyMatrixGivesEmptyResult) {
    const auto f = run(testing::pattern_of({}), OrderingSettings{});

    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->n, 0u);
    EXPECT_TRUE(f->perm.empty());
    EXPECT_TRUE(f->supernodes.empty());
    EXPECT_EQ(f->factor_nnz, 0u);
    EXPECT_EQ(f->amalgamation, AmalgamationStrategy::Adjacency);
    // Even with no columns the column pointers keep their n + 1 entries, here a single one.
    EXPECT_EQ(f->pattern.col_ptr.size(), 1u);
}

// A refusal must come before any work is done, so each case checks both the message and the
// absence of ordering lines in the log.
TEST(Analyze, RefusesUnusableCandidateListsBeforeOrdering) {
    using M = OrderingMethod;
    struct Case {
        std::string_view name;
        std::vector<M> candidates;
        std::string message;
    };
    const Case cases[] = {
        {"empty list", {}, "invalid input: ordering race without candidates"},
        {"nested dissection", {M::Amd, M::MetisND},
         "invalid input: MetisND is not a race candidate (nested dissection joins by its own "
         "gates)"},
        {"the first bad entry is named", {M::Rcm, M::Auto, M::MetisND},
         "invalid input: Auto is not a race candidate (nested dissection joins by its own "
         "gates)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrderingSettings s;
        s.race_candidates = c.candidates;
        // Recording at Debug matters: at a higher level the ordering lines would not be logged at
        // all, and their absence would prove nothing.
        testing::ScopedRecording log(LogLevel::Debug);

        const auto f = run(laplacian(6, 2), s);

        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().display(), c.message);
        for (const auto& [level, message] : log.messages())
            EXPECT_EQ(message.find("analysis: ordering"), std::string::npos) << message;
    }
}

TEST(Analyze, GivenOrderingWinsOverTheMethodAndIsChecked) {
    const auto p = testing::random_symmetric_pattern(40, 0.1, 9);
    const auto given = std::make_shared<std::vector<std::uint64_t>>(testing::random_permutation(40, 2));
    struct Case {
        std::string_view name;
        OrderingMethod method;
    };
    for (const auto m : {OrderingMethod::Amd, OrderingMethod::Auto, OrderingMethod::MetisND}) {
        SCOPED_TRACE(debug_name(m));
        OrderingSettings s = method(m);
        s.given_ordering = given;
        // An empty candidate list is an error when the race runs, as the test above shows, so
        // success under Auto means that the race was skipped.
        s.race_candidates.clear();  // the race is never consulted

        const auto f = run(p, s);

        ASSERT_TRUE(f.has_value()) << f.error().display();
        EXPECT_EQ(f->ordering, m);
        expect_sound(p, *f);
        // The postorders only renumber within the given order's tree.
        const auto bf = testing::brute_force_cholesky(testing::permuted_reference(p, *given));
        // `expect_sound` works from the permutation in the result and would not notice an ignored
        // given order. A postorder of the elimination tree keeps the factor's size, so the size
        // under the given order is compared rather than the permutation itself.
        std::uint64_t nnz = 0;
        for (const auto c : bf.counts) nnz += c;
        EXPECT_EQ(f->factor_nnz, nnz);
    }

    // Three ways to fail: too short, the right length but one value repeated, and the right length
    // with one value out of range.
    const std::vector<std::vector<std::uint64_t>> bad = {
        {0, 1, 2}, std::vector<std::uint64_t>(40, 0), [] {
            auto v = testing::random_permutation(40, 1);
            // Valid values are 0 to 39, so 40 is the smallest one out of range; the upper end in
            // the expected message is exclusive.
            v[3] = 40;
            return v;
        }()};
    for (const auto& b : bad) {
        OrderingSettings s;
        s.given_ordering = std::make_shared<std::vector<std::uint64_t>>(b);

        const auto f = run(p, s);

        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().display(), "invalid input: given ordering is not a permutation of 0..40");
    }
}

TEST(Analyze, DebugLinesOnlyAtDebugLevel) {
    // The label may hold no colon and the time has exactly one decimal, so "analysis: finish: 0.3
    // ms" matches.
    const std::regex timed_line(R"(^analysis: [^:]+: \d+\.\d ms$)");
    const auto lines = [&](LogLevel level, OrderingMethod m) {
        testing::ScopedRecording log(level);
        const auto f = run(laplacian(8, 2), method(m));
        // An EXPECT, because gtest's fatal assertions cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(f.has_value());
        std::vector<std::string> out;
        for (const auto& [lvl, message] : log.messages()) {
            EXPECT_EQ(lvl, LogLevel::Debug);
            out.push_back(message);
        }
        return out;
    };
    const auto has = [](const std::vector<std::string>& v, std::string_view prefix) {
        for (const auto& s : v)
            if (s.starts_with(prefix)) return true;
        return false;
    };

    EXPECT_TRUE(lines(LogLevel::Info, OrderingMethod::Auto).empty());

    const auto race = lines(LogLevel::Debug, OrderingMethod::Auto);
    for (const auto& s : race) {
        if (s.starts_with("analysis: prefix tail")) continue;  // its label holds a colon
        EXPECT_TRUE(std::regex_match(s, timed_line)) << s;
    }
    EXPECT_TRUE(has(race, "analysis: symmetric pattern: "));
    EXPECT_TRUE(has(race, "analysis: ordering Amf seed 1: "));
    EXPECT_TRUE(has(race, "analysis: prefix tail Rcm (etree, column counts): "));
    EXPECT_TRUE(has(race, "analysis: finish: "));

    const auto single = lines(LogLevel::Debug, OrderingMethod::Amd);
    EXPECT_TRUE(has(single, "analysis: symmetric pattern: "));
    // The finish line belongs to the race; one method asked for by name does not log it.
    EXPECT_FALSE(has(single, "analysis: finish"));
}

TEST(Analyze, BothTrianglesAnalyseLikeOneTriangle) {
    // A + Aᵀ of a pattern that stores both entries of every pair holds each position once,
    // so that the orderings (which take no repeated entries) accept it.
    for (const auto m : {OrderingMethod::Auto, OrderingMethod::Amd, OrderingMethod::Rcm}) {
        SCOPED_TRACE(debug_name(m));
        const auto both = laplacian(6, 3);

        const auto a = run(both, method(m));
        const auto b = run(lower_of(both), method(m));

        ASSERT_TRUE(a.has_value()) << a.error().display();
        ASSERT_TRUE(b.has_value()) << b.error().display();
        expect_same(*a, *b);
        // The 6x6x6 grid has 216 diagonal entries and 540 edges, so 1296 positions are stored;
        // adding the transpose must not double any of them.
        EXPECT_EQ(a->pattern.row_idx.size(), both.row_idx.size());
    }
}

TEST(Analyze, NestedDissectionAloneRunsOnceWithItsSeed) {
    OrderingSettings s = method(OrderingMethod::MetisND);
    s.nd_seed = 7;
    s.race_candidates.clear();  // neither the race nor its gates are consulted
    // Settings that would bring in several seeds if the race were consulted; the count of log
    // lines below shows that they have no effect here.
    s.nd_ensemble = true;
    s.race_ensemble_min_flops = 0;
    const auto p = lower_of(laplacian(7, 3));
    testing::ScopedRecording log(LogLevel::Debug);

    const auto f = run(p, s);

    ASSERT_TRUE(f.has_value()) << f.error().display();
    EXPECT_EQ(f->ordering, OrderingMethod::MetisND);
    expect_sound(p, *f);
    int runs = 0;
    for (const auto& [level, message] : log.messages()) {
        if (message.starts_with("analysis: ordering MetisND")) {
            ++runs;
            EXPECT_TRUE(message.starts_with("analysis: ordering MetisND seed 7: ")) << message;
        }
    }
    EXPECT_EQ(runs, 1);
}

// Runs `f` on a pool of the given number of workers.
template <class F>
auto on_workers(std::size_t workers, F&& f) {
    // The pool lives for this one call, so every run starts on fresh workers, and the result is
    // returned by value before the pool goes away.
    const auto pool = parallel::ScopedPool::build(workers, 0);
    return parallel::enter(*pool, std::forward<F>(f));
}


TEST(Analyze, SameResultOnOneTwoAndEightWorkers) {
    // Gates wide open: nested dissection starts eagerly and is admitted, with an ensemble of
    // three seeds; and the default race, where it never runs at this size.
    OrderingSettings forced;
    forced.race_nd_min_n = 0;
    forced.race_nd_min_work = 0;
    forced.race_eager_nd_min_nnz = 0;
    forced.nd_ensemble = true;
    forced.race_ensemble_min_flops = 0;
    const std::pair<std::string_view, OrderingSettings> settings[] = {
        {"nested dissection forced in", forced}, {"default race", OrderingSettings{}}};
    // Larger than the patterns above: 729 grid vertices, and between 400 and 1200 for the twins,
    // as each of the 400 groups is copied one to three times.
    const std::pair<std::string_view, sparse::CscPattern> inputs[] = {
        {"3-D Laplacian 9^3", lower_of(laplacian(9, 3))},
        {"random with twins", testing::pattern_with_twins(400, 0.01, 21)},
    };
    for (const auto& [sname, s] : settings) {
        for (const auto& [pname, p] : inputs) {
            SCOPED_TRACE(std::string(sname) + " / " + std::string(pname));

            // The single-worker run is the baseline; results that depend on which task finishes
            // first would show up as a difference from it.
            const auto one = on_workers(1, [&] { return run(p, s); });
            const auto two = on_workers(2, [&] { return run(p, s); });
            const auto eight = on_workers(8, [&] { return run(p, s); });

            ASSERT_TRUE(one.has_value()) << one.error().display();
            ASSERT_TRUE(two.has_value() && eight.has_value());
            expect_same(*one, *two);
            expect_same(*one, *eight);
        }
    }
}

}  // namespace
}  // namespace tovek::symbolic
