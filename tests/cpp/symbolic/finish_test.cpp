/*
 * Runs the final step on a made-up ordering winner and checks the numbering, its inverse, the
 * amalgamation strategy that was applied and the totals carried over. A helper packs a parent
 * array and column counts into that winner in identity order, so the expected permutations read
 * directly as vertex numbers of the tree.
 */
#include "symbolic/finish.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/symbolic_reference.hpp"

namespace tovek::symbolic {
namespace {

using supernode::AmalgamationSettings;
using supernode::AmalgamationStrategy;
using testing::U64s;
constexpr std::uint64_t X = ordering::EliminationTree::none;

// A winner in the identity order with the given tree and counts.
Prefix winner_of(const U64s& parent, const U64s& counts) {
    Prefix p;
    const std::uint64_t n = parent.size();
    for (std::uint64_t k = 0; k < n; ++k) p.structure.perm.push_back(k);
    p.structure.etree = ordering::EliminationTree{
        Vec<std::uint64_t>(parent.begin(), parent.end()), n};
    p.structure.col_counts.assign(counts.begin(), counts.end());
    // The total is derived from the counts, so the two cannot disagree; the ten counts of the
    // branching tree below add up to the 35 expected back.
    for (const auto c : counts) p.factor_nnz += c;
    p.method = OrderingMethod::Amf;
    return p;
}

TEST(Finish, RenumbersByPostorderThenBiasedPostorder) {
    // Vertex 9 with three children: the chain 0-4 (5 columns, no fill under 9), vertex 5
    // alone and the chain 6-8 (3 columns, one extra row). With nemin 2 the basic test flags
    // vertex 5 (both narrower than 2) and the chain 0-4 (no fill), not the chain 6-8.
    const U64s parent = {1, 2, 3, 4, 9, 9, 7, 8, 9, X};
    const U64s counts = {6, 5, 4, 3, 2, 2, 5, 4, 3, 1};
    struct Case {
        std::string_view name;
        AmalgamationStrategy asked, applied;
        std::uint64_t nemin;
        U64s perm;
    };
    // The first postorder visits the children of 9 as 5, 6-8, 0-4. Renumber with nemin 2 moves the
    // one unflagged child, 6-8, to the front and leaves 5 before 0-4. With nemin 16 the three
    // children and vertex 9 itself are all narrower than the limit, so each child is flagged and
    // nothing moves.
    const Case cases[] = {
        {"adjacency keeps the first postorder", AmalgamationStrategy::Adjacency,
         AmalgamationStrategy::Adjacency, 2, {5, 6, 7, 8, 0, 1, 2, 3, 4, 9}},
        {"renumber puts flagged children last", AmalgamationStrategy::Renumber,
         AmalgamationStrategy::Renumber, 2, {6, 7, 8, 5, 0, 1, 2, 3, 4, 9}},
        {"auto resolves to renumber on a branching tree", AmalgamationStrategy::Auto,
         AmalgamationStrategy::Renumber, 2, {6, 7, 8, 5, 0, 1, 2, 3, 4, 9}},
        {"renumber with every child flagged keeps the first postorder",
         AmalgamationStrategy::Renumber, AmalgamationStrategy::Renumber, 16,
         {5, 6, 7, 8, 0, 1, 2, 3, 4, 9}},
    };
    // Ten columns without entries: the expected order and total rest on the winner's tree and
    // counts, which this pattern could not yield.
    const auto pattern = testing::pattern_of(std::vector<U64s>(10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AmalgamationSettings s;
        s.strategy = c.asked;
        s.nemin = c.nemin;

        const auto f = finish(winner_of(parent, counts), pattern, s);

        EXPECT_EQ(U64s(f.perm.begin(), f.perm.end()), c.perm);
        for (std::uint64_t k = 0; k < 10; ++k) EXPECT_EQ(f.perm_inv[f.perm[k]], k);
        EXPECT_EQ(f.amalgamation, c.applied);
        EXPECT_EQ(f.ordering, OrderingMethod::Amf);
        EXPECT_EQ(f.factor_nnz, 35u);
        EXPECT_EQ(f.n, 10u);
    }
}

TEST(Finish, EmptyWinnerGivesEmptyResult) {
    const auto f = finish(winner_of({}, {}), testing::pattern_of({}), AmalgamationSettings{});

    EXPECT_TRUE(f.perm.empty());
    EXPECT_TRUE(f.perm_inv.empty());
    EXPECT_TRUE(f.supernodes.empty());
    EXPECT_EQ(f.amalgamation, AmalgamationStrategy::Adjacency);
}

}  // namespace
}  // namespace tovek::symbolic
