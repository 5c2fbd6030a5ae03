#include "numeric/klu/klu_fill.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "numeric/klu/klu_kernels.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/klu/klu_test_matrix.hpp"
#include "parallel/frame.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using testing::Entry;
using testing::identity32;
using testing::make_matrix;

// An analysis with identity permutations whose permuted pattern is the pattern of `a`.
KluSymbolic identity_analysis(const sparse::GeneralCsc<double>& a, std::vector<std::size_t> block_ptr) {
    KluSymbolic sym;
    sym.n = a.n;
    sym.nnz = a.row_idx.size();
    const auto id = testing::identity(a.n);
    sym.perm_r.assign(id.begin(), id.end());
    sym.perm_c.assign(id.begin(), id.end());
    sym.block_ptr.assign(block_ptr.begin(), block_ptr.end());
    sym.col_ptr.assign(a.col_ptr.begin(), a.col_ptr.end());
    sym.row_idx.assign(a.row_idx.begin(), a.row_idx.end());
    return sym;
}

TEST(KluFill, EmptyAnalysisHasNoFill) {
    KluSymbolic sym;
    sym.block_ptr = {0};
    sym.col_ptr = {0};

    const KluFill fill = sym.symbolic_fill_uncached();

    KluFill expected;
    expected.factor_index_bytes = 24;  // three column-pointer arrays of one word
    EXPECT_EQ(fill, expected);
}

TEST(KluFill, DiagonalMatrixHasNoFillAndNoFlops) {
    const auto a = make_matrix<double>(4, {{0, 0, 1.0}, {1, 1, 1.0}, {2, 2, 1.0}, {3, 3, 1.0}});
    const KluSymbolic sym = identity_analysis(a, {0, 1, 2, 3, 4});

    const KluFill fill = sym.symbolic_fill_uncached();

    EXPECT_EQ(fill.l_nnz + fill.u_nnz + fill.f_nnz + fill.flops, 0u);
    EXPECT_EQ(fill.blocks, Vec<BlockWork>(4, BlockWork{32, 1}));
    // Serial assembly: L 16, U 8, F 1 reserved from nnz = 4, plus 4 pivots.
    EXPECT_EQ(fill.factor_values, 16u + 8u + 1u + 4u);
    EXPECT_EQ(fill.factor_index_bytes, 24u * 5u + 4u * 25u);
}

TEST(KluFill, DenseSingleBlockCountsEveryEntryAndTakesItsBuffersOver) {
    std::vector<Entry<double>> e;
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t i = 0; i < 3; ++i) e.push_back({i, j, 1.0});
    }
    const KluSymbolic sym = identity_analysis(make_matrix<double>(3, e), {0, 3});

    const KluFill fill = sym.symbolic_fill_uncached();

    EXPECT_EQ(fill.l_nnz, 3u);
    EXPECT_EQ(fill.u_nnz, 3u);
    EXPECT_EQ(fill.f_nnz, 0u);
    // |L| per column 2, 1, 0; U(0,1) costs 2·2, U(0,2) 2·2, U(1,2) 2·1.
    EXPECT_EQ(fill.flops, 3u + 4u + 4u + 2u);
    // Levels 0, 1, 2; work 32·3 + 2 + 2 + 1.
    EXPECT_EQ(fill.blocks, (Vec<BlockWork>{BlockWork{101, 3}}));
    // One block of 9 entries: L 36, U 18, 3 pivots become the factor's arrays.
    EXPECT_EQ(fill.factor_values, 36u + 18u + 3u);
    EXPECT_EQ(fill.factor_index_bytes, 4u * 54u + 8u * (4u + 4u) + 8u * 4u);
    EXPECT_EQ(fill.serial_values, 0u);
    EXPECT_EQ(fill.serial_index_bytes, 8u * (0u + 9u + 4u) + 4u * 3u);
    EXPECT_EQ(fill.parallel_values, 36u + 18u + 3u);
    EXPECT_EQ(fill.parallel_index_bytes, 4u * (36u + 18u + 3u) + 8u * (9u + 12u));
}

