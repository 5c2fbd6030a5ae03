// Input program: placement of stored entries in factor order, symmetric and general, and the
// scatter of values with and without a scale.

#include "numeric/supernodal/input.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "support/supernodal_forests.hpp"

namespace tovek::numeric::supernodal {
namespace {

using U32s = std::vector<std::uint32_t>;
using U64s = std::vector<std::uint64_t>;

template <class V>
std::vector<typename V::value_type> vec(const V& v) {
    return {v.begin(), v.end()};
}

TEST(InputProgram, SymmetricPlacesEntriesByPermutedColumnAndRow) {
    // Column 0: rows 0, 2; column 1: rows 1, 2; column 2: rows 0 (mirror of (2, 0)) and 2.
    // perm_inv reverses the order: i -> 2 - i.
    const U64s col_ptr{0, 2, 4, 6}, rows{0, 2, 1, 2, 0, 2}, perm_inv{2, 1, 0};

    const InputProgram p = InputProgram::symmetric(col_ptr, rows, perm_inv);

    // Permuted (row, col): (2,2) (0,2)->L col 0 key 2, (1,1), (0,1)->col 0 key 1, (2,0)->col 0
    // key 2 (after (0,2) in storage order), (0,0).
    EXPECT_EQ(vec(p.l_ptr), (U64s{0, 4, 5, 6}));
    EXPECT_EQ(vec(p.l_rows), (U32s{0, 1, 2, 2, 1, 2}));
    EXPECT_EQ(vec(p.dest), (U64s{5, 2, 4, 1, 3, 0}));
    EXPECT_EQ(vec(p.u_ptr), (U64s{0, 0, 0, 0}));
    EXPECT_TRUE(p.u_cols.empty());
}

TEST(InputProgram, GeneralSplitsAtTheSupernodeFirstColumn) {
    // Supernodes {0} and {1, 2}; identity permutation. Entries (row, col): (0,0) (1,0) (0,1)
    // (2,1) (1,2) (0,2): (1,2) lies above the diagonal inside its supernode -> L; (0,1) and
    // (0,2) lie above supernode {1, 2} -> U row 0.
    const auto sym = testing::symbolic_of(3, {{0, 1, {}}, {1, 2, {0}}}, {{1, 0}, {2, 1}, {2, 0}});
    const U64s col_ptr{0, 2, 4, 6}, rows{0, 1, 0, 2, 1, 0};

    const InputProgram p = InputProgram::general(col_ptr, rows, std::nullopt, sym);

    EXPECT_EQ(vec(p.l_ptr), (U64s{0, 2, 3, 4}));
    EXPECT_EQ(vec(p.l_rows), (U32s{0, 1, 2, 1}));
    EXPECT_EQ(vec(p.u_ptr), (U64s{0, 2, 2, 2}));
    EXPECT_EQ(vec(p.u_cols), (U32s{1, 2}));
    EXPECT_EQ(vec(p.dest), (U64s{0, 1, 4, 2, 3, 5}));
    // A row map swapping rows 0 and 2 sends (0,1) and (0,2) to L and (2,1) to U row 0.
    const U64s row_map{2, 1, 0};
    const InputProgram q = InputProgram::general(col_ptr, rows, std::span<const std::uint64_t>(row_map), sym);
    EXPECT_EQ(q.l_ptr[3], 5u);
    EXPECT_EQ(vec(q.u_cols), U32s{1});
}

TEST(InputProgram, ScattersValuesWithAndWithoutScale) {
    const U64s col_ptr{0, 2, 3}, rows{0, 1, 1}, perm_inv{1, 0};
    const InputProgram p = InputProgram::symmetric(col_ptr, rows, perm_inv);
    const std::vector<std::complex<float>> v{{1, 2}, {3, 4}, {5, 6}};

    const auto plain = p.values<std::complex<float>>(v);
    const auto twice = p.values<std::complex<float>>(col_ptr, rows, v, [](auto, auto) { return 2.0; });

    for (std::size_t k = 0; k < v.size(); ++k) {
        EXPECT_EQ(plain[p.dest[k]], v[k]);
        EXPECT_EQ(twice[p.dest[k]], v[k] * 2.0f);
    }
}

TEST(InputProgram, EmptyPatternGivesEmptyValues) {
    const U64s col_ptr{0, 0}, perm_inv{0};

    const InputProgram p = InputProgram::symmetric(col_ptr, {}, perm_inv);

    EXPECT_TRUE(p.dest.empty());
    EXPECT_TRUE(p.values<double>(std::span<const double>{}).empty());
}

TEST(InputProgram, LargePatternGivesTheSameProgramOnEveryPool) {
    // A lower pattern large enough to be placed on the pool: the diagonal and three rows below
    // it per column, under a scrambled permutation.
    constexpr std::uint64_t n = 100000;
    U64s col_ptr{0}, rows, perm_inv(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        perm_inv[j] = (j * 7919) % n;  // 7919 is prime to n
        rows.push_back(j);
        for (const std::uint64_t d : {1u, 37u, 1001u})
            if (j + d < n) rows.push_back(j + d);
        col_ptr.push_back(rows.size());
    }
    const auto build = [&](std::size_t workers) {
        const auto pool = parallel::ScopedPool::build(workers, 0);
        return parallel::enter(*pool,
                               [&] { return InputProgram::symmetric(col_ptr, rows, perm_inv); });
    };

    const InputProgram one = build(1);

    for (const std::size_t workers : {3u, 8u}) {
        const InputProgram many = build(workers);
        EXPECT_EQ(vec(many.l_ptr), vec(one.l_ptr)) << workers;
        EXPECT_EQ(vec(many.l_rows), vec(one.l_rows)) << workers;
        EXPECT_EQ(vec(many.dest), vec(one.dest)) << workers;
    }
}

}  // namespace
}  // namespace tovek::numeric::supernodal
