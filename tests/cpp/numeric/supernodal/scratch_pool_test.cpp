#include "numeric/supernodal/scratch_pool.hpp"

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vec.hpp"

namespace {

using tovek::Vec;
using tovek::numeric::supernodal::scratch_bytes;
using tovek::numeric::supernodal::ScratchPool;

// A record of several buffers of different element sizes, counted as the pools count them.
struct PanelLike {
    std::array<Vec<std::uint32_t>, 3> index;
    Vec<double> values;
    Vec<std::uint8_t> bytes;
};

std::size_t scratch_bytes(const PanelLike& p) noexcept {
    return scratch_bytes(p.index) + scratch_bytes(p.values) + scratch_bytes(p.bytes);
}

TEST(ScratchPool, KeepsBuffersUpTo256KiBAndFreesLargerOnes) {
    struct Case {
        const char* name;
        std::size_t capacity;
        bool parked;
    };
    const Case cases[] = {
        {"exactly 262144 bytes", 32768, true},
        {"one element more", 32769, false},
        {"empty", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchPool<Vec<double>> pool;

        {
            auto v = pool.take();
            v->reserve(c.capacity);
            ASSERT_EQ(v->capacity(), c.capacity);
        }
        auto again = pool.take();

        EXPECT_EQ(again->capacity(), c.parked ? c.capacity : 0u);
    }
}

TEST(ScratchPool, CountsEveryComponentOfARecord) {
    ScratchPool<PanelLike> pool;

    {
        auto p = pool.take();
        for (auto& ix : p->index) ix.reserve(4);
        p->bytes.reserve(262096);
        ASSERT_EQ(scratch_bytes(*p), 262144u);
    }
    auto again = pool.take();

    EXPECT_EQ(again->bytes.capacity(), 262096u);
    EXPECT_EQ(again->index[2].capacity(), 4u);
}

TEST(ScratchPool, TakeOnAnEmptyPoolGivesEmptyBuffers) {
    ScratchPool<std::array<Vec<std::complex<float>>, 3>> pool;

    auto t = pool.take();

    for (const auto& v : *t) EXPECT_EQ(v.capacity(), 0u);
}

TEST(ScratchPool, HandsOutLastReturnedFirstWithLengthAndContentsKept) {
    ScratchPool<Vec<int>> pool;
    std::optional<tovek::numeric::supernodal::Lent<Vec<int>>> a(pool.take());
    std::optional<tovek::numeric::supernodal::Lent<Vec<int>>> b(pool.take());
    (*a)->assign({1, 2, 3});
    (*b)->assign({7});

    a.reset();  // returned first
    b.reset();  // returned second
    auto first = pool.take();
    auto second = pool.take();

    EXPECT_EQ(*first, (Vec<int>{7}));
    EXPECT_EQ(*second, (Vec<int>{1, 2, 3}));
}

TEST(ScratchPool, ServesConcurrentBorrowers) {
    ScratchPool<Vec<double>> pool;
    std::vector<std::thread> threads;

    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&pool, t] {
            for (int round = 0; round < 2000; ++round) {
                auto v = pool.take();
                v->assign(static_cast<std::size_t>(1 + (round + t) % 64), double(t));
                for (double x : *v) ASSERT_EQ(x, double(t));  // nobody else writes it
            }
        });
    }
    for (auto& th : threads) th.join();

    // At most eight buffers were out at once; all came back.
    std::vector<tovek::numeric::supernodal::Lent<Vec<double>>> held;
    for (int i = 0; i < 9; ++i) held.push_back(pool.take());
    EXPECT_EQ(held.back()->capacity(), 0u);
}

// More borrowers than cores, each holding one buffer while it takes a second: a borrower is
// often preempted inside a take or a return, and the others must wait for it, not step in.
TEST(ScratchPool, ServesMoreBorrowersThanCoresWithNestedLoans) {
    ScratchPool<Vec<double>> pool;
    const int count = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;

    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&pool, t] {
            for (int round = 0; round < 500; ++round) {
                auto outer = pool.take();
                outer->assign(static_cast<std::size_t>(1 + round % 16), double(t));
                {
                    auto inner = pool.take();
                    inner->assign(static_cast<std::size_t>(1 + (round + t) % 32), -double(t));
                    for (double x : *inner) ASSERT_EQ(x, -double(t));
                }
                for (double x : *outer) ASSERT_EQ(x, double(t));
            }
        });
    }
    for (auto& th : threads) th.join();

    // At most two buffers per borrower were out at once; all came back.
    std::vector<tovek::numeric::supernodal::Lent<Vec<double>>> held;
    for (int i = 0; i < 2 * count + 1; ++i) held.push_back(pool.take());
    EXPECT_EQ(held.back()->capacity(), 0u);
}

}  // namespace