TEST(KluFill, EntriesAboveTheBlocksCountAsFOnly) {
    // The lower triangular 3×3 example in block form: positions hold columns 2, 1, 0 of A and
    // rows 2, 1, 0; three singletons and two off-block entries.
    KluSymbolic sym;
    sym.n = 3;
    sym.nnz = 5;
    sym.perm_r = {2, 1, 0};
    sym.perm_c = {2, 1, 0};
    sym.block_ptr = {0, 1, 2, 3};
    sym.col_ptr = {0, 1, 3, 5};
    sym.row_idx = {0, 1, 0, 2, 1};

    const KluFill fill = sym.symbolic_fill_uncached();

    EXPECT_EQ(fill.l_nnz + fill.u_nnz + fill.flops, 0u);
    EXPECT_EQ(fill.f_nnz, 2u);
    // Serial factor arrays: L 20, U 10, F nnz / 4 = 1 grown to 2 by the second F entry.
    EXPECT_EQ(fill.factor_values, 20u + 10u + 2u + 3u);
    EXPECT_EQ(fill.factor_index_bytes, 24u * 4u + 4u * 32u);
    // The reused record: F 4 slots after one push, 1 pivot, 4 slot pairs, 1 row mark, pointers 4.
    EXPECT_EQ(fill.serial_values, 4u + 1u);
    EXPECT_EQ(fill.serial_index_bytes, 4u * 1u + 8u * (4u + 4u + 12u));
    // Fresh records: the first block has no F entry.
    EXPECT_EQ(fill.parallel_values, 1u + 5u + 5u);
    EXPECT_EQ(fill.parallel_index_bytes, (4u + 8u * 16u) + 2u * (4u + 8u * 20u));
}

TEST(KluBlockCaps, ReservesThenPushesAndCarriesOver) {
    BlockCaps caps;

    caps.fill(2, 3, 13, 1, 1);  // reserve 12 L entries, then pushes to 13 double it

    EXPECT_EQ(caps, (BlockCaps{.l_entries = 24,
                               .u_entries = 6,
                               .f_entries = 4,
                               .diag = 2,
                               .slot_pairs = 3,
                               .pinv = 2,
                               .lp = 4,
                               .up = 4,
                               .fp = 4}));

    caps.fill(1, 9, 0, 0, 5);  // a one-column block reserves nothing; 4 pairs push 3 to 6

    EXPECT_EQ(caps, (BlockCaps{.l_entries = 24,
                               .u_entries = 6,
                               .f_entries = 8,
                               .diag = 2,
                               .slot_pairs = 6,
                               .pinv = 2,
                               .lp = 4,
                               .up = 4,
                               .fp = 4}));
}

