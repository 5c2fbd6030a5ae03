#include "numeric/ldlt/bunch_kaufman.hpp"

// Restricted Bunch-Kaufman on one panel [k0, k1) of a front.
//
// Pivot choice at column k (all magnitudes 64-bit; maxima compare squares, ignore NaN and keep
// the earlier row on ties):
//   colmax = max_{k<i<k1} |a(i, k)|, attained first at row r (r = k when colmax = 0);
//   max(|a(k, k)|, colmax) = 0            → zero column: RankDeficient, or a lifted 1x1 pivot;
//   |a(k, k)| >= α·colmax                 → 1x1 at k;
//   rowmax = max of row/column r inside the panel block, excluding a(r, r) (>= colmax > 0);
//   |a(k, k)| >= α·colmax·(colmax/rowmax) → 1x1 at k;
//   |a(r, r)| >= α·rowmax                 → interchange k ↔ r, 1x1 at k;
//   otherwise                             → interchange k + 1 ↔ r, 2x2 on k, k + 1.
// A 1x1 pivot d makes multipliers l_i = a(i, k)/d and updates a(j, i) −= a(j, k)·l_i inside the
// panel block; a 2x2 block [[a, b], [b, c]] makes l1 = (c·x − b·y)/det, l2 = (a·y − b·x)/det for
// a row (x, y) and updates a(j, f) = (a(j, f) − a(j, k)·l1_f) − a(j, k + 1)·l2_f. Only the lower
// triangle of the panel block is updated per pivot; the rows below are brought up to date once,
// after the panel, by the blocked trailing application.
//
// Static pivoting keeps every pivot invertible: a 1x1 pivot below the floor becomes the floor
// with its sign or phase; a 2x2 block with |det| < thr = max(floor², 1e-14·M²) has
// s = max(floor, 1e-7·M) added to both diagonal entries, and if its determinant is still below
// thr one diagonal entry is raised further (see `raise_block`). D as stored is exactly what the
// panel's multipliers, the trailing application and the later D solve all divide by.

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

#include "numeric/ldlt/bk_detail.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"

