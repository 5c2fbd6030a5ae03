// split: real, complex
// The L D L^T entry points (forward sweep, D, backward sweep) against dense solves, their
// zero-pivot failure, the phase trace lines, the plan refill, and the panel entries the sweeps
// must never read.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "numeric/direct.hpp"
#include "numeric/supernodal/solve_plan.hpp"
#include "support/calling_contexts.hpp"
#include "support/recording_sink.hpp"
#include "support/reference_factor.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::supernodal {
namespace {

using parallel::Threads;
using testing::DenseLower;
using testing::Rng;
using U64s = std::vector<std::uint64_t>;

// Column counts of the 20 panels, 49 columns in all. The generator and panels_of must get the same
// list, or the panel borders would not fit the factor's nesting.
const U64s widths = {2, 1, 3, 2, 1, 4, 2, 2, 1, 3, 5, 1, 2, 3, 1, 2, 4, 1, 3, 6};
// Many top nodes, some of them apex nodes, and a pool from the first entry.
const SolveSettings settings = {.solve_leaf_subtrees = 64, .solve_block = 3,
                                .solve_apex_min_work = 20, .solve_par_min_work = 0};

// Maps a uniform draw u to 2u - 1, so draws from 0 to 1 land between -1 and 1. A complex value
// takes one draw for each part.
template <Scalar T>
T value(Rng& rng) {
    auto u = [&] { return static_cast<real_t<T>>(rng.uniform() * 2.0 - 1.0); };
    if constexpr (is_complex_v<T>) return T(u(), u());
    else return u();
}

// Stricter than ==: 0.0 and -0.0 differ, as do results that are one rounding apart. The size check
// comes first because memcmp reads a.size() elements from both.
template <Scalar T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// D with 2x2 blocks at every third position (where one fits) and 1x1 pivots elsewhere.
template <Scalar T>
ldlt::LdltPivots<T> pivots_of(Rng& rng, std::uint64_t n) {
    ldlt::LdltPivots<T> p;
    p.n = n;
    p.diag.resize(n);
    p.offdiag.resize(n, T{});
    p.two_by_two.resize(n, 0);
    // The real part stays between 2 and 4 while each part of an off-diagonal entry is at most 1 in
    // size. For real scalars a 2x2 determinant is thus at least 2 * 2 - 1 = 3, and for complex
    // ones it stays away from zero too, so no pivot fails by chance.
    for (std::uint64_t i = 0; i < n; ++i) p.diag[i] = add(T(3), value<T>(rng));
    // Blocks cover columns 0-1, 3-4 and so on, leaving 2, 5, ... as 1x1 pivots. With 49 columns
    // the last block starts at 45, and column 48 stays single.
    for (std::uint64_t i = 0; i + 1 < n; i += 3) {
        // Only the first column of a block carries the flag and the off-diagonal entry; a reader
        // has to step over the second column itself.
        p.two_by_two[i] = 1;
        p.offdiag[i] = value<T>(rng);
    }
    return p;
}

// Reference solution by plain loops: forward with L, then D, then backward with L^T. It takes x by
// value, so the caller's right-hand side survives for the solve under test.
template <Scalar T>
std::vector<T> dense_ldlt_solve(const DenseLower<T>& l, const ldlt::LdltPivots<T>& p,
                                std::vector<T> x) {
    testing::dense_lower_solve(l, true, x);
    for (std::uint64_t i = 0; i < l.n; ++i) {
        if (!p.two_by_two[i]) {
            x[i] = div(x[i], p.diag[i]);
            continue;
        }
        // Solves the symmetric block [a b; b c] by Cramer's rule. For a = 2, b = 1, c = 3 and
        // right-hand side (5, 5), det is 5 and the result is (15 - 5) / 5 = 2 and (10 - 5) / 5 =
        // 1. The product b * b has no conjugate: a complex matrix is symmetric here, not
        // Hermitian.
        const T a = p.diag[i], b = p.offdiag[i], c = p.diag[i + 1];
        const T det = sub(mul(a, c), mul(b, b));
        // Both inputs are saved first, because the second formula still needs the old x[i] after
        // it has been overwritten.
        const T x1 = x[i], x2 = x[i + 1];
        x[i] = div(sub(mul(c, x1), mul(b, x2)), det);
        x[i + 1] = div(sub(mul(a, x2), mul(b, x1)), det);
        // Skips the second column of the block, which the step above has already solved.
        ++i;
    }
    // Runs from the last column to the first, so each x[i] with i > j is final when used. The test
    // j-- > 0 lets the unsigned index reach 0 without wrapping. There is no division, as L has a
    // unit diagonal, and L^T is taken without conjugation.
    for (std::uint64_t j = l.n; j-- > 0;)
        for (std::uint64_t i = j + 1; i < l.n; ++i) x[j] = sub(x[j], mul(l.at(i, j), x[i]));
    return x;
}

// Carries no state; it only lets the tests below run once for each type in testing::Scalars.
template <class T>
class SolveEntryTest : public ::testing::Test {};
TYPED_TEST_SUITE(SolveEntryTest, testing::Scalars, testing::ScalarNames);

// Two checks at different strictness: a block solve must give the very bits of the single solves,
// while both may differ from the dense reference by rounding. Each thread budget starts again from
// the same b.
TYPED_TEST(SolveEntryTest, LdltSolvesMatchDenseAndBlocksMatchSingleSolves) {
    using T = TypeParam;
    Rng rng(41);
    U64s parents;
    const DenseLower<T> l = testing::random_nested_lower<T>(rng, widths, &parents);
    const SolvePlan<T> plan =
        SolvePlan<T>::from_panels(testing::panels_of(l, widths), parents, true, settings);
    const auto piv = pivots_of<T>(rng, l.n);
    const std::uint64_t n = l.n, nrhs = 5;
    std::vector<T> b(n * nrhs);
    for (T& v : b) v = value<T>(rng);
    for (const Threads threads : {Threads{Threads::Fixed, 1}, Threads{Threads::Fixed, 8}}) {
        std::vector<T> block = b;
        SolveWork<T> solve_work;  // the solve driver's record holds the sweep workspace
        // The same workspace serves the block of five and then the single solves, so leftovers of
        // a wider solve must not affect a narrower one.
        PlanWork<T>& work = solve_work.plan.get_or_create();
        ASSERT_TRUE(plan.solve_block_in_place(piv, block, nrhs, work, threads));
        for (std::uint64_t k = 0; k < nrhs; ++k) {
            std::vector<T> col(n), from_block(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                // Blocks store the right-hand sides of one row side by side: row 2 of right-hand
                // side 3 is at 2 * 5 + 3 = 13.
                col[i] = b[i * nrhs + k];
                from_block[i] = block[i * nrhs + k];
            }
            // Must come before the solve below, which overwrites col with the solution.
            const std::vector<T> want = dense_ldlt_solve(l, piv, col);
            ASSERT_TRUE(plan.solve_in_place(piv, col, work, threads));
            EXPECT_TRUE(same_bits(col, from_block)) << "right-hand side " << k;
            // The error bound is relative to the largest entry of the solution, but does not
            // shrink below the absolute one when all entries are smaller than 1.
            double scale = 1.0;
            for (const T& w : want) scale = std::max(scale, magnitude(w));
            for (std::uint64_t i = 0; i < n; ++i)
                ASSERT_LE(magnitude(sub(col[i], want[i])), testing::tol<T>() * 50 * scale) << i;
        }
    }
}

TYPED_TEST(SolveEntryTest, ZeroPivotFailsWithoutTheBackwardSweep) {
    using T = TypeParam;
    Rng rng(5);
    U64s parents;
    const DenseLower<T> l = testing::random_nested_lower<T>(rng, widths, &parents);
    const SolvePlan<T> plan =
        SolvePlan<T>::from_panels(testing::panels_of(l, widths), parents, true, settings);
    auto piv = pivots_of<T>(rng, l.n);
    // The last column must be a 1x1 pivot for its zero to count as a zero pivot. The column before
    // it, 47, starts no block either, since blocks start at multiples of 3.
    piv.two_by_two[l.n - 1] = 0;
    piv.diag[l.n - 1] = T{};
    std::vector<T> x(l.n, T(1));
    PlanWork<T> work;
    testing::ScopedRecording log(LogLevel::Debug);

    const auto r = plan.solve_in_place(piv, x, work, {Threads::Fixed, 1});

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::RankDeficient);
    const auto lines = log.messages();
    // A finished solve writes three lines: forward, backward and the total. A single line that
    // starts with "forward: " shows that the solve stopped at D.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.rfind("forward: ", 0), 0u);
}

