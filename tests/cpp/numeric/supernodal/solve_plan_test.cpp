// Solve-plan construction: the layout's invariants and a serial forward sweep over the layout
// against a dense solve on random nested factors, the size prediction against the built plan,
// linear ancestor buffers on chains, and the hand-made edge cases.

#include "numeric/supernodal/solve_plan.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <string_view>
#include <vector>

#include "numeric/supernodal/layout_size.hpp"
#include "support/reference_factor.hpp"

namespace tovek::numeric::supernodal {
namespace {

using testing::DenseLower;
using testing::Rng;
using U32s = std::vector<std::uint32_t>;
using U64s = std::vector<std::uint64_t>;

template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

// The forward sweep L x = b exactly as the plan's layout prescribes, serially: leaf subtrees
// into their buffers, then the top nodes from the deepest level up, each first subtracting the
// buffers its gather pairs name.
template <Scalar T>
std::vector<T> sweep(const SolvePlan<T>& p, std::vector<T> x) {
    const std::size_t S = p.subtrees.size();
    std::vector<std::vector<T>> bufs;
    // Buffers share one numbering: index s below S is leaf subtree s, index S + t is top node t.
    // The gather pairs name their source this way, so subtrees have to be appended before top
    // nodes. Entries start at zero because updates are summed into them.
    for (const auto& s : p.subtrees) bufs.emplace_back(s.rows.size(), T{});
    for (const auto& t : p.top_rows) bufs.emplace_back(t.size(), T{});
    // Eliminates panel h column by column. Its values are column-major with leading dimension ld =
    // nc + nb, triangle rows first, so with nc = 2 and nb = 3 the entry of column 1 for the first
    // row below sits at 1 * 5 + 2 + 0 = 7.
    auto node = [&](std::uint32_t h, std::vector<T>* buf) {
        const std::uint64_t nc = p.col_ptr[h + 1] - p.col_ptr[h];
        const std::uint64_t nb = p.row_off[h + 1] - p.row_off[h], ld = nc + nb;
        const T* v = p.values.data() + p.val_off[h];
        for (std::uint64_t c = 0; c < nc; ++c) {
            const std::uint64_t j = p.col_ptr[h] + c;
            // x[j] has to reach its final value before it is multiplied into later rows. An empty
            // inv_diag means there is nothing to scale by.
            if (!p.inv_diag.empty()) x[j] = x[j] * p.inv_diag[j];
            for (std::uint64_t r = c + 1; r < nc; ++r) x[p.col_ptr[h] + r] -= v[c * ld + r] * x[j];
            for (std::uint64_t k = 0; k < nb; ++k) {
                const std::uint64_t e = p.row_off[h] + k;
                const T u = v[c * ld + nc + k] * x[j];
                // An absent slot sends the update straight into x, which is right only while the
                // same serial pass reaches that row later: inside a leaf subtree, or in the
                // fallback layout, whose buffers are empty. Other updates are summed with a plus
                // sign and subtracted by the ancestor that gathers them.
                if (p.slot[e] == absent32) x[p.rows[e]] -= u;
                else (*buf)[p.slot[e]] += u;
            }
        }
    };
    for (std::size_t s = 0; s < S; ++s)
        for (std::uint32_t h : p.subtrees[s].nodes) node(h, &bufs[s]);
    // levels[0] holds the roots, so counting down finishes the descendants of a node before the
    // node itself.
    for (std::size_t d = p.levels.size(); d-- > 0;)
        for (std::uint32_t v : p.levels[d]) {
            const std::uint32_t t = p.top_index[v];
            // A gather pair points at a run of entries in one source buffer that matches the
            // node's columns one for one. The pairs have to be applied before node() runs, since
            // the triangle solve needs the finished right-hand side.
            for (std::uint64_t g = p.gather_ptr[t]; g < p.gather_ptr[t + 1]; ++g)
                for (std::uint32_t i = 0; i < p.col_ptr[v + 1] - p.col_ptr[v]; ++i)
                    x[p.col_ptr[v] + i] -= bufs[p.gather[g].source][p.gather[g].offset + i];
            node(v, &bufs[S + t]);
        }
    return x;
}

// Every node in exactly one subtree or the flow; slots name the right buffer rows.
template <Scalar T>
void expect_layout_invariants(const SolvePlan<T>& p) {
    const std::size_t K = p.panels();
    std::vector<int> seen(K, 0);
    for (std::size_t s = 0; s < p.subtrees.size(); ++s)
        for (std::uint32_t h : p.subtrees[s].nodes) {
            ++seen[h];
            // A row without a slot is updated directly in x and has no buffer entry to compare.
            for (std::uint64_t e = p.row_off[h]; e < p.row_off[h + 1]; ++e)
                if (p.slot[e] != absent32) ASSERT_EQ(p.subtrees[s].rows[p.slot[e]], p.rows[e]);
        }
    for (std::uint32_t t = 0; t < p.flow_nodes.size(); ++t) {
        const std::uint32_t v = p.flow_nodes[t];
        ++seen[v];
        ASSERT_EQ(p.top_index[v], t);
        // The fallback layout has no slots and empty top buffers, so the row checks would fail on
        // it by design.
        if (p.flags) continue;
        for (std::uint64_t e = p.row_off[v]; e < p.row_off[v + 1]; ++e) {
            ASSERT_NE(p.slot[e], absent32);
            ASSERT_EQ(p.top_rows[t][p.slot[e]], p.rows[e]);
        }
    }
    for (std::size_t k = 0; k < K; ++k) ASSERT_EQ(seen[k], 1);
}

// Bytes of the built plan that the prediction covers: all but the values, the reciprocal
// diagonal, the spare rows and the level offsets.
template <Scalar T>
std::uint64_t index_bytes(const SolvePlan<T>& p) {
    // Works in capacities, so it is exact only while each term mirrors how heap_bytes() counts
    // that array. A new array that layout_size does not predict has to be subtracted here too, or
    // the byte comparisons below fail.
    std::uint64_t b = p.heap_bytes() - sizeof(T) * (p.values.capacity() + p.inv_diag.capacity()) -
                      4 * p.spare_rows.capacity() - 24 * p.level_off.capacity();
    for (const auto& l : p.level_off) b -= 8 * l.capacity();
    return b;
}

template <Scalar T>
void check_random_factors() {
    Rng rng(5);
    for (int rep = 0; rep < 300; ++rep) {
        std::vector<std::uint64_t> widths(1 + rng.below(24));
        for (auto& w : widths) w = 1 + rng.below(3);
        const DenseLower<T> l = testing::random_nested_lower<T>(rng, widths);
        // The periods 2 and 5 share no factor, so the 300 rounds cover all ten pairs of unit flag
        // and leaf-subtree setting, 30 times each.
        const bool unit = rep % 2 == 0;
        const numeric::SolveSettings s{.solve_leaf_subtrees = U64s{0, 1, 2, 4, 128}[rep % 5]};
        auto f = testing::panels_of(l, widths);
        const U64s parents = testing::parents_of(f);
        // layout_size sees only a summary of each panel: how many rows lie below it and the last
        // of them, with all ones where there is none. Both are read here, like parents, because f
        // is moved into the plan further down.
        U64s nrows, last;
        for (std::size_t k = 0; k < widths.size(); ++k) {
            nrows.push_back(f.row_off[k + 1] - f.row_off[k]);
            last.push_back(nrows.back() ? f.rows[f.row_off[k + 1] - 1] : ~std::uint64_t{0});
        }
        std::vector<T> b(l.n);
        for (std::uint64_t i = 0; i < l.n; ++i) b[i] = T(static_cast<float>(i % 7) - 3.0f);
        std::vector<T> expected = b;
        testing::dense_lower_solve(l, unit, expected);

        const SolvePlan<T> p = SolvePlan<T>::from_panels(std::move(f), parents, unit, s);

        ASSERT_EQ(p.flags, 0);
        expect_layout_invariants(p);
        const std::vector<T> got = sweep(p, b);
        // One bound serves double and single-precision complex. The added 1 keeps it from
        // shrinking to zero where the expected entry is zero.
        for (std::uint64_t i = 0; i < l.n; ++i)
            ASSERT_LE(tovek::magnitude(got[i] - expected[i]), 1e-3 * (1 + tovek::magnitude(expected[i])));
        // Prediction: single-node subtrees are counted with 4 node entries (built with 1) and
        // the second offset list at growth capacity.
        const LayoutSize pred = layout_size(parents, widths, nrows, last, s, 2);
        // A single-node subtree is predicted with three 4-byte entries too many, hence 12 bytes.
        // Offsets take 8 bytes, and the prediction carries growth_capacity(K + 1) of them where
        // the plan holds K + 1. With these two terms the match has to be exact.
        std::uint64_t singles = 0;
        for (const auto& st : p.subtrees) singles += st.nodes.size() == 1;
        const std::uint64_t K = widths.size();
        ASSERT_EQ(pred.plan_bytes,
                  index_bytes(p) + 12 * singles + 8 * (growth_capacity(K + 1) - (K + 1)));
    }
}

TEST(SolvePlan, RandomNestedFactorsSweepLikeADenseSolveAndMatchThePrediction) {
    check_random_factors<double>();
    check_random_factors<std::complex<float>>();
}

TEST(SolvePlan, ChainBuffersHoldOnlyTheReachedAncestor) {
    // Tridiagonal, one column per panel: every buffer needs only its parent's column.
    constexpr std::uint64_t n = 3000;
    DenseLower<double> l{n, std::vector<double>(n * n, 0.0)};
    for (std::uint64_t j = 0; j < n; ++j) {
        l.at(j, j) = 2.0;
        if (j + 1 < n) l.at(j + 1, j) = -1.0;
    }
    const std::vector<std::uint64_t> widths(n, 1);
    auto f = testing::panels_of(l, widths);
    const U64s parents = testing::parents_of(f);
    U64s nrows(n, 1), last(n);
    nrows[n - 1] = 0;
    for (std::uint64_t k = 0; k < n; ++k) last[k] = k + 1 < n ? k + 1 : ~std::uint64_t{0};

    const SolvePlan<double> p = SolvePlan<double>::from_panels(std::move(f), parents, true, {});

    EXPECT_GT(p.flow_nodes.size(), n / 2);
    for (const auto& t : p.top_rows) EXPECT_LE(t.size(), 1u);
    // A chain has n − 1 links from child to parent. The m − 1 links inside a leaf subtree of m
    // nodes need no gather pair; with m = 10 the count would be 2999 − 9 = 2990.
    EXPECT_EQ(p.gather.size(), n - 1 - (p.subtrees[0].nodes.size() - 1));
    const LayoutSize pred = layout_size(parents, widths, nrows, last, {}, 1);
    // Buffers listing all ancestors would grow with the square of the chain: more than 1500 top
    // nodes would hold over a million rows, against a limit of 600,000 bytes in total.
    EXPECT_LT(pred.plan_bytes, 200 * n);  // linear: about 150 bytes per panel
    EXPECT_EQ(pred.plan_bytes, index_bytes(p) + 8 * (growth_capacity(n + 1) - (n + 1)));
}

TEST(SolvePlan, EmptyFactorGivesAnEmptyPlan) {
    const auto p = SolvePlan<double>::from_panels(PanelFactor<double>::empty(), {}, false, {});

    EXPECT_EQ(vec(p.col_ptr), U32s{0});
    EXPECT_TRUE(p.subtrees.empty() && p.levels.empty() && p.flow_nodes.empty());
    EXPECT_EQ(vec(p.flow_child_ptr), U64s{0});
    EXPECT_EQ(vec(p.flow_off), U64s{0});
    EXPECT_EQ(vec(p.gather_ptr), U64s{0});
    EXPECT_TRUE(p.inv_diag.empty());
    EXPECT_EQ(p.flags, 0);
}

// Hand-made factor: panels of the given widths over a lower triangle with the given entries.
PanelFactor<double> factor_of(std::uint64_t n, const std::vector<std::uint64_t>& widths,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& below) {
    DenseLower<double> l{n, std::vector<double>(n * n, 0.0)};
    for (std::uint64_t j = 0; j < n; ++j) l.at(j, j) = 4.0;
    for (auto [i, j] : below) l.at(i, j) = 1.0;
    return testing::panels_of(l, widths);
}

TEST(SolvePlan, PartitionEdgeCases) {
    constexpr std::uint64_t R = ~std::uint64_t{0};
    // Chain 0 -> 1 -> 2 -> 3, one column each.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> chain{{1, 0}, {2, 1}, {3, 2}};
    struct Case {
        std::string_view name;
        std::uint64_t n;
        std::vector<std::uint64_t> widths;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> below;
        U64s parents;
        std::uint64_t leaf_subtrees;
        // Expected node lists in subtree order, then the top nodes level by level, starting with
        // the roots.
        std::vector<U32s> subtree_nodes;
        std::vector<U32s> levels;
    };
    // A node moves to the top part when its subtree's work exceeds the target and it has children
    // to split into; what remains below becomes leaf subtrees. A childless node stays a subtree
    // however large its work is.
    const std::vector<Case> cases = {
        {"single supernode", 3, {3}, {{1, 0}, {2, 0}}, {R}, 128, {{0}}, {}},
        {"leaf subtrees 1: one subtree per root", 4, {1, 1, 1, 1}, chain, {1, 2, 3, R}, 1,
         {{0, 1, 2, 3}}, {}},
        {"leaf subtrees 0 behaves as 1", 4, {1, 1, 1, 1}, chain, {1, 2, 3, R}, 0,
         {{0, 1, 2, 3}}, {}},
        // Works 2, 4, 6, 7 (the root has no row); target 7 / 4 = 1: node 0 has no children.
        {"chain: top part above one leaf subtree", 4, {1, 1, 1, 1}, chain, {1, 2, 3, R}, 4,
         {{0}}, {{3}, {2}, {1}}},
        {"parents derived from the first rows", 4, {1, 1, 1, 1}, chain, {}, 4, {{0}},
         {{3}, {2}, {1}}},
        {"a parent not above its node makes a root", 2, {1, 1}, {}, {0, 0}, 128, {{0}, {1}}, {}},
        {"a childless panel above the target stays a subtree", 3, {2, 1}, {{2, 0}}, {1, R}, 128,
         {{0}}, {{1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto p = SolvePlan<double>::from_panels(factor_of(c.n, c.widths, c.below), c.parents,
                                                      true, {.solve_leaf_subtrees = c.leaf_subtrees});

        ASSERT_EQ(p.subtrees.size(), c.subtree_nodes.size());
        for (std::size_t s = 0; s < p.subtrees.size(); ++s)
            EXPECT_EQ(vec(p.subtrees[s].nodes), c.subtree_nodes[s]);
        ASSERT_EQ(p.levels.size(), c.levels.size());
        for (std::size_t d = 0; d < p.levels.size(); ++d) EXPECT_EQ(vec(p.levels[d]), c.levels[d]);
        // The stored setting keeps the caller's 0 although the partition treats it as 1, unlike
        // solve_block, which is stored raised.
        EXPECT_EQ(p.settings.solve_leaf_subtrees, c.leaf_subtrees);
        expect_layout_invariants(p);
    }
}

TEST(SolvePlan, StructureThatIsNotTreeNestedFallsBackToSequentialLevels) {
    // Panels 0 and 1 given as two roots while panel 0 has a row in panel 1; panel 2 above 1.
    constexpr std::uint64_t R = ~std::uint64_t{0};

    const auto p = SolvePlan<double>::from_panels(factor_of(3, {1, 1, 1}, {{1, 0}, {2, 1}}),
                                                  U64s{R, 2, R}, true, {});

    EXPECT_EQ(p.flags, 1);
    EXPECT_TRUE(p.subtrees.empty());
    EXPECT_EQ(vec(p.flow_nodes), (U32s{0, 1, 2}));
    EXPECT_EQ(vec(p.top_index), (U32s{0, 1, 2}));
    // One node per level forces the order 0, 1, 2, since the deepest level runs first. Ascending
    // order is what makes direct updates into x valid without a tree.
    ASSERT_EQ(p.levels.size(), 3u);
    EXPECT_EQ(vec(p.levels[0]), U32s{2});
    EXPECT_EQ(vec(p.levels[2]), U32s{0});
    for (std::uint32_t s : p.slot) EXPECT_EQ(s, absent32);
    for (const auto& t : p.top_rows) EXPECT_TRUE(t.empty());
    EXPECT_EQ(vec(p.flow_off), (U64s{0, 0, 0, 0}));
    EXPECT_TRUE(p.gather.empty());
    EXPECT_EQ(vec(p.flow_parent), (U32s{absent32, 2, absent32}));
    EXPECT_EQ(vec(p.flow_roots), (U32s{0, 2}));
    // With a unit diagonal x0 = 1, x1 = 2 − 1 · 1 = 1 and x2 = 3 − 1 · 1 = 2; the 4s stored on the
    // diagonal do not enter.
    std::vector<double> b{1, 2, 3};
    EXPECT_EQ(sweep(p, b), (std::vector<double>{1, 1, 2}));
}

TEST(SolvePlan, StoresRaisedSettingsAndReciprocalDiagonal) {
    // empty() already holds the leading 0 of the offset arrays, so one push_back for each
    // describes a single 1 x 1 panel without rows below it.
    auto f = PanelFactor<std::complex<double>>::empty();
    f.n = 1;
    f.col_ptr.push_back(1);
    f.row_off.push_back(0);
    f.val_off.push_back(1);
    f.values.push_back({2.0, 0.0});

    const auto p = SolvePlan<std::complex<double>>::from_panels(
        std::move(f), {}, false, {.solve_block = 0, .solve_ancestor_chunk = 0});

    EXPECT_EQ(p.settings.solve_block, 1u);
    EXPECT_EQ(p.settings.solve_ancestor_chunk, 1u);
    ASSERT_EQ(p.inv_diag.size(), 1u);
    EXPECT_EQ(p.inv_diag[0].real(), 0.5);
    // EXPECT_EQ takes −0 and 0 as equal, so the sign needs its own check. The reciprocal of d = 2
    // + 0i is conj(d) / |d|², whose imaginary part is −0.
    EXPECT_EQ(p.inv_diag[0].imag(), 0.0);
    EXPECT_TRUE(std::signbit(p.inv_diag[0].imag()));
}

}  // namespace
}  // namespace tovek::numeric::supernodal