namespace tovek::numeric::ldlt {
namespace {

using tovek::add;
using tovek::magnitude;
using tovek::mul;
using tovek::sub;

constexpr double singular_factor = 1e-14;  // 2x2 singularity test |det| <= 1e-14·M²
constexpr double shift_factor = 1e-7;      // 2x2 shift s = max(floor, 1e-7·M)

template <Scalar T>
struct Front {
    T* data;
    std::size_t ld;
    T* col(std::size_t j) const { return data + j * ld; }
    T& at(std::size_t i, std::size_t j) const { return data[j * ld + i]; }
};

/// The largest square offered so far and where it was first seen: a strictly larger square
/// replaces it, so ties keep the earlier entry and a NaN square never wins.
struct SquareMax {
    double best = 0.0;
    std::size_t where = 0;
    void offer(double sq, std::size_t at) {
        if (sq > best) {
            best = sq;
            where = at;
        }
    }
};

/// A value of 64-bit real parts converted to the scalar's precision.
template <Scalar T>
T narrow(std::complex<double> v) {
    using R = real_t<T>;
    if constexpr (tovek::is_complex_v<T>) return T(static_cast<R>(v.real()), static_cast<R>(v.imag()));
    else return static_cast<R>(v.real());
}

/// Raises one diagonal entry of a shifted 2x2 block whose determinant is still below `thr` in
/// modulus, and returns the determinant of the block as stored.
///
/// The entry e opposite the larger diagonal entry o (a on a tie) becomes e + δ with δ = thr / o
/// (64-bit, then rounded to the scalar), which adds thr to the determinant: a·c − b·b grows by
/// δ·o = thr. Where the scalar's rounding swallows that (a single-precision block whose
/// products are far larger than thr), δ is doubled until the rounded determinant reaches thr.
/// Storing the raised entry, rather than only adding thr to the determinant the multipliers use,
/// keeps one nonsingular block for every consumer: the trailing rows and the D solve divide by
/// the determinant of the stored block, which a bare det + thr would leave singular.
template <Scalar T>
T raise_block(T& a, T b, T& c, double thr) {
    const bool raise_a = magnitude(c) >= magnitude(a);
    T& e = raise_a ? a : c;
    const T o = raise_a ? c : a;
    const T e0 = e;
    const double ore = static_cast<double>(tovek::re(o));
    const double oim = static_cast<double>(tovek::im(o));
    const double n2 = ore * ore + oim * oim;
    std::complex<double> delta(thr * ore / n2, -(thr * oim / n2));
    T det = detail::det2(a, b, c);
    // Each round doubles the raise; 2100 rounds cover the whole exponent range of a double.
    for (int round = 0; round < 2100 && magnitude(det) < thr; ++round) {
        e = add(e0, narrow<T>(delta));
        det = detail::det2(a, b, c);
        delta *= 2.0;
    }
    return det;
}

/// Procedure A: the 1x1 pivot at k. Returns false on an exactly zero pivot without static
/// pivoting.
template <Scalar T>
bool pivot_1x1(Front<T> f, std::size_t k0, std::size_t k1, std::size_t k, std::size_t width,
               bool static_pivoting, double floor, T* diag, T* panel_l, std::size_t& perturbed) {
    using R = real_t<T>;
    T d = f.at(k, k);
    if (static_pivoting) {
        const double mag = magnitude(d);
        if (floor > mag) {  // strict; a NaN pivot is never lifted
            d = tovek::is_zero(d) ? tovek::from_real<T>(static_cast<R>(floor))
                                   : tovek::scale(d, floor / mag);  // sign or phase kept
            f.at(k, k) = d;
            ++perturbed;
        }
    } else if (tovek::is_zero(d)) {
        return false;  // a NaN pivot passes and propagates
    }
    diag[k] = d;
    if (k + 1 >= k1) return true;

    const T inv = detail::reciprocal(d);
    T* ck = f.col(k);
    T* lk = panel_l + (k - k0) * width;  // entry i − k0: L(i, k)
    for (std::size_t i = k + 1; i < k1; ++i) {
        // l = a(i, k)/d; column i: a(j, i) −= a(j, k)·l for j >= i, from the unscaled column k
        // (rows below i are scaled only after their own turn).
        const T l = mul(ck[i], inv);
        lk[i - k0] = l;
        if (!tovek::is_zero(l)) {
            T* ci = f.col(i);
            for (std::size_t j = i; j < k1; ++j) ci[j] = sub(ci[j], mul(ck[j], l));
        }
        ck[i] = l;  // a(i, k)·inv: the scaled pivot column
    }
    return true;
}

/// Procedure B: the 2x2 pivot on k, k + 1. Returns false on a singular block without static
/// pivoting.
template <Scalar T>
bool pivot_2x2(Front<T> f, std::size_t k0, std::size_t k1, std::size_t k, std::size_t width,
               bool static_pivoting, double floor, T* diag, T* offdiag, std::uint8_t* two_by_two,
               T* mult0, T* mult1, T* panel_l, std::size_t& perturbed) {
    using R = real_t<T>;
    T a = f.at(k, k);
    const T b = f.at(k + 1, k);
    T c = f.at(k + 1, k + 1);
    T det = detail::det2(a, b, c);
    const double big = std::fmax(std::fmax(magnitude(a), magnitude(c)), magnitude(b));
    const double th = (big * singular_factor) * big;
    if (static_pivoting) {
        const double thr = std::fmax(floor * floor, th);
        if (magnitude(det) < thr) {
            const double s = std::fmax(floor, big * shift_factor);
            const T shift = tovek::from_real<T>(static_cast<R>(s));  // real parts only
            a = add(a, shift);
            c = add(c, shift);
            det = detail::det2(a, b, c);
            if (magnitude(det) < thr) det = raise_block(a, b, c, thr);
            ++perturbed;  // one count per block
        }
    } else if (magnitude(det) <= th) {
        return false;  // a NaN determinant passes and propagates
    }
    diag[k] = a;
    offdiag[k] = b;
    diag[k + 1] = c;
    two_by_two[k] = 1;
    if (k + 2 >= k1) return true;

    const T idet = detail::reciprocal(det);
    T* ck = f.col(k);
    T* ck1 = f.col(k + 1);
    T* l0 = panel_l + (k - k0) * width;
    T* l1col = panel_l + (k + 1 - k0) * width;
    for (std::size_t i = k + 2; i < k1; ++i) {
        const T x = ck[i];
        const T y = ck1[i];
        const T l1 = mul(sub(mul(c, x), mul(b, y)), idet);
        const T l2 = mul(sub(mul(a, y), mul(b, x)), idet);
        mult0[i] = l1;
        mult1[i] = l2;
        l0[i - k0] = l1;
        l1col[i - k0] = l2;
        // Column i from the unscaled pivot columns; no multiplier is skipped.
        T* ci = f.col(i);
        for (std::size_t j = i; j < k1; ++j) ci[j] = sub(sub(ci[j], mul(ck[j], l1)), mul(ck1[j], l2));
        ck[i] = l1;
        ck1[i] = l2;
    }
    return true;
}

/// The interchange of `swap_sym_lower_bounded` in the columns from `left` on: the columns
/// j < left keep rows i and r as they are (`left` <= i).
template <Scalar T>
void swap_from(T* a, std::size_t ld, std::size_t i, std::size_t r, std::size_t end,
               std::size_t left) {
    T* ci = a + i * ld;
    T* cr = a + r * ld;
    for (std::size_t j = r + 1; j < end; ++j) std::swap(ci[j], cr[j]);
    for (std::size_t j = i + 1; j < r; ++j) std::swap(ci[j], a[j * ld + r]);
    std::swap(ci[i], cr[r]);
    for (std::size_t j = left; j < i; ++j) std::swap(a[j * ld + i], a[j * ld + r]);
}

// Columns per block of the deferred interchanges: the rows a block's interchanges touch stay in
// cache from one interchange to the next.
constexpr std::size_t left_block = 32;

// Columns per piece of the deferred interchanges when the trailing rows run on the pool.
constexpr std::size_t left_piece = 512;

// Pieces of trailing rows on the pool: about this many per worker, each a multiple of
// `row_piece_unit` rows (the trailing application's row tile).
constexpr std::size_t row_pieces_per_worker = 4;
constexpr std::size_t row_piece_unit = 64;

/// The interchanges of the pivot steps [k0, k_end) of a panel, in step order, in the rows of
/// the columns [c0, c1) left of them: the interchange of step t (partner ipiv[t − k0], moved
/// position t + flag[t]) in every column j < t. The panel step leaves these rows alone while it
/// pivots, as no later step reads a column left of its own; done here they give the same
/// values as an exchange at each step, with one pass over each column instead of one strided
/// walk across the front per interchange.
template <Scalar T>
void swap_left_rows(Front<T> f, std::size_t k0, std::size_t k_end, const std::size_t* ipiv,
                    const std::uint8_t* flag, std::size_t c0, std::size_t c1) {
    for (std::size_t b0 = c0; b0 < c1; b0 += left_block) {
        const std::size_t b1 = std::min(c1, b0 + left_block);
        for (std::size_t t = std::max(k0, b0 + 1); t < k_end; ++t) {
            const std::size_t r = ipiv[t - k0];
            if (r == no_interchange) continue;
            const std::size_t moved = t + flag[t];
            const std::size_t last = std::min(b1, t);
            for (std::size_t j = b0; j < last; ++j) std::swap(f.at(moved, j), f.at(r, j));
        }
    }
}

}  // namespace

template <Scalar T>
void swap_sym_lower_bounded(std::span<T> front, std::size_t ld, std::size_t i, std::size_t r,
                            std::size_t end) {
    TOVEK_ASSERT(i < r && r < end && end <= ld && front.size() >= (r + 1) * ld,
                 "positions inside the front, i < r < end");
    swap_from(front.data(), ld, i, r, end, 0);
}

template <Scalar T>
Result<std::size_t> ll_bk_panel_step(
    std::span<T> front, std::size_t ld, std::size_t k0, std::size_t k1, double alpha,
    double floor, std::size_t width, bool static_pivoting, std::uint64_t par_threshold,
    std::uint64_t trailing_block, std::span<T> diag, std::span<T> offdiag,
    std::span<std::uint8_t> two_by_two, std::span<std::size_t> local_perm, std::span<T> mult0,
    std::span<T> mult1, std::span<std::size_t> ipiv, std::span<T> panel_l,
    supernodal::ScratchPool<Vec<T>>& vec_pool) {
    TOVEK_ASSERT(k0 < k1 && k1 <= ld && front.size() >= k1 * ld, "a panel inside the front");
    TOVEK_ASSERT(diag.size() >= k1 && offdiag.size() >= k1 && two_by_two.size() >= k1,
                 "D is indexed by front column");
    TOVEK_ASSERT(local_perm.size() >= ld && mult0.size() >= k1 && mult1.size() >= k1,
                 "row buffers cover the panel");
    TOVEK_ASSERT(width >= k1 - k0 && ipiv.size() >= k1 - k0 && panel_l.size() >= width * (k1 - k0),
                 "panel buffers cover the panel");

    const Front<T> f{front.data(), ld};
    std::fill(ipiv.begin(), ipiv.end(), no_interchange);
    std::size_t perturbed = 0;

    std::size_t k = k0;
    while (k < k1) {
        SquareMax col;
        col.where = k;
        for (std::size_t i = k + 1; i < k1; ++i) col.offer(detail::square(f.at(i, k)), i);
        const double colmax = std::sqrt(col.best);
        const std::size_t r = col.where;
        const double akk = magnitude(f.at(k, k));

        bool two = false;
        bool interchange = false;  // interchange of k (1x1) or k + 1 (2x2) with r
        if (std::fmax(akk, colmax) == 0.0) {
            // Zero column within the panel (a NaN diagonal counts as zero here).
            if (!static_pivoting) return fail(TovekError::rank_deficient());
        } else {
            const double p = alpha * colmax;
            if (!(akk >= p)) {
                SquareMax row;
                for (std::size_t j = k; j < r; ++j) row.offer(detail::square(f.at(r, j)), j);
                for (std::size_t j = r + 1; j < k1; ++j) row.offer(detail::square(f.at(j, r)), j);
                const double rowmax = std::sqrt(row.best);  // >= colmax > 0
                if (akk >= p * (colmax / rowmax)) {
                    // 1x1 at k
                } else if (magnitude(f.at(r, r)) >= alpha * rowmax) {
                    interchange = true;
                } else {
                    two = true;
                    interchange = true;
                }
            }
        }

        // The rows of the columns left of k follow the interchanges after the pivot loop
        // (`swap_left_rows`); a 2x2 block's first column k is still being pivoted and follows
        // its own interchange here.
        const std::size_t moved = two ? k + 1 : k;
        if (interchange && r != moved) {
            swap_from(front.data(), ld, moved, r, k1, k);
            std::swap(local_perm[moved], local_perm[r]);
            ipiv[k - k0] = r;
        }

        const bool taken =
            two ? pivot_2x2(f, k0, k1, k, width, static_pivoting, floor, diag.data(),
                            offdiag.data(), two_by_two.data(), mult0.data(), mult1.data(),
                            panel_l.data(), perturbed)
                : pivot_1x1(f, k0, k1, k, width, static_pivoting, floor, diag.data(),
                            panel_l.data(), perturbed);
        if (!taken) {
            // The pivots taken so far, and this step's interchange, reach the left columns
            // before the failure returns, as they would have step by step.
            swap_left_rows(f, k0, k, ipiv.data(), two_by_two.data(), 0, k);
            if (interchange && r != moved)
                for (std::size_t j = 0; j < k; ++j) std::swap(f.at(moved, j), f.at(r, j));
            return fail(TovekError::rank_deficient());
        }
        k += two ? 2 : 1;
    }

    // The left columns' rows [k0, k1) and the rows below k1 of the panel's columns are apart:
    // the interchanges there and the trailing rows may run side by side.
    const bool any_interchange =
        std::any_of(ipiv.begin(), ipiv.begin() + static_cast<std::ptrdiff_t>(k1 - k0),
                    [](std::size_t p) { return p != no_interchange; });
    const auto left = [&](std::size_t c0, std::size_t c1) {
        swap_left_rows(f, k0, k1, ipiv.data(), two_by_two.data(), c0, c1);
    };
    const std::size_t pw = k1 - k0;
    const std::size_t below = ld - k1;
    const auto rows = [&](std::size_t lo, std::size_t hi) {
        auto scratch = vec_pool.take();
        apply_bk_panel_trailing<T>(front, ld, k0, k1, diag, offdiag, two_by_two, ipiv, panel_l,
                                   width, lo, hi, trailing_block, *scratch);
    };
    if (below == 0 ||
        detail::saturating_mul(detail::saturating_mul(pw, below), pw) < par_threshold) {
        if (any_interchange) left(0, k1);
        if (below > 0) rows(k1, ld);
    } else {
        // About `row_pieces_per_worker` pieces of rows per worker, whole tiles of
        // `row_piece_unit` rows, so that a look-ahead step whose workers are busy with the
        // update beside it does not wait for one late large piece; the left columns in pieces
        // of `left_piece` columns. Each row's bits do not depend on the piece that holds it.
        const std::size_t t = std::max<std::size_t>(parallel::threads(), 1);
        const std::size_t want = (below + t * row_pieces_per_worker - 1) / (t * row_pieces_per_worker);
        const std::size_t chunk =
            std::max<std::size_t>((want + row_piece_unit - 1) / row_piece_unit, 1) * row_piece_unit;
        const std::size_t row_pieces = (below + chunk - 1) / chunk;
        const std::size_t left_pieces = any_interchange ? (k1 + left_piece - 1) / left_piece : 0;
        parallel::isolated([&] {
            parallel::for_each(row_pieces + left_pieces, 1, [&](std::size_t piece) {
                if (piece >= row_pieces) {
                    const std::size_t c0 = (piece - row_pieces) * left_piece;
                    left(c0, std::min(k1, c0 + left_piece));
                    return;
                }
                const std::size_t start = k1 + piece * chunk;
                const std::size_t lo = std::min(start, ld);
                const std::size_t hi = std::min(lo + chunk, ld);
                if (start >= hi) return;
                rows(lo, hi);
            });
        });
    }
    return perturbed;
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template void swap_sym_lower_bounded<T>(std::span<T>, std::size_t, std::size_t,           \
        std::size_t, std::size_t);                                                            \
    template Result<std::size_t> ll_bk_panel_step<T>(std::span<T>, std::size_t, std::size_t,  \
        std::size_t, double, double, std::size_t, bool, std::uint64_t, std::uint64_t,         \
        std::span<T>, std::span<T>, std::span<std::uint8_t>, std::span<std::size_t>,          \
        std::span<T>, std::span<T>, std::span<std::size_t>, std::span<T>,                     \
        supernodal::ScratchPool<Vec<T>>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
