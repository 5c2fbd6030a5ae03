// The dense product front end on a single-threaded BLAS.
//
// Mapping onto column-major BLAS. The library sees column-major matrices only, each operand
// either as stored ('N', element (i, j) at i + j·ld) or transposed ('T', at j + i·ld):
//   - an operand with row stride 1 is 'N' with ld = column stride;
//   - an operand with column stride 1 is 'T' with ld = row stride;
//   - a destination with column stride 1 (row-major) turns the whole product around:
//     Cᵀ = Bᵀ·Aᵀ is column-major with ld = row stride;
//   - when a block has one row (or one column), the stride along it is never used and is
//     normalised, so every such block maps without a copy;
//   - anything else (neither stride 1, or a leading dimension the 32-bit index cannot hold)
//     is copied to column-major storage first; no caller produces such blocks today.
// Scaling: ours is dst ← α·dst + β·(A·B), BLAS's C ← alpha·(A·B) + beta·C, so BLAS gets
// alpha = β and beta = α, or beta = 0 when the destination is not read: BLAS then writes the
// product over C without reading it, so a NaN left in the destination cannot leak. A read
// destination with α = 0 is the one case where BLAS would skip C although ours reads it
// (0·NaN is NaN): C is multiplied by α first and BLAS gets beta = 1, which adds exactly.
//
// Threads: the library is limited to one thread at first use. Its own threads would compete
// with the pools' workers; parallelism comes from the destination tiles instead, run by
// `parallel::for_each`. Concurrent single-threaded calls from many threads are safe in the
// library (its buffer pool is locked), which the tests check against serial bits.

#include "dense/gemm_backend.hpp"

#include <algorithm>
#include <climits>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include <cblas.h>
#include <mimalloc.h>

#include "error.hpp"
#include "parallel/loops.hpp"
#include "vec.hpp"

namespace tovek::dense {
namespace {

using u128 = unsigned __int128;

/// Limits the library to one thread, once per process, before its first product.
void ensure_single_threaded_library() {
    static const bool limited = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)limited;
}

// ---- the library's four entry points ----------------------------------------------------

void library_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
                  float alpha, const float* a, blasint lda, const float* b, blasint ldb,
                  float beta, float* c, blasint ldc) {
    cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void library_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
                  double alpha, const double* a, blasint lda, const double* b, blasint ldb,
                  double beta, double* c, blasint ldc) {
    cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
template <class R>
void library_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
                  std::complex<R> alpha, const std::complex<R>* a, blasint lda,
                  const std::complex<R>* b, blasint ldb, std::complex<R> beta,
                  std::complex<R>* c, blasint ldc) {
    if constexpr (std::same_as<R, float>)
        cblas_cgemm(CblasColMajor, ta, tb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
    else
        cblas_zgemm(CblasColMajor, ta, tb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc);
}

// ---- strides ------------------------------------------------------------------------------

constexpr std::ptrdiff_t max_index = INT_MAX;

template <class T>
StridedBlock<T> transposed(StridedBlock<T> b) noexcept {
    return {b.data, b.row_stride, b.col_stride};
}

/// The block with the stride along a one-row or one-column extent replaced by one that lets
/// BLAS take it as it is: that stride addresses no element, so any value is correct. One row:
/// row stride 1 ('N'). One column: column stride rows ('N') when the rows are contiguous,
/// else 1 ('T' with ld = row stride).
template <class T>
StridedBlock<T> normalised(StridedBlock<T> b, std::size_t rows, std::size_t cols) noexcept {
    if (rows <= 1) b.row_stride = 1;
    if (cols <= 1)
        b.col_stride =
            b.row_stride == 1 ? std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(rows), 1) : 1;
    return b;
}

/// True when the (normalised) block is column-major with a leading dimension BLAS accepts.
template <class T>
bool column_major(StridedBlock<T> b, std::size_t rows) noexcept {
    return b.row_stride == 1 && b.col_stride >= std::max<std::ptrdiff_t>(rows, 1) &&
           b.col_stride <= max_index;
}

