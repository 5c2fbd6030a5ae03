// Row maps on thread-local buffers and target update plans.

#include "numeric/supernodal/node.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "support/supernodal_forests.hpp"

namespace tovek::numeric::supernodal {
namespace {

using U32s = std::vector<std::uint32_t>;

// The inner scope is needed: g must be destroyed before the second map is built, since the buffer
// is handed back only on destruction.
TEST(Gloc, MapsRowsAndRestoresTheBufferOnDrop) {
    const U32s rows{5, 2, 9};
    std::size_t len = 0;
    {
        const Gloc g(12, rows);
        EXPECT_EQ(g[5], 0u);
        EXPECT_EQ(g[2], 1u);
        EXPECT_EQ(g[9], 2u);
        // A lookup gives the row's position in the list, so row 5 maps to 0 and row 9 to 2, while
        // the other rows below 12 read as not_in_node.
        for (std::uint64_t r : {0, 1, 3, 4, 6, 7, 8, 10, 11}) EXPECT_EQ(g[r], not_in_node);
        len = g.buffer_size();
    }

    const U32s small{1};
    const Gloc again(4, small);

    EXPECT_EQ(again.buffer_size(), len);  // the longer buffer is reused
    // The loop covers the whole reused buffer, not just the 4 rows asked for, so a position left
    // behind by g at row 2, 5 or 9 would show up here.
    for (std::uint64_t r = 0; r < len; ++r) EXPECT_EQ(again[r], r == 1 ? 0u : not_in_node);
}

// Row 3 sits at position 1 in a and 0 in b, so two live maps sharing one buffer would give a wrong
// answer for one of them.
TEST(Gloc, TwoSlotsHoldTwoMapsAtOnce) {
    const U32s a{0, 3}, b{3, 1};

    const Gloc first(4, a, 0);
    const Gloc second(4, b, 1);
    const Gloc third(4, a, 0);  // slot 0 is out: a fresh buffer

    EXPECT_EQ(first[3], 1u);
    EXPECT_EQ(second[3], 0u);
    EXPECT_EQ(third[3], 1u);
}

TEST(CmodPlan, SpansFlopsAndDecisions) {
    // Target 2 owns columns 4..7 (ncols 4). Sources: 0 (2 columns, rows 4, 6, 9), 1 (no row in
    // the target), 3 (0 columns).
    const auto sym = testing::symbolic_of(
        12, {{0, 2, {}}, {2, 2, {}}, {4, 4, {0, 1}}, {8, 0, {}}, {8, 4, {2, 3}}}, {});
    // Lists are indexed by source number and start with the source's own columns. Source 1 has
    // only row 10 below, past the target's last column 7, so just source 0 yields a span.
    const std::vector<U32s> lists{{0, 1, 4, 6, 9}, {2, 3, 10}, {}, {9, 10}};
    auto of = [&](std::uint32_t s) { return SourceLists(lists[s], lists[s]); };
    const U32s sources{0, 1, 3};
    struct Case {
        std::string_view name;
        bool upper;
        std::uint64_t par_gemm, fork_min;
        bool parallel;
    };
    // Source 0: L = {4, 6, 9}, [0, 2) in the target; lower flops 2 × 3 × 2 = 12, upper adds
    // 2 × 2 × 1 = 4.
    const std::vector<Case> cases = {
        {"lower: total equal to the threshold is parallel", false, 12, 0, true},
        {"lower: one below", false, 13, 1, false},
        {"upper adds the right part", true, 16, 16, true},
    };
    // With 12 flops the second case meets fork_min 1 but not par_gemm 13, so it stays serial. The
    // third reaches 12 + 4 = 16, equal to both thresholds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dense::KernelSettings k{.par_gemm = c.par_gemm, .fork_min_flops = c.fork_min,
                                         .cmod_tiles = 1, .cmod_tile_min = 1, .cmod_tile_max = 2};

        const CmodPlan plan(sym, 2, sources, of, c.upper, k);

        ASSERT_EQ(plan.spans().size(), 1u);
        EXPECT_EQ(plan.spans()[0], (Span{0, 2, 0, 2, 0}));
        EXPECT_EQ(plan.tile(), 2u);
        EXPECT_EQ(plan.parallel(), c.parallel);
        EXPECT_EQ(plan.split(), c.parallel);  // 4 columns >= 2 × tile
    }
}

// No sources means zero flops, which still meets thresholds of zero but not the default ones.
// Fixing the tile at 3 needs 6 columns for a split, so 5 columns run parallel but unsplit.
TEST(CmodPlan, EmptySourcesAndNarrowTargets) {
    const auto sym = testing::symbolic_of(5, {{0, 5, {}}}, {});
    auto none = [](std::uint32_t) { return SourceLists(); };
    const dense::KernelSettings zero{.par_gemm = 0, .fork_min_flops = 0};
    const dense::KernelSettings narrow{.par_gemm = 0, .fork_min_flops = 0, .cmod_tiles = 1,
                                          .cmod_tile_min = 3, .cmod_tile_max = 3};

    const CmodPlan both_zero(sym, 0, {}, none, false, zero);
    const CmodPlan defaults(sym, 0, {}, none, false, {});
    const CmodPlan split_off(sym, 0, {}, none, false, narrow);  // 5 = 2 × 3 − 1 columns

    EXPECT_TRUE(both_zero.parallel());
    EXPECT_FALSE(defaults.parallel());
    EXPECT_TRUE(split_off.parallel());
    EXPECT_FALSE(split_off.split());
}

}  // namespace
}  // namespace tovek::numeric::supernodal
