// Left-looking schedule on hand-made supernode structures: row structures, source lists,
// parents, leaves and the reader counts of the forest runner.

#include "numeric/supernodal/schedule.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "support/supernodal_forests.hpp"

namespace tovek::numeric::supernodal {
namespace {

using testing::SnShape;
using testing::symbolic_of;
using U32s = std::vector<std::uint32_t>;
using U64s = std::vector<std::uint64_t>;

// Copies a container into a std::vector of the same element type, so that the schedule's arrays
// compare with the plain vectors of Case.
template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

// An input structure and the arrays expected from it. A shape gives first column, column count and
// children; an edge is a (row, column) pair below the diagonal. In the braces of the cases, R
// marks a root.
struct Case {
    std::string_view name;
    std::uint64_t n;
    std::vector<SnShape> sns;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    // The rows of supernode s are sn_rows[sn_ptr[s] .. sn_ptr[s + 1]), its own columns first, then
    // the rows below in ascending order.
    U64s sn_ptr;
    U32s sn_rows;
    // The sources of supernode s are the earlier ones with a row among its columns. In the first
    // chain upd_ptr[2] = 1 and upd_ptr[3] = 3, so supernode 2 takes upd_src[1 .. 3) = {0, 1}.
    U64s upd_ptr;
    U32s upd_src;
    U64s parent;
    // Held in descending order: a reader that pops from the back gets the lowest leaf first.
    U64s leaves;
    // How many times each supernode occurs in upd_src. With upd_src {0, 0, 1} the counts are {2,
    // 1, 0}.
    U64s refcount;
    // Sum of the column counts before each supernode; an empty supernode shares its offset with
    // the next one.
    U64s offsets;
};

// Rows travel up from child to parent. In the first chain column 1 has no edge, yet supernode 1
// gets row 2 because its child 0 lists it.
TEST(LlSchedule, BuildsRowsSourcesParentsAndLeaves) {
    constexpr std::uint64_t R = no_parent;
    const std::vector<Case> cases = {
        {"single supernode covering all columns", 3, {{0, 3, {}}}, {{1, 0}, {2, 1}},
         {0, 3}, {0, 1, 2}, {0, 0}, {}, {R}, {0}, {0}, {0}},
        {"chain whose rows reach the root", 3, {{0, 1, {}}, {1, 1, {0}}, {2, 1, {1}}},
         {{1, 0}, {2, 0}}, {0, 3, 5, 6}, {0, 1, 2, 1, 2, 2}, {0, 0, 1, 3}, {0, 0, 1},
         {1, 2, R}, {0}, {2, 1, 0}, {0, 1, 2}},
        {"chain whose first rows meet the parent only", 3,
         {{0, 1, {}}, {1, 1, {0}}, {2, 1, {1}}}, {{1, 0}, {2, 1}}, {0, 2, 4, 5},
         {0, 1, 1, 2, 2}, {0, 0, 1, 2}, {0, 1}, {1, 2, R}, {0}, {1, 1, 0}, {0, 1, 2}},
        {"child rows inside the parent's columns are not repeated", 4,
         {{0, 1, {}}, {1, 2, {0}}, {3, 1, {1}}}, {{1, 0}, {2, 0}, {3, 0}}, {0, 4, 7, 8},
         {0, 1, 2, 3, 1, 2, 3, 3}, {0, 0, 1, 3}, {0, 0, 1}, {1, 2, R}, {0}, {2, 1, 0},
         {0, 1, 3}},
        {"a supernode without columns owns none", 2, {{0, 1, {}}, {1, 0, {0}}, {1, 1, {1}}},
         {{1, 0}}, {0, 2, 3, 4}, {0, 1, 1, 1}, {0, 0, 0, 2}, {0, 1}, {1, 2, R}, {0},
         {1, 1, 0}, {0, 1, 1}},
        {"three children and the pattern each bring one row of the union", 8,
         {{0, 1, {}}, {1, 1, {}}, {2, 1, {}}, {3, 2, {0, 1, 2}}, {5, 3, {3}}},
         {{3, 0}, {6, 0}, {4, 1}, {5, 1}, {7, 1}, {3, 2}, {5, 2}, {6, 2}, {7, 3}},
         {0, 3, 7, 11, 16, 19}, {0, 3, 6, 1, 4, 5, 7, 2, 3, 5, 6, 3, 4, 5, 6, 7, 5, 6, 7},
         {0, 0, 0, 0, 3, 7}, {0, 1, 2, 0, 1, 2, 3}, {3, 3, 3, 4, R}, {2, 1, 0},
         {2, 2, 2, 1, 0}, {0, 1, 2, 3, 5}},
        {"two roots that are leaves pop the last first", 2, {{0, 1, {}}, {1, 1, {}}}, {},
         {0, 1, 2}, {0, 1}, {0, 0, 0}, {}, {R, R}, {1, 0}, {0, 0}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sym = symbolic_of(c.n, c.sns, c.edges);

        const Result<LlSchedule> sch = LlSchedule::build(sym);

        ASSERT_TRUE(sch.has_value());
        EXPECT_EQ(vec(sch->sn_ptr), c.sn_ptr);
        EXPECT_EQ(vec(sch->sn_rows), c.sn_rows);
        EXPECT_EQ(vec(sch->upd_ptr), c.upd_ptr);
        EXPECT_EQ(vec(sch->upd_src), c.upd_src);
        EXPECT_EQ(vec(sch->parent), c.parent);
        EXPECT_EQ(vec(sch->leaves), c.leaves);
        const RefcountOffsets ro = emit_refcount_offsets(sym.supernodes, *sch);
        EXPECT_EQ(vec(ro.refcount), c.refcount);
        EXPECT_EQ(vec(ro.offsets), c.offsets);
    }
}

TEST(LlSchedule, RefusesOrdersThatDoNotFitThirtyTwoBits) {
    symbolic::SymbolicFactorization sym;
    // This is the smallest order refused. No supernode is given, so the refusal has to come from
    // n.
    sym.n = std::uint64_t{1} << 32;

    const Result<LlSchedule> sch = LlSchedule::build(sym);

    ASSERT_FALSE(sch.has_value());
    EXPECT_EQ(sch.error(), TovekError::invalid_input("left-looking schedule requires n < 2^32"));
}

TEST(LlSchedule, NoSupernodesGiveEmptyCounters) {
    symbolic::SymbolicFactorization sym;

    const Result<LlSchedule> sch = LlSchedule::build(sym);

    ASSERT_TRUE(sch.has_value());
    // Without supernodes the pointer array still holds its leading 0, one entry more than there
    // are supernodes.
    EXPECT_EQ(vec(sch->upd_ptr), U64s{0});
    EXPECT_TRUE(emit_refcount_offsets(sym.supernodes, *sch).refcount.empty());
}

}  // namespace
}  // namespace tovek::numeric::supernodal
