#pragma once
// The vector and small-matrix kernels of flexible GMRES: the fused modified Gram–Schmidt passes,
// the basis scaling, the complex Givens rotation, the rank cut of the triangular factor and the
// back substitution.
//
// Every sum is one running sum started at zero and taken in increasing index order, so the
// results do not depend on how the loops are scheduled; the build forbids contraction into
// fused multiply-adds, so each product is rounded before it is added. Vector norms are sums of
// squares of the parts widened to 64 bits; inner products, updates and rotations are formed in
// the working scalar (32-bit for float and complex<float>).
//
// The orthogonalisation streams through the basis once per coefficient: the pass that
// subtracts α_i·v_i from w also accumulates the next coefficient Σ conj(v_{i+1}[k])·w[k] from the
// entries it has just written (and, after the last coefficient, the squared norm of w). Each
// sum still sees exactly the entries that the textbook order (all of w reduced by α_i, then the
// inner product with v_{i+1}) gives it, so the bits are those of the textbook loop while w is
// read and written once per coefficient instead of twice. Sums are latency-bound (one
// dependent addition per entry), so the subtraction rides along for free.

#include <cmath>
#include <cstddef>
#include <utility>

#include "numeric/krylov/arithmetic_detail.hpp"
#include "scalar.hpp"

namespace tovek::numeric::krylov::detail {

/// conj(v)·w as the plain complex product of (re v, −im v) and w; v·w for reals.
template <Scalar T>
inline T conj_mul(T v, T w) {
    if constexpr (tovek::is_complex_v<T>) return tovek::mul(T(v.real(), -v.imag()), w);
    else return v * w;
}

/// The pair (Σ_k conj(v[k])·w[k], Σ_k |w[k]|² in 64 bits) from one pass over w: the first
/// coefficient of a pass and the norm of w before any orthogonalisation.
template <Scalar T>
inline std::pair<T, double> dot_conj_and_sum_squares(const T* __restrict v, const T* __restrict w,
                                                     std::size_t n) {
    Hermitian<T> s;
    SumSquares q;
    for (std::size_t k = 0; k < n; ++k) {
        s.add(v[k], w[k]);
        q.add(w[k]);
    }
    return {s.value(), q.sum};
}

/// w[k] = w[k] − α·v[k] for every k, returning Σ_k conj(u[k])·w[k] over the updated w.
template <Scalar T>
inline T subtract_then_dot(T* __restrict w, const T* __restrict v, T alpha,
                           const T* __restrict u, std::size_t n) {
    Hermitian<T> s;
    for (std::size_t k = 0; k < n; ++k) {
        const T wk = tovek::sub(w[k], tovek::mul(alpha, v[k]));
        w[k] = wk;
        s.add(u[k], wk);
    }
    return s.value();
}

/// w[k] = w[k] − α·v[k] for every k, returning Σ_k |w[k]|² (64-bit) over the updated w.
template <Scalar T>
inline double subtract_then_sum_squares(T* __restrict w, const T* __restrict v, T alpha,
                                        std::size_t n) {
    SumSquares q;
    for (std::size_t k = 0; k < n; ++k) {
        const T wk = tovek::sub(w[k], tovek::mul(alpha, v[k]));
        w[k] = wk;
        q.add(wk);
    }
    return q.sum;
}

/// dst[k] = src[k]·s, with s = `scale` rounded once to the working precision (for complex
/// values the full product with s + 0i).
template <Scalar T>
inline void scale_into(T* __restrict dst, const T* __restrict src, double scale, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) dst[k] = tovek::scale(src[k], scale);
}

/// A plane rotation with rows (conj(c), conj(s)) and (−s, c).
template <Scalar T>
struct Givens {
    T c;
    T s;

    /// (a, b) ← (conj(c)·a + conj(s)·b, c·b − s·a), both from the old a and b.
    void apply(T& a, T& b) const {
        const T na = tovek::add(conj_mul(c, a), conj_mul(s, b));
        const T nb = tovek::sub(tovek::mul(c, b), tovek::mul(s, a));
        a = na;
        b = nb;
    }
};

/// The rotation that maps (d, h) to (ρ, 0), ρ = sqrt(|h|² + |d|²):
/// - h = 0 (every part equal to 0; NaN counts as non-zero): c = 1, s = 0;
/// - else d = 0: c = 0, s = 1;
/// - else c = d·(1/ρ), s = h·(1/ρ), with ρ and 1/ρ formed in 64 bits from the widened parts and
///   the reciprocal rounded once to the working precision.
template <Scalar T>
inline Givens<T> make_givens(T d, T h) {
    if (tovek::is_zero(h)) return {tovek::one<T>(), tovek::zero<T>()};
    if (tovek::is_zero(d)) return {tovek::zero<T>(), tovek::one<T>()};
    const double rho = std::sqrt(squared_magnitude(h) + squared_magnitude(d));
    const double t = 1.0 / rho;
    return {tovek::scale(d, t), tovek::scale(h, t)};
}

/// The number k of leading columns of the q × q upper triangle of `h` (row-major, row stride
/// `ld`) that the least-squares update keeps: with μ the largest |h_ii| (64-bit magnitudes, NaN
/// skipped, starting from 0) and τ = μ·2⁻⁵², the first i with |h_ii| ≤ τ, or q. The cut is the
/// 64-bit rounding unit for every scalar: a diagonal entry 1e-10 of the largest stays in a
/// single-precision solve. A NaN entry never cuts; a zero one always does; an infinite one
/// makes τ infinite and cuts at the first non-NaN entry.
template <Scalar T>
inline std::size_t accepted_columns(const T* h, std::size_t ld, std::size_t q) {
    double mu = 0.0;
    for (std::size_t i = 0; i < q; ++i) {
        const double a = tovek::magnitude(h[i * ld + i]);
        if (a > mu) mu = a;  // false for NaN
    }
    const double tau = mu * 0x1p-52;
    for (std::size_t i = 0; i < q; ++i)
        if (tovek::magnitude(h[i * ld + i]) <= tau) return i;
    return q;
}

/// Solves the leading k × k upper triangle of `h` (row-major, row stride `ld`) for y from g:
/// for i = k−1 down to 0, u = g_i − Σ_{l>i} h_il·y_l (l increasing), y_i = u·(1/h_ii), the
/// reciprocal in the working precision without scaling.
template <Scalar T>
inline void back_substitute(const T* h, std::size_t ld, const T* g, std::size_t k, T* y) {
    for (std::size_t i = k; i-- > 0;) {
        T u = g[i];
        for (std::size_t l = i + 1; l < k; ++l)
            u = tovek::sub(u, tovek::mul(h[i * ld + l], y[l]));
        y[i] = tovek::mul(u, reciprocal(h[i * ld + i]));
    }
}

}  // namespace tovek::numeric::krylov::detail
