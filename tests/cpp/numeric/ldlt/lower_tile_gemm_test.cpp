/*
 * Checks the blocked products that write A·Bᵀ into the lower part of a column-major block, or
 * subtract it there, against plain triple loops for each scalar type. Columns are cut into blocks
 * of schur_tile: the writing form fills each block from its first column's row down, while the
 * subtracting form keeps to an exact trapezoid. Further runs compare results bit for bit over
 * worker counts, so the split of work must not depend on the pool. The last test checks, from the
 * sizes and the threshold alone, how many real plane entries a serial product needs.
 */
#include "numeric/ldlt/lower_tile_gemm.hpp"

#include <complex>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/runner.hpp"
#include "support/rng.hpp"
#include "support/scalars.hpp"
#include "vec.hpp"

namespace {

using tovek::numeric::ldlt::lower_tile_gemm;
using tovek::numeric::ldlt::lower_tile_planes;
using tovek::numeric::ldlt::lower_tile_subtract;
using tovek::dense::KernelSettings;

// As the parallel threshold, the largest 64-bit value is beyond the work of any case here, which
// keeps those products serial.
constexpr std::uint64_t serial = std::numeric_limits<std::uint64_t>::max();

// The seed fixes the contents, so a failure can be repeated. In complex types the real part is
// drawn in its own statement before the imaginary part, which fixes the order of the draws.
template <class T>
std::vector<T> random_block(std::size_t count, std::uint64_t seed) {
    tovek::testing::Rng rng(seed);
    std::vector<T> v(count);
    for (auto& x : v) {
        const auto re = static_cast<tovek::real_t<T>>(2 * rng.uniform() - 1);
        if constexpr (tovek::is_complex_v<T>) x = T(re, static_cast<tovek::real_t<T>>(rng.uniform()));
        else x = re;
    }
    return v;
}

template <class T>
class LowerTileGemm : public ::testing::Test {};
TYPED_TEST_SUITE(LowerTileGemm, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(LowerTileGemm, WritesEachBlockFromItsFirstColumnDownAndNeverReadsTheDestination) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        std::size_t m, n, k;
        std::uint64_t schur_tile;
    };
    const Case cases[] = {
        {"n = 0 writes nothing", 40, 0, 5, 16},
        {"n <= schur_tile: one product of all rows", 40, 12, 5, 16},
        {"several blocks, the last one narrow", 300, 150, 17, 64},
        {"schur_tile 0: blocks of one column", 30, 30, 4, 0},
        {"k = 0 gives zeros", 20, 10, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leading dimensions larger than the row counts expose code that steps by m or n where it
        // should step by lda or ldb.
        const std::size_t lda = c.m + 3, ldb = c.n + 2;
        const auto a = random_block<T>(lda * c.k, 1);
        const auto b = random_block<T>(ldb * c.k, 2);
        const T nan(std::numeric_limits<tovek::real_t<T>>::quiet_NaN());
        // NaN serves twice: an entry that was read and added to would stay NaN, and one that was
        // not written can be recognised. The extra last element shows a write past the end.
        std::vector<T> dst(c.m * c.n + 1, nan);
        KernelSettings ks;
        ks.schur_tile = c.schur_tile;

        lower_tile_gemm<T>(dst, c.m, c.n, c.k, a, lda, b, ldb, serial, ks);

        // A tile of 0 counts as 1, which makes each column its own block.
        const std::size_t w = std::max<std::uint64_t>(c.schur_tile, 1);
        for (std::size_t j = 0; j < c.n; ++j) {
            // The row where the block of column j starts. With w = 64, column 70 gives j0 = 64, so
            // rows 0 to 63 must still be NaN and rows from 64 on must hold the product.
            const std::size_t j0 = j / w * w;
            for (std::size_t i = 0; i < c.m; ++i) {
                const T got = dst[j * c.m + i];
                if (i < j0) {
                    EXPECT_TRUE(std::isnan(std::real(got))) << "row " << i << " of column " << j;
                    continue;
                }
                // With k = 0 the sum stays zero, so the written rows must change from NaN to zero
                // rather than be skipped.
                T want{};
                for (std::size_t p = 0; p < c.k; ++p) want += a[p * lda + i] * b[p * ldb + j];
                EXPECT_LE(std::abs(got - want), 1e-4 * (1 + std::abs(want)))
                    << "row " << i << " of column " << j;
            }
        }
        EXPECT_TRUE(std::isnan(std::real(dst.back())));
    }
}

TYPED_TEST(LowerTileGemm, ParallelBlocksGiveTheSameBitsOnOneTwoAndEightWorkers) {
    using T = TypeParam;
    const std::size_t m = 400, n = 300, k = 48;
    const auto a = random_block<T>(m * k, 3);
    const auto b = random_block<T>(n * k, 4);
    KernelSettings ks;
    // The 300 columns fall into blocks starting at 0, 128 and 256, the last 44 wide; the threshold
    // of 1 in the call makes their products parallel.
    ks.schur_tile = 128;
    std::vector<T> first;
    for (std::size_t workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        // Entries above the blocks are not written, so they need the same known start value in
        // each run for memcmp to cover the whole array.
        std::vector<T> dst(m * n, T{});

        tovek::parallel::in_scoped_pool(workers, 0, [&] {
            lower_tile_gemm<T>(dst, m, n, k, a, m, b, n, 1, ks);
        });

        // The one-worker run comes first and becomes the reference. Comparing bytes is stricter
        // than comparing values: it also tells 0 from -0.
        if (first.empty()) first = dst;
        else EXPECT_EQ(std::memcmp(first.data(), dst.data(), sizeof(T) * dst.size()), 0);
    }
}

TYPED_TEST(LowerTileGemm, SubtractTouchesOnlyItsTrapezoidAndIsBitIdenticalOnEveryWorkerCount) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        std::size_t m, n, skip, k;
        std::uint64_t schur_tile, threshold;
    };
    // The square is the n by n part that starts at row skip. In the last case skip + n = m, so no
    // rows remain under it; the other cases with columns have some.
    const Case cases[] = {
        {"n = 0 touches nothing", 40, 0, 0, 5, 16, serial},
        {"one block, rows under the square in place", 40, 12, 0, 5, 16, serial},
        {"skipped rows, several blocks, the last one narrow", 300, 150, 30, 17, 64, serial},
        {"blocks of one column", 30, 20, 10, 4, 0, serial},
        {"parallel products", 400, 300, 50, 48, 128, 1},
        {"the square reaches the last row", 20, 20, 0, 3, 64, serial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t lda = c.m + 3, ldb = c.n + 2, ldf = c.m + 5;
        const auto a = random_block<T>(lda * c.k, 5);
        const auto b = random_block<T>(ldb * c.k, 6);
        const auto f0 = random_block<T>(ldf * c.n + 1, 7);
        KernelSettings ks;
        ks.schur_tile = c.schur_tile;
        std::vector<T> first;

        for (std::size_t workers : {1, 2, 8}) {
            // The subtraction works in place, so each worker count starts from a fresh copy of the
            // same data.
            auto f = f0;
            tovek::Vec<T> square;
            tovek::parallel::in_scoped_pool(workers, 0, [&] {
                lower_tile_subtract<T>(f.data(), ldf, c.m, c.n, c.skip, c.k, a.data(), lda,
                                       b.data(), ldb, c.threshold, ks, square);
            });

            for (std::size_t j = 0; j < c.n; ++j)
                for (std::size_t i = 0; i < ldf; ++i) {
                    const T got = f[j * ldf + i];
                    T want = f0[j * ldf + i];
                    // Column j changes from row j + skip to row m - 1. With m = 300 and skip = 30,
                    // column 0 starts at row 30 and column 149 at row 179; rows above, and the
                    // padding from m to ldf, must keep their values.
                    if (i >= j + c.skip && i < c.m)
                        for (std::size_t p = 0; p < c.k; ++p) want -= a[p * lda + i] * b[p * ldb + j];
                    EXPECT_LE(std::abs(got - want), 1e-4 * (1 + std::abs(want)))
                        << "row " << i << " of column " << j;
                }
            EXPECT_EQ(f.back(), f0.back());
            if (first.empty()) first = f;
            else EXPECT_EQ(std::memcmp(first.data(), f.data(), sizeof(T) * f.size()), 0);
        }
    }
}

TEST(LowerTilePlanes, CountsTheThreeRealProductPlanesOfTheLargestSerialBlock) {
    struct Case {
        std::string_view name;
        std::uint64_t m, n, k, threshold;
        std::uint64_t planes;
    };
    // One block of 512 × 256 × 256: 512·256·256 >= (512·256 + 256·768)·64, so 3·(256·512 +
    // 256·256) entries; a second block of 256 × 44 × 256 stays on the complex kernel.
    const Case cases[] = {
        {"n = 0", 512, 0, 256, serial, 0},
        {"k = 1 never splits", 4096, 256, 1, serial, 0},
        {"one serial block that splits", 512, 256, 256, serial, 589824},
        {"the same block in parallel mode", 512, 256, 256, 1000000, 0},
        {"the largest of two blocks", 512, 300, 256, serial, 589824},
    };
    const KernelSettings ks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lower_tile_planes(c.m, c.n, c.k, c.threshold, ks), c.planes);
    }
}

}  // namespace