// Both trace line kinds: a sequential sweep has the reduction lap and threads=1, a parallel
// sweep of a nested plan with top nodes takes the flow pass (two laps) and names its pool.
TYPED_TEST(SolveEntryTest, TraceLinesHaveTheirFormat) {
    using T = TypeParam;
    Rng rng(8);
    U64s parents;
    const DenseLower<T> l = testing::random_nested_lower<T>(rng, widths, &parents);
    const SolvePlan<T> plan =
        SolvePlan<T>::from_panels(testing::panels_of(l, widths), parents, true, settings);
    const auto piv = pivots_of<T>(rng, l.n);
    // At least one digit, a point and exactly two decimals, as in 12.34ms.
    const std::string ms = R"(\d+\.\d\dms)";
    // Eight workers asked for, as many as the process may run on given.
    const std::string eight = std::to_string(std::min<std::uint64_t>(8, parallel::worker_limit()));
    struct Case {
        Threads threads;
        std::uint64_t nrhs;
        std::vector<std::string> lines;
    };
    // One right-hand side goes through solve_in_place, three through solve_block_in_place, whose
    // lines carry the "-block" names.
    const Case cases[] = {
        {{Threads::Fixed, 1}, 1,
         {"forward: " + ms + " threads=1 fwd-subtrees=" + ms + " fwd-reduce=" + ms + " fwd-top=" + ms,
          "backward: " + ms + " threads=1 bwd-top=" + ms + " bwd-subtrees=" + ms,
          "solve: " + ms + " threads=1 forward=" + ms + " diag=" + ms + " backward=" + ms}},
        {{Threads::Fixed, 8}, 3,
         {"forward-block: " + ms + " threads=" + eight + " fwd-subtrees=" + ms + " fwd-top=" + ms,
          "backward-block: " + ms + " threads=" + eight + " bwd-top=" + ms + " bwd-subtrees=" +
              ms,
          "solve-block: " + ms + " threads=" + eight + " forward=" + ms + " diag=" + ms +
              " backward=" + ms}},
    };
    for (const Case& c : cases) {
        std::vector<T> x(l.n * c.nrhs, T(1));
        PlanWork<T> work;
        testing::ScopedRecording log(LogLevel::Debug);
        const auto r = c.nrhs == 1 ? plan.solve_in_place(piv, x, work, c.threads)
                                   : plan.solve_block_in_place(piv, x, c.nrhs, work, c.threads);
        ASSERT_TRUE(r);
        const auto got = log.messages();
        ASSERT_EQ(got.size(), c.lines.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, LogLevel::Debug);
            // regex_match has to cover the whole line, so an extra or missing field fails as well
            // as a wrong one.
            EXPECT_TRUE(std::regex_match(got[i].second, std::regex(c.lines[i]))) << got[i].second;
        }
    }
    {
        // An ambient budget inside a pool sweeps on that pool, not on the process-wide one.
        std::vector<T> x(l.n, T(1));
        PlanWork<T> work;
        testing::ScopedRecording log(LogLevel::Debug);
        parallel::enter(testing::test_pool(4), [&] {
            ASSERT_TRUE(plan.solve_in_place(piv, x, work, {Threads::Ambient, 0}));
        });
        const auto got = log.messages();
        ASSERT_EQ(got.size(), 3u);
        const std::string four =
            " threads=" + std::to_string(std::min<std::uint64_t>(4, parallel::worker_limit())) +
            " ";
        EXPECT_NE(got[2].second.find(four), std::string::npos) << got[2].second;
    }
    std::vector<T> x(l.n, T(1));
    PlanWork<T> work;
    // The lines are Debug messages, so a sink at Info must receive none, even from a parallel
    // solve.
    testing::ScopedRecording quiet(LogLevel::Info);
    ASSERT_TRUE(plan.solve_in_place(piv, x, work, {Threads::Fixed, 8}));
    EXPECT_TRUE(quiet.messages().empty());
}

