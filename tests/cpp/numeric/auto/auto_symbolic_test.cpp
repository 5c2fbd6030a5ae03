// The L D L^T candidate of a pattern: the transposed position of every entry and the lower
// pattern with the positions it came from, on patterns of several thousand columns, from every
// calling context.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/auto/auto_symbolic.hpp"
#include "sparse/layout.hpp"
#include "support/calling_contexts.hpp"

namespace tovek::numeric::automatic {
namespace {

using Coord = std::pair<std::uint64_t, std::uint64_t>;  // (row, column)

constexpr std::uint64_t kOrder = 5000;

// A structurally symmetric pattern of order kOrder: the diagonal, the neighbours at distance
// 1 and 1200, and a scattered coupling of every k with 7919 k mod n (entries far apart in the
// order, whose transposes lie in other columns far away).
std::vector<Coord> symmetric_pattern() {
    std::vector<Coord> e;
    const auto pair = [&](std::uint64_t r, std::uint64_t c) {
        e.emplace_back(r, c);
        e.emplace_back(c, r);
    };
    for (std::uint64_t k = 0; k < kOrder; ++k) {
        e.emplace_back(k, k);
        if (k + 1 < kOrder) pair(k + 1, k);
        if (k + 1200 < kOrder) pair(k + 1200, k);
        const std::uint64_t far = (k * 7919) % kOrder;
        if (far != k) pair(far, k);
    }
    return e;
}

sparse::CscLayout layout_of(const std::vector<Coord>& e) {
    std::vector<std::uint64_t> rows, cols;
    for (const auto& [r, c] : e) rows.push_back(r), cols.push_back(c);
    return *sparse::CscLayout::create(kOrder, rows, cols);
}

// The position of row r in column c, by a walk down the column; nothing when it is not stored.
std::optional<std::uint64_t> position(const sparse::CscLayout& l, std::uint64_t r,
                                      std::uint64_t c) {
    for (std::uint64_t p = l.col_ptr()[c]; p < l.col_ptr()[c + 1]; ++p)
        if (l.row_idx()[p] == r) return p;
    return std::nullopt;
}

TEST(LdltCandidate, MirrorAndLowerPatternOnEveryWorkerCount) {
    struct Case {
        const char* name;
        std::vector<Coord> added;  // entries stored without their transposes
    } cases[] = {
        {"structurally symmetric", {}},
        // Every lower entry finds its transpose; the upper entry in the last columns has none.
        {"one upper entry alone", {{17, kOrder - 2}}},
        {"one lower entry alone", {{kOrder - 1, 3}}},
        {"one of each, far apart", {{kOrder - 1, 3}, {5, kOrder - 3}}},
        // Every row holds as many entries as its column, yet the lower entry has no transpose.
        {"a cycle of three", {{2, 4000}, {4000, 4500}, {4500, 2}}},
    };
    for (const auto& c : cases) {
        auto e = symmetric_pattern();
        e.insert(e.end(), c.added.begin(), c.added.end());
        const auto layout = layout_of(e);
        for (const auto& [r, col] : c.added) ASSERT_FALSE(position(layout, col, r).has_value());
        for (const auto& context : tovek::testing::calling_contexts) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << context.name);
            auto built = tovek::testing::run_in(
                context, [&] { return LdltCandidate::build(layout, SolverSettings{}); });
            ASSERT_TRUE(built);
            if (!c.added.empty()) {
                EXPECT_FALSE(built->has_value());
                continue;
            }
            ASSERT_TRUE(built->has_value());
            const LdltCandidate& cand = **built;
            const auto cp = layout.col_ptr();
            const auto ri = layout.row_idx();
            ASSERT_EQ(cand.mirror.size(), layout.nnz());
            ASSERT_EQ(cand.lower_col_ptr.size(), kOrder + 1);
            std::uint64_t k = 0;
            for (std::uint64_t j = 0; j < kOrder; ++j) {
                ASSERT_EQ(cand.lower_col_ptr[j], k);
                for (std::uint64_t p = cp[j]; p < cp[j + 1]; ++p) {
                    EXPECT_EQ(cand.mirror[p], position(layout, j, ri[p]));
                    if (ri[p] < j) continue;
                    ASSERT_LT(k, cand.lower_rows.size());
                    EXPECT_EQ(cand.lower_rows[k], ri[p]);
                    EXPECT_EQ(cand.lower_slots[k], p);
                    ++k;
                }
            }
            EXPECT_EQ(cand.lower_col_ptr[kOrder], k);
            EXPECT_EQ(cand.lower_rows.size(), k);
            EXPECT_EQ(cand.lower_slots.size(), k);
        }
    }
}

}  // namespace
}  // namespace tovek::numeric::automatic