/// An operand as BLAS takes it.
template <class T>
struct LibraryOperand {
    const T* data;
    CBLAS_TRANSPOSE op;
    blasint ld;
};

/// The operand as 'N' or 'T' without a copy, or nothing when its strides allow neither.
template <class T>
bool as_operand(StridedBlock<const T> b, std::size_t rows, std::size_t cols,
                LibraryOperand<T>& out) noexcept {
    b = normalised(b, rows, cols);
    if (column_major(b, rows)) {
        out = {b.data, CblasNoTrans, static_cast<blasint>(b.col_stride)};
        return true;
    }
    if (column_major(transposed(b), cols)) {
        out = {b.data, CblasTrans, static_cast<blasint>(b.row_stride)};
        return true;
    }
    return false;
}

/// A column-major copy of a rows × cols block, leading dimension max(rows, 1).
template <class T>
Vec<T> packed(StridedBlock<const T> b, std::size_t rows, std::size_t cols) {
    Vec<T> out(rows * cols);
    for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t i = 0; i < rows; ++i)
            out[i + j * rows] = b.data[static_cast<std::ptrdiff_t>(i) * b.row_stride +
                                       static_cast<std::ptrdiff_t>(j) * b.col_stride];
    return out;
}

/// One single-threaded library product with the front end's arguments (m, n >= 1).
template <Scalar T>
void library_product(std::size_t m, std::size_t n, std::size_t k, StridedBlock<T> dst,
                     bool read_dst, StridedBlock<const T> lhs, StridedBlock<const T> rhs,
                     T alpha, T beta) {
    TOVEK_CHECK(m <= INT_MAX && n <= INT_MAX && k <= INT_MAX,
                "a dense product fits the matrix-multiply library's 32-bit sizes");
    dst = normalised(dst, m, n);
    if (!column_major(dst, m)) {
        if (column_major(transposed(dst), n)) {
            // Row-major destination: Cᵀ = Bᵀ·Aᵀ, column-major.
            library_product(n, m, k, transposed(dst), read_dst, transposed(rhs),
                            transposed(lhs), alpha, beta);
            return;
        }
        Vec<T> tmp = read_dst ? packed(StridedBlock<const T>{dst.data, dst.col_stride,
                                                             dst.row_stride},
                                       m, n)
                              : Vec<T>(m * n);
        library_product(m, n, k, StridedBlock<T>{tmp.data(), static_cast<std::ptrdiff_t>(m), 1},
                        read_dst, lhs, rhs, alpha, beta);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < m; ++i)
                dst.data[static_cast<std::ptrdiff_t>(i) * dst.row_stride +
                         static_cast<std::ptrdiff_t>(j) * dst.col_stride] = tmp[i + j * m];
        return;
    }
    LibraryOperand<T> a{};
    LibraryOperand<T> b{};
    Vec<T> a_copy;
    Vec<T> b_copy;
    if (!as_operand(lhs, m, k, a)) {
        a_copy = packed(lhs, m, k);
        a = {a_copy.data(), CblasNoTrans, static_cast<blasint>(std::max<std::size_t>(m, 1))};
    }
    if (!as_operand(rhs, k, n, b)) {
        b_copy = packed(rhs, k, n);
        b = {b_copy.data(), CblasNoTrans, static_cast<blasint>(std::max<std::size_t>(k, 1))};
    }
    T c_factor = read_dst ? alpha : T{};
    if (read_dst && tovek::is_zero(alpha)) {
        // BLAS never reads C for beta = 0; α·dst must still turn a NaN or an infinity into NaN.
        for (std::size_t j = 0; j < n; ++j) {
            T* col = dst.data + static_cast<std::ptrdiff_t>(j) * dst.col_stride;
            for (std::size_t i = 0; i < m; ++i) col[i] = tovek::mul(alpha, col[i]);
        }
        c_factor = tovek::one<T>();
    }
    ensure_single_threaded_library();
    library_gemm(a.op, b.op, static_cast<blasint>(m), static_cast<blasint>(n),
                 static_cast<blasint>(k), beta, a.data, a.ld, b.data, b.ld, c_factor, dst.data,
                 static_cast<blasint>(dst.col_stride));
}

