#include "numeric/ldlt/node_scratch.hpp"

#include <complex>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tovek::numeric::ldlt::ll_cdiv_scratch;
using tovek::dense::KernelSettings;

TEST(CdivScratch, BytesOfFrontsChosenByHand) {
    struct Case {
        std::string_view name;
        std::uint64_t c, r;
        std::uint64_t trailing_block;
        bool gemm_schur;
        std::uint64_t bytes;
    };
    // Default panels of 64. For c = 200, r = 2000: the first panel looks ahead (1936·72·64 >=
    // 8e6): PD = 1936·64, UP = 64² and RS = 72² (the diagonal squares of the in-place updates);
    // the second does not (1872·8·64 < 8e6) and grows UP to max(2·64², 72²); the third fits.
    // 16·64 + 8·(5184 + 8192 + 2·(123904 + 64²) + 2000·21).
    const Case cases[] = {
        {"no columns count one", 0, 7, 16, true, 16 + 8 * (2 + 7 * 21)},
        {"trailing_block 0 counts as 1", 0, 7, 0, true, 16 + 8 * (2 + 7 * 6)},
        {"one panel: no panel, update or plane term", 50, 300, 16, true,
         16 * 50 + 8 * (2 * 50 * 50 + 300 * 21)},
        {"ncol 200, nrow 2000: look-ahead on the first panel", 200, 2000, 16, true,
         16 * 64 + 8 * (5184 + 8192 + 2 * (123904 + 64 * 64) + 2000 * 21)},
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

namespace {

using tovek::numeric::ldlt::ll_node_scratch;
using tovek::numeric::ldlt::NodeScratch;
using tovek::numeric::ldlt::ScratchSpan;

// Target: 64 columns from global column 1000, 74 rows. Source A (400 columns): 10 rows before
// the target, 30 rows 1000, 1002, …, 1058 inside it, 10 rows after. Source B (2 columns): rows
// 1001 and 1003, a 2·2·2 update under the scalar gate.
struct NodeScene {
    std::vector<std::uint32_t> a_rows, b_rows = {1001, 1003};
    std::vector<ScratchSpan> spans;
    NodeScene() {
        for (std::uint32_t g = 900; g < 910; ++g) a_rows.push_back(g);
        for (std::uint32_t g = 1000; g < 1060; g += 2) a_rows.push_back(g);
        for (std::uint32_t g = 1070; g < 1080; ++g) a_rows.push_back(g);
        spans.push_back({400, 450, a_rows, 10, 40});
        spans.push_back({2, 4, b_rows, 0, 2});
    }
};

TEST(NodeScratch, SumsTheSerialBuffersAndTakesTheLargerOfTilesAndDivision) {
    const KernelSettings ks;
    const NodeScene scene;
    const std::uint64_t cb = 16 * 64 + 8 * (2 * 64 * 64 + 74 * 21);  // one panel, no update
    struct Case {
        std::string_view name;
        bool split;
        std::uint64_t threads;
        std::uint64_t bytes;
    };
    // Serial: W row 2 (source B), L·D 30·400 and product 30·40 (source A). Tiles of 32: the
    // first holds 16 of A's rows (L·D 16·400, product 16·40) and B's two (fit), the second 14.
    const Case cases[] = {
        {"serial route: the sum", false, 8, (2 + 30 * 400 + 30 * 40) * 8 + cb},
        {"two tiles at once beat the division", true, 8, (16 * 400 + 16 * 40) * 2 * 8},
        {"one worker: the division is larger", true, 1, cb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ll_node_scratch<double>(64, 1000, 74, scene.spans, false, c.split, 32,
                                                 ks, c.threads);
        EXPECT_EQ(got, (NodeScratch{c.bytes, 0, 1}));
    }
}

TEST(NodeScratch, NodeWithoutSourcesNeedsItsColumnDivisionOnly) {
    KernelSettings wide;
    wide.panel_nb = 256;
    wide.fork_min_flops = UINT64_MAX;
    const auto cdiv = ll_cdiv_scratch<std::complex<double>>(1200, 3000, wide);

    for (bool split : {false, true}) {
        const auto got = ll_node_scratch<std::complex<double>>(1200, 0, 3000, {}, false, split,
                                                               64, wide, 8);
        EXPECT_EQ(got, (NodeScratch{cdiv.bytes, cdiv.plane_entries, 1}));
    }
}

}  // namespace
