#pragma once
// The lower-trapezoid product of the L D L^T kernels: C = A·Bᵀ on the entries at or below the
// diagonal, in column blocks that each choose their own parallelism.

#include <cstddef>
#include <cstdint>
#include <span>

#include "numeric/solver_settings.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// Sets C[i, j] = Σ_p A[i, p]·B[j, p] (plain products, nothing conjugated) for every column j of
/// the m × n matrix C (column-major, leading dimension m) and every row i from the first column
/// j0 of j's column block down to m − 1; in particular every entry with i >= j. A is m × k
/// (leading dimension `lda`), B is n × k (leading dimension `ldb`). C's previous contents are
/// never read; rows above j0 in the columns of block j0 are not touched.
///
/// The column blocks have max(`schur_tile`, 1) columns. Each block is one product of the dense
/// front end: on the current pool when (m − j0)·k·b reaches `threshold` (b the block's width;
/// the product never wraps), else serially, where a complex block that passes the front end's
/// three-real-product gate takes that route. Results do not depend on the pool's worker count.
/// Preconditions: n <= m.
template <Scalar T>
void lower_tile_gemm(std::span<T> c, std::size_t m, std::size_t n, std::size_t k,
                     std::span<const T> a, std::size_t lda, std::span<const T> b,
                     std::size_t ldb, std::uint64_t threshold,
                     const dense::KernelSettings& kernels);

/// Subtracts the same lower trapezoid from a matrix in place: F[r, j] −= Σ_p A[r, p]·B[j, p] for
/// every column j < n of F (column-major, leading dimension `ldf`) and every row r with
/// j + `skip` <= r < m; no other entry of F is read or written. A is m × k (leading dimension
/// `lda`), B is n × k (leading dimension `ldb`); nothing is conjugated.
///
/// Column blocks as in `lower_tile_gemm`. Block j0 (width b) forms its diagonal square, the rows
/// j0 + skip .. j0 + skip + b − 1, in `square` (grown as needed) and subtracts the entries on
/// and below its diagonal; the rows under the square are one product of the dense front end
/// that reads and writes F (F ← F − A·Bᵀ), without a product buffer. Each part runs on the
/// current pool when its rows·k·b reach `threshold`; on a pool of several workers, when every
/// part does and there are several blocks, the squares run one after another beside the rows
/// under all the blocks. Every entry is its own sum of products
/// subtracted once, so the result does not depend on the pool's worker count.
/// Preconditions: n + skip <= m; F shares no memory with A, B or `square`.
template <Scalar T>
void lower_tile_subtract(T* f, std::size_t ldf, std::size_t m, std::size_t n, std::size_t skip,
                         std::size_t k, const T* a, std::size_t lda, const T* b,
                         std::size_t ldb, std::uint64_t threshold,
                         const dense::KernelSettings& kernels, Vec<T>& square);

/// The largest number of real plane entries any column block of `lower_tile_gemm` with these
/// arguments needs on the three-real-product route of complex scalars: the maximum over the
/// blocks of `dense::split_plane_entries`(m − j0, b, k, block parallel, kernels); 0 when n = 0 or
/// no block takes that route. The same for every scalar type; allocates nothing.
[[nodiscard]] std::uint64_t lower_tile_planes(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                              std::uint64_t threshold,
                                              const dense::KernelSettings& kernels);

}  // namespace tovek::numeric::ldlt