// ---- the tile grid of a parallel product ----------------------------------------------------

// The grid is cut from the shape alone, so a parallel product has the same bits on every pool.
// Tiles are halved until there are 64 of them (enough for every worker of pools up to 16 with
// room to balance), an edge would drop below 32, or a tile would hold fewer than 2^20
// multiply-adds (some 20-40 µs of one core, far above a task's cost). Columns are halved
// unless the tile is more than twice as tall as wide: a tile of whole columns of a
// column-major destination writes contiguous memory and lets the library's kernel run its
// longest row loops (a 200 x 5000 destination runs about a third faster as 1 x 64 tiles than
// as 2 x 32).
constexpr std::size_t grid_target_tiles = 64;
constexpr std::size_t grid_min_edge = 32;
constexpr u128 grid_min_tile_work = u128{1} << 20;

/// The first index of piece `i` of `pieces` over 0..extent: an even share rounded down to a
/// multiple of 8, so tiles start on whole vector widths. Pieces of at least 32 indices
/// (what the grid ensures) keep at least 25 after the rounding.
std::size_t piece_start(std::size_t extent, std::size_t pieces, std::size_t i) noexcept {
    if (i >= pieces) return extent;
    return (i * extent / pieces) & ~std::size_t{7};
}

template <class T>
StridedBlock<T> offset(StridedBlock<T> b, std::size_t i, std::size_t j) noexcept {
    b.data += static_cast<std::ptrdiff_t>(i) * b.row_stride +
              static_cast<std::ptrdiff_t>(j) * b.col_stride;
    return b;
}

// ---- the 3M route's plane buffer ----------------------------------------------------------

/// Plane buffers kept between products: at most this many bytes.
constexpr std::size_t plane_keep_bytes = 262144;

/// The core's mimalloc allocator, except that a growing array leaves its new entries uninitialised:
/// every plane entry is written before it is read, so zeroing megabytes of planes per product
/// would be pure cost.
template <class R>
struct PlaneAllocator : MiAllocator<R> {
    using value_type = R;
    template <class U>
    struct rebind {
        using other = PlaneAllocator<U>;
    };
    PlaneAllocator() noexcept = default;
    template <class U>
    PlaneAllocator(const PlaneAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class R>
using Planes = std::vector<R, PlaneAllocator<R>>;

template <class R>
Planes<R>& plane_slot() noexcept {
    thread_local Planes<R> slot;
    return slot;
}

/// Saturating u128 arithmetic for the gate and the plane count.
u128 mul_sat(u128 a, u128 b) noexcept {
    u128 r = 0;
    return __builtin_mul_overflow(a, b, &r) ? ~u128{0} : r;
}
u128 add_sat(u128 a, u128 b) noexcept {
    u128 r = 0;
    return __builtin_add_overflow(a, b, &r) ? ~u128{0} : r;
}

/// 3 · (k · (tm + tn) + tm · tn), saturated.
u128 plane_entries(u128 tm, u128 tn, u128 k) noexcept {
    return mul_sat(3, add_sat(mul_sat(k, add_sat(tm, tn)), mul_sat(tm, tn)));
}

/// Splits the rows × cols block `src` into its real parts, imaginary parts and their sums, three
/// column-major planes with leading dimension `rows`. Reads along whichever stride is 1.
template <class R>
void split_planes(StridedBlock<const std::complex<R>> src, std::size_t rows, std::size_t cols,
                  R* re, R* im, R* sum) noexcept {
    // A complex array is an array of (real, imaginary) pairs of R.
    const R* base = reinterpret_cast<const R*>(src.data);
    const std::ptrdiff_t rs = 2 * src.row_stride;
    const std::ptrdiff_t cs = 2 * src.col_stride;
    const auto one = [&](std::size_t i, std::size_t j) {
        const R* z =
            base + static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j) * cs;
        const std::size_t q = i + j * rows;
        re[q] = z[0];
        im[q] = z[1];
        sum[q] = z[0] + z[1];
    };
    if (src.row_stride == 1) {  // contiguous columns: the loop the compiler vectorises
        for (std::size_t j = 0; j < cols; ++j) {
            const R* z = base + static_cast<std::ptrdiff_t>(j) * cs;
            R* const col_re = re + j * rows;
            R* const col_im = im + j * rows;
            R* const col_sum = sum + j * rows;
            for (std::size_t i = 0; i < rows; ++i) {
                col_re[i] = z[2 * i];
                col_im[i] = z[2 * i + 1];
                col_sum[i] = z[2 * i] + z[2 * i + 1];
            }
        }
    } else if (src.col_stride == 1) {  // contiguous rows: read along them
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) one(i, j);
    } else {
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t i = 0; i < rows; ++i) one(i, j);
    }
}

