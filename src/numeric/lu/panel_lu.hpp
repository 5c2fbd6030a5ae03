#pragma once
// The factorization of one supernode's columns: a blocked right-looking LU of its L panel, in
// column panels, with threshold partial pivoting among the rows of the diagonal block, an
// optional pivot floor, and the interrupt flag polled before every column panel.
//
// Rows below the diagonal block are never pivot candidates and are never interchanged, so the
// pivot rows of a supernode are its own rows in the order the pivoting chose. Inside a column
// panel the work stays in the diagonal block; the rows below catch up once per panel, and the
// rest of the node (the later columns of the L panel and the U panel's columns right of the
// diagonal block) receives each panel through two dense products. A panel wider than 32
// columns is factored in sub-panels of 32, each applied to the panel's later columns by one
// product, so the column-by-column work is a sub-panel wide.
//
// Parallel steps fork only when the node's size reaches `fork_min_flops` and then by gates of
// its sizes against `par_cdiv`; every forked step runs the serial operation order on disjoint
// rows or columns, so the factor does not depend on the worker count. Past the gate the next
// panel's column steps run beside the trailing update of the rest of the node (look-ahead).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "numeric/lu/panels.hpp"
#include "numeric/solver_settings.hpp"
#include "scalar.hpp"

namespace tovek::numeric::lu {

/// The two panels of one supernode of c columns: the L panel (l_len × c, column-major, column
/// stride l_len) and the U panel (c × u_len, row-major, row stride u_len).
template <Scalar T>
struct NodePanels {
    T* l = nullptr;
    std::size_t l_len = 0;
    T* u = nullptr;
    std::size_t u_len = 0;
    std::size_t ncols = 0;
};

/// The pivot floor of a factorization: under the force-accept and static policies a pivot of
/// magnitude below `value` is lifted to it; without a floor an exact zero pivot fails.
struct PivotFloor {
    double value = 0.0;
    bool in_force = false;
};

/// What one node's factorization accepted besides ordinary pivots.
struct PivotCounts {
    std::uint64_t lifted = 0;  ///< pivots lifted to the floor
    /// Pivots accepted under a floor although they or their reciprocals are not finite (zero
    /// or subnormal under a floor that is 0 in the scalar's precision, or NaN or infinite
    /// after an overflow): a solve with the factor must refuse.
    std::uint64_t zero = 0;
    /// Columns with a multiplier below the diagonal block beyond 1 / threshold: their pivot
    /// fails the threshold test against the whole column (rows below are never candidates).
    std::uint64_t restricted = 0;

    friend bool operator==(const PivotCounts&, const PivotCounts&) = default;
};

/// Factors the c columns of the node in panels of nb = `panel_width(lu_panel_nb, c)` columns.
/// Per column k: the pivot search (when threshold > 0) takes the first row of largest squared
/// magnitude among rows k .. c−1 of the diagonal block, strictly larger than the diagonal's (a
/// NaN never wins); rows are interchanged (in all c columns of the L panel, in the U panel's
/// columns c .. U−1 and in `row_order`) when |A[k,k]|² < threshold² × that largest; then the
/// floor test (a pivot strictly below the floor in modulus becomes the floor with its sign or
/// phase, counted as lifted) or, without a floor, an exact zero pivot gives
/// `TovekError::RankDeficient`. Without a floor, a NaN or infinite pivot, or one whose
/// reciprocal is not finite, gives `TovekError::NumericallySingular` carrying the node's column
/// k (the caller maps it to a column of A); under a floor such a pivot (and a zero one) is
/// accepted and counted in `zero`. Columns are scaled by the pivot's reciprocal; multipliers
/// that are exactly zero skip their column update inside the diagonal block and below it. With a
/// positive threshold, one pass over the rows below counts the `restricted` columns.
///
/// On return `scratch.row_order[i]` is the L-list position of the row that became pivot row i.
/// Returns the node's counts, `TovekError::Interrupted` when the flag of `ctx` is set before a
/// panel (a panel in progress always completes), `TovekError::RankDeficient` or
/// `TovekError::NumericallySingular`; on failure the panels are left partly factored. Complex
/// values are never conjugated.
template <Scalar T>
[[nodiscard]] Result<PivotCounts> lu_factor_panels(NodePanels<T> panels, LuScratch<T>& scratch,
                                                   PivotFloor floor, const KernelContext& ctx);

/// Records the pivot order of supernode `s` (first column `first`, c = row_order's meaningful
/// length) into the emit record: with p0 = offsets[s] and g the permuted row at L-list position
/// row_order[j], col_pos[first + j] = row_pos[g] = p0 + j, col_perm[p0 + j] = perm[first + j]
/// and row_perm[p0 + j] = perm[g]. Writes only the entries of this supernode.
template <Scalar T>
void record_pivot_order(std::size_t s, std::uint64_t first, std::size_t ncols,
                        std::span<const std::uint32_t> l_list,
                        std::span<const std::uint64_t> row_order,
                        std::span<const std::uint64_t> perm, LlEmit<T>& emit);

}  // namespace tovek::numeric::lu