// The panel's diagonal and the part above it play no part in any step, plain or apex.
TYPED_TEST(SolveEntryTest, PanelDiagonalAndUpperPartAreNeverRead) {
    using T = TypeParam;
    Rng rng(13);
    U64s parents;
    const DenseLower<T> l = testing::random_nested_lower<T>(rng, widths, &parents);
    // With a unit diagonal and without one: in the second case the sweeps need the diagonal, yet
    // must not take it from the panel values.
    for (bool unit : {true, false}) {
        const SolvePlan<T> clean =
            SolvePlan<T>::from_panels(testing::panels_of(l, widths), parents, unit, settings);
        // Copied after the build, so whatever the plan derived from the diagonal is intact and
        // only the stored panel entries change.
        SolvePlan<T> poisoned = clean;
        const T nan = T(std::numeric_limits<real_t<T>>::quiet_NaN());
        for (std::uint32_t s = 0; s < poisoned.panels(); ++s) {
            const NodeView<T> v = poisoned.node(s);
            // Panels are stored by columns with stride ld, and r <= c picks the diagonal and what
            // lies above it. With ld = 5, column 2 gets NaN at places 10, 11 and 12 of its panel.
            // A sweep that computed with one of them would carry the NaN into x2.
            for (std::uint64_t c = 0; c < v.ncols; ++c)
                for (std::uint64_t r = 0; r <= c; ++r)
                    poisoned.values[poisoned.val_off[s] + c * v.ld + r] = nan;
        }
        std::vector<T> b(l.n * 2);
        for (T& v : b) v = value<T>(rng);
        for (const Threads threads : {Threads{Threads::Fixed, 1}, Threads{Threads::Fixed, 4}}) {
            std::vector<T> x1 = b, x2 = b;
            PlanWork<T> work;
            clean.forward(2, x1, work, threads);
            clean.backward(2, x1, work, threads);
            poisoned.forward(2, x2, work, threads);
            poisoned.backward(2, x2, work, threads);
            EXPECT_TRUE(same_bits(x1, x2));
        }
    }
}