/// The last step of a 3M tile: with p = (T₁ − T₂) + ((T₃ − T₁) − T₂)·i for each entry (planes
/// column-major, leading dimension `rows`), d ← α·d + β·p when `read`, else d ← β·p, every
/// product rounded before its sum, in the grouping written below.
template <class R>
void combine_planes(StridedBlock<std::complex<R>> dst, std::size_t rows, std::size_t cols,
                    const R* t1, const R* t2, const R* t3, bool read, std::complex<R> alpha,
                    std::complex<R> beta) noexcept {
    const R ar = alpha.real(), ai = alpha.imag(), br = beta.real(), bi = beta.imag();
    R* const base = reinterpret_cast<R*>(dst.data);
    const std::ptrdiff_t rs = 2 * dst.row_stride;
    const std::ptrdiff_t cs = 2 * dst.col_stride;
    for (std::size_t j = 0; j < cols; ++j) {
        R* const col = base + static_cast<std::ptrdiff_t>(j) * cs;
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t q = i + j * rows;
            const R p_re = t1[q] - t2[q];
            const R p_im = (t3[q] - t1[q]) - t2[q];
            R* const d = col + static_cast<std::ptrdiff_t>(i) * rs;
            if (read) {
                const R d_re = d[0], d_im = d[1];
                d[0] = (ar * d_re - ai * d_im) + (br * p_re - bi * p_im);
                d[1] = (d_re * ai + d_im * ar) + (p_re * bi + p_im * br);
            } else {
                d[0] = br * p_re - bi * p_im;
                d[1] = p_re * bi + p_im * br;
            }
        }
    }
}

}  // namespace

GemmMode::GemmMode(bool parallel, std::uint64_t threads,
                   const KernelSettings& kernels) noexcept
    : parallel(parallel),
      threads(threads),
      complex_split_min_ratio(kernels.complex_split_min_ratio),
      complex_split_tile(std::max<std::uint64_t>(kernels.complex_split_tile, 1)) {}

bool takes_complex_split(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                         const GemmMode& mode) noexcept {
    if (mode.parallel) return false;
    // m·n·k ≥ (m·n + k·(m + n)) · ratio; exact up to 2^128, saturating beyond.
    const u128 madds = mul_sat(mul_sat(m, n), k);
    const u128 entries = add_sat(mul_sat(m, n), mul_sat(k, add_sat(m, n)));
    return madds >= mul_sat(entries, mode.complex_split_min_ratio);
}

std::uint64_t split_plane_entries(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                  bool parallel,
                                  const KernelSettings& kernels) {
    const GemmMode mode(parallel, 0, kernels);
    if (!takes_complex_split(m, n, k, mode)) return 0;
    const std::uint64_t t = mode.complex_split_tile;
    const u128 entries = plane_entries(std::min(t, m), std::min(t, n), k);
    return entries > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(entries);
}

