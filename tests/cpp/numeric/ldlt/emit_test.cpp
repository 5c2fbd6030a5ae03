/*
 * Drives the emit step of one supernode's column division on a hand-built front and checks what it
 * writes into the shared LDL^T record. A call factors the node's own columns in `front`, then
 * publishes positions, permutation, D entries and inertia counts at the offsets given by
 * `first_position`. The record must be reset first, because untouched entries are recognised by
 * their `unset` or zero values. A success, a failure on a zero column and a node without columns
 * are covered.
 */
#include "numeric/ldlt/emit.hpp"

#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tovek::numeric::ldlt::BkPools;
using tovek::numeric::ldlt::ll_cdiv_emit;
using tovek::numeric::ldlt::LlEmitLdlt;
using tovek::numeric::KernelContext;

// A record for n = 16 analysis indices and three supernodes, node 1 owning positions 7.. .
void reset(LlEmitLdlt<double>& e) {
    // Node 1 owns positions 7 to 10, four columns, and node 2 starts at 11.
    e.first_position = {0, 7, 11};
    e.position_of.assign(16, LlEmitLdlt<double>::unset);
    e.perm.assign(16, 0);
    e.diag.assign(16, 0.0);
    e.offdiag.assign(16, 0.0);
    e.two_by_two.assign(16, 0);
}

// Node 1: own columns 3..6, rows below 9 and 12. Its 4 × 4 block takes a 2x2 pivot on its first
// two columns ([[0, 1], [1, 0]], det −1), then interchanges columns 2 and 3 (|a(3,3)| = 4 beats
// a(2,2) = 0.1) and ends with 0.1 − 1·1/4 = −0.15.
struct Node {
    std::vector<std::uint32_t> rows = {3, 4, 5, 6, 9, 12};
    std::vector<std::size_t> analysis_perm;
    std::vector<double> front;
    Node() : analysis_perm(16), front(6 * 4, 0.0) {
        // The offset of 100 keeps an original index from being mistaken for an analysis index:
        // column 6 must show up as 106.
        for (std::size_t j = 0; j < 16; ++j) analysis_perm[j] = 100 + j;
        // Column-major with six rows per column, so (3, 2) lands at 2·6 + 3 = 15. Entries are set
        // on or below the diagonal.
        const auto set = [&](std::size_t i, std::size_t j, double v) { front[j * 6 + i] = v; };
        set(1, 0, 1.0), set(2, 2, 0.1), set(3, 2, 1.0), set(3, 3, 4.0), set(4, 0, 2.0),
            set(5, 3, -1.0);
    }
};

TEST(ColumnDivisionEmit, PublishesPositionsDAndInertiaOfTheNodesOwnColumns) {
    LlEmitLdlt<double> e;
    reset(e);
    BkPools<double> pools;
    // Starting from 5 instead of 0 reveals a counter that is overwritten rather than added to.
    std::atomic<std::size_t> perturbed{5};
    Node node;

    const auto r = ll_cdiv_emit<double>(1, 4, node.rows, node.analysis_perm, pools, e,
                                        std::nullopt, perturbed, KernelContext{}, node.front);

    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(e.position_of[3], 7u);
    EXPECT_EQ(e.position_of[4], 8u);
    EXPECT_EQ(e.position_of[6], 9u);  // interchanged into local pivot 2
    EXPECT_EQ(e.position_of[5], 10u);
    // Index 9 is a row below the block, not a column of this node, so its position must stay
    // unset.
    EXPECT_EQ(e.position_of[9], LlEmitLdlt<double>::unset);
    EXPECT_EQ(e.perm[9], 106u);
    EXPECT_EQ(e.perm[10], 105u);
    EXPECT_EQ(e.diag[9], 4.0);
    // 0.1 has no exact binary form, hence a tolerance here, while the pivot 4 is moved unchanged
    // and compared exactly.
    EXPECT_NEAR(e.diag[10], -0.15, 1e-15);
    EXPECT_EQ(e.offdiag[7], 1.0);
    EXPECT_EQ(e.two_by_two[7], 1);
    EXPECT_EQ(e.offdiag[8], 0.0);  // nothing at a block's second position
    EXPECT_EQ(e.two_by_two[8], 0);
    EXPECT_EQ(e.n_pos.load(), 2u);  // one of the 2x2 block, and 4
    EXPECT_EQ(e.n_neg.load(), 2u);  // the other of the block, and −0.15
    EXPECT_EQ(e.n_zero.load(), 0u);
    EXPECT_EQ(perturbed.load(), 5u);  // nothing lifted: not touched
}

TEST(ColumnDivisionEmit, FailureEmitsAndCountsNothing) {
    LlEmitLdlt<double> e;
    reset(e);
    BkPools<double> pools;
    std::atomic<std::size_t> perturbed{0};
    Node node;
    node.front[2 * 6 + 2] = 0.0;  // column 2: a(2,2) = 0 and ...
    node.front[2 * 6 + 3] = 0.0;  // ... a(3,2) = 0: a zero column within the panel

    const auto exact = ll_cdiv_emit<double>(1, 4, node.rows, node.analysis_perm, pools, e,
                                            std::nullopt, perturbed, KernelContext{}, node.front);

    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().kind(), tovek::ErrorKind::RankDeficient);
    // The 2x2 pivot on the first two columns comes before the zero column, yet it must not be
    // published either.
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(e.position_of[j], LlEmitLdlt<double>::unset);
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(e.diag[k], 0.0);
    EXPECT_EQ(e.n_pos.load() + e.n_neg.load() + e.n_zero.load(), 0u);
    EXPECT_EQ(perturbed.load(), 0u);

    // A second node gives the retry the original values, whatever the failed call did to the first
    // front.
    Node again;
    again.front[2 * 6 + 2] = 0.0;
    again.front[2 * 6 + 3] = 0.0;
    const auto lifted = ll_cdiv_emit<double>(1, 4, again.rows, again.analysis_perm, pools, e, 1.0,
                                             perturbed, KernelContext{}, again.front);
    ASSERT_TRUE(lifted.has_value());
    // One lift: column 2 is raised to the floor of 1.0, and the remaining pivot 4 already exceeds
    // it.
    EXPECT_EQ(perturbed.load(), 1u);
}

TEST(ColumnDivisionEmit, NodeWithoutColumnsPublishesNothing) {
    LlEmitLdlt<double> e;
    reset(e);
    BkPools<double> pools;
    std::atomic<std::size_t> perturbed{3};
    // Both rows belong to other nodes, and a front of two rows by zero columns holds no values.
    const std::vector<std::uint32_t> rows = {9, 12};
    const std::vector<std::size_t> perm(16, 0);
    std::vector<double> front;

    const auto r = ll_cdiv_emit<double>(2, 0, rows, perm, pools, e, 1.0, perturbed,
                                        KernelContext{}, front);

    ASSERT_TRUE(r.has_value());
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(e.position_of[j], LlEmitLdlt<double>::unset);
    EXPECT_EQ(e.n_pos.load() + e.n_neg.load() + e.n_zero.load(), 0u);
    EXPECT_EQ(perturbed.load(), 3u);
}

}  // namespace