// On a column diagonally dominant matrix every pivot is the diagonal, so the kernel's factor has
// exactly the symbolic fill's structure, flops and replay work.
TEST(KluFill, MatchesTheKernelWhenEveryPivotIsTheDiagonal) {
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const std::size_t n = 30 + seed;
        std::vector<std::size_t> block_ptr{0};
        while (block_ptr.back() < n) {
            block_ptr.push_back(std::min(n, block_ptr.back() + 1 + std::size_t(u(rng) * 12)));
        }
        std::vector<Entry<double>> e;
        for (std::size_t b = 0; b + 1 < block_ptr.size(); ++b) {
            for (std::size_t k = block_ptr[b]; k < block_ptr[b + 1]; ++k) {
                for (std::size_t i = 0; i < block_ptr[b + 1]; ++i) {
                    if (i == k)
                        e.push_back({i, k, 100.0});
                    else if (u(rng) < (i < block_ptr[b] ? 0.1 : 0.2))
                        e.push_back({i, k, u(rng)});
                }
            }
        }
        const auto a = make_matrix<double>(n, e);
        const KluSymbolic sym = identity_analysis(a, block_ptr);
        const Vec<double> scale(n, 1.0);
        const auto pos = identity32(n);

        const KluFill fill = sym.symbolic_fill_uncached();

        KluScratch<double> scratch(sym.max_block_size());
        BlockOut<double> out;
        std::size_t l = 0, uu = 0, f = 0, flops = 0;
        for (std::size_t b = 0; b + 1 < block_ptr.size(); ++b) {
            const std::size_t first = block_ptr[b];
            ASSERT_TRUE(factor_block(sym, a, KluSettings{}, scale, pos, first, block_ptr[b + 1],
                                     scratch, out));
            l += out.li.size();
            uu += out.ui.size();
            f += out.fi.size();
            std::size_t work = 32 * out.diag.size();
            std::vector<std::size_t> level(out.diag.size(), 0);
            std::size_t levels = 1;
            for (std::size_t k = 0; k < out.diag.size(); ++k) {
                ASSERT_EQ(out.pinv[k], first + k);
                flops += out.lp[k + 1] - out.lp[k];
                for (std::size_t p = out.up[k]; p < out.up[k + 1]; ++p) {
                    const std::size_t j = out.ui[p] - first;
                    const std::size_t lj = out.lp[j + 1] - out.lp[j];
                    work += lj;
                    flops += 2 * lj;
                    level[k] = std::max(level[k], level[j] + 1);
                }
                levels = std::max(levels, level[k] + 1);
            }
            EXPECT_EQ(fill.blocks[b], (BlockWork{work, levels})) << "block " << b;
        }
        EXPECT_EQ(fill.l_nnz, l);
        EXPECT_EQ(fill.u_nnz, uu);
        EXPECT_EQ(fill.f_nnz, f);
        EXPECT_EQ(fill.flops, flops);
    }
}

sparse::GeneralCsc<double> diagonal(std::size_t n) {
    std::vector<Entry<double>> e;
    for (std::size_t i = 0; i < n; ++i) e.push_back({i, i, 1.0});
    return make_matrix<double>(n, e);
}

KluSymbolic diagonal_analysis(std::size_t n) {
    std::vector<std::size_t> block_ptr;
    for (std::size_t i = 0; i <= n; ++i) block_ptr.push_back(i);
    return identity_analysis(diagonal(n), block_ptr);
}

TEST(KluMemoryPlan, SerialPlanOfADiagonalMatrix) {
    // Four singletons: the serial factor reserves L 16, U 8, F 1 and 4 pivots (29 values) and
    // 24·5 + 4·25 index bytes; the reused record ends with 1 pivot, 1 row mark, 4 slot pairs and
    // pointer lists of 4 (1 value, 132 index bytes).
    const KluSymbolic sym = diagonal_analysis(4);

    const auto plan = sym.memory_plan<double>(KluSettings{.parallel = KluParallel::Off}, 2);

    const std::uint64_t stored = 29 * 8 + 220;
    const std::uint64_t factor = stored + 8 * 4 + 32 * 4 + 8 * 5 + 16 * 4;
    const std::uint64_t working = stored + 16 * 4 + 8 * 4 + 48 * 1 + 132 + 8 * 1;
    const std::uint64_t peak = std::max(working, factor + 32) + 524288;
    EXPECT_EQ(plan, (MemoryPlan{.threads = 1,
                                        .nrhs = 2,
                                        .analysis_bytes = 8 * (4 + 4 + 5 + 5 + 4),
                                        .analysis_growth_bytes = 0,
                                        .factor_bytes = factor,
                                        .factor_peak_bytes = peak,
                                        .solve_bytes = 2 * 8 * 4 * 2,
                                        .kept_bytes = 0}));
    EXPECT_EQ(sym.memory_plan<double>(KluSettings{.parallel = KluParallel::Off}, 4).solve_bytes,
              2 * plan.solve_bytes);
}

