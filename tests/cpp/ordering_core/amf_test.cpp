/*
 * Checks the minimum-fill ordering at two levels. The first tests call score rounding, the
 * score-to-bucket mapping and pivot selection directly, the last on workspaces whose bucket lists
 * are known in advance, so a wrong link or tie-break shows without a whole elimination. The later
 * tests run complete orderings and compare them with a traced elimination and a brute-force
 * symbolic count. The trace matters because the predicted figures describe the elimination as
 * performed, which can differ from the returned numbering.
 */
#include "ordering_core/amf.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"
#include "support/elimination_trace.hpp"
#include "support/ordering_patterns.hpp"

namespace tovek_amf {
namespace {

namespace qg = tovek_ordering_core::quotient_graph;
using tovek::testing::brute_force_counts;
using tovek::testing::figures;
using tovek::testing::from_edges;
using tovek::testing::grid;
using tovek::testing::is_permutation;
using tovek::testing::Method;
using tovek::testing::OwnedPattern;
using tovek::testing::random_symmetric;
using tovek::testing::trace_elimination;
using Perm = std::vector<std::int32_t>;

// Scores up to n have a bucket each; above n, buckets are max(n / 8, 1) wide and the index stops
// at 2n. For n = 100 the score 150 gives 100 + (150 - 100) / 12 = 104, and for n = 8 the score 23
// would give 8 + 15 = 23, cut to 16.
TEST(AmfBuckets, MapScoresToBuckets) {
    struct Case {
        std::string_view name;
        std::int64_t score;
        std::size_t n;
        std::size_t bucket;
    };
    const Case cases[] = {
        {"negative", -7, 100, 0},
        {"zero", 0, 100, 0},
        {"one", 1, 100, 1},
        {"n itself", 100, 100, 100},
        {"just above n shares bucket n", 101, 100, 100},
        {"width floor(100 / 8) = 12", 150, 100, 104},
        {"top of the coarse range", 1300, 100, 200},
        {"far above is clamped to 2n", 1'000'000'000'000, 100, 200},
        {"n = 8: width 1", 9, 8, 9},
        {"n = 8: 15 above n", 23, 8, 16},
        {"n = 3: width max(1, 0)", 5, 3, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qg::algo::amf_bucket(c.score, c.n), c.bucket);
    }
}

// Scores stay within 1 and 2147483646. A ratio that reaches the upper limit is divided by max(n,
// 1) before it is rounded and capped: 2147483646 / 4 = 536870911.5 rounds to 536870912, while 1e12
// / 10 is still too large and becomes 2147483646. A ratio just under the limit is only rounded.
TEST(AmfBuckets, RoundFillRatiosToScores) {
    struct Case {
        std::string_view name;
        double ratio;
        std::size_t n;
        std::int64_t score;
    };
    const Case cases[] = {
        {"rounds to 0: score 1", 0.4, 10, 1},
        {"rounds to 1: score 1", 1.49, 10, 1},
        {"negative: score 1", -3.0, 10, 1},
        {"half away from zero", 1.5, 10, 2},
        {"half away from zero again", 2.5, 10, 3},
        {"just below the limit", 2147483645.6, 10, 2147483646},
        {"at the limit: divided by n", 2147483646.0, 4, 536870912},
        {"divided by 1 when n is 0", 3e9, 0, 2147483646},
        {"still too large after division", 1e12, 10, 2147483646},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qg::algo::amf_score(c.ratio, c.n), c.score);
    }
}

TEST(AmfPivot, FirstPivotHasMinimumDegreeAndTheHighestIndex) {
    // Degrees: 0 and 4 have 1, the rest 2 (a path); 4 was inserted into bucket 1 last.
    const OwnedPattern p = from_edges(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    // Scores map to buckets 0 to 2n, so n + 1 heads, enough for degrees alone, would be too few
    // here.
    auto ws = qg::Workspace::new_with_n_buckets(p.view(), 10.0, 2 * p.n + 2);
    ASSERT_TRUE(ws);

    const auto pivot = qg::algo::select_pivot_amf(*ws);

    ASSERT_TRUE(pivot);
    EXPECT_EQ(*pivot, 4);
    EXPECT_EQ(ws->min_bucket, 1u);
    // Taking the head must hand the bucket to its successor: 0 becomes the head and its back link
    // is cleared, or a later unlink of 0 would follow a link to the eliminated 4.
    EXPECT_EQ(ws->bucket_head[1], 0);
    EXPECT_EQ(ws->bucket_prev[0], -1);
}

TEST(AmfPivot, CoarseBucketGivesTheSmallestScoreNearestTheHead) {
    // n = 8; empty the initial buckets and file 3, 5, 1, 6 in coarse bucket 12 in that order
    // from the head, with scores 30, 12, 12, 20 (all mapping to buckets above n).
    const OwnedPattern p = from_edges(8, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}});
    auto ws = qg::Workspace::new_with_n_buckets(p.view(), 10.0, 2 * p.n + 2);
    ASSERT_TRUE(ws);
    // The new workspace has already filed the vertices by degree. Without this reset, the path's
    // end vertices in bucket 1 would be found before bucket 12.
    std::fill(ws->bucket_head.begin(), ws->bucket_head.end(), -1);
    const std::vector<std::int32_t> list{3, 5, 1, 6};
    const std::vector<std::int64_t> scores{30, 12, 12, 20};
    for (std::size_t k = 0; k < list.size(); ++k) {
        // The scores are set apart from the bucket on purpose: 30 and 20 would themselves map to
        // bucket 16, so the expected pivot depends on comparing stored scores along the list, not
        // on the bucket index.
        ws->score[list[k]] = scores[k];
        ws->bucket_prev[list[k]] = k == 0 ? -1 : list[k - 1];
        ws->bucket_next[list[k]] = k + 1 == list.size() ? -1 : list[k + 1];
    }
    ws->bucket_head[12] = 3;

