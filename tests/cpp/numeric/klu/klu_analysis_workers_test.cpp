// The analysis and its symbolic fill do not depend on the number of workers: the block orders,
// the predictions and every fill figure are the same outside every pool and inside pools of 1,
// 4 and 8 threads, on matrices whose blocks are cut into many runs (circuits of many blocks)
// and on one large block.

#include <gtest/gtest.h>

#include <vector>

#include "numeric/klu/klu_refactor_fixture.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "support/calling_contexts.hpp"
#include "support/circuit_gen.hpp"

namespace tovek::numeric::klu {
namespace {

using sparse::GeneralCsc;

struct Analysis {
    Vec<std::size_t> perm_r, perm_c, block_ptr, col_ptr, row_idx;
    std::size_t predicted_nnz = 0;
    std::size_t predicted_flops = 0;
    KluFill fill;
};

Analysis analyse(const GeneralCsc<double>& a, const KluSettings& settings) {
    auto sym = KluSymbolic::analyze(a, settings);
    if (!sym) throw std::logic_error(sym.error().display());
    return {sym->perm_r,        sym->perm_c,          sym->block_ptr,
            sym->col_ptr,       sym->row_idx,         sym->predicted_nnz,
            sym->predicted_flops, sym->symbolic_fill_uncached()};
}

TEST(KluAnalysisWorkers, SameOrdersPredictionsAndFillOnEveryPool) {
    struct Case {
        const char* name;
        GeneralCsc<double> a;
        KluSettings settings;
    };
    tovek::testing::CircuitOptions many;
    many.nodes = 40000;
    many.seed = 11;
    tovek::testing::CircuitOptions wide = many;
    wide.nodes = 20000;
    wide.max_stage = 400;
    wide.feedback_share = 0.2;
    KluSettings structural;
    structural.matching = false;
    KluSettings one_block;
    one_block.btf = false;
    std::vector<Case> cases;
    cases.push_back({"circuit, many blocks", tovek::testing::circuit_matrix<double>(many), {}});
    cases.push_back({"circuit, large stages, structural transversal",
                     tovek::testing::circuit_matrix<double>(wide), structural});
    cases.push_back(
        {"heavy blocks without btf", testing::heavy_blocks<double>(6, 300, 3), one_block});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Analysis ref = analyse(c.a, c.settings);
        ASSERT_GT(ref.block_ptr.size(), 1u);
        for (const auto& ctx : tovek::testing::calling_contexts) {
            SCOPED_TRACE(ctx.name);
            const Analysis got =
                tovek::testing::run_in(ctx, [&] { return analyse(c.a, c.settings); });
            EXPECT_EQ(got.perm_r, ref.perm_r);
            EXPECT_EQ(got.perm_c, ref.perm_c);
            EXPECT_EQ(got.block_ptr, ref.block_ptr);
            EXPECT_EQ(got.col_ptr, ref.col_ptr);
            EXPECT_EQ(got.row_idx, ref.row_idx);
            EXPECT_EQ(got.predicted_nnz, ref.predicted_nnz);
            EXPECT_EQ(got.predicted_flops, ref.predicted_flops);
            EXPECT_TRUE(got.fill == ref.fill);
        }
    }
}

}  // namespace
}  // namespace tovek::numeric::klu
