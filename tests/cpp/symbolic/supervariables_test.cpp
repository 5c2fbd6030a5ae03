/*
 * Checks the grouping of vertices whose closed neighbourhoods are equal, and the smaller quotient
 * pattern built from the groups. Supervariables::of produces the classes, and compress then needs
 * the same pattern again to form the quotient, while weights reads only the class sizes. Results
 * are compared with hand-worked cases, with a brute-force grouping, and between thread pools. The
 * collision step is tested directly on a made-up run of vertices.
 */
#include "symbolic/supervariables.hpp"

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/calling_contexts.hpp"
#include "support/symbolic_reference.hpp"
#include "symbolic/supervariables_detail.hpp"

namespace tovek::symbolic {
namespace {

using testing::U64s;
using I32s = std::vector<std::int32_t>;
using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

template <class T>
std::vector<T> plain(const Vec<T>& v) {
    // Copies into a standard vector so that results can be compared with the literal lists in the
    // tests.
    return std::vector<T>(v.begin(), v.end());
}

Edges complete(std::uint64_t n) {
    Edges e;
    // Each pair is listed once with a < b, so n = 4 gives 6 edges; symmetric_of supplies the
    // mirrored entries.
    for (std::uint64_t a = 0; a < n; ++a)
        for (std::uint64_t b = a + 1; b < n; ++b) e.emplace_back(a, b);
    return e;
}

TEST(Supervariables, HandCheckedClassesQuotientAndWeights) {
    // The closed neighbourhoods are {0,1,2,3}, {0,1}, {0,2,3} and {0,2,3}, so 2 and 3 form one
    // class. In the quotient the edge 2-3 disappears inside that class, and the edges 0-2 and 0-3
    // become the single edge between classes 0 and 2.
    const Edges example = {{0, 1}, {0, 2}, {0, 3}, {2, 3}};
    struct Case {
        std::string_view name;
        sparse::CscPattern pattern;
        // The members of class c lie at positions ptr[c] up to but not including ptr[c + 1]. This
        // is why ptr holds one 0 even when there are no vertices.
        U64s sv_of, ptr, members;
        I32s q_ptr, q_rows, weights;
    };
    const Case cases[] = {
        {"empty", testing::pattern_of({}), {}, {0}, {}, {0}, {}, {}},
        {"no entries", testing::pattern_of({{}, {}, {}}), {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2},
         {0, 0, 0, 0}, {}, {1, 1, 1}},
        {"diagonal", testing::pattern_of({{0}, {1}}), {0, 1}, {0, 1, 2}, {0, 1}, {0, 0, 0}, {},
         {1, 1}},
        {"full with diagonal", testing::symmetric_of(4, complete(4), true), {0, 0, 0, 0},
         {0, 4}, {0, 1, 2, 3}, {0, 0}, {}, {4}},
        {"full without diagonal", testing::symmetric_of(4, complete(4)), {0, 0, 0, 0}, {0, 4},
         {0, 1, 2, 3}, {0, 0}, {}, {4}},
        {"2 and 3 indistinguishable", testing::symmetric_of(4, example), {0, 1, 2, 2},
         {0, 1, 2, 4}, {0, 1, 2, 3}, {0, 2, 3, 4}, {1, 2, 0, 0}, {1, 1, 2}},
        {"2 and 3 indistinguishable, diagonal stored", testing::symmetric_of(4, example, true),
         {0, 1, 2, 2}, {0, 1, 2, 4}, {0, 1, 2, 3}, {0, 2, 3, 4}, {1, 2, 0, 0}, {1, 1, 2}},
        // 0 and 1 share their only neighbour 2 but are not in each other's neighbourhood.
        {"shared neighbour is not enough", testing::symmetric_of(3, {{0, 2}, {1, 2}}),
         {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2}, {0, 1, 2, 4}, {2, 2, 0, 1}, {1, 1, 1}},
        // Classes {0, 2} and {1, 3}: members listed by class, the smallest first.
        {"interleaved classes", testing::symmetric_of(4, {{0, 2}, {1, 3}}), {0, 1, 0, 1},
         {0, 2, 4}, {0, 2, 1, 3}, {0, 0, 0}, {}, {2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto sv = Supervariables::of(c.pattern);
        // The quotient never stores a diagonal, so patterns with and without stored diagonals are
        // expected to give the same result.
        const auto q = sv.compress(c.pattern);

        EXPECT_EQ(plain(sv.sv_of), c.sv_of);
        EXPECT_EQ(plain(sv.ptr), c.ptr);
        EXPECT_EQ(plain(sv.members), c.members);
        // Stops here on failure, because the next lines dereference the quotient.
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(plain(q->col_ptr), c.q_ptr);
        EXPECT_EQ(plain(q->row_idx), c.q_rows);
        EXPECT_EQ(plain(sv.weights()), c.weights);
    }
}

// Classes by brute force: vertices with equal sorted closed neighbourhoods.
U64s reference_classes(const sparse::CscPattern& p) {
    std::map<U64s, std::uint64_t> ids;
    U64s sv_of(p.n);
    for (std::uint64_t v = 0; v < p.n; ++v) {
        U64s nb(p.row_idx.begin() + p.col_ptr[v], p.row_idx.begin() + p.col_ptr[v + 1]);
        // Adding v itself closes the neighbourhood. Without it, adjacent twins would differ, since
        // each lists the other but not itself.
        nb.push_back(v);
        std::sort(nb.begin(), nb.end());
        // Drops the second v when the diagonal is stored. It would also collapse repeated rows,
        // which Supervariables::of does tell apart, so this reference only suits patterns without
        // repeats.
        nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
        // The size is read before the insertion, so a new neighbourhood gets the next free number
        // and a known one keeps its own.
        sv_of[v] = ids.emplace(nb, ids.size()).first->second;
    }
    // Renumber in order of first appearance.
    std::map<std::uint64_t, std::uint64_t> renumber;
    for (auto& s : sv_of) s = renumber.emplace(s, renumber.size()).first->second;
    return sv_of;
}

TEST(Supervariables, MatchBruteForceClassesOnPatternsWithTwins) {
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        SCOPED_TRACE(seed);
        // Sizes run from 1 to 15, and the traced seed is enough to rebuild a failing pattern.
        const auto pattern = testing::pattern_with_twins(1 + seed % 15, 0.3, seed);

        const auto sv = Supervariables::of(pattern);

        EXPECT_EQ(plain(sv.sv_of), reference_classes(pattern));
        // Checks that the member lists agree with sv_of and ascend within each class.
        for (std::uint64_t c = 0; c < sv.n_sv(); ++c) {
            EXPECT_TRUE(std::is_sorted(sv.members.begin() + sv.ptr[c],
                                       sv.members.begin() + sv.ptr[c + 1]));
            for (auto k = sv.ptr[c]; k < sv.ptr[c + 1]; ++k) EXPECT_EQ(sv.sv_of[sv.members[k]], c);
        }
    }
}

// Enough vertices for many pieces of keys, many tasks of buckets and 8 chunks per thread of
// quotient columns: the classes and the quotient pattern are the same on every pool.
TEST(Supervariables, SameResultOnEveryPool) {
    const auto pattern = testing::pattern_with_twins(4000, 0.002, 17);
    // Picks the one-thread context by its position, so the order of calling_contexts matters here.
    const auto one_thread = testing::calling_contexts[1];
    const auto serial = testing::run_in(one_thread, [&] { return Supervariables::of(pattern); });
    const auto serial_q = testing::run_in(one_thread, [&] { return serial.compress(pattern); });
    // Without at least one merged class the comparisons below would say little about grouping.
    ASSERT_LT(serial.n_sv(), pattern.n);
    for (const auto& ctx : testing::calling_contexts) {
        SCOPED_TRACE(ctx.name);

        const auto [sv, q] = testing::run_in(ctx, [&] {
            auto groups = Supervariables::of(pattern);
            auto quotient = groups.compress(pattern);
            return std::pair(std::move(groups), std::move(*quotient));
        });

        EXPECT_EQ(sv.sv_of, serial.sv_of);
        EXPECT_EQ(sv.ptr, serial.ptr);
        EXPECT_EQ(sv.members, serial.members);
        EXPECT_EQ(q.col_ptr, serial_q->col_ptr);
        EXPECT_EQ(q.row_idx, serial_q->row_idx);
    }
}

TEST(Supervariables, RepeatedRowKeepsTwinsApart) {
    // A triangle, one class, except that column 1 repeats its neighbour 2.
    const auto pattern = testing::pattern_of({{1, 2}, {0, 2, 2}, {0, 1}});

    // As sets, all three closed neighbourhoods are {0,1,2}. Column 1 has one entry more when
    // repeats count, so vertex 1 stands alone while 0 and 2 share class 0.
    const auto sv = Supervariables::of(pattern);

    EXPECT_EQ(plain(sv.sv_of), (U64s{0, 1, 0}));
}

// A run of equal keys whose vertices fall into two classes, as after a hash collision: each
// vertex gets the smallest vertex of its own class, never one of the other class.
TEST(Supervariables, RunOfCollidingKeysKeepsDistinctClassesApart) {
    // The vertices ascend, so the first one met in each class is also its smallest.
    const U64s run = {3, 5, 8, 9, 12};
    const auto parity = [](std::uint64_t a, std::uint64_t b) { return a % 2 == b % 2; };
    // Entries match positions in the run, not vertex numbers, and all start out unassigned.
    U64s rep(run.size(), detail::unassigned);

    detail::resolve_run(run, rep, parity);

    // The odd vertices 3, 5 and 9 get 3, and the even vertices 8 and 12 get 8.
    EXPECT_EQ(rep, (U64s{3, 3, 8, 3, 8}));
}

TEST(Supervariables, WeightsSaturateAt32Bits) {
    Supervariables sv;
    // Weights are differences of neighbouring ptr entries, so no members are needed. The second
    // class has 3000000000 vertices, more than the 32-bit maximum 2147483647; a plain conversion
    // would turn it negative.
    sv.ptr = {0, 5, 5 + 3000000000ull};

    EXPECT_EQ(plain(sv.weights()), (I32s{5, 2147483647}));
}

}  // namespace
}  // namespace tovek::symbolic