// Refill keeps the layout when nothing structural changed (the panels' rows are then kept as
// spare rows) and rebuilds otherwise; either way a solve equals one on a fresh plan.
TYPED_TEST(SolveEntryTest, RefillReusesOrRebuildsAndSolvesLikeAFreshPlan) {
    using T = TypeParam;
    Rng rng(29);
    U64s parents;
    const DenseLower<T> first = testing::random_nested_lower<T>(rng, widths, &parents);
    DenseLower<T> second = first;  // same structure, new values
    // Replaces nonzeros only, by values whose real part lies between 1 and 3. No entry vanishes
    // and none appears, so the structure stays that of first.
    for (T& v : second.v)
        if (!is_zero(v)) v = add(T(2), value<T>(rng));
    DenseLower<T> other = second;  // one more row below panel 0
    other.at(other.n - 1, 0) = T(0.5);
    struct Case {
        const char* name;
        const DenseLower<T>* next;
        bool unit_next;
        SolveSettings settings_next;
        bool reused;
    };
    const SolveSettings s1 = [] {
        SolveSettings s = settings;
        s.solve_block = 1;
        return s;
    }();
    // Each variant differs from s1 in a single field, so a failing case names the setting that
    // refill treated wrongly. The base has solve_block 1 to make the width 0 of block0 its equal.
    SolveSettings block0 = s1, leaves = s1, block = s1, chunk = s1, apex = s1, par = s1;
    block0.solve_block = 0;  // stored as 1, like a setting of 1
    leaves.solve_leaf_subtrees = 63;
    block.solve_block = 2;
    chunk.solve_ancestor_chunk = 7;
    apex.solve_apex_min_work = 21;
    par.solve_par_min_work = 1;
    const Case cases[] = {
        {"same structure", &second, false, s1, true},
        {"block width 0 counts as 1", &second, false, block0, true},
        {"leaf subtree count changed", &second, false, leaves, false},
        {"block width changed", &second, false, block, false},
        {"ancestor chunk changed", &second, false, chunk, false},
        {"apex setting changed", &second, false, apex, false},
        {"parallel threshold changed", &second, false, par, false},
        {"diagonal kind changed", &second, true, s1, false},
        {"other rows", &other, false, s1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because refill changes the plan in place, always from first
        // with a non-unit diagonal.
        SolvePlan<T> plan =
            SolvePlan<T>::from_panels(testing::panels_of(first, widths), parents, false, s1);
        const auto old_slot = plan.slot;
        const auto old_levels = plan.levels;
        plan.refill(testing::panels_of(*c.next, widths), parents, c.unit_next, c.settings_next);
        const SolvePlan<T> fresh = SolvePlan<T>::from_panels(testing::panels_of(*c.next, widths),
                                                             parents, c.unit_next, c.settings_next);
        // Filled spare rows are the visible sign of reuse; a rebuild leaves them empty.
        EXPECT_EQ(!plan.spare_rows.empty(), c.reused);
        if (c.reused) {
            EXPECT_EQ(plan.slot, old_slot);
            EXPECT_EQ(plan.levels, old_levels);
            EXPECT_EQ(plan.spare_rows, plan.rows);
        }
        // Compared with the fresh plan, not with settings_next, because a block width of 0 is
        // stored as 1.
        EXPECT_EQ(plan.settings, fresh.settings);
        std::vector<T> b(first.n * 3);
        for (T& v : b) v = value<T>(rng);
        std::vector<T> x1 = b, x2 = b;
        // One workspace for both plans, so the refilled plan must also leave it fit for the fresh
        // one.
        PlanWork<T> work;
        plan.forward(3, x1, work, {Threads::Fixed, 4});
        plan.backward(3, x1, work, {Threads::Fixed, 4});
        fresh.forward(3, x2, work, {Threads::Fixed, 4});
        fresh.backward(3, x2, work, {Threads::Fixed, 4});
        EXPECT_TRUE(same_bits(x1, x2));
    }
}

#ifndef TOVEK_TEST_SCALARS_COMPLEX  // an untyped test runs in the real half only
// fit grows the workspace for the plan at hand, never shrinks it, and runs a sweep on a pool
// only with two threads or more and enough panel entries times right-hand sides (four at most).
TEST(SolvePlanFit, SizesTheWorkspaceAndDecidesParallel) {
    using T = double;
    Rng rng(2);
    U64s parents;
    const DenseLower<T> l = testing::random_nested_lower<T>(rng, widths, &parents);
    const SolvePlan<T> plan =
        SolvePlan<T>::from_panels(testing::panels_of(l, widths), parents, true, settings);
    // The work that fit weighs is entries * min(nrhs, 4), and the sweep is parallel when this
    // reaches solve_par_min_work. Five right-hand sides give 4 * entries, one short of the 4 *
    // entries + 1 asked for in that case.
    const std::uint64_t entries = plan.values.size();
    struct Case {
        const char* name;
        Threads threads;
        std::uint64_t nrhs;
        std::uint64_t par_min;
        bool parallel;
    };
    const Case cases[] = {
        {"one worker", {Threads::Fixed, 1}, 8, 0, false},
        {"all cores (0)", {Threads::Fixed, 0}, 1, 0, parallel::all_cores() >= 2},
        {"automatic counts its cap", {Threads::Auto, 2}, 1, entries, true},
        {"two right-hand sides weigh twice", {Threads::Fixed, 2}, 2, 2 * entries, true},
        {"just below", {Threads::Fixed, 2}, 1, entries + 1, false},
        {"five weigh as four", {Threads::Fixed, 2}, 5, 4 * entries + 1, false},
        {"four", {Threads::Fixed, 2}, 4, 4 * entries, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolvePlan<T> p = plan;
        // The threshold is changed on the finished plan: fit reads it from there at each call, and
        // nothing has to be rebuilt.
        p.settings.solve_par_min_work = c.par_min;
        PlanWork<T> work;
        p.fit(work, c.nrhs, c.threads);
        EXPECT_EQ(work.parallel, c.parallel);
    }

    // Larger plans first, then this one: nothing shrinks.
    PlanWork<T> work;
    // Stands for a workspace left by a plan with seven more subtrees; fit must keep the surplus.
    work.subtree_scratch.resize(plan.subtrees.size() + 7);
    plan.fit(work, 1, {Threads::Fixed, 1});
    EXPECT_EQ(work.subtree_scratch.size(), plan.subtrees.size() + 7);
    EXPECT_EQ(work.pending.size(), plan.flow_nodes.size());
    // Node scratch is sized by the widest level, not by the sum over the levels.
    std::size_t widest = 0;
    for (const auto& lv : plan.levels) widest = std::max(widest, lv.size());
    EXPECT_EQ(work.node_scratch.size(), widest);

    // An empty factor: nothing to sweep, even on a pool.
    SolveSettings eager = settings;
    eager.solve_par_min_work = 0;
    const SolvePlan<T> empty = SolvePlan<T>::from_panels(PanelFactor<T>::empty(), {}, true, eager);
    ldlt::LdltPivots<T> none;
    std::vector<T> x;
    PlanWork<T> w0;
    EXPECT_TRUE(empty.solve_in_place(none, x, w0, {Threads::Fixed, 4}));
    // Zero work meets a threshold of zero, so even the empty plan counts as parallel, and the
    // solve above had to cope with no nodes in that mode.
    EXPECT_TRUE(w0.parallel);
}
#endif

}  // namespace
}  // namespace tovek::numeric::supernodal
