#pragma once
// Dense fronts for the Bunch-Kaufman kernels, a front factored panel by panel with the panel
// step, an independent restricted Bunch-Kaufman reference, and the rebuild check
// P·A·Pᵀ = L·D·Lᵀ.
//
// A front is an ld × ncol column-major block: its leading ncol × ncol block is symmetric (both
// triangles stored here, only the lower one handed to the kernels), the rows below are the
// off-diagonal rows.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "numeric/ldlt/bunch_kaufman.hpp"
#include "numeric/supernodal/scratch_pool.hpp"
#include "scalar.hpp"
#include "support/rng.hpp"
#include "vec.hpp"

namespace tovek::testing::bk {

// Plain complex products, without the library's recovery of NaN results (the loops below are
// the test's hot spots).
using tovek::add;
using tovek::mul;
using tovek::sub;

inline constexpr std::size_t none = numeric::ldlt::no_interchange;

enum class Family {
    Definite,    // B·Bᵀ + ncol·I (complex: B·Bᵀ with complex B, still complex symmetric)
    Indefinite,  // entries uniform in (−1, 1)
    Kkt,         // [[H, Bᵀ], [B, 0]] with H definite, symmetrically shuffled
};

template <class T>
T random_value(Rng& rng) {
    const auto u = [&] { return static_cast<real_t<T>>(2.0 * rng.uniform() - 1.0); };
    if constexpr (tovek::is_complex_v<T>) {
        const auto re = u();
        return T(re, u());
    } else {
        return u();
    }
}

/// An ld × ncol front of the family: symmetric leading block, random rows below.
template <class T>
std::vector<T> make_front(Family family, std::size_t ncol, std::size_t ld, std::uint64_t seed) {
    Rng rng(seed);
    std::vector<T> a(ld * ncol, T{});
    const auto at = [&](std::size_t i, std::size_t j) -> T& { return a[j * ld + i]; };
    if (family == Family::Definite) {
        const std::size_t inner = ncol + 3;
        std::vector<T> b(ncol * inner);
        for (auto& x : b) x = random_value<T>(rng);
        for (std::size_t j = 0; j < ncol; ++j)
            for (std::size_t i = j; i < ncol; ++i) {
                T s{};
                for (std::size_t t = 0; t < inner; ++t) s += b[i * inner + t] * b[j * inner + t];
                if (i == j) s += T(static_cast<real_t<T>>(ncol));
                at(i, j) = s;
                at(j, i) = s;
            }
    } else if (family == Family::Indefinite) {
        for (std::size_t j = 0; j < ncol; ++j)
            for (std::size_t i = j; i < ncol; ++i) at(i, j) = at(j, i) = random_value<T>(rng);
    } else {
        // Two thirds of the columns carry a definite H, one third are constraints with zero
        // diagonal block; a random symmetric shuffle interleaves them.
        const std::size_t nh = ncol - ncol / 3;
        std::vector<T> k(ncol * ncol, T{});
        for (std::size_t j = 0; j < nh; ++j)
            for (std::size_t i = j; i < nh; ++i) {
                T v = random_value<T>(rng);
                if (i == j) v += T(static_cast<real_t<T>>(4));
                k[i * ncol + j] = k[j * ncol + i] = v;
            }
        for (std::size_t j = 0; j < nh; ++j)
            for (std::size_t i = nh; i < ncol; ++i) k[i * ncol + j] = k[j * ncol + i] = random_value<T>(rng);
        std::vector<std::size_t> p(ncol);
        for (std::size_t i = 0; i < ncol; ++i) p[i] = i;
        for (std::size_t i = ncol; i > 1; --i) std::swap(p[i - 1], p[rng.below(i)]);
        for (std::size_t j = 0; j < ncol; ++j)
            for (std::size_t i = 0; i < ncol; ++i) at(i, j) = k[p[i] * ncol + p[j]];
    }
    for (std::size_t j = 0; j < ncol; ++j)
        for (std::size_t i = ncol; i < ld; ++i) at(i, j) = random_value<T>(rng);
    return a;
}

/// Settings of one panel-by-panel factorization.
struct PanelRun {
    std::size_t width = 64;
    bool static_pivoting = false;
    double floor = 0.0;
    std::uint64_t par_threshold = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t trailing_block = 16;
};

/// What the kernels left: the front (L below the diagonal, the b of each 2x2 block at its
/// (k + 1, k) entry, rows below holding L), D, the flags, the row order, the interchange
/// partner of the pivot starting at each column (or `none`), and the lifted count.
template <class T>
struct Factored {
    std::size_t ld = 0;
    std::size_t ncol = 0;
    std::vector<T> front;
    std::vector<T> diag;
    std::vector<T> offdiag;
    std::vector<std::uint8_t> two_by_two;
    std::vector<std::size_t> local_perm;
    std::vector<std::size_t> ipiv;
    std::size_t perturbed = 0;
    std::optional<TovekError> error;
};

/// Factors the front panel by panel: the panel step on [k0, k1), then a plain update of the
/// later columns, front(i, j) −= Σ_t L(i, t)·(L·D)(j, t) for k1 <= j <= i, written here.
/// The strict upper triangle of the leading block is filled with NaN so that any read of it
/// shows in the result.
template <class T>
Factored<T> factor_by_panels(const std::vector<T>& a, std::size_t ld, std::size_t ncol,
                             const PanelRun& run, numeric::supernodal::ScratchPool<Vec<T>>& pool) {
    Factored<T> f;
    f.ld = ld;
    f.ncol = ncol;
    f.front = a;
    const real_t<T> nan = std::numeric_limits<real_t<T>>::quiet_NaN();
    for (std::size_t j = 0; j < ncol; ++j)
        for (std::size_t i = 0; i < j; ++i) f.front[j * ld + i] = T(nan);
    f.diag.assign(ncol, T{});
    f.offdiag.assign(ncol, T{});
    f.two_by_two.assign(ncol, 0);
    f.local_perm.resize(ld);
    for (std::size_t i = 0; i < ld; ++i) f.local_perm[i] = i;
    f.ipiv.assign(ncol, none);
    std::vector<T> mult0(ld), mult1(ld), panel_l(run.width * run.width);
    std::vector<std::size_t> ipiv(run.width);
    std::vector<T> ld_rows;
    for (std::size_t k0 = 0; k0 < ncol; k0 += run.width) {
        const std::size_t k1 = std::min(ncol, k0 + run.width);
        auto res = numeric::ldlt::ll_bk_panel_step<T>(
            f.front, ld, k0, k1, numeric::ldlt::bk_alpha, run.floor, run.width,
            run.static_pivoting, run.par_threshold, run.trailing_block, f.diag, f.offdiag,
            f.two_by_two, f.local_perm, mult0, mult1, ipiv, panel_l, pool);
        if (!res) {
            f.error = res.error();
            return f;
        }
        f.perturbed += *res;
        for (std::size_t k = k0; k < k1; ++k) f.ipiv[k] = ipiv[k - k0];

        // (L·D)(j, t) for the later fully-summed rows j, then the update of their columns.
        const std::size_t rest = ncol - k1;
        const std::size_t pw = k1 - k0;
        ld_rows.assign(rest * pw, T{});
        const auto lf = [&](std::size_t i, std::size_t t) { return f.front[t * ld + i]; };
        for (std::size_t j = k1; j < ncol; ++j)
            for (std::size_t t = k0; t < k1;) {
                if (f.two_by_two[t]) {
                    const T x = lf(j, t), y = lf(j, t + 1);
                    ld_rows[(j - k1) * pw + t - k0] = x * f.diag[t] + y * f.offdiag[t];
                    ld_rows[(j - k1) * pw + t + 1 - k0] = x * f.offdiag[t] + y * f.diag[t + 1];
                    t += 2;
                } else {
                    ld_rows[(j - k1) * pw + t - k0] = lf(j, t) * f.diag[t];
                    t += 1;
                }
            }
        for (std::size_t j = k1; j < ncol; ++j)
            for (std::size_t i = j; i < ld; ++i) {
                T s{};
                for (std::size_t t = k0; t < k1; ++t) s = add(s, mul(lf(i, t), ld_rows[(j - k1) * pw + t - k0]));
                f.front[j * ld + i] -= s;
            }
    }
    return f;
}

/// The pivot structure an independent, unblocked, right-looking restricted Bunch-Kaufman
/// factorization chooses (exact policy), or the column at which it finds rank deficiency.
struct Reference {
    std::vector<double> d_real;  // real part of D by column (for real matrices: D)
    std::vector<double> e_real;  // real part of a 2x2 block's off-diagonal, at its first column
    std::vector<std::uint8_t> two_by_two;
    std::vector<std::size_t> ipiv;
    std::vector<std::size_t> local_perm;
    std::optional<std::size_t> rank_deficient_at;
};

template <class T>
double sq(T x) {
    const double m = std::abs(x);
    return m * m;
}

template <class T>
Reference bk_reference(const std::vector<T>& a, std::size_t ld, std::size_t ncol,
                       std::size_t width, double alpha) {
    std::vector<T> w = a;  // both triangles of the leading block kept up to date
    const auto at = [&](std::size_t i, std::size_t j) -> T& { return w[j * ld + i]; };
    Reference ref;
    ref.two_by_two.assign(ncol, 0);
    ref.d_real.assign(ncol, 0.0);
    ref.e_real.assign(ncol, 0.0);
    ref.ipiv.assign(ncol, none);
    ref.local_perm.resize(ld);
    for (std::size_t i = 0; i < ld; ++i) ref.local_perm[i] = i;
    const auto interchange = [&](std::size_t p, std::size_t q) {
        for (std::size_t j = 0; j < ncol; ++j) std::swap(at(p, j), at(q, j));
        for (std::size_t i = 0; i < ld; ++i) std::swap(at(i, p), at(i, q));
        std::swap(ref.local_perm[p], ref.local_perm[q]);
    };
    for (std::size_t k0 = 0; k0 < ncol; k0 += width) {
        const std::size_t k1 = std::min(ncol, k0 + width);
        for (std::size_t k = k0; k < k1;) {
            double best = 0;
            std::size_t r = k;
            for (std::size_t i = k + 1; i < k1; ++i)
                if (sq(at(i, k)) > best) best = sq(at(i, k)), r = i;
            const double colmax = std::sqrt(best);
            const double akk = std::abs(at(k, k));
            bool two = false;
            if (std::max(akk, colmax) == 0) {
                ref.rank_deficient_at = k;
                return ref;
            }
            if (akk < alpha * colmax) {
                double rbest = 0;
                for (std::size_t j = k0; j < k1; ++j)
                    if (j >= k && j != r) rbest = std::max(rbest, sq(at(r, j)));
                const double rowmax = std::sqrt(rbest);
                if (akk >= alpha * colmax * (colmax / rowmax)) {
                } else if (std::abs(at(r, r)) >= alpha * rowmax) {
                    if (r != k) interchange(k, r), ref.ipiv[k] = r;
                } else {
                    two = true;
                    if (r != k + 1) interchange(k + 1, r), ref.ipiv[k] = r;
                }
            }
            if (!two) {
                const T d = at(k, k);
                ref.d_real[k] = std::real(d);
                if (d == T{}) {
                    ref.rank_deficient_at = k;
                    return ref;
                }
                for (std::size_t j = k + 1; j < ncol; ++j) {
                    const T l = at(j, k) / d;
                    for (std::size_t i = k + 1; i < ld; ++i) at(i, j) = sub(at(i, j), mul(at(i, k), l));
                }
                k += 1;
            } else {
                const T p = at(k, k), b = at(k + 1, k), c = at(k + 1, k + 1);
                const T det = p * c - b * b;
                if (std::abs(det) <= 1e-14 * sq(std::max({std::abs(p), std::abs(b), std::abs(c)}))) {
                    ref.rank_deficient_at = k;
                    return ref;
                }
                ref.two_by_two[k] = 1;
                ref.d_real[k] = std::real(p);
                ref.d_real[k + 1] = std::real(c);
                ref.e_real[k] = std::real(b);
                for (std::size_t j = k + 2; j < ncol; ++j) {
                    const T x = at(j, k), y = at(j, k + 1);
                    const T l1 = (c * x - b * y) / det, l2 = (p * y - b * x) / det;
                    for (std::size_t i = k + 2; i < ld; ++i)
                        at(i, j) = sub(at(i, j), add(mul(at(i, k), l1), mul(at(i, k + 1), l2)));
                }
                k += 2;
            }
        }
    }
    return ref;
}

/// The largest |(L·D·Lᵀ − P·A·Pᵀ)(i, j)| over the front's lower trapezoid, divided by the
/// largest entry of |L|·|D|·|Lᵀ| (the scale of a backward-stable factorization's error).
/// With `skip_blocks`, entries inside D's diagonal blocks are left out: static pivoting
/// perturbs exactly those.
template <class T>
double rebuild_error(const std::vector<T>& a, const Factored<T>& f, bool skip_blocks = false) {
    const std::size_t ld = f.ld, n = f.ncol;
    std::vector<T> l(ld * n, T{});  // unit lower L, the b of 2x2 blocks removed
    std::vector<std::size_t> block(n);
    for (std::size_t j = 0; j < n; ++j) {
        l[j * ld + j] = T(1);
        for (std::size_t i = j + 1; i < ld; ++i) l[j * ld + i] = f.front[j * ld + i];
    }
    for (std::size_t k = 0; k < n;) {
        block[k] = k;
        if (f.two_by_two[k]) {
            l[k * ld + k + 1] = T{};
            block[k + 1] = k;
            k += 2;
        } else {
            k += 1;
        }
    }
    std::vector<T> m(ld * n, T{});        // L·D
    std::vector<double> mabs(ld * n, 0);  // |L|·|D|
    for (std::size_t i = 0; i < ld; ++i)
        for (std::size_t t = 0; t < n;) {
            const T x = l[t * ld + i];
            if (f.two_by_two[t]) {
                const T y = l[(t + 1) * ld + i];
                m[t * ld + i] = x * f.diag[t] + y * f.offdiag[t];
                m[(t + 1) * ld + i] = x * f.offdiag[t] + y * f.diag[t + 1];
                mabs[t * ld + i] = std::abs(x) * std::abs(f.diag[t]) + std::abs(y) * std::abs(f.offdiag[t]);
                mabs[(t + 1) * ld + i] = std::abs(x) * std::abs(f.offdiag[t]) + std::abs(y) * std::abs(f.diag[t + 1]);
                t += 2;
            } else {
                m[t * ld + i] = x * f.diag[t];
                mabs[t * ld + i] = std::abs(x) * std::abs(f.diag[t]);
                t += 1;
            }
        }
    std::vector<double> labs(ld * n);
    for (std::size_t e = 0; e < ld * n; ++e) labs[e] = std::abs(l[e]);
    double worst = 0, scale = 0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < ld; ++i) {
            T s{};
            double sa = 0;
            for (std::size_t t = 0; t <= j; ++t) {
                s = add(s, mul(m[t * ld + i], l[t * ld + j]));
                sa += mabs[t * ld + i] * labs[t * ld + j];
            }
            const std::size_t pi = f.local_perm[i], pj = f.local_perm[j];
            const T want = pi >= pj ? a[pj * ld + pi] : a[pi * ld + pj];
            scale = std::max(scale, sa);
            if (skip_blocks && i < n && block[i] == block[j]) continue;
            const double e = std::abs(s - want);
            worst = std::isnan(e) ? std::numeric_limits<double>::infinity() : std::max(worst, e);
        }
    return scale > 0 ? worst / scale : worst;
}

/// The rebuild tolerance: 1e-12 for the 64-bit scalars, 1e-5 for the 32-bit ones.
template <class T>
constexpr double rebuild_tol() {
    return sizeof(real_t<T>) == 8 ? 1e-12 : 1e-5;
}

}  // namespace tovek::testing::bk
