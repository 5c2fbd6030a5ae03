#pragma once
// The column division of one supernode front: its fully-summed columns factored in
// Bunch-Kaufman panels, each panel applied to the columns after it, the next panel factored
// beside the update of the rest (look-ahead), and the scratch records and pools the L D L^T
// kernels borrow their buffers from.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/scratch_pool.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// The sixteen growable buffers of one column division, refilled at every call within their
/// kept capacity.
template <Scalar T>
struct BkScratch {
    Vec<T> diag;                   ///< D's diagonal by local pivot (ncol)
    Vec<T> offdiag;                ///< D's sub-diagonal at the first index of a 2x2 block (ncol)
    Vec<std::uint8_t> two_by_two;  ///< 1 at the first index of each 2x2 block (ncol)
    Vec<std::size_t> local_perm;   ///< row-list position held at each local row (nrow)
    Vec<T> mult0, mult1;           ///< 2x2 multipliers of the main panel steps (nrow)
    Vec<T> l_below;                ///< the finished panel's L rows below it (rows × width)
    Vec<T> ld_below;               ///< `l_below` times the panel's D blocks
    Vec<T> update;                 ///< product buffer of the update after a panel
    Vec<std::size_t> ipiv;         ///< interchanges of the main panel steps (width)
    Vec<T> panel_l;                ///< L block of the main panel steps (width × width)
    Vec<T> ahead_mult0, ahead_mult1;  ///< the same for the look-ahead panel steps
    Vec<std::size_t> ahead_ipiv;
    Vec<T> ahead_panel_l;
    Vec<T> ahead_update;  ///< product buffer of the update beside a look-ahead step
};

/// Counted size of a `BkScratch`: capacities times element sizes, over all sixteen buffers.
template <Scalar T>
[[nodiscard]] std::size_t scratch_bytes(const BkScratch<T>& s) noexcept {
    using supernodal::scratch_bytes;
    return scratch_bytes(s.diag) + scratch_bytes(s.offdiag) + scratch_bytes(s.two_by_two) +
           scratch_bytes(s.local_perm) + scratch_bytes(s.mult0) + scratch_bytes(s.mult1) +
           scratch_bytes(s.l_below) + scratch_bytes(s.ld_below) + scratch_bytes(s.update) +
           scratch_bytes(s.ipiv) + scratch_bytes(s.panel_l) + scratch_bytes(s.ahead_mult0) +
           scratch_bytes(s.ahead_mult1) + scratch_bytes(s.ahead_ipiv) +
           scratch_bytes(s.ahead_panel_l) + scratch_bytes(s.ahead_update);
}

/// The three pools of the L D L^T kernels: column-division scratch, single vectors (the rows
/// below a panel, one per row chunk) and triples of vectors (the node update).
template <Scalar T>
struct BkPools {
    supernodal::ScratchPool<BkScratch<T>> scratch_pool;
    supernodal::ScratchPool<Vec<T>> vec_pool;
    supernodal::ScratchPool<std::array<Vec<T>, 3>> triple_pool;
};

/// Factors the `ncol` fully-summed columns of `front` (nrow × ncol, column-major, leading
/// dimension nrow, lower trapezoid meaningful, every descendant update applied) in panels of
/// w = min(max(ncol, 1), panel_width(panel_nb, ncol)) columns with `ll_bk_panel_step`, applying
/// each finished panel to the later columns: F ← F − L_below·D·L_belowᵀ on the lower trapezoid,
/// through `lower_tile_gemm` (or a plain sum loop without `use_gemm_schur`). When
/// `use_gemm_schur` is set, more than one panel follows and h·I·rest >= `par_cdiv`, the next
/// panel's columns are updated first and then factored beside the update of the rest
/// (`parallel::join`). Parallel decisions depend only on sizes and settings: T =
/// `par_cdiv` when ncol²·nrow >= `fork_min_flops`, else no parallel product or row chunk.
///
/// `scratch` is refilled here (its D, flags and row order are the node's pivots on return);
/// `floor` is the static pivot floor, absent under the exact policy. Returns the number of
/// lifted pivots, or `TovekError::RankDeficient` from the panel step that failed (after a
/// look-ahead's update has finished), or `TovekError::Interrupted` when `interrupt` (none, or
/// the caller's flag) is seen set before a panel, the front then being partly factored.
/// Results do not depend on the pool's worker count.
template <Scalar T>
[[nodiscard]] Result<std::size_t> ll_cdiv_panels(std::span<T> front, std::size_t nrow,
                                                 std::size_t ncol, std::optional<double> floor,
                                                 const dense::KernelSettings& kernels,
                                                 BkScratch<T>& scratch, BkPools<T>& pools,
                                                 const std::atomic<bool>* interrupt = nullptr);

/// How far beyond Bunch-Kaufman's first test a row below a node must lie before
/// `count_restricted` counts its pivot: ordinary indefinite matrices pass that test's second half
/// with multipliers of a few times 1/α, which cost no accuracy.
inline constexpr double restricted_gap = 1024.0;

/// The pivots of a node whose column division has finished (`front` nrow × ncol as
/// `ll_cdiv_panels` leaves it, D in `diag`, `offdiag`, `two_by_two` of length ncol) that a row
/// below the node would have displaced by a wide margin: a 1x1 pivot d with
/// α·|a(i, k)| > gap·|d| for a row i >= ncol, a 2x2 block [[a, b], [b, c]] with
/// α·max(|a(i, k)|, |a(i, k + 1)|) > gap·|b|, gap = `restricted_gap`, the entries below
/// rebuilt from L and D in 64 bits. Pivoting stays inside the node, so such a pivot is kept; this
/// counts them without touching any value. One pass over the rows below; NaN never counts. A
/// large node on a pool of several workers is counted in pieces of whole pivots on the pool.
template <Scalar T>
[[nodiscard]] std::size_t count_restricted(std::span<const T> front, std::size_t nrow,
                                           std::span<const T> diag, std::span<const T> offdiag,
                                           std::span<const std::uint8_t> two_by_two,
                                           double alpha);

/// Inertia counts read off a node's D (Sylvester's law), in the scalar's own real precision,
/// complex values judged by their real parts: a 1x1 pivot counts positive, negative or (0, −0,
/// NaN) zero; a 2x2 block with det = Re(a·c − b·b) and trace = Re a + Re c counts one positive
/// and one negative when det < 0, two of the trace's sign when det > 0 (a trace that is not
/// >= 0 counts negative), and one zero plus one of the trace's sign otherwise.
struct Inertia {
    std::size_t positive = 0;
    std::size_t negative = 0;
    std::size_t zero = 0;

    friend bool operator==(const Inertia&, const Inertia&) = default;
};

template <Scalar T>
[[nodiscard]] Inertia count_inertia(std::span<const T> diag, std::span<const T> offdiag,
                                    std::span<const std::uint8_t> two_by_two) noexcept;

}  // namespace tovek::numeric::ldlt