    const auto pivot = qg::algo::select_pivot_amf(*ws);

    ASSERT_TRUE(pivot);
    // 5 and 1 tie at 12 and 5 is nearer the head, so a later equal score must not replace the one
    // already found. Taking the head, as in an exact bucket, would give 3.
    EXPECT_EQ(*pivot, 5);
    EXPECT_EQ(ws->min_bucket, 12u);
    Perm rest;
    for (std::int32_t v = ws->bucket_head[12]; v != -1; v = ws->bucket_next[v]) rest.push_back(v);
    EXPECT_EQ(rest, (Perm{3, 1, 6}));
    // The pivot comes from the middle of the list, so both directions need repair: the walk above
    // covers the forward links, this the back link from 1 to 3.
    EXPECT_EQ(ws->bucket_prev[1], 3);
}

TEST(AmfOrder, EmptyAndDiagonalPatterns) {
    const OwnedPattern empty;
    const OwnedPattern diagonal = from_edges(5, {}, true);

    auto a = amf_order_opts(empty.view(), AmfOptions{});
    auto b = amf_order_full(diagonal.view(), AmfOptions{});

    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->perm.empty());
    EXPECT_EQ(a->nnz_l, 0u);
    EXPECT_EQ(b->output.perm, (Perm{0, 1, 2, 3, 4}));
    EXPECT_EQ(b->output.nnz_l, 0u);
}

// As for minimum degree: a permutation whose predicted figures equal a brute-force symbolic
// count of the elimination as performed and bound that of the returned numbering.
TEST(AmfOrder, PredictionsMatchABruteForceCountOnRandomPatterns) {
    std::uint32_t merges = 0, mass = 0;
    for (std::uint64_t seed = 0; seed < 240; ++seed) {
        // 7 and 100 share no factor, so any 100 consecutive seeds run through every size from 1 to
        // 100.
        const std::size_t n = 1 + (seed * 7) % 100;
        const double density = static_cast<double>(seed % 5 + 1) * 0.8 / static_cast<double>(n);
        // Seeds divisible by 6 leave 0, 3 or 6 modulo 9, so the grids have sides 2, 5 and 8.
        const OwnedPattern p = seed % 6 == 0 ? grid(2 + static_cast<int>(seed % 9), 2)
                                             : random_symmetric(n, density, seed + 1000);
        SCOPED_TRACE("seed " + std::to_string(seed));

        auto out = amf_order_opts(p.view(), AmfOptions{});
        const auto trace = trace_elimination(p, Method::MinFill);

        ASSERT_TRUE(out);
        ASSERT_TRUE(is_permutation(out->perm, p.n));
        // The figures below are counted along the trace's elimination order, so they say something
        // about this result only if both runs gave the same permutation; hence the assertion stops
        // the test.
        ASSERT_EQ(out->perm, trace.perm);
        const auto performed = figures(brute_force_counts(p, trace.performed_order));
        EXPECT_EQ(out->nnz_l, performed.nnz_l);
        EXPECT_EQ(out->mul_sub_lu, performed.mul_sub_lu);
        EXPECT_EQ(out->mul_sub_ldl, performed.mul_sub_ldl);
        EXPECT_LE(figures(brute_force_counts(p, out->perm)).nnz_l, out->nnz_l);
        merges += out->merges;
        mass += out->mass_eliminations;
    }
    // Without these totals the suite could pass on patterns that never form a supervariable or
    // mass-eliminate a vertex.
    EXPECT_GT(merges, 0u);
    EXPECT_GT(mass, 0u);
}

// Vertex 0 touches the 119 others, while the path vertices have degree 3 at most, so only the hub
// can stand out as dense. It has the lowest index, so its last place cannot come from index order.
TEST(AmfOrder, DenseHubComesLast) {
    std::vector<std::pair<int, int>> edges;
    for (int v = 1; v < 120; ++v) edges.emplace_back(0, v);
    for (int v = 1; v + 1 < 120; ++v) edges.emplace_back(v, v + 1);
    const OwnedPattern p = from_edges(120, edges, true);

    auto out = amf_order_opts(p.view(), AmfOptions{});

    ASSERT_TRUE(out);
    ASSERT_TRUE(is_permutation(out->perm, p.n));
    EXPECT_EQ(out->dense_count, 1u);
    EXPECT_EQ(out->perm.back(), 0);
    // Equality holds for the returned numbering here, not just a bound: the hub is adjacent to
    // every vertex, so each earlier column really has an entry in its row.
    EXPECT_EQ(out->nnz_l, figures(brute_force_counts(p, out->perm)).nnz_l);
}

}  // namespace
}  // namespace tovek_amf
