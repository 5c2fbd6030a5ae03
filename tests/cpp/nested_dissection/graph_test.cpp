/*
 * Checks the conversion of a column-compressed pattern into an adjacency graph against
 * hand-written arrays. Each pattern is converted serially and again through an executor that runs
 * the pieces in reverse, so the result may not depend on piece order. A separate test pins how
 * sums and double conversions clamp at the integer limits.
 */
#include "nested_dissection/graph.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nd_graphs.hpp"

namespace tovek_metis::graph {
namespace {

using Ints = std::vector<std::int32_t>;

// Also read in pieces: the same graph.
TEST(Graph, FromPatternSkipsTheDiagonalAndRepeatsThatFollowThemselves) {
    struct Case {
        std::string_view name;
        std::size_t n;
        Ints col_ptr, row_idx;
        // offsets has n + 1 entries; the neighbours of v are targets from offsets[v] up to, but
        // not including, offsets[v + 1].
        Ints offsets, targets;
    };
    const Case cases[] = {
        {"empty", 0, {0}, {}, {0}, {}},
        {"diagonal only", 2, {0, 1, 2}, {0, 1}, {0, 0, 0}, {}},
        // Column 2 holds its diagonal, then 3 twice, then 5.
        {"repeated row after the diagonal", 6, {0, 0, 0, 4, 4, 4, 4}, {2, 3, 3, 5}, {0, 0, 0, 2, 2, 2, 2},
         {3, 5}},
        // Column 3 holds 3 (diagonal), 3 again: both skipped.
        {"repeated diagonal", 4, {0, 0, 0, 0, 2}, {3, 3}, {0, 0, 0, 0, 0}, {}},
        {"path with diagonal", 3, {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2}, {0, 1, 3, 4}, {1, 0, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pattern = *CscPattern::create(c.n, c.col_ptr, c.row_idx);

        const auto serial = Graph::from_csc_pattern(pattern);
        // In pieces, the last column first.
        const auto pieces = Graph::from_csc_pattern(pattern, testing::BackwardsExecutor{});

        for (const auto* g : {&serial, &pieces}) {
            // A failed conversion ends the test here, before the result is dereferenced below.
            ASSERT_TRUE(g->has_value());
            EXPECT_EQ((*g)->n, static_cast<std::int32_t>(c.n));
            EXPECT_EQ((*g)->offsets, c.offsets);
            EXPECT_EQ((*g)->targets, c.targets);
            // A pattern carries no values, so the expected vertex and edge weights are all 1.
            EXPECT_EQ((*g)->vertex_weights, Ints(c.n, 1));
            EXPECT_EQ((*g)->edge_weights, Ints(c.targets.size(), 1));
        }
    }
}

TEST(Graph, SaturatingHelpersClampInsteadOfWrapping) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(saturating_add(kMax, 1), kMax);
    // -2147483647 - 5 lies below the 32-bit minimum and clamps to it.
    EXPECT_EQ(saturating_add(-kMax, -5), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_add(2, 3), 5);

    EXPECT_EQ(saturating_i64(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(saturating_i64(1e300), kMax64);
    EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
    // This double is 2^63, one above the largest int64, so a plain cast would be undefined.
    EXPECT_EQ(saturating_i64(9223372036854775808.0), kMax64);
    EXPECT_EQ(saturating_i64(-2.9), -2);
}

}  // namespace
}  // namespace tovek_metis::graph
