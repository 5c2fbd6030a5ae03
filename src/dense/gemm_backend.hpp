#pragma once
// The one front end of every dense matrix product of the factorizations:
//
//     dst ← α·dst + β·(A·B)     (destination read)
//     dst ← β·(A·B)             (destination not read: its old contents may be NaN)
//
// on strided blocks, for the four scalars. Real products and the complex products that are
// parallel or too small go to the matrix-multiply library (BLAS `?gemm`), always single-threaded;
// a parallel product is cut into destination tiles that the current pool's workers run. A large
// serial complex product takes the 3M route: three real products on separated real and
// imaginary planes, which costs three quarters of the multiplications of the complex kernel.
//
// Nothing here reports an error: sizes and strides are the caller's promise. Nothing is ever
// conjugated. Results are deterministic: the tile grid of a parallel product depends on
// (m, n, k) only, so its bits are the same on every pool, whatever its worker count.

#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "dense/kernel_settings.hpp"
#include "scalar.hpp"

namespace tovek::dense {

/// A dense block seen through its first element and two element strides: element (i, j) lies
/// at data[i · row_stride + j · col_stride]. Column-major storage with leading dimension ld is
/// {data, ld, 1}, row-major {data, 1, ld}. Callers pass positive strides.
template <class T>
struct StridedBlock {
    T* data = nullptr;
    std::ptrdiff_t col_stride = 1;
    std::ptrdiff_t row_stride = 1;
};

/// How one product (or a group of products) runs.
struct GemmMode {
    /// The product may use the workers of the calling thread's current pool.
    bool parallel = false;
    /// Workers asked for a parallel product; 0 (what every caller passes) means the current
    /// pool's. The tiles of a parallel product go to the current pool whatever this says.
    std::uint64_t threads = 0;
    /// The 3M gate: multiply-adds per block entry from which a complex product splits.
    std::uint64_t complex_split_min_ratio = 64;
    /// Edge of the square tiles of the 3M route, at least 1.
    std::uint64_t complex_split_tile = 256;

    /// Serial, with the default kernel settings.
    GemmMode() = default;
    /// Copies `complex_split_min_ratio` and max(`complex_split_tile`, 1) from `kernels`.
    GemmMode(bool parallel, std::uint64_t threads,
             const KernelSettings& kernels) noexcept;
};

/// The 3M gate of a complex product: the mode is serial and
/// m·n·k ≥ (m·n + k·(m + n)) · complex_split_min_ratio, i.e. at least the ratio's count of
/// multiply-adds per entry of the three blocks. Evaluated exactly (no wrap-around).
[[nodiscard]] bool takes_complex_split(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                       const GemmMode& mode) noexcept;

/// The real plane entries a complex product of this shape needs on the 3M route, for memory
/// planning: 0 when it would not take that route (parallel, or the gate fails), else
/// 3 · (k · (tm + tn) + tm · tn) with t = max(complex_split_tile, 1), tm = min(t, m),
/// tn = min(t, n). Allocates nothing; saturates instead of wrapping.
[[nodiscard]] std::uint64_t split_plane_entries(std::uint64_t m, std::uint64_t n,
                                                std::uint64_t k, bool parallel,
                                                const KernelSettings& kernels);

/// The product of the front end: dst (m × n) ← α·dst + β·(lhs · rhs) when `read_dst` is set,
/// else dst ← β·(lhs · rhs) without reading dst. lhs is m × k, rhs is k × n. Real scalars and
/// complex products that fail the 3M gate go to `kernel_gemm` with the mode's parallel flag;
/// the others to `complex_gemm_3m` with the mode's tile.
///
/// Preconditions: the blocks are valid for their sizes and strides, and dst shares no memory
/// with lhs or rhs. m, n, k, and the strides in use, fit the library's 32-bit indices.
/// Cost: 2·m·n·k flops (real), 8·m·n·k (complex kernel) or 6·m·n·k plus copies (3M). A serial
/// product runs on the calling thread; a parallel one on the current pool, the calling thread
/// taking part. Thread-safe: concurrent calls on disjoint destinations share nothing.
template <Scalar T>
void gemm(std::size_t m, std::size_t n, std::size_t k, StridedBlock<T> dst, bool read_dst,
          StridedBlock<const T> lhs, StridedBlock<const T> rhs, T alpha, T beta,
          const GemmMode& mode);

/// The matrix-multiply library's product with the same arguments as `gemm`, never the 3M route.
/// Serial: one single-threaded library call. Parallel: the destination is cut into a grid of
/// tiles that depends on (m, n, k) only, each tile one single-threaded library call with the
/// full inner dimension, run by `parallel::for_each` on the current pool. Blocks whose strides
/// the library cannot take (neither stride 1) are copied to column-major storage first.
template <Scalar T>
void kernel_gemm(std::size_t m, std::size_t n, std::size_t k, StridedBlock<T> dst, bool read_dst,
                 StridedBlock<const T> lhs, StridedBlock<const T> rhs, T alpha, T beta,
                 bool parallel);

/// The 3M product for complex scalars with real parts `R`, always serial, in square tiles of
/// edge `tile` (at least 1): per tile the real parts, imaginary parts and their sums of both
/// operands go to real planes, three real products T₁ = Aᵣ·Bᵣ, T₂ = Aᵢ·Bᵢ, T₃ = Aₛ·Bₛ give
/// p = (T₁ − T₂) + ((T₃ − T₁) − T₂)·i, and the destination entry becomes α·d + β·p (read) or
/// β·p. The planes live in the calling thread's plane buffer, taken out for the call and given
/// back after it; a buffer of at most 256 KiB stays for the next product.
template <class R>
    requires std::same_as<R, float> || std::same_as<R, double>
void complex_gemm_3m(std::size_t m, std::size_t n, std::size_t k,
                     StridedBlock<std::complex<R>> dst, bool read_dst,
                     StridedBlock<const std::complex<R>> lhs,
                     StridedBlock<const std::complex<R>> rhs, std::complex<R> alpha,
                     std::complex<R> beta, std::uint64_t tile);

namespace detail {

/// The destination tiles of a parallel product: `row_pieces` × `col_pieces` of them.
struct TileGrid {
    std::size_t row_pieces = 1;
    std::size_t col_pieces = 1;
};

/// The tile grid of a parallel m × n × k product; it depends on the shape alone.
[[nodiscard]] TileGrid tile_grid(std::size_t m, std::size_t n, std::size_t k) noexcept;

/// The capacity, in entries, of the plane buffer the calling thread keeps between 3M products
/// with real parts `R` (0 before the first one, or after one that needed more than 256 KiB).
template <class R>
    requires std::same_as<R, float> || std::same_as<R, double>
[[nodiscard]] std::size_t retained_plane_capacity() noexcept;

}  // namespace detail
}  // namespace tovek::dense
