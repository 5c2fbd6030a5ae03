// The route of a supernode's update: the supernodes at the top of the tree by their subtree's
// share of the work, and the grid or serial route they take.

#include "numeric/ldlt/update_route.hpp"

#include "numeric/ldlt/node_update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace tovek::numeric::ldlt {
namespace {

using symbolic::supernode::Supernode;

/// Supernodes with the given column counts and rows below, and a schedule that holds only
/// what `top_of_tree` reads: the row-list offsets and the parents.
struct Tree {
    std::vector<Supernode> sns;
    supernodal::LlSchedule schedule;

    Tree(const std::vector<std::uint64_t>& ncols, const std::vector<std::uint64_t>& below,
         const std::vector<std::uint64_t>& parent) {
        schedule.sn_ptr.push_back(0);
        std::uint64_t first = 0;
        for (std::size_t s = 0; s < ncols.size(); ++s) {
            sns.push_back(Supernode{{}, first, ncols[s], ncols[s] + below[s]});
            first += ncols[s];
            schedule.sn_ptr.push_back(schedule.sn_ptr.back() + ncols[s] + below[s]);
            schedule.parent.push_back(parent[s]);
        }
    }
};

constexpr std::uint64_t root = supernodal::no_parent;

TEST(TopOfTree, MarksTheSubtreesThatHoldAShareOfTheWork) {
    struct Case {
        std::string_view name;
        Tree tree;
        std::vector<std::uint8_t> expected;
    };
    const std::vector<Case> cases = {
        // Work c³/3 + c²·b + c·b(b + 1)/2: leaves 7/3 each, the 40-column root 64000/3 and the
        // separate one-column root 1/3; a 64th of the total is about 333.
        {"a large root above small leaves", Tree({1, 1, 40, 1}, {1, 1, 0, 0}, {2, 2, root, root}),
         {0, 0, 1, 0}},
        // A chain: every supernode's subtree holds the chain below it, so the top of the chain
        // is marked down to where the remainder drops under a 64th.
        {"a chain of equal supernodes", Tree({8, 8, 8, 8}, {0, 0, 0, 0}, {1, 2, 3, root}),
         {1, 1, 1, 1}},
        {"a wide root over 100 leaves",
         Tree(std::vector<std::uint64_t>(100, 1), std::vector<std::uint64_t>(100, 0),
              std::vector<std::uint64_t>(100, root)),
         std::vector<std::uint8_t>(100, 0)},
        {"a supernode without columns does no work", Tree({0, 4}, {3, 0}, {1, root}), {0, 1}},
        {"no supernodes", Tree({}, {}, {}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const Vec<std::uint8_t> top = top_of_tree(c.tree.sns, c.tree.schedule);

        EXPECT_EQ(std::vector<std::uint8_t>(top.begin(), top.end()), c.expected);
    }
}

TEST(UpdateRoute, TakesTheGridForAParallelPlanOrAtTheTopFromParGemm) {
    dense::KernelSettings k;
    k.par_gemm = 1000;
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view name;
        bool parallel, top;
        std::uint64_t flops, ncols, tile;
        bool grid, split;
    };
    // 64 rows: one row tile, so no grid here widens its columns.
    const std::vector<Case> cases = {
        {"a parallel plan, narrow", true, false, 0, 10, 32, true, false},
        {"a parallel plan, two tiles wide", true, false, 0, 64, 32, true, true},
        {"serial below the top", false, false, huge, 64, 32, false, false},
        {"top below par_gemm", false, true, 999, 64, 32, false, false},
        {"top from par_gemm", false, true, 1000, 64, 32, true, true},
        {"top, narrow", false, true, 1000, 63, 32, true, false},
        {"a huge tile never splits", true, true, 1000, 64, huge, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const UpdateRoute r = update_route(c.parallel, c.top, c.flops, c.ncols, 64, c.tile, k);

        EXPECT_EQ(r.grid, c.grid);
        EXPECT_EQ(r.split, c.split);
        EXPECT_EQ(r.tile, c.split ? c.tile : c.ncols);
    }
}

TEST(UpdateRoute, WidensTheGridColumnTileWhileTheGridKeepsEnoughTiles) {
    struct Case {
        std::string_view name;
        std::uint64_t ncols, nrow, tile, tile_max;
        bool split;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        // 64 wide: 8 column tiles, 60 tiles; 128 wide: 4 column tiles, 30 tiles.
        {"stops before the grid falls under its fewest tiles", 512, 2048, 32, 256, true, 64},
        {"a large front up to cmod_tile_max", 4096, 8192, 32, 256, true, 256},
        {"cmod_tile_max caps the doubling", 4096, 8192, 32, 64, true, 64},
        {"the last step goes to cmod_tile_max itself", 4096, 8192, 138, 256, true, 256},
        // 256 wide: 3 column tiles, 8 + 7 + 6 tiles.
        {"no step when cmod_tile_max leaves too few tiles", 600, 2000, 138, 256, true, 138},
        {"too few rows to widen at all", 300, 600, 32, 256, true, 32},
        // 32 row tiles of the whole width: the doubled tile no longer splits.
        {"many rows take the whole width", 100, 8192, 32, 256, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dense::KernelSettings k;
        k.cmod_tile_max = c.tile_max;

        const UpdateRoute r = update_route(true, false, 0, c.ncols, c.nrow, c.tile, k);

        EXPECT_TRUE(r.grid);
        EXPECT_EQ(r.split, c.split);
        EXPECT_EQ(r.tile, c.expected);
        EXPECT_GE(grid_tiles(c.ncols, c.nrow, r.tile, grid_row_tile),
                  std::min<std::uint64_t>(grid_tiles(c.ncols, c.nrow, c.tile, grid_row_tile),
                                          grid_min_tiles));
    }
}

TEST(GridTiles, CountsTheRowTilesOfEveryColumnTile) {
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view name;
        std::uint64_t ncols, nrow, width, row_tile, expected;
    };
    const std::vector<Case> cases = {
        {"no columns", 0, 10, 4, 4, 0},
        {"column tiles start on lower row tiles", 10, 10, 4, 4, 3 + 2 + 1},
        {"a row tile holds two column tiles", 512, 2048, 128, 256, 8 + 8 + 7 + 7},
        {"a huge width is one column tile", 5, 300, huge, 256, 2},
        {"zero widths count as one", 2, 3, 0, 0, 3 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grid_tiles(c.ncols, c.nrow, c.width, c.row_tile), c.expected);
    }
}

TEST(CdivKernels, LowersTheForkGatesToParGemmAtTheTopOnly) {
    struct Case {
        std::string_view name;
        bool top;
        std::uint64_t fork_min, par_cdiv;
        std::uint64_t expected_fork_min, expected_par_cdiv;
    };
    const std::vector<Case> cases = {
        {"below the top", false, 100000, 8000, 100000, 8000},
        {"at the top", true, 100000, 8000, 1000, 1000},
        {"at the top, gates already under par_gemm", true, 10, 20, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dense::KernelSettings k;
        k.par_gemm = 1000;
        k.fork_min_flops = c.fork_min;
        k.par_cdiv = c.par_cdiv;
        k.panel_nb = 48;

        const dense::KernelSettings d = cdiv_kernels(c.top, k);

        EXPECT_EQ(d.fork_min_flops, c.expected_fork_min);
        EXPECT_EQ(d.par_cdiv, c.expected_par_cdiv);
        EXPECT_EQ(d.par_gemm, 1000u);
        EXPECT_EQ(d.panel_nb, 48u);
    }
}

}  // namespace
}  // namespace tovek::numeric::ldlt
