#include "numeric/ldlt/node_scratch.hpp"

#include <complex>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using tovek::numeric::ldlt::ll_cdiv_scratch;
using tovek::numeric::settings::KernelSettings;

TEST(CdivScratch, BytesOfFrontsChosenByHand) {
    struct Case {
        std::string_view name;
        std::uint64_t c, r;
        std::uint64_t trailing_block;
        bool gemm_schur;
        std::uint64_t bytes;
    };
    // Default panels of 64. For c = 200, r = 2000: the first panel looks ahead (1936·72·64 >=
    // 8e6): PD = 1936·64, UP = 64·1936, RS = 72·1936; the second does not (1872·8·64 < 8e6) and
    // grows UP to max(2·123904, 1872·72); the third fits. 16·64 + 8·(139392 + 247808 +
    // 2·(123904 + 64²) + 2000·21).
    const Case cases[] = {
        {"no columns count one", 0, 7, 16, true, 16 + 8 * (2 + 7 * 21)},
        {"trailing_block 0 counts as 1", 0, 7, 0, true, 16 + 8 * (2 + 7 * 6)},
        {"one panel: no panel, update or plane term", 50, 300, 16, true,
         16 * 50 + 8 * (2 * 50 * 50 + 300 * 21)},
        {"ncol 200, nrow 2000: look-ahead on the first panel", 200, 2000, 16, true, 5482624},
        {"without the product update, one buffer of all later columns", 200, 2000, 16, false,
         16 * 64 + 8 * (136 * 1936 + 2 * (123904 + 64 * 64) + 2000 * 21)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KernelSettings ks;
        ks.trailing_block = c.trailing_block;
        ks.use_gemm_schur = c.gemm_schur;

        const auto got = ll_cdiv_scratch<double>(c.c, c.r, ks);

        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_EQ(got.plane_entries, 0u);
    }
}

TEST(CdivScratch, ScalesWithTheScalarSizeAndCountsPlanesForComplexOnly) {
    const KernelSettings ks;
    const auto d = ll_cdiv_scratch<double>(300, 5000, ks);
    const auto cf = ll_cdiv_scratch<std::complex<float>>(300, 5000, ks);
    const auto f = ll_cdiv_scratch<float>(300, 5000, ks);
    const auto cd = ll_cdiv_scratch<std::complex<double>>(300, 5000, ks);

    EXPECT_EQ(d.bytes, cf.bytes);
    EXPECT_EQ(cd.bytes - 16 * 64, 2 * (d.bytes - 16 * 64));
    EXPECT_EQ(d.bytes - 16 * 64, 2 * (f.bytes - 16 * 64));
    // A long narrow update of 64-wide panels stays on the complex kernel; wide serial ones split.
    EXPECT_EQ(cd.plane_entries, cf.plane_entries);
    KernelSettings wide;
    wide.panel_nb = 256;
    wide.fork_min_flops = UINT64_MAX;
    EXPECT_GT(ll_cdiv_scratch<std::complex<double>>(1200, 3000, wide).plane_entries, 0u);
    EXPECT_EQ(ll_cdiv_scratch<double>(1200, 3000, wide).plane_entries, 0u);
}

}  // namespace
