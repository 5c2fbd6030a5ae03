#include "numeric/ldlt/cdiv.hpp"

// Left-to-right panels [F, G) of width w over the ncol fully-summed columns. After the panel
// step, the rows below the panel (I = nrow − G of them) hold L, already solved with D; with
// l = those rows (I × h) and ld = l·D (h = G − F), the later columns receive
//     F[G + r, G + j] −= Σ_t ld[r, t]·l[j, t]     for r >= j,
// the lower trapezoid of ld·lᵀ. With look-ahead, the next panel's N columns get this update
// first, then the next panel step (which touches only columns < ay = G + N and the rows of
// earlier columns through interchanges) runs beside the update of the columns from ay on, which
// reads only l and ld and writes only those columns: the two tasks share nothing. Every entry
// receives the panels' updates in panel order in both modes.

#include <algorithm>
#include <complex>
#include <limits>

#include "dense/wide_vectors.hpp"
#include "memory.hpp"
#include "numeric/ldlt/bk_detail.hpp"
#include "numeric/ldlt/bunch_kaufman.hpp"
#include "numeric/ldlt/lower_tile_gemm.hpp"
#include "parallel/fork_join.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"

namespace tovek::numeric::ldlt {
namespace {

using tovek::add;
using tovek::mul;
using tovek::sub;

/// A value as a 64-bit complex number.
template <Scalar T>
std::complex<double> widen(T x) {
    return {static_cast<double>(tovek::re(x)), static_cast<double>(tovek::im(x))};
}

/// Empties `v` and refills it with n copies of `value`, growing its capacity as a vector grows
/// (`tovek::grown`), so that the scratch-size predictions hold.
template <class X>
void refill(Vec<X>& v, std::size_t n, X value) {
    v.clear();
    if (v.capacity() < n) v.reserve(tovek::grown(v.capacity(), n));
    v.resize(n, value);
}

/// Gives `v` room for n entries when every entry that is read is written first (the product
/// buffers, whose destination is never read, and the copies of the rows below): only entries
/// beyond its current length are zero-filled, and the capacity grows as in `refill`.
template <class X>
void fit(Vec<X>& v, std::size_t n) {
    if (v.size() >= n) return;
    if (v.capacity() < n) v.reserve(tovek::grown(v.capacity(), n));
    v.resize(n);
}

/// Rows per piece of the parallel copy of a finished panel's rows below (and their product
/// with D) in a front whose column division runs on the pool: the copy lies between a panel
/// step and the updates that wait for it, so the 2000 rows below the first panels of a
/// 47^3 grid's root go to eight workers, not to three.
constexpr std::size_t copy_piece = 256;

/// front[(G + r) + (G + j)·nrow] −= c[r + j·I] for j < cols and r from j + skip to I − 1.
template <Scalar T>
void subtract_lower(T* front, std::size_t nrow, std::size_t g, std::size_t rows,
                    std::size_t cols, std::size_t skip, const T* c) {
    for (std::size_t j = 0; j < cols; ++j) {
        T* dst = front + (g + j) * nrow + g;
        const T* src = c + j * rows;
        for (std::size_t r = j + skip; r < rows; ++r) dst[r] = sub(dst[r], src[r]);
    }
}

}  // namespace

template <Scalar T>
Result<std::size_t> ll_cdiv_panels(std::span<T> front, std::size_t nrow, std::size_t ncol,
                                   std::optional<double> floor,
                                   const dense::KernelSettings& kernels, BkScratch<T>& s,
                                   BkPools<T>& pools, const std::atomic<bool>* interrupt) {
    TOVEK_ASSERT(ncol <= nrow && front.size() >= nrow * ncol, "an nrow × ncol front");
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    const std::size_t w = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::size_t>(ncol, 1), kernels.panel_width(kernels.panel_nb, ncol)));
    const std::uint64_t par = detail::saturating_mul(detail::saturating_mul(ncol, ncol), nrow) <
                                      kernels.fork_min_flops
                                  ? never
                                  : kernels.par_cdiv;
    const bool static_pivoting = floor.has_value();
    const double fl = floor.value_or(0.0);

    refill(s.diag, ncol, T{});
    refill(s.offdiag, ncol, T{});
    refill<std::uint8_t>(s.two_by_two, ncol, 0);
    // The row positions are all written here, and the multipliers of 2x2 pivots and the
    // panel's L (entry (i, k) for i past pivot k, the only ones its updates read) by the panel
    // steps before any read: their buffers only take the room (with the capacities `refill`
    // would give them), not a clearing of every entry for each node.
    fit(s.local_perm, nrow);
    for (std::size_t i = 0; i < nrow; ++i) s.local_perm[i] = i;
    fit(s.mult0, nrow);
    fit(s.mult1, nrow);
    refill(s.ipiv, w, no_interchange);
    fit(s.panel_l, w * w);
    fit(s.ahead_mult0, nrow);
    fit(s.ahead_mult1, nrow);
    refill(s.ahead_ipiv, w, no_interchange);
    fit(s.ahead_panel_l, w * w);

    const auto rows_of = [nrow](Vec<T>& v) { return std::span<T>(v).first(nrow); };
    const auto step = [&](std::span<T> part, std::size_t k0, std::size_t k1, bool ahead) {
        return ll_bk_panel_step<T>(part, nrow, k0, k1, bk_alpha, fl, w, static_pivoting, par,
                                   kernels.trailing_block, s.diag, s.offdiag, s.two_by_two,
                                   std::span<std::size_t>(s.local_perm).first(nrow),
                                   rows_of(ahead ? s.ahead_mult0 : s.mult0),
                                   rows_of(ahead ? s.ahead_mult1 : s.mult1),
                                   ahead ? s.ahead_ipiv : s.ipiv,
                                   ahead ? s.ahead_panel_l : s.panel_l, pools.vec_pool);
    };

    std::size_t lifted = 0;
    std::size_t mark = 0;  // columns before it were factored by a look-ahead
    for (std::size_t f = 0; f < ncol;) {
        // A large front takes seconds: the caller's flag is seen between its panels.
        if (flag_set(interrupt)) return fail(TovekError::interrupted());
        const std::size_t g = std::min(ncol, f + w);
        const std::size_t h = g - f;
        const std::size_t rows = nrow - g;
        if (f >= mark) {
            auto r = step(front, f, g, false);
            if (!r) return fail(r.error());
            lifted += *r;
        }
        if (g == ncol) break;

        // l (rows × h) and ld = l·D, column-major with leading dimension rows.
        fit(s.l_below, rows * h);
        fit(s.ld_below, rows * h);
        const auto copy_rows = [&](std::size_t r0, std::size_t r1) {
            for (std::size_t j = 0; j < h; ++j)
                std::copy_n(front.data() + (f + j) * nrow + g + r0, r1 - r0,
                            s.l_below.data() + j * rows + r0);
            for (std::size_t j = 0; j < h;) {
                const T* l0 = s.l_below.data() + j * rows;
                T* d0 = s.ld_below.data() + j * rows;
                if (s.two_by_two[f + j]) {
                    const T a = s.diag[f + j], b = s.offdiag[f + j], c = s.diag[f + j + 1];
                    const T* l1 = l0 + rows;
                    T* d1 = d0 + rows;
                    for (std::size_t r = r0; r < r1; ++r) {
                        d0[r] = add(mul(b, l1[r]), mul(a, l0[r]));
                        d1[r] = add(mul(c, l1[r]), mul(b, l0[r]));
                    }
                    j += 2;
                } else {
                    const T d = s.diag[f + j];
                    for (std::size_t r = r0; r < r1; ++r) d0[r] = mul(l0[r], d);
                    j += 1;
                }
            }
        };
        if (par != never && rows > copy_piece) {
            // Pieces of rows from the sizes alone; every entry is one copy and one product.
            parallel::for_each((rows + copy_piece - 1) / copy_piece, 1, [&](std::size_t i) {
                copy_rows(i * copy_piece, std::min(rows, (i + 1) * copy_piece));
            });
        } else {
            copy_rows(0, rows);
        }

        const std::size_t ay = std::min(ncol, g + w);
        const std::size_t next = ay - g;
        const std::size_t rest = ncol - ay;
        const bool ahead =
            kernels.use_gemm_schur && rest > 0 &&
            detail::saturating_mul(detail::saturating_mul(h, rows), rest) >= kernels.par_cdiv;
        const std::span<const T> ld(s.ld_below), l(s.l_below);
        if (!ahead) {
            const std::size_t cols = ncol - g;
            if (kernels.use_gemm_schur) {
                lower_tile_subtract<T>(front.data() + g * nrow + g, nrow, rows, cols, 0, h,
                                       ld.data(), rows, l.data(), rows, par, kernels, s.update);
            } else {
                fit(s.update, rows * cols);
                for (std::size_t j = 0; j < cols; ++j)
                    for (std::size_t r = 0; r < rows; ++r) {
                        T sum{};
                        for (std::size_t t = 0; t < h; ++t)
                            sum = add(sum, mul(ld[r + t * rows], l[j + t * rows]));
                        s.update[r + j * rows] = sum;
                    }
                subtract_lower(front.data(), nrow, g, rows, cols, 0, s.update.data());
            }
        } else {
            lower_tile_subtract<T>(front.data() + g * nrow + g, nrow, rows, next, 0, h, ld.data(),
                                   rows, l.data(), rows, par, kernels, s.update);
            auto [stepped, done] = parallel::join(
                [&] { return step(front.first(nrow * ay), g, ay, true); },
                [&] {
                    // Column ay + c takes rows G + r for r >= N + c (its own lower trapezoid).
                    lower_tile_subtract<T>(front.data() + ay * nrow + g, nrow, rows, rest, next,
                                           h, ld.data(), rows, l.data() + next, rows, par,
                                           kernels, s.ahead_update);
                });
            (void)done;  // the update has no result; join has waited for it
            if (!stepped) return fail(stepped.error());
            lifted += *stepped;
            mark = ay;
        }
        f = g;
    }
    return lifted;
}

