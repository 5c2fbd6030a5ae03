#include "ordering/permute.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/frame.hpp"
#include "support/calling_contexts.hpp"
#include "support/symbolic_reference.hpp"

namespace tovek::ordering {
namespace {

using testing::U64s;

U64s to_u64s(const Vec<std::uint64_t>& v) { return U64s(v.begin(), v.end()); }

void expect_same(const sparse::CscPattern& got, const sparse::CscPattern& want) {
    EXPECT_EQ(got.n, want.n);
    EXPECT_EQ(to_u64s(got.col_ptr), to_u64s(want.col_ptr));
    EXPECT_EQ(to_u64s(got.row_idx), to_u64s(want.row_idx));
}

TEST(PermutePattern, HandCheckedCases) {
    const auto tridiagonal = testing::symmetric_of(4, {{0, 1}, {1, 2}, {2, 3}}, true);
    struct Case {
        std::string_view name;
        sparse::CscPattern pattern;
        U64s perm;
        sparse::CscPattern want;
    };
    const Case cases[] = {
        {"empty", testing::pattern_of({}), {}, testing::pattern_of({})},
        {"identity keeps sorted columns", tridiagonal, {0, 1, 2, 3}, tridiagonal},
        {"identity sorts unsorted columns", testing::pattern_of({{1, 0}, {1, 0}}), {0, 1},
         testing::pattern_of({{0, 1}, {0, 1}})},
        {"reversal of a tridiagonal pattern", tridiagonal, {3, 2, 1, 0}, tridiagonal},
        {"repeated row kept, side by side", testing::pattern_of({{2, 0, 2}, {1}, {0, 2}}),
         {2, 0, 1}, testing::pattern_of({{0, 1}, {0, 0, 1}, {2}})},
        {"entries move with their row and column",
         testing::pattern_of({{0, 1, 2}, {1}, {2}}), {1, 2, 0},
         testing::pattern_of({{0}, {1}, {0, 1, 2}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const auto got = permute_pattern(c.pattern, c.perm);

        expect_same(got, c.want);
    }
}

TEST(PermutePattern, MatchesEntryByEntryPermutationOnRandomPatterns) {
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
        SCOPED_TRACE(seed);
        const std::uint64_t n = seed % 70;
        const auto pattern = testing::random_symmetric_pattern(n, 0.2, seed);
        const auto perm = testing::random_permutation(n, seed + 3);

        expect_same(permute_pattern(pattern, perm), testing::permuted_reference(pattern, perm));
    }
}

// Columns of very different lengths (a few long ones among many short ones), unsorted rows
// with repeats, exactly `nnz` entries over `n` columns.
sparse::CscPattern uneven(std::uint64_t n, std::uint64_t nnz, std::uint64_t seed) {
    testing::Rng rng(seed);
    std::vector<U64s> cols(n);
    for (std::uint64_t e = 0; e < nnz; ++e) {
        const std::uint64_t j = rng.below(8) == 0 ? rng.below(5) : rng.below(n);
        cols[j].push_back(rng.below(n));
    }
    return testing::pattern_of(cols);
}

// Just below the parallel threshold the permutation runs on the calling thread, from it on
// the columns are cut into chunks on a pool of several threads; every calling context gives
// the same output as the entry-by-entry permutation.
TEST(PermutePattern, SameOutputOnEveryPoolAtTheParallelThreshold) {
    for (const std::uint64_t nnz : {permute_parallel_min_nnz - 1, permute_parallel_min_nnz,
                                    4 * permute_parallel_min_nnz}) {
        const std::uint64_t n = 3000;
        const auto pattern = uneven(n, nnz, nnz);
        const auto perm = testing::random_permutation(n, nnz + 1);
        const auto want = testing::permuted_reference(pattern, perm);
        for (const auto& ctx : testing::calling_contexts) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " nnz=" << nnz);

            const auto [got, threads] = testing::run_in(ctx, [&] {
                return std::pair(permute_pattern(pattern, perm), parallel::threads());
            });

            if (ctx.pool_threads > 0) {
                EXPECT_EQ(threads, tovek::testing::pool_size(ctx));
            }
            ASSERT_EQ(got.nnz(), nnz);
            expect_same(got, want);
        }
    }
}

TEST(PermutePattern, ChunksCutAtColumnBoundariesOnceTheTargetIsReached) {
    struct Case {
        std::string_view name;
        U64s offsets;
        std::uint64_t threads;
        U64s starts;
    };
    const Case cases[] = {
        {"no columns", {0}, 4, {0}},
        // nnz 16, one thread: target 2; columns of 1, 1, 5, 0, 9 entries.
        {"short columns gather, long ones stand alone", {0, 1, 2, 7, 7, 16}, 1, {0, 2, 3, 5}},
        // nnz 17, one thread: target 3; the last chunk ends at n below the target.
        {"last chunk may fall short", {0, 3, 6, 9, 12, 15, 16, 17}, 1, {0, 1, 2, 3, 4, 5, 7}},
        // nnz 64 over 8 threads: target 1, every column is a chunk; an empty column joins
        // the next one.
        {"target of one entry", {0, 10, 10, 30, 64}, 8, {0, 1, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(to_u64s(chunk_starts(c.offsets, c.threads)), c.starts);
    }
}

}  // namespace
}  // namespace tovek::ordering
