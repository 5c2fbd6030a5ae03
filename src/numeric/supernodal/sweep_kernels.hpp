#pragma once
// The dense loops of the triangular sweeps, our own loops with fixed operation orders.
//
// Each output value goes through one sequence of operations fixed by the arguments alone, so
// callers may cut the same work into rows, tiles, chunks or groups of right-hand sides on any
// number of tasks without changing a bit. Right-hand-side blocks are interleaved by row: the
// value of row i and right-hand side k is x[i·nrhs + k]. Panels are column-major with leading
// dimension ld; L(i, c) = values[c·ld + i]. Every product is rounded before it is added (no
// fused multiply-add; complex products by the textbook formula, never conjugated).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// Σ a[j]·b[j] over j < |a| with four partial sums: p_q takes the products of j ≡ q (mod 4)
/// among the first 4·⌊|a|/4⌋, combined as (p2 + p3) + (p0 + p1) (zero when |a| < 4); the
/// remaining products are then added one at a time. `b` holds at least |a| values.
template <Scalar T>
[[nodiscard]] T dot4(std::span<const T> a, std::span<const T> b);

/// out(i, k) −= Σ_{c = col_lo}^{col_hi − 1} L(row0 + i, c)·x(c, k): each sum starts from zero
/// and takes its products in increasing c, then is subtracted once. Rows of `out`:
/// ⌊|out| / nrhs⌋; nothing happens for nrhs = 0.
template <Scalar T>
void panel_tiles(std::span<T> out, std::span<const T> values, std::uint64_t ld,
                 std::uint64_t row0, std::span<const T> x, std::uint64_t nrhs,
                 std::uint64_t col_lo, std::uint64_t col_hi);

/// Solves rows col_lo .. col_hi − 1 of x in place against the strictly lower triangle of the
/// panel's diagonal block: x(r, k) −= L(r, c)·x(c, k) for c = col_lo .. r − 1, each product
/// subtracted at once, then x(r, k) ·= inv_diag[r] when r < |inv_diag| (empty: unit diagonal).
/// The diagonal entries of the panel are never read.
template <Scalar T>
void tri_rows(std::span<T> x, std::span<const T> values, std::span<const T> inv_diag,
              std::uint64_t ld, std::uint64_t nrhs, std::uint64_t col_lo, std::uint64_t col_hi);

/// `tri_rows` over columns c0 .. c1 − 1 with one task per group of four right-hand sides on
/// the current pool. Same bits as `tri_rows`.
template <Scalar T>
void tri_forward_split(std::span<T> x, std::uint64_t nrhs, std::span<const T> values,
                       std::span<const T> inv_diag, std::uint64_t ld, std::uint64_t c0,
                       std::uint64_t c1);

/// The backward triangle of columns c0 .. c1 − 1, last row first: with s the `dot4`-ordered
/// Σ_{i = J+1}^{c1 − 1} L(i, J)·x(i, k), acc(J, k) += s, x(J, k) −= acc(J, k), then
/// x(J, k) ·= d[J] when `d` is given (it must cover the block). Sequential.
template <Scalar T>
void tri_backward_rows(std::span<T> x, std::span<T> acc, std::uint64_t nrhs, std::uint64_t c0,
                       std::uint64_t c1, std::span<const T> values, std::uint64_t ld,
                       std::optional<std::span<const T>> d);

/// `tri_backward_rows` with one task per group of four right-hand sides. Same bits.
template <Scalar T>
void tri_backward_split(std::span<T> x, std::span<T> acc, std::uint64_t nrhs, std::uint64_t c0,
                        std::uint64_t c1, std::span<const T> values, std::uint64_t ld,
                        std::optional<std::span<const T>> d);

/// acc(c, k) = the `dot4`-ordered Σ_{r = row_lo}^{row_hi − 1} L(r, c)·x(r, k) for the columns
/// c = c_lo .. c_lo + |acc| / nrhs − 1 (stored, not added). `acc` starts at column c_lo.
template <Scalar T>
void column_sums(std::span<T> acc, std::uint64_t c_lo, std::span<const T> values,
                 std::uint64_t ld, std::span<const T> x, std::uint64_t nrhs,
                 std::uint64_t row_lo, std::uint64_t row_hi);

/// y(j, k) = Σ_c L(row0 + j, c)·x(c, k) over c = 0 .. ncols − 1, each sum from zero in
/// increasing c (the forward update of a node's off-diagonal rows); y gets nrows·nrhs values.
template <Scalar T>
void panel_products(Vec<T>& y, std::span<const T> values, std::uint64_t ld, std::uint64_t row0,
                    std::uint64_t nrows, std::span<const T> x, std::uint64_t nrhs,
                    std::uint64_t ncols);

/// The column blocks of width b ≥ 1 over ncols columns: block i is [i·b, min(i·b + b, ncols)),
/// there are ⌈ncols / b⌉ of them.
struct ColBlocks {
    std::uint64_t ncols;
    std::uint64_t b;
    [[nodiscard]] std::uint64_t count() const noexcept { return ncols / b + (ncols % b != 0); }
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> operator[](std::uint64_t i) const noexcept {
        const std::uint64_t c0 = i * b;
        return {c0, c0 + b < ncols ? c0 + b : ncols};
    }
};

}  // namespace tovek::numeric::supernodal
