// Plans copied from a kept layout: for random nested factors and the changes a later
// factorization can bring (new values, a row moved inside its owner or into another panel,
// other parents or settings), the plan is the one `from_panels` builds, to every entry and
// capacity, and the layout is used exactly when the structure it was made for is unchanged.

#include "numeric/supernodal/plan_layout.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <string_view>
#include <vector>

#include "support/reference_factor.hpp"

namespace tovek::numeric::supernodal {
namespace {

using testing::Rng;
using U64s = std::vector<std::uint64_t>;

template <class X>
void expect_same(const Vec<X>& a, const Vec<X>& b, std::string_view what) {
    ASSERT_EQ(a.capacity(), b.capacity()) << what;
    ASSERT_TRUE(std::ranges::equal(a, b)) << what;
}
template <class X>
void expect_same(const Vec<Vec<X>>& a, const Vec<Vec<X>>& b, std::string_view what) {
    ASSERT_EQ(a.capacity(), b.capacity()) << what;
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) expect_same(a[i], b[i], what);
}

template <Scalar T>
void expect_same_plan(const SolvePlan<T>& got, const SolvePlan<T>& want) {
    expect_same(got.col_ptr, want.col_ptr, "col_ptr");
    expect_same(got.row_off, want.row_off, "row_off");
    expect_same(got.rows, want.rows, "rows");
    expect_same(got.slot, want.slot, "slot");
    expect_same(got.val_off, want.val_off, "val_off");
    expect_same(got.values, want.values, "values");
    expect_same(got.spare_rows, want.spare_rows, "spare_rows");
    expect_same(got.inv_diag, want.inv_diag, "inv_diag");
    ASSERT_EQ(got.subtrees.capacity(), want.subtrees.capacity());
    ASSERT_EQ(got.subtrees.size(), want.subtrees.size());
    for (std::size_t s = 0; s < got.subtrees.size(); ++s) {
        expect_same(got.subtrees[s].nodes, want.subtrees[s].nodes, "subtree nodes");
        expect_same(got.subtrees[s].rows, want.subtrees[s].rows, "subtree rows");
    }
    expect_same(got.levels, want.levels, "levels");
    expect_same(got.top_rows, want.top_rows, "top_rows");
    expect_same(got.top_index, want.top_index, "top_index");
    expect_same(got.level_off, want.level_off, "level_off");
    expect_same(got.flow_nodes, want.flow_nodes, "flow_nodes");
    expect_same(got.flow_roots, want.flow_roots, "flow_roots");
    expect_same(got.flow_parent, want.flow_parent, "flow_parent");
    expect_same(got.flow_child_ptr, want.flow_child_ptr, "flow_child_ptr");
    expect_same(got.flow_children, want.flow_children, "flow_children");
    expect_same(got.flow_off, want.flow_off, "flow_off");
    expect_same(got.gather_ptr, want.gather_ptr, "gather_ptr");
    expect_same(got.gather, want.gather, "gather");
    ASSERT_EQ(got.n, want.n);
    ASSERT_EQ(got.settings, want.settings);
    ASSERT_EQ(got.flags, want.flags);
    ASSERT_EQ(got.heap_bytes(), want.heap_bytes());
}

// The first row entry e of `f` whose row + 1 is a column of the panel owning `row + step`
// that the panel of e does not list, with that panel the same as the row's (same_owner) or
// the next one; rows[e] becomes row + 1 (the rows stay ascending). False when there is none.
template <Scalar T>
bool move_a_row(PanelFactor<T>& f, bool same_owner) {
    const std::size_t K = f.col_ptr.size() - 1;
    auto owner = [&](std::uint64_t r) {
        std::size_t o = 0;
        while (f.col_ptr[o + 1] <= r) ++o;
        return o;
    };
    for (std::size_t k = 0; k < K; ++k)
        for (std::uint64_t e = f.row_off[k]; e < f.row_off[k + 1]; ++e) {
            const std::uint64_t r = f.rows[e];
            if (r + 1 >= f.n || (same_owner != (owner(r + 1) == owner(r)))) continue;
            if (e + 1 < f.row_off[k + 1] && f.rows[e + 1] == r + 1) continue;
            f.rows[e] = static_cast<std::uint32_t>(r + 1);
            return true;
        }
    return false;
}

struct Change {
    std::string_view name;
    bool hit;  // the kept layout serves the changed factor
};

template <Scalar T>
void check_changes() {
    const Change changes[] = {
        {"new values", true},
        {"a row moved inside its owner", true},
        {"parents derived from the rows", true},
        {"a row moved into the next panel", false},
        {"a panel made a root", false},
        {"other leaf subtrees", false},
    };
    Rng rng(11);
    int moved_inside = 0, moved_across = 0;
    for (int rep = 0; rep < 240; ++rep) {
        const Change& change = changes[rep % std::size(changes)];
        std::vector<std::uint64_t> widths(2 + rng.below(24));
        for (auto& w : widths) w = 1 + rng.below(3);
        const auto l = testing::random_nested_lower<T>(rng, widths);
        const bool unit = rep % 4 < 2;
        const numeric::SolveSettings s{.solve_leaf_subtrees = U64s{0, 1, 2, 4, 128}[rep % 5]};
        const PanelFactor<T> f = testing::panels_of(l, widths);
        const U64s parents = testing::parents_of(f);

        LayoutCache cache;
        const SolvePlan<T> first = plan_from_panels(PanelFactor<T>(f), parents, unit, s, cache);
        expect_same_plan(first, SolvePlan<T>::from_panels(PanelFactor<T>(f), parents, unit, s));
        ASSERT_NE(cache.layouts()[0], nullptr);

        PanelFactor<T> g = f;
        for (T& v : g.values) v = v * T(2);
        U64s p = parents;
        numeric::SolveSettings t = s;
        if (change.name == "a row moved inside its owner") {
            if (!move_a_row(g, true)) continue;
            ++moved_inside;
        } else if (change.name == "a row moved into the next panel") {
            if (!move_a_row(g, false)) continue;
            ++moved_across;
        } else if (change.name == "parents derived from the rows") {
            p.clear();
        } else if (change.name == "a panel made a root") {
            auto it = std::ranges::find_if(p, [&](std::uint64_t x) { return x < p.size(); });
            if (it == p.end()) continue;
            *it = ~std::uint64_t{0};
        } else if (change.name == "other leaf subtrees") {
            t.solve_leaf_subtrees += 1;
        }
        const SolvePlan<T> want = SolvePlan<T>::from_panels(PanelFactor<T>(g), p, unit, t);
        const SolvePlan<T> got = plan_from_panels(std::move(g), p, unit, t, cache);
        SCOPED_TRACE(change.name);
        expect_same_plan(got, want);
        // A miss offers the changed factor's layout, which takes the second place.
        ASSERT_EQ(cache.layouts()[1] == nullptr, change.hit);
        ASSERT_EQ(cache.heap_bytes() > 0, true);
    }
    EXPECT_GT(moved_inside, 10);
    EXPECT_GT(moved_across, 10);
}

TEST(PlanLayout, CopiedPlansEqualBuiltOnesAndServeOnlyTheirOwnStructure) {
    check_changes<double>();
    check_changes<std::complex<float>>();
}

TEST(PlanLayout, CacheKeepsTheFirstTwoLayoutsOffered) {
    LayoutCache cache;
    EXPECT_EQ(cache.heap_bytes(), 0u);
    std::shared_ptr<const PlanLayout> made[3];
    for (int i = 0; i < 3; ++i) {
        PlanLayout l;
        l.owner.assign(i + 1, 0);
        made[i] = std::make_shared<const PlanLayout>(std::move(l));
        // A layout of a kept structure is refused, whatever its lists.
        PlanLayout twin;
        twin.owner.assign(i + 1, 0);
        twin.flags = 1;
        if (i < 2) EXPECT_TRUE(cache.offer(made[i]));
        else EXPECT_FALSE(cache.offer(made[i]));
        EXPECT_FALSE(cache.offer(std::make_shared<const PlanLayout>(std::move(twin))));
    }
    EXPECT_EQ(cache.layouts()[0], made[0]);
    EXPECT_EQ(cache.layouts()[1], made[1]);
    EXPECT_EQ(cache.heap_bytes(), made[0]->heap_bytes() + made[1]->heap_bytes());
}

}  // namespace
}  // namespace tovek::numeric::supernodal