namespace {

/// Entries below a node per piece of `count_restricted` on the pool.
constexpr std::uint64_t restricted_piece_entries = std::uint64_t{1} << 18;

/// `count_restricted` over the pivots starting in columns [c0, c1) (neither cutting a 2x2
/// block).
template <Scalar T>
[[gnu::always_inline]] inline std::size_t restricted_loop(
    std::span<const T> front, std::size_t nrow, std::size_t ncol, std::span<const T> diag,
    std::span<const T> offdiag, std::span<const std::uint8_t> two_by_two, double alpha,
    std::size_t c0, std::size_t c1) noexcept {
    const std::size_t below = nrow - ncol;
    if (below == 0) return 0;
    // Bunch-Kaufman's second test (which needs rows the supernode does not hold) accepts many
    // pivots the first one refuses, with multipliers a few times 1/α; only a multiplier beyond
    // `restricted_gap` times that bound signals growth that costs digits.
    const double a2 = alpha * alpha / (restricted_gap * restricted_gap);
    std::size_t count = 0;
    for (std::size_t k = c0; k < c1;) {
        const T* l0 = front.data() + k * nrow + ncol;
        double m = 0.0;  // the largest square seen; a NaN square never wins
        if (!two_by_two[k]) {
            // a(i, k) = l_i·d: α·|a(i, k)| > gap·|d| exactly when α·|l_i| > gap. The largest
            // square is exact in any order, so four running maxima keep four compares in
            // flight instead of one chain of dependent ones.
            double lane[4] = {0.0, 0.0, 0.0, 0.0};
            std::size_t r = 0;
            for (; r + 4 <= below; r += 4)
                for (std::size_t q = 0; q < 4; ++q) {
                    const double sq = detail::square(l0[r + q]);
                    lane[q] = sq > lane[q] ? sq : lane[q];
                }
            for (; r < below; ++r) {
                const double sq = detail::square(l0[r]);
                m = sq > m ? sq : m;
            }
            for (const double sq : lane) m = sq > m ? sq : m;
            count += m * a2 > 1.0 ? 1 : 0;
            k += 1;
            continue;
        }
        // The block's columns below, (x, y) = (l0, l1)·[[a, b], [b, c]] in 64 bits, against b,
        // the largest entry of the block's first column inside the supernode.
        const std::complex<double> a = widen(diag[k]), b = widen(offdiag[k]), c = widen(diag[k + 1]);
        const T* l1 = l0 + nrow;
        for (std::size_t r = 0; r < below; ++r) {
            const std::complex<double> u = widen(l0[r]), v = widen(l1[r]);
            const double sx = std::norm(a * u + b * v), sy = std::norm(b * u + c * v);
            m = sx > m ? sx : m;
            m = sy > m ? sy : m;
        }
        count += m * a2 > std::norm(b) ? 1 : 0;
        k += 2;
    }
    return count;
}

/// The same loops compiled for 256-bit vectors, for a real front: each square is one product
/// and the largest is exact in any order, so the copy that runs changes no count.
template <Scalar T>
[[gnu::target("avx2"), gnu::flatten]] std::size_t restricted_wide(
    std::span<const T> front, std::size_t nrow, std::size_t ncol, std::span<const T> diag,
    std::span<const T> offdiag, std::span<const std::uint8_t> two_by_two, double alpha,
    std::size_t c0, std::size_t c1) noexcept {
    return restricted_loop<T>(front, nrow, ncol, diag, offdiag, two_by_two, alpha, c0, c1);
}

template <Scalar T>
std::size_t restricted_in(std::span<const T> front, std::size_t nrow, std::size_t ncol,
                          std::span<const T> diag, std::span<const T> offdiag,
                          std::span<const std::uint8_t> two_by_two, double alpha, std::size_t c0,
                          std::size_t c1) noexcept {
    if constexpr (!tovek::is_complex_v<T>)
        if (dense::wide_vectors())
            return restricted_wide<T>(front, nrow, ncol, diag, offdiag, two_by_two, alpha, c0,
                                      c1);
    return restricted_loop<T>(front, nrow, ncol, diag, offdiag, two_by_two, alpha, c0, c1);
}

}  // namespace

