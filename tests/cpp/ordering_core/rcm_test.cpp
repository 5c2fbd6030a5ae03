#include "ordering_core/rcm.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/ordering_patterns.hpp"

namespace tovek_ordering_core::rcm {
namespace {

using tovek::testing::from_edges;
using tovek::testing::grid;
using tovek::testing::is_permutation;
using tovek::testing::OwnedPattern;
using tovek::testing::random_symmetric;
using Perm = std::vector<std::int32_t>;

TEST(RcmOrder, SmallPatternsGiveTheHandCheckedOrder) {
    struct Case {
        std::string_view name;
        OwnedPattern pattern;
        Perm perm;
    };
    const Case cases[] = {
        {"empty", OwnedPattern{}, {}},
        {"diagonal only: one component each, reversed", from_edges(4, {}, true), {3, 2, 1, 0}},
        // Vertex 2 (the last level) gives no deeper structure: the start stays 0.
        {"path 0 - 1 - 2", from_edges(3, {{0, 1}, {1, 2}}, true), {2, 1, 0}},
        // The start moves from the centre to leaf 1 (height 2 instead of 1), then stays.
        {"star with centre 0", from_edges(4, {{0, 1}, {0, 2}, {0, 3}}), {3, 2, 0, 1}},
        // Components numbered in the order of their lowest vertex: 0, 2, then 1.
        {"edge 0 - 2 and isolated 1", from_edges(3, {{0, 2}}), {1, 2, 0}},
        // The start moves from 0 to 2 (height 3 instead of 2) and stays; the neighbours of 2
        // are queued by ascending degree, 4 (degree 2) before 1 (degree 3).
        {"neighbours by degree", from_edges(5, {{0, 1}, {0, 3}, {1, 2}, {1, 4}, {4, 2}}),
         {3, 0, 1, 4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        auto perm = rcm_order(c.pattern.view());

        ASSERT_TRUE(perm);
        EXPECT_EQ(*perm, c.perm);
    }
}

TEST(LevelStructure, ReportsHeightLastLevelAndResetsOnlyWhatItReached) {
    // Two components: the path 0 - 1 - 2 - 3 and the edge 4 - 5.
    const OwnedPattern p = from_edges(6, {{0, 1}, {1, 2}, {2, 3}, {4, 5}}, true);
    std::vector<std::int32_t> level(6, -1);
    std::vector<std::int32_t> reached{99};

    const LevelStructure ls = level_structure(1, p.col_ptr, p.row_idx, level, reached);

    EXPECT_EQ(ls.height, 2);
    EXPECT_EQ(ls.last_level, (Perm{3}));
    EXPECT_EQ(reached, (Perm{1, 0, 2, 3}));
    EXPECT_EQ(level, std::vector<std::int32_t>(6, -1));
}

// Bandwidth of the pattern under an elimination order.
std::int32_t bandwidth(const OwnedPattern& p, const Perm& perm) {
    Perm inv(p.n);
    for (std::size_t k = 0; k < p.n; ++k) inv[perm[k]] = static_cast<std::int32_t>(k);
    std::int32_t b = 0;
    for (std::size_t j = 0; j < p.n; ++j) {
        for (std::int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
            b = std::max(b, std::abs(inv[j] - inv[p.row_idx[q]]));
        }
    }
    return b;
}

TEST(RcmOrder, GridsGetTheirNaturalBandwidth) {
    // A k x k grid numbered by anti-diagonals from a corner has bandwidth k at most.
    for (int k : {3, 8, 17}) {
        SCOPED_TRACE("k = " + std::to_string(k));
        const OwnedPattern p = grid(k, 2);

        auto perm = rcm_order(p.view());

        ASSERT_TRUE(perm);
        ASSERT_TRUE(is_permutation(*perm, p.n));
        EXPECT_LE(bandwidth(p, *perm), k);
    }
}

TEST(RcmOrder, RandomPatternsGivePermutationsWithComponentsContiguous) {
    for (std::uint64_t seed = 0; seed < 60; ++seed) {
        const std::size_t n = 1 + (seed * 13) % 300;
        const OwnedPattern p = random_symmetric(n, 1.2 / static_cast<double>(n), seed);
        SCOPED_TRACE("seed " + std::to_string(seed));

        auto perm = rcm_order(p.view());

        ASSERT_TRUE(perm);
        ASSERT_TRUE(is_permutation(*perm, p.n));
        // Every vertex but the last of its component has a neighbour later in the order
        // (breadth-first numbering, reversed), so components occupy contiguous runs.
        Perm inv(n);
        for (std::size_t k = 0; k < n; ++k) inv[(*perm)[k]] = static_cast<std::int32_t>(k);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const std::int32_t v = (*perm)[k];
            bool later = false, any = false;
            for (std::int32_t q = p.col_ptr[v]; q < p.col_ptr[v + 1]; ++q) {
                if (p.row_idx[q] == v) continue;
                any = true;
                later = later || inv[p.row_idx[q]] > static_cast<std::int32_t>(k);
            }
            if (any && !later) {
                // v ends its component: nothing after it may touch anything before it.
                for (std::size_t t = k + 1; t < n; ++t) {
                    const std::int32_t u = (*perm)[t];
                    for (std::int32_t q = p.col_ptr[u]; q < p.col_ptr[u + 1]; ++q) {
                        ASSERT_GT(inv[p.row_idx[q]], static_cast<std::int32_t>(k));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace tovek_ordering_core::rcm
