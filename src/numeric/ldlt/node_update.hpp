#pragma once
// The update of a supernode front from its descendant supernodes in the left-looking L D L^T
// factorization: F ← F − L_S·D_S·L_Sᵀ restricted to the rows and columns the front holds, for
// every source S, on the serial route (one source after another, scalar loop or product) or as
// column tiles that run in parallel.
//
// The update plan (which sources, which of their rows fall in the front's columns, the tile
// width and the parallel and split flags) comes from the supernodal structure; here each span of
// the plan is described by `UpdateSpan`, which carries what the arithmetic reads.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "numeric/ldlt/cdiv.hpp"
#include "numeric/solver_settings.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// One span of the update plan: a finished source supernode S and the range [lo, hi) of its
/// below positions whose rows are columns of the target.
template <Scalar T>
struct UpdateSpan {
    std::span<const T> panel;  ///< S's panel: nrow × k, column-major, leading dimension nrow
    std::size_t nrow = 0;      ///< rows of S's panel, its own k columns first
    std::size_t k = 0;         ///< S's column count
    std::span<const std::uint32_t> rows_below;  ///< global rows of S's below positions, ascending
    std::span<const T> diag;                    ///< S's D diagonal, by local pivot (k entries)
    std::span<const T> offdiag;                 ///< b of a 2x2 block at its first pivot
    std::span<const std::uint8_t> two_by_two;   ///< 1 at the first pivot of a 2x2 block
    std::size_t lo = 0;
    std::size_t hi = 0;
};

/// The target front: nrow × ncol, column-major, leading dimension nrow, its first column the
/// global column `first`; `map` gives the local row of a global row (read only).
template <Scalar T>
struct UpdateTarget {
    std::span<T> front;
    std::size_t nrow = 0;
    std::size_t ncol = 0;
    std::size_t first = 0;
    std::span<const std::uint32_t> map;
};

/// The serial route: applies the spans in order. A span with m·n·k < `scalar_gate` (n = hi − lo,
/// m = nb − lo) runs as a scalar loop (per column c: W_c = L_S[c, :]·D_S, then each lower row's
/// Σ_p L_S[r, p]·W_c[p] from zero, p ascending, subtracted); the others as a product: W for the
/// span's rows into the triple's second vector; where the span's columns are consecutive front
/// columns, every run of at least 32 consecutive front rows below the span's diagonal square is
/// updated in place by its own product; the other rows through `lower_tile_gemm` (or one
/// rectangular product) into the third vector (parallel blocks from `par_gemm` when `parallel`,
/// else none), then scattered, run by run. Complex values are never conjugated. Changes only
/// the front. `interrupt` (none, or the caller's flag) is polled before each span: once it is
/// seen set the remaining spans are skipped and `TovekError::Interrupted` is returned, the front
/// then holding a partial update.
template <Scalar T>
[[nodiscard]] Result<void> ll_update_serial(const UpdateTarget<T>& target,
                                            std::span<const UpdateSpan<T>> spans, bool parallel,
                                            const dense::KernelSettings& kernels,
                                            std::array<Vec<T>, 3>& triple,
                                            const std::atomic<bool>* interrupt = nullptr);

/// The column-tile step for chunk `a` of the front (its columns a·tile .. a·tile + width − 1,
/// `chunk` holding them with leading dimension nrow): every span's rows that fall in the tile
/// (found by bisection) are applied with the product, serially (sources narrower than
/// `narrow_source_k` by our own loop), with a triple of its own from `pools`. Returns false, with the tile partly updated, when `interrupt` (none, or the
/// caller's flag) is seen set before a span.
template <Scalar T>
[[nodiscard]] bool ll_update_tile(std::size_t a, std::span<T> chunk, std::size_t tile,
                                  const UpdateTarget<T>& target,
                                  std::span<const UpdateSpan<T>> spans,
                                  const dense::KernelSettings& kernels, BkPools<T>& pools,
                                  const std::atomic<bool>* interrupt = nullptr);

/// The column-tile route: `parallel::chunks_mut` over the front in chunks of tile·nrow values,
/// each chunk through `ll_update_tile`. Results do not depend on the pool's worker count.
/// `TovekError::Interrupted` when a tile saw `interrupt` set (every tile has ended by then).
template <Scalar T>
[[nodiscard]] Result<void> ll_update_tiles(const UpdateTarget<T>& target,
                                           std::span<const UpdateSpan<T>> spans,
                                           std::size_t tile,
                                           const dense::KernelSettings& kernels,
                                           BkPools<T>& pools,
                                           const std::atomic<bool>* interrupt = nullptr);

/// Sources of fewer columns than this are applied to a tile of the grid route (or of the
/// column-tile route) by our own register-blocked loop instead of a product of the dense front
/// end: with so few multiply-adds per entry a library call spends more on its set-up, its
/// packing, its product buffer and the scatter after it than on arithmetic, and the calls of
/// many workers contend inside the library. Each entry (u, t) of such a span then decreases by
/// Σ_p L_S[u, p]·W[t, p], summed from its first term with p ascending, whatever tile holds it.
inline constexpr std::size_t narrow_source_k = 32;

/// Rows of a tile of the grid route: a product of 256 rows keeps the matrix-multiply kernel near
/// its full rate, and a narrow front of a few thousand rows still gives every worker tiles.
inline constexpr std::size_t grid_row_tile = 256;

/// The grid route: the front's lower trapezoid cut into tiles of `col_tile` columns and
/// `row_tile` rows (row tiles on multiples of `row_tile`, the first of a column tile clipped to
/// its diagonal), run by `parallel::for_each`. Each tile applies every span in plan order to its
/// own entries with serial products (the span rows that land in the tile, found for all the tiles
/// at once with each span row's front row;
/// `lower_tile_gemm` when the block starts at the span's first row, a rectangular product
/// otherwise; our own loop for sources narrower than `narrow_source_k`) and a triple of its own
/// from `pools`. The tiles depend on the sizes alone and
/// every entry receives the same operations whichever worker runs its tile, so results do not
/// depend on the worker count. With `row_tile` >= nrow it is the column-tile route.
/// `TovekError::Interrupted` when a tile saw `interrupt` set before a span (every tile has ended
/// by then).
template <Scalar T>
[[nodiscard]] Result<void> ll_update_grid(const UpdateTarget<T>& target,
                                          std::span<const UpdateSpan<T>> spans,
                                          std::size_t col_tile, std::size_t row_tile,
                                          const dense::KernelSettings& kernels, BkPools<T>& pools,
                                          const std::atomic<bool>* interrupt = nullptr);

}  // namespace tovek::numeric::ldlt
