#pragma once
// One panel of a supernode front factored as L D L^T with restricted Bunch-Kaufman pivoting
// (1x1 and 2x2 pivots), and the symmetric interchange it uses.
//
// The front is a dense column-major block with `ld` rows (its leading dimension) and ncol <= ld
// columns; entry a(i, j) is element j·ld + i and only the lower trapezoid i >= j is meaningful.
// Its first ncol rows are the fully-summed rows, in column order; the rest are the supernode's
// off-diagonal rows. Real and complex symmetric (not Hermitian) matrices alike: nothing is
// conjugated.

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "numeric/ldlt/panel_trailing.hpp"
#include "numeric/supernodal/scratch_pool.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// The Bunch-Kaufman growth constant (1 + √17) / 8.
inline constexpr double bk_alpha = 0.6403882032022076;

/// Interchanges positions i and r (i < r < end <= ld) of the symmetric matrix held in the lower
/// trapezoid of `front`, restricted to the rows below `end`: a(j, i) ↔ a(j, r) for r < j < end,
/// a(j, i) ↔ a(r, j) for i < j < r, a(i, i) ↔ a(r, r), and a(i, j) ↔ a(r, j) for every column
/// j < i from column 0, so earlier panels follow the interchange. a(r, i) stays; rows at or
/// below `end` of columns i and r are not touched. Values are exchanged as they are.
template <Scalar T>
void swap_sym_lower_bounded(std::span<T> front, std::size_t ld, std::size_t i, std::size_t r,
                            std::size_t end);

/// Factors the panel columns [k0, k1) of `front` (0 <= k0 < k1 <= ncol) as L D L^T with
/// Bunch-Kaufman pivoting restricted to the panel's diagonal block: candidates and every
/// maximum of the pivot tests come from rows and columns [k0, k1) only, so a 2x2 block never
/// straddles k1 and the panel's last column is a 1x1 pivot. Then brings the rows k1..ld − 1 of
/// the panel's columns up to date with `apply_bk_panel_trailing`: in one call on the calling
/// thread when pw²·(ld − k1) < `par_threshold` (pw = k1 − k0), otherwise in
/// `parallel::threads()` row chunks on the current pool.
///
/// On return the panel block holds L below the diagonal (except a(k + 1, k) of a 2x2 block,
/// which keeps its off-diagonal b), a 1x1 pivot's diagonal holds it as stored in `diag` (lifted
/// when the floor lifted it), a 2x2 block's three front entries keep their unshifted values, and
/// the rows below hold L. The caller's buffers, indexed as named:
/// - `diag`, `offdiag`, `two_by_two` (front column): D's diagonal, the b of a 2x2 block at its
///   first column, 1 at the first column of a 2x2 block; the caller zeroes them once per node;
/// - `local_perm` (front row, length ld): which assembled row sits at each position; two
///   entries exchanged per interchange;
/// - `mult0`, `mult1` (front row): the two multipliers of each row below a 2x2 block;
/// - `ipiv` (panel column, length >= `width`): reset to `no_interchange`, then the partner of
///   each interchanging pivot (at k for a 1x1 pivot, at k + 1 for a 2x2 block);
/// - `panel_l` (`width` × `width`, column-major): L(i, j) for panel rows below pivot column j.
///
/// With `static_pivoting` a 1x1 pivot below `floor` in magnitude is lifted to it (phase kept, a
/// zero becomes +floor) and a 2x2 block whose determinant is below max(floor², 1e-14·M²) is
/// shifted; each lifted pivot or shifted block counts one in the returned count, and the step
/// never fails. Without it a zero column, an exactly zero 1x1 pivot or a 2x2 block with
/// |det| <= 1e-14·M² returns `TovekError::RankDeficient` at once (pivots taken so far stay
/// written, the rows below are not processed). Magnitudes, maxima and tests are 64-bit for
/// every scalar; arithmetic on values is in the scalar's precision.
///
/// Allocates nothing: the trailing rows borrow their scratch from `vec_pool`. The front's
/// columns at or after k1 are not touched. Results do not depend on the pool's worker count.
template <Scalar T>
[[nodiscard]] Result<std::size_t> ll_bk_panel_step(
    std::span<T> front, std::size_t ld, std::size_t k0, std::size_t k1, double alpha,
    double floor, std::size_t width, bool static_pivoting, std::uint64_t par_threshold,
    std::uint64_t trailing_block, std::span<T> diag, std::span<T> offdiag,
    std::span<std::uint8_t> two_by_two, std::span<std::size_t> local_perm, std::span<T> mult0,
    std::span<T> mult1, std::span<std::size_t> ipiv, std::span<T> panel_l,
    supernodal::ScratchPool<Vec<T>>& vec_pool);

}  // namespace tovek::numeric::ldlt