TEST(KluMemoryPlan, ParallelPlanAssumesThePoolAndExactArrays) {
    const KluSymbolic sym = diagonal_analysis(4);
    const std::uint64_t t = parallel::threads();

    const auto plan = sym.memory_plan<double>(KluSettings{.parallel = KluParallel::On}, 1);

    // Exact arrays: 4 pivots, no L, U or F, three pointer arrays of 5 words.
    const std::uint64_t exact = 4 * 8 + 24 * 4 + 24;
    const std::uint64_t factor = exact + 8 * 4 + 32 * 4 + 8 * 5 + 16 * 4;
    // Four fresh records of 1 value and 132 index bytes each, one scratch per thread.
    const std::uint64_t working = exact + 16 * 4 + 8 * 4 + 48 * t + 4 * 132 + 8 * 4 + 64 * 4;
    EXPECT_EQ(plan.threads, t);
    EXPECT_EQ(plan.factor_bytes, factor);
    EXPECT_EQ(plan.factor_peak_bytes, std::max(working, factor + 32) + 524288);
}

TEST(KluMemoryPlan, CountsReplayRecordsOnlyWhenParallelIsAllowed) {
    // A dense block of 3: work 101 on 3 levels is level-synchronous when forced (one record of
    // 4·(3 + 3) + 4 list bytes in a record array of 4 slots), never with parallel off.
    std::vector<Entry<double>> e;
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t i = 0; i < 3; ++i) e.push_back({i, j, 1.0});
    }
    const KluSymbolic sym = identity_analysis(make_matrix<double>(3, e), {0, 3});

    const auto on = sym.memory_plan<float>(KluSettings{.parallel = KluParallel::On}, 1);
    const auto off = sym.memory_plan<float>(KluSettings{.parallel = KluParallel::Off}, 1);
    const auto automatic = sym.memory_plan<float>(KluSettings{}, 1);

    EXPECT_EQ(on.threads, 1u);  // a single block never runs blocks in parallel
    EXPECT_EQ(on.factor_bytes - off.factor_bytes, 28u + 56u * 4u);
    EXPECT_EQ(automatic.factor_bytes, off.factor_bytes);  // work far below par_min_work
}

template <class T>
class KluEstimateTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluEstimateTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(KluEstimateTest, EstimateUsesTheDefaultPlanAndTheFill) {
    using T = TypeParam;
    const KluSymbolic sym = diagonal_analysis(4);
    const auto plan = sym.memory_plan<T>(KluSettings{}, 1);

    const auto est = sym.estimate_memory<T>();

    EXPECT_EQ(est, (MemoryEstimate{.value_bytes = sizeof(T),
                                                .factor_nnz = 4,
                                                .factor_bytes = plan.factor_bytes,
                                                .transient_peak_bytes = plan.peak_bytes(),
                                                .factor_flops = 0,
                                                .critical_path_flops = 0,
                                                .max_level_width = 1}));
    EXPECT_EQ(sym.symbolic_factor_nnz(), 4u);
}

TEST(KluFillSlot, ConcurrentFirstCallsComputeOneFill) {
    std::vector<Entry<double>> e;
    for (std::size_t j = 0; j < 40; ++j) {
        for (std::size_t i = 0; i < 40; ++i) {
            if (i == j || (i * 7 + j * 3) % 5 == 0) e.push_back({i, j, 1.0});
        }
    }
    const KluSymbolic sym = identity_analysis(make_matrix<double>(40, e), {0, 40});
    ASSERT_FALSE(sym.fill_cached());
    constexpr int callers = 8;
    std::latch start(callers);
    std::vector<const KluFill*> seen(callers, nullptr);

    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            seen[t] = &sym.symbolic_fill();
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_TRUE(sym.fill_cached());
    for (const KluFill* f : seen) EXPECT_EQ(f, seen[0]);
    EXPECT_EQ(*seen[0], sym.symbolic_fill_uncached());
}

}  // namespace
}  // namespace tovek::numeric::klu
