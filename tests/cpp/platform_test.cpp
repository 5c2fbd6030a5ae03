// The platform libraries link and behave as the core relies on: concurrent serial BLAS calls give
// the serial bits, mimalloc backs Vec (and a request it cannot meet throws), fmt formats.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include <cblas.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mimalloc.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "vec.hpp"

namespace tovek {
namespace {

// The seed fixes the sequence, so a matrix can be rebuilt exactly. One factor is widened before
// the multiplication, so the element count is not computed in int.
std::vector<double> random_matrix(int rows, int cols, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> m(static_cast<std::size_t>(rows) * cols);
    for (auto& v : m) v = u(rng);
    return m;
}

TEST(Platform, ConcurrentSerialDgemmGivesTheSerialBits) {
    // With OpenBLAS held to one thread, each product runs wholly on its caller and the TBB tasks
    // are the only source of concurrency.
    openblas_set_num_threads(1);
    const int m = 173, n = 151, k = 97;
    const auto a = random_matrix(m, k, 1), b = random_matrix(k, n, 2);
    std::vector<double> reference(static_cast<std::size_t>(m) * n);
    // Column-major storage makes the leading dimensions the row counts: m for a and the result, k
    // for b. Beta is 0.0, so the output is overwritten; that is why four repetitions below must
    // end with the same bits as one call.
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0, a.data(), m, b.data(), k,
                0.0, reference.data(), m);

    // Each task writes a buffer of its own, while a and b are shared and only read.
    std::vector<std::vector<double>> results(8, std::vector<double>(reference.size(), -1.0));
    tbb::task_arena arena(8);
    arena.execute([&] {
        tbb::parallel_for(0, 8, [&](int t) {
            for (int rep = 0; rep < 4; ++rep)
                cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0, a.data(), m,
                            b.data(), k, 0.0, results[t].data(), m);
        });
    });
    for (const auto& r : results) EXPECT_EQ(r, reference);
}

TEST(Platform, VecAllocatesFromMimalloc) {
    Vec<std::uint64_t> v(1000, 7);
    EXPECT_TRUE(mi_check_owned(v.data()));
    EXPECT_EQ(v[999], 7u);
}

TEST(Platform, VecThrowsBadAllocWhenMemoryCannotBeHad) {
    // 2^61 bytes: beyond any address space, so the allocation fails instead of aborting.
    EXPECT_THROW(Vec<double>(std::size_t{1} << 58), std::bad_alloc);
    Vec<double> v(4, 1.0);
    // A failed reserve must leave the vector as it was, hence the size check after it.
    EXPECT_THROW(v.reserve(std::size_t{1} << 58), std::bad_alloc);
    EXPECT_EQ(v.size(), 4u);
}

TEST(Platform, VecAllocationFailureKeepsTheRequestedBytes) {
    try {
        // Each element takes 16 bytes, so 2^58 of them come to 2^62 bytes, the figure the
        // exception has to carry.
        Vec<std::complex<double>> v(std::size_t{1} << 58);
        FAIL() << "2^62 bytes were allocated";
    } catch (const AllocationFailure& e) {
        EXPECT_TRUE(e.bytes() == static_cast<unsigned __int128>(1) << 62);
    }
}

TEST(Platform, FmtFormatsFixedPrecision) {
    // Without a type letter, precision counts significant digits, so 2.25 becomes 2. With f it
    // counts decimals; 2.25 is an exact tie in binary and goes to the even digit, 2.2.
    EXPECT_EQ(fmt::format("{:.1} ms", 2.25), "2 ms");
    EXPECT_EQ(fmt::format("{:.1f} ms", 2.25), "2.2 ms");
    EXPECT_EQ(fmt::format("{:02}:{:02}", 3, 59), "03:59");
}

}  // namespace
}  // namespace tovek