template <Scalar T>
void kernel_gemm(std::size_t m, std::size_t n, std::size_t k, StridedBlock<T> dst, bool read_dst,
                 StridedBlock<const T> lhs, StridedBlock<const T> rhs, T alpha, T beta,
                 bool parallel) {
    if (m == 0 || n == 0) return;
    const detail::TileGrid grid = parallel ? detail::tile_grid(m, n, k) : detail::TileGrid{};
    const std::size_t tiles = grid.row_pieces * grid.col_pieces;
    if (tiles == 1) {
        library_product(m, n, k, dst, read_dst, lhs, rhs, alpha, beta);
        return;
    }
    // Tile t covers row piece t mod row_pieces and column piece t / row_pieces, with the
    // whole inner dimension: every destination entry is one library call's result.
    parallel::for_each(tiles, 1, [&](std::size_t t) {
        const std::size_t ip = t % grid.row_pieces;
        const std::size_t jp = t / grid.row_pieces;
        const std::size_t i0 = piece_start(m, grid.row_pieces, ip);
        const std::size_t i1 = piece_start(m, grid.row_pieces, ip + 1);
        const std::size_t j0 = piece_start(n, grid.col_pieces, jp);
        const std::size_t j1 = piece_start(n, grid.col_pieces, jp + 1);
        library_product(i1 - i0, j1 - j0, k, offset(dst, i0, j0), read_dst, offset(lhs, i0, 0),
                        offset(rhs, 0, j0), alpha, beta);
    });
}

template <Scalar T>
void gemm(std::size_t m, std::size_t n, std::size_t k, StridedBlock<T> dst, bool read_dst,
          StridedBlock<const T> lhs, StridedBlock<const T> rhs, T alpha, T beta,
          const GemmMode& mode) {
    if constexpr (tovek::is_complex_v<T>) {
        if (takes_complex_split(m, n, k, mode)) {
            complex_gemm_3m(m, n, k, dst, read_dst, lhs, rhs, alpha, beta,
                            mode.complex_split_tile);
            return;
        }
    }
    kernel_gemm(m, n, k, dst, read_dst, lhs, rhs, alpha, beta, mode.parallel);
}

template <class R>
    requires std::same_as<R, float> || std::same_as<R, double>
void complex_gemm_3m(std::size_t m, std::size_t n, std::size_t k,
                     StridedBlock<std::complex<R>> dst, bool read_dst,
                     StridedBlock<const std::complex<R>> lhs,
                     StridedBlock<const std::complex<R>> rhs, std::complex<R> alpha,
                     std::complex<R> beta, std::uint64_t tile) {
    if (m == 0 || n == 0) return;
    TOVEK_CHECK(m <= INT_MAX && n <= INT_MAX && k <= INT_MAX,
                "a dense product fits the matrix-multiply library's 32-bit sizes");
    const std::size_t t = static_cast<std::size_t>(std::max<std::uint64_t>(tile, 1));
    const std::size_t tm0 = std::min(t, m);
    const std::size_t tn0 = std::min(t, n);

    // 1-2. Take the buffer out (the slot keeps an empty one) and extend it to E entries
    //      (left uninitialised: see PlaneAllocator).
    Planes<R> planes = std::exchange(plane_slot<R>(), Planes<R>{});
    const u128 need = plane_entries(tm0, tn0, k);
    if (need > planes.max_size()) throw std::bad_alloc();
    const auto entries = static_cast<std::size_t>(need);
    if (planes.size() < entries) {
        if (entries > planes.capacity())
            planes.reserve(std::max(2 * planes.capacity(), entries));
        planes.resize(entries);
    }

    // 3. Regions: three left planes tm × k (ld tm), three right planes k × tn (ld k), three
    //    product planes tm × tn (ld tm); each plane sized for the first (largest) tile.
    R* const left = planes.data();
    R* const right = left + 3 * tm0 * k;
    R* const product = right + 3 * k * tn0;
    const std::size_t ldb = std::max<std::size_t>(k, 1);

    ensure_single_threaded_library();
    for (std::size_t j0 = 0; j0 < n;) {
        const std::size_t tn = std::min(t, n - j0);
        // 4.1 Bᵣ, Bᵢ, Bₛ = Bᵣ + Bᵢ of columns j0 .. j0 + tn − 1.
        R* const b_re = right;
        R* const b_im = right + k * tn0;
        R* const b_sum = right + 2 * k * tn0;
        split_planes(offset(rhs, 0, j0), k, tn, b_re, b_im, b_sum);
        for (std::size_t i0 = 0; i0 < m;) {
            const std::size_t tm = std::min(t, m - i0);
            // 4.2.1 Aᵣ, Aᵢ, Aₛ of rows i0 .. i0 + tm − 1, split again for every column tile.
            R* const a_re = left;
            R* const a_im = left + tm0 * k;
            R* const a_sum = left + 2 * tm0 * k;
            split_planes(offset(lhs, i0, 0), tm, k, a_re, a_im, a_sum);
            // 4.2.2 T₁ = Aᵣ·Bᵣ, T₂ = Aᵢ·Bᵢ, T₃ = Aₛ·Bₛ, each written over its plane.
            R* const t1 = product;
            R* const t2 = product + tm0 * tn0;
            R* const t3 = product + 2 * tm0 * tn0;
            const auto real_product = [&](const R* a, const R* b, R* c) {
                library_gemm(CblasNoTrans, CblasNoTrans, static_cast<blasint>(tm),
                             static_cast<blasint>(tn), static_cast<blasint>(k), R{1}, a,
                             static_cast<blasint>(tm), b, static_cast<blasint>(ldb), R{0}, c,
                             static_cast<blasint>(tm));
            };
            real_product(a_re, b_re, t1);
            real_product(a_im, b_im, t2);
            real_product(a_sum, b_sum, t3);
            // 4.2.3 d ← α·d + β·p or d ← β·p.
            combine_planes(offset(dst, i0, j0), tm, tn, t1, t2, t3, read_dst, alpha, beta);
            i0 += tm;
        }
        j0 += tn;
    }

    // 5. Give the buffer back: kept when it holds at most 256 KiB and more than the slot's.
    Planes<R>& slot = plane_slot<R>();
    if (planes.capacity() * sizeof(R) <= plane_keep_bytes && planes.capacity() > slot.capacity())
        slot = std::move(planes);
}

