#include "nested_dissection/rng.hpp"

#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tovek_metis::rng {
namespace {

// The published SplitMix64 sequence of seed 0: a generator whose state before its first draw
// is 0, which Rng reaches from the seed -kGamma (state = seed + kGamma).
TEST(Rng, FollowsThePublishedSplitMix64Sequence) {
    Rng rng(0 - kGamma);

    EXPECT_EQ(rng.next_u64(), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(rng.next_u64(), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(rng.next_u64(), 0x06c45d188009454fULL);
}

TEST(Rng, StartsAtSeedPlusGammaAndAdvancesByGamma) {
    Rng rng(1);
    EXPECT_EQ(rng.state(), 1 + kGamma);

    EXPECT_EQ(rng.next_u64(), 0xbeeb8da1658eec67ULL);
    EXPECT_EQ(rng.state(), 1 + 2 * kGamma);
    EXPECT_EQ(rng.next_u64(), 0xf893a2eefb32555eULL);
}

TEST(Rng, DerivedSeedsAreFirstOutputsOfTheStreamGenerator) {
    struct Case {
        std::uint64_t seed, stream, expected;
    };
    const Case cases[] = {
        {1, 0, 0xbeeb8da1658eec67ULL},  // stream 0 is the seed's own first output
        {1, 1, 0x382ff84cb27281e9ULL},  // first half of a dissection
        {1, 2, 0x71c18690ee42c90bULL},  // second half
        {42, 7, 0x751df7b775a96370ULL}, // first component of a disconnected subgraph
        {0, 0, 0x6e789e6aa1b965f4ULL},  // mix(2 gamma): the second published output
    };
    EXPECT_EQ(2 * kGamma, 0x3c6ef372fe94f82aULL);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seed << " / " << c.stream);
        EXPECT_EQ(derive_seed(c.seed, c.stream), c.expected);
    }
}

TEST(Rng, BelowRejectsTheBiasedTopAndEveryRejectionAdvancesTheState) {
    // m = 2^63 + 1: every draw at or above m is rejected, about half of them.
    Rng rng(3);
    const std::uint64_t m = (std::uint64_t{1} << 63) + 1;

    const std::vector<std::uint64_t> drawn{rng.below(m), rng.below(m), rng.below(m),
                                           rng.below(m)};

    EXPECT_EQ(drawn, (std::vector<std::uint64_t>{0x12a764fb66abc9cfULL, 0x37688dadcab79996ULL,
                                                 0x2298eb42cbbefdb8ULL, 0x7db644e0c849ee7aULL}));
    EXPECT_EQ(rng.state(), 3 + 9 * kGamma);  // eight draws for four values
}

TEST(Rng, BelowOneIsZeroButStillDraws) {
    Rng rng(9);

    EXPECT_EQ(rng.below(1), 0u);
    EXPECT_EQ(rng.below(1), 0u);
    EXPECT_EQ(rng.state(), 9 + 3 * kGamma);
}

TEST(Rng, ShuffleSwapsFromTheBackAndDrawsNothingForShortSlices) {
    Rng rng(5);
    std::vector<std::int32_t> a(10);
    std::iota(a.begin(), a.end(), 0);

    rng.shuffle(a);

    EXPECT_EQ(a, (std::vector<std::int32_t>{0, 2, 1, 6, 7, 9, 3, 5, 8, 4}));
    for (const std::size_t len : {0u, 1u}) {
        Rng idle(5);
        std::vector<std::int32_t> b(len, 7);
        idle.shuffle(b);
        EXPECT_EQ(idle.state(), 5 + kGamma);
    }
}

}  // namespace
}  // namespace tovek_metis::rng