template <Scalar T>
std::size_t count_restricted(std::span<const T> front, std::size_t nrow,
                             std::span<const T> diag, std::span<const T> offdiag,
                             std::span<const std::uint8_t> two_by_two, double alpha) {
    const std::size_t ncol = diag.size();
    TOVEK_ASSERT(ncol <= nrow && front.size() >= nrow * ncol && offdiag.size() >= ncol &&
                     two_by_two.size() >= ncol,
                 "an nrow × ncol front and its node's D");
    const std::size_t below = nrow - ncol;
    const std::uint64_t entries = detail::saturating_mul(ncol, below);
    if (entries < 2 * restricted_piece_entries || parallel::threads() < 2)
        return restricted_in<T>(front, nrow, ncol, diag, offdiag, two_by_two, alpha, 0, ncol);
    // Pieces of whole pivots over the columns; the count is a sum of whole numbers, the same
    // in any split.
    const std::size_t step = std::max<std::size_t>(restricted_piece_entries / below, 2);
    const std::size_t pieces = (ncol + step - 1) / step;
    const auto bound = [&](std::size_t p) {
        const std::size_t c = std::min(ncol, p * step);
        return c > 0 && c < ncol && two_by_two[c - 1] != 0 ? c + 1 : c;
    };
    Vec<std::size_t> counts(pieces, 0);
    parallel::for_each(pieces, 1, [&](std::size_t p) {
        counts[p] = restricted_in<T>(front, nrow, ncol, diag, offdiag, two_by_two, alpha,
                                     bound(p), bound(p + 1));
    });
    std::size_t count = 0;
    for (const std::size_t c : counts) count += c;
    return count;
}

