#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"

namespace tovek_ordering_core::quotient_graph {
namespace {

// A finished elimination written by hand: element 3 (a root, weight 3: itself, 5 and 7) with
// children 0, 1, 2 of fronts 7, 7, 5; vertex 5 mass-eliminated with 3 and vertex 7 merged
// into 5 (a chain the numbering compresses); 4 dense; 6 isolated.
Workspace finished_elimination() {
    Workspace ws;
    ws.n = 8;
    ws.list_start = {flip(3), flip(3), flip(3), -1, -1, flip(3), -1, flip(5)};
    ws.elem_count = {flip(7), flip(7), flip(5), flip(10), -1, -1, flip(1), -1};
    ws.weight = {1, 1, 1, 3, 0, 0, 1, 0};
    return ws;
}

TEST(FinalizePermutation, NumbersTheAssemblyTreeInPostorder) {
    Workspace ws = finished_elimination();

    const std::vector<std::int32_t> perm = algo::finalize_permutation(ws);

    // Children of 3 in index order 0, 1, 2; the largest front (7) nearest the end, 1, moves
    // last. Block of 3: the vertices it stands for in index order (5, 7), then 3. The
    // isolated root 6 follows; the dense vertex 4 comes last.
    EXPECT_EQ(perm, (std::vector<std::int32_t>{0, 2, 1, 5, 7, 3, 6, 4}));
    EXPECT_EQ(ws.list_start[7], 3);  // parent pointers compressed to the principal element
    EXPECT_EQ(ws.elem_count[1], 7);  // front sizes flipped back
}

TEST(FinalizePermutation, KeepsTheLastChildWhenItHasTheLargestFront) {
    Workspace ws = finished_elimination();
    ws.elem_count[2] = flip(7);  // 2 now ties with 0 and 1 and is already last

    const std::vector<std::int32_t> perm = algo::finalize_permutation(ws);

    EXPECT_EQ(perm, (std::vector<std::int32_t>{0, 1, 2, 5, 7, 3, 6, 4}));
}

}  // namespace
}  // namespace tovek_ordering_core::quotient_graph
