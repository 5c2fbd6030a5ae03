#include "ordering_core/amd.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ordering_core/amf.hpp"
#include "support/elimination_trace.hpp"
#include "support/matrix_market.hpp"
#include "support/ordering_patterns.hpp"

namespace tovek_amd {
namespace {

using tovek::testing::brute_force_counts;
using tovek::testing::figures;
using tovek::testing::from_edges;
using tovek::testing::grid;
using tovek::testing::is_permutation;
using tovek::testing::Method;
using tovek::testing::OwnedPattern;
using tovek::testing::random_symmetric;
using tovek::testing::symbolic_counts;
using tovek::testing::trace_elimination;
using Perm = std::vector<std::int32_t>;

TEST(AmdOrder, SmallPatternsGiveTheHandCheckedOrderAndFigures) {
    struct Case {
        std::string_view name;
        OwnedPattern pattern;
        Perm perm;
        std::uint64_t nnz_l, mul_sub_lu, mul_sub_ldl;
        std::uint32_t mass_eliminations;
    };
    const Case cases[] = {
        {"empty", OwnedPattern{}, {}, 0, 0, 0, 0},
        {"diagonal only: isolated roots in index order", from_edges(4, {}, true), {0, 1, 2, 3},
         0, 0, 0, 0},
        // Vertex 1 heads bucket 1 and is the pivot; 0 goes with it.
        {"single edge", from_edges(2, {{0, 1}}), {0, 1}, 1, 1, 1, 1},
        // Pivot 2, then pivot 1 with 0 mass-eliminated.
        {"path 0 - 1 - 2", from_edges(3, {{0, 1}, {1, 2}}, true), {2, 0, 1}, 2, 2, 2, 1},
        // Pivot 3 (the head of bucket 3); 0, 1, 2 go with it: counts 3, 2, 1, 0.
        {"complete graph on 4", from_edges(4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}),
         {0, 1, 2, 3}, 6, 14, 10, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        auto out = amd_order_opts(c.pattern.view(), AmdOptions{});

        ASSERT_TRUE(out);
        EXPECT_EQ(out->perm, c.perm);
        EXPECT_EQ(out->nnz_l, c.nnz_l);
        EXPECT_EQ(out->mul_sub_lu, c.mul_sub_lu);
        EXPECT_EQ(out->mul_sub_ldl, c.mul_sub_ldl);
        EXPECT_EQ(out->mass_eliminations, c.mass_eliminations);
        EXPECT_EQ(out->dense_count, 0u);
    }
}

TEST(AmdOrder, EntryPointsAgree) {
    const OwnedPattern p = grid(12, 2);

    auto plain = amd_order(p.view());
    auto opts = amd_order_opts(p.view(), AmdOptions{});
    auto full = amd_order_full(p.view(), AmdOptions{});

    ASSERT_TRUE(plain && opts && full);
    EXPECT_EQ(*plain, opts->perm);
    EXPECT_EQ(full->output.perm, opts->perm);
    EXPECT_EQ(full->output.nnz_l, opts->nnz_l);
    EXPECT_EQ(full->output.merges, opts->merges);
}

// A set flag ends every entry point with `Cancelled` (minimum fill too); a clear one changes
// nothing. The same scratch then orders the next pattern as a fresh one would.
TEST(AmdOrder, StopFlagEndsTheEliminationAndAClearOneChangesNothing) {
    const OwnedPattern p = grid(12, 2);
    std::atomic<bool> stop{true};
    AmdScratch scratch;

    const auto opts = amd_order_opts(p.view(), AmdOptions{.stop = &stop});
    const auto reused = amd_order(p.view(), scratch, &stop);
    const auto fill = tovek_amf::amf_order_opts(p.view(), tovek_amf::AmfOptions{.stop = &stop});
    stop = false;
    const auto clear = amd_order_opts(p.view(), AmdOptions{.stop = &stop});
    const auto again = amd_order(p.view(), scratch, &stop);
    const auto fill_clear =
        tovek_amf::amf_order_opts(p.view(), tovek_amf::AmfOptions{.stop = &stop});

    ASSERT_FALSE(opts || reused || fill);
    for (const auto& r : {opts.error(), reused.error(), fill.error()})
        EXPECT_EQ(r, OrderingError::cancelled());
    ASSERT_TRUE(clear && again && fill_clear);
    EXPECT_EQ(clear->perm, amd_order(p.view()).value());
    EXPECT_EQ(std::vector<std::int32_t>(again->begin(), again->end()), clear->perm);
    EXPECT_EQ(fill_clear->perm, tovek_amf::amf_order_opts(p.view(), {}).value().perm);
}

// One scratch for a sequence of patterns of growing and shrinking sizes, with refused patterns
// in between (the workspace is then left without a graph): every ordering equals a fresh one.
TEST(AmdOrder, ReusedScratchGivesTheFreshOrder) {
    AmdScratch scratch;
    OwnedPattern asymmetric = from_edges(3, {{0, 1}, {1, 2}});
    asymmetric.row_idx[0] = 2;  // column 0 lists 2 instead of 1: no mirror
    std::size_t checked = 0;
    for (std::uint64_t seed = 0; seed < 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::size_t n = seed % 5 == 0 ? 0 : (seed * 37) % 150 + 1;
        const OwnedPattern p = seed % 4 == 1 ? grid(2 + static_cast<int>(seed % 11), 2)
                                             : random_symmetric(n, 4.0 / double(n + 1), seed);

        const auto fresh = amd_order(p.view());
        const auto reused = amd_order(p.view(), scratch);

        ASSERT_TRUE(fresh && reused);
        EXPECT_EQ(std::vector<std::int32_t>(reused->begin(), reused->end()), *fresh);
        checked += p.n;
        if (seed % 7 == 3) {
            const auto error = amd_order(asymmetric.view(), scratch);
            ASSERT_FALSE(error);
            EXPECT_EQ(error.error(), OrderingError::non_symmetric());
        }
    }
    EXPECT_GT(checked, 2000u);
}

// Hubs adjacent to every other vertex of n vertices, plus a ring through the others.
OwnedPattern hubs_and_ring(int n, const std::vector<int>& hubs) {
    std::vector<std::pair<int, int>> edges;
    std::vector<int> ring;
    for (int v = 0; v < n; ++v) {
        if (std::find(hubs.begin(), hubs.end(), v) == hubs.end()) ring.push_back(v);
    }
    for (std::size_t k = 0; k < ring.size(); ++k) {
        edges.emplace_back(ring[k], ring[(k + 1) % ring.size()]);
    }
    for (int h : hubs) {
        for (int v = 0; v < n; ++v) edges.emplace_back(h, v);
    }
    return from_edges(static_cast<std::size_t>(n), edges, true);
}

TEST(AmdOrder, DenseVerticesComeLastInIndexOrder) {
    struct Case {
        std::string_view name;
        int n;
        std::vector<int> hubs;
        std::uint32_t dense;
    };
    const Case cases[] = {
        // 10 sqrt(101) truncates to 100 = the hub's degree: not dense.
        {"hub of 101 vertices stays", 101, {40}, 0},
        {"hub of 102 vertices is dense", 102, {40}, 1},
        {"three hubs of 150 vertices", 150, {97, 3, 60}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnedPattern p = hubs_and_ring(c.n, c.hubs);

        auto out = amd_order_opts(p.view(), AmdOptions{});

        ASSERT_TRUE(out);
        ASSERT_TRUE(is_permutation(out->perm, p.n));
        EXPECT_EQ(out->dense_count, c.dense);
        Perm hubs(c.hubs.begin(), c.hubs.end());
        std::sort(hubs.begin(), hubs.end());
        const Perm tail(out->perm.end() - c.dense, out->perm.end());
        EXPECT_EQ(tail, c.dense > 0 ? hubs : Perm{});
        // A hub adjacent to every vertex makes the dense block's prediction exact.
        const auto exact = figures(brute_force_counts(p, out->perm));
        EXPECT_EQ(out->nnz_l, exact.nnz_l);
    }
}

TEST(AmdOrder, CompactionKeepsThePermutation) {
    // The default room (a fifth of the entries plus n) is exhausted on a grid; without any
    // spare room compaction runs on nearly every appended element.
    const OwnedPattern p = grid(20, 2);

    const auto tight = trace_elimination(p, Method::MinDegree);
    const auto ample = trace_elimination(p, Method::MinDegree, 10.0, 100 * p.row_idx.size());
    auto out = amd_order_opts(p.view(), AmdOptions{});

    ASSERT_TRUE(out);
    EXPECT_GT(out->compactions, 0u);
    EXPECT_EQ(ample.compactions, 0u);
    EXPECT_EQ(out->perm, ample.perm);
    EXPECT_EQ(tight.perm, ample.perm);
}

TEST(AmdOrder, PlainAbsorptionGivesAnotherValidOrder) {
    const OwnedPattern p = grid(10, 2);

    auto aggressive = amd_order_opts(p.view(), AmdOptions{});
    auto plain = amd_order_opts(p.view(), AmdOptions{.aggressive = false});
    const auto trace = trace_elimination(p, Method::MinDegreePlainAbsorption);

    ASSERT_TRUE(aggressive && plain);
    ASSERT_TRUE(is_permutation(plain->perm, p.n));
    EXPECT_NE(plain->perm, aggressive->perm);
    EXPECT_EQ(plain->perm, trace.perm);
    EXPECT_EQ(plain->nnz_l, figures(brute_force_counts(p, trace.performed_order)).nnz_l);
}

// The property suite: random symmetric patterns of up to 100 vertices (never dense under the
// defaults) and small grids. The result is a permutation; the three predicted figures equal
// a brute-force symbolic count of the elimination as performed, and bound that of the
// returned numbering.
TEST(AmdOrder, PredictionsMatchABruteForceCountOnRandomPatterns) {
    std::uint32_t merges = 0, mass = 0, compactions = 0;
    for (std::uint64_t seed = 0; seed < 240; ++seed) {
        const std::size_t n = 1 + seed % 100;
        const double density = static_cast<double>(seed % 7 + 1) * 0.6 / static_cast<double>(n);
        const OwnedPattern p = seed % 6 == 0 ? grid(2 + static_cast<int>(seed % 9), 2)
                                             : random_symmetric(n, density, seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (const bool aggressive : {true, false}) {
            auto out = amd_order_opts(p.view(), AmdOptions{.aggressive = aggressive});
            const auto trace = trace_elimination(
                p, aggressive ? Method::MinDegree : Method::MinDegreePlainAbsorption);

            ASSERT_TRUE(out);
            ASSERT_TRUE(is_permutation(out->perm, p.n));
            ASSERT_EQ(out->perm, trace.perm);
            const auto performed = figures(brute_force_counts(p, trace.performed_order));
            EXPECT_EQ(out->nnz_l, performed.nnz_l);
            EXPECT_EQ(out->mul_sub_lu, performed.mul_sub_lu);
            EXPECT_EQ(out->mul_sub_ldl, performed.mul_sub_ldl);
            EXPECT_LE(figures(brute_force_counts(p, out->perm)).nnz_l, out->nnz_l);
            merges += out->merges;
            mass += out->mass_eliminations;
            compactions += out->compactions;
        }
    }
    // The suite reaches supervariables, mass elimination and compaction.
    EXPECT_GT(merges, 0u);
    EXPECT_GT(mass, 0u);
    EXPECT_GT(compactions, 0u);
}

TEST(AmdOrder, OrdersRealMatricesWithLowFill) {
    const auto dir = tovek::testing::test_data_dir();
    if (!dir) GTEST_SKIP() << "no test matrices";
    int seen = 0;
    for (const char* name : {"494_bus.mtx", "bcsstk09.mtx", "bcsstk21.mtx", "sherman5.mtx",
                             "fidapex6.mtx", "nnc666.mtx", "rajat11.mtx"}) {
        const auto a = tovek::testing::read_matrix_market_pattern(*dir / name);
        if (!a) continue;
        ++seen;
        SCOPED_TRACE(name);
        const auto p = tovek::testing::symmetrised(*a);
        std::vector<std::int32_t> natural(p.n);
        std::iota(natural.begin(), natural.end(), 0);

        auto out = amd_order_opts(p.view(), AmdOptions{});

        ASSERT_TRUE(out);
        ASSERT_TRUE(is_permutation(out->perm, p.n));
        const auto ordered = figures(symbolic_counts(p, out->perm));
        EXPECT_LE(ordered.nnz_l, out->nnz_l);
        EXPECT_LE(ordered.nnz_l, figures(symbolic_counts(p, natural)).nnz_l);
    }
    if (seen == 0) GTEST_SKIP() << "none of the test matrices is present";
}

}  // namespace
}  // namespace tovek_amd