template <Scalar T>
Inertia count_inertia(std::span<const T> diag, std::span<const T> offdiag,
                      std::span<const std::uint8_t> two_by_two) noexcept {
    using R = real_t<T>;
    Inertia in;
    const std::size_t n = diag.size();
    for (std::size_t v = 0; v < n;) {
        if (!two_by_two[v]) {
            const R d = tovek::re(diag[v]);
            if (d > 0) ++in.positive;
            else if (d < 0) ++in.negative;
            else ++in.zero;  // +0, −0 and NaN
            v += 1;
            continue;
        }
        const T a = diag[v], b = offdiag[v], c = diag[v + 1];
        // Re(a·c − b·b) = Re a·Re c − Im a·Im c − (Re b·Re b − Im b·Im b).
        const R det = tovek::re(a) * tovek::re(c) - tovek::im(a) * tovek::im(c) -
                      (tovek::re(b) * tovek::re(b) - tovek::im(b) * tovek::im(b));
        const R trace = tovek::re(a) + tovek::re(c);
        if (det < 0) {
            ++in.positive;
            ++in.negative;
        } else if (det > 0) {
            if (trace >= 0) in.positive += 2;
            else in.negative += 2;
        } else {
            ++in.zero;
            if (trace >= 0) ++in.positive;
            else ++in.negative;
        }
        v += 2;
    }
    return in;
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template Result<std::size_t> ll_cdiv_panels<T>(std::span<T>, std::size_t, std::size_t,    \
        std::optional<double>, const dense::KernelSettings&, BkScratch<T>&, BkPools<T>&,   \
        const std::atomic<bool>*);                                                          \
    template std::size_t count_restricted<T>(std::span<const T>, std::size_t,                 \
        std::span<const T>, std::span<const T>, std::span<const std::uint8_t>, double);      \
    template Inertia count_inertia<T>(std::span<const T>, std::span<const T>,                 \
        std::span<const std::uint8_t>) noexcept;
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