namespace detail {

TileGrid tile_grid(std::size_t m, std::size_t n, std::size_t k) noexcept {
    TileGrid g;
    while (g.row_pieces * g.col_pieces < grid_target_tiles) {
        const std::size_t tm = m / g.row_pieces;
        const std::size_t tn = n / g.col_pieces;
        const bool rows_ok =
            tm / 2 >= grid_min_edge && u128{tm / 2} * tn * k >= grid_min_tile_work;
        const bool cols_ok =
            tn / 2 >= grid_min_edge && u128{tm} * (tn / 2) * k >= grid_min_tile_work;
        if (cols_ok && (!rows_ok || 2 * tn >= tm)) g.col_pieces *= 2;
        else if (rows_ok) g.row_pieces *= 2;
        else break;
    }
    return g;
}

template <class R>
    requires std::same_as<R, float> || std::same_as<R, double>
std::size_t retained_plane_capacity() noexcept {
    return plane_slot<R>().capacity();
}

template std::size_t retained_plane_capacity<float>() noexcept;
template std::size_t retained_plane_capacity<double>() noexcept;

}  // namespace detail

// Explicit instantiations: the four scalars, and the two real part types of the 3M route.
using Size = std::size_t;
using C64 = std::complex<float>;
using C128 = std::complex<double>;
#define TOVEK_INSTANTIATE(T)                                                                   \
    template void gemm(Size, Size, Size, StridedBlock<T>, bool, StridedBlock<const T>,         \
                       StridedBlock<const T>, T, T, const GemmMode&);                          \
    template void kernel_gemm(Size, Size, Size, StridedBlock<T>, bool, StridedBlock<const T>,  \
                              StridedBlock<const T>, T, T, bool);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE
template void complex_gemm_3m(Size, Size, Size, StridedBlock<C64>, bool, StridedBlock<const C64>,
                              StridedBlock<const C64>, C64, C64, std::uint64_t);
template void complex_gemm_3m(Size, Size, Size, StridedBlock<C128>, bool, StridedBlock<const C128>,
                              StridedBlock<const C128>, C128, C128, std::uint64_t);

}  // namespace tovek::dense
