// Maintenance of the recycle space: the orthonormalisation of the deflation images C with their
// companions Z and U, and the harmonic Ritz refresh of U after a cycle.
//
// Refresh. A cycle with k′ deflation vectors and s Arnoldi steps satisfies
//   A M⁻¹ W = [C | V_0..s] G,   W = [U | V_0..s−1],   G = [[I, B], [0, H̄]]   ((p+1) × p, p = k′ + s).
// With R = [C | V_0..s]ᴴ W (the CᴴV block zero and VᴴV = [I; 0] by construction), the harmonic
// Ritz pairs solve Gᴴ G y = θ Gᴴ R y; the vectors W y of the smallest |θ| approximate the
// eigenvectors of A M⁻¹ that slow GMRES down most. The p × p pencil is formed and solved in
// 64-bit complex arithmetic for every scalar; only the vector work runs in the working scalar.

#include <cmath>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "numeric/dense_eig.hpp"
#include "numeric/krylov/arithmetic_detail.hpp"
#include "numeric/krylov/gmres_impl.hpp"
#include "numeric/krylov/gmres_kernels.hpp"
#include "numeric/krylov/recycle.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov::recycle {
namespace {

using dense_eig::Complex;

/// A working value widened exactly to 64-bit complex.
template <Scalar T>
Complex widen(T v) {
    if constexpr (tovek::is_complex_v<T>)
        return {static_cast<double>(v.real()), static_cast<double>(v.imag())};
    else return {static_cast<double>(v), 0.0};
}

/// The drop rule shared by the two orthonormalisations: ‖c after‖ ≤ 1e-12·‖c before‖ (equality
/// drops; a NaN on either side keeps the column).
inline bool negligible(double before_sq, double after_sq) {
    return std::sqrt(after_sq) <= 1e-12 * std::sqrt(before_sq);
}

/// dst = Σ_j W_j·a_j over p columns, from zero, one product and one addition per entry.
template <Scalar T, class Coef>
void combine(std::span<const T> w, std::size_t n, std::size_t p, Coef coef, T* dst) {
    std::fill_n(dst, n, tovek::zero<T>());
    for (std::size_t j = 0; j < p; ++j) {
        const T a = coef(j);
        const T* wj = w.data() + j * n;
        for (std::size_t r = 0; r < n; ++r) dst[r] = tovek::add(dst[r], tovek::mul(wj[r], a));
    }
}

}  // namespace

template <Scalar T>
std::size_t orthonormalize_recycle(std::span<T> c, std::span<T> z, std::span<T> u, std::size_t n,
                                   std::size_t k) {
    Vec<T> cc(n), zz(n), uu(n);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < k; ++j) {
        TOVEK_CHECK(c.size() >= (j + 1) * n && z.size() >= (j + 1) * n && u.size() >= (j + 1) * n,
                    "Every recycle column lies inside C, Z and U.");
        std::copy_n(c.begin() + j * n, n, cc.begin());
        std::copy_n(z.begin() + j * n, n, zz.begin());
        std::copy_n(u.begin() + j * n, n, uu.begin());
        const double s0 = detail::sum_squares<T>(cc);
        if (s0 == 0.0) continue;
        for (std::size_t i = 0; i < kept; ++i) {
            const T* ci = c.data() + i * n;
            const T* zi = z.data() + i * n;
            const T* ui = u.data() + i * n;
            const T h = detail::inner<T>(std::span<const T>(ci, n), cc);
            for (std::size_t r = 0; r < n; ++r) {
                cc[r] = tovek::sub(cc[r], tovek::mul(h, ci[r]));
                zz[r] = tovek::sub(zz[r], tovek::mul(h, zi[r]));
                uu[r] = tovek::sub(uu[r], tovek::mul(h, ui[r]));
            }
        }
        const double s1 = detail::sum_squares<T>(cc);
        if (negligible(s0, s1)) continue;
        const double f = 1.0 / std::sqrt(s1);
        detail::scale_into(c.data() + kept * n, cc.data(), f, n);
        detail::scale_into(z.data() + kept * n, zz.data(), f, n);
        detail::scale_into(u.data() + kept * n, uu.data(), f, n);
        ++kept;
    }
    return kept;
}

/// One vector W·conv(y) per pair, for the first min(k, pairs) pairs, no classification of θ.
template <Scalar T, class Conv>
Vec<T> combine_ritz_complex(std::span<const T> w, std::size_t n, std::size_t p,
                            std::span<const dense_eig::RitzPair> pairs, std::size_t k,
                            Conv conv) {
    const std::size_t count = std::min(k, pairs.size());
    Vec<T> out(detail::checked_count<T>(count, n));
    for (std::size_t q = 0; q < count; ++q)
        combine<T>(w, n, p, [&](std::size_t j) { return conv(pairs[q].y[j]); },
                   out.data() + q * n);
    return out;
}

template <Scalar T>
Vec<T> combine_ritz(std::span<const T> w, std::size_t n, std::size_t p,
                    std::span<const dense_eig::RitzPair> pairs, std::size_t k) {
    using R = real_t<T>;
    if constexpr (tovek::is_complex_v<T>) {
        return combine_ritz_complex<T>(w, n, p, pairs, k, [](Complex y) {
            return T(static_cast<R>(y.real()), static_cast<R>(y.imag()));
        });
    } else {
        // A real operator's complex Ritz values come in conjugate pairs: the one with Im θ > 0
        // supplies the real and imaginary parts of its vector, which span the same real plane
        // as the pair.
        const std::size_t cap = std::min(k, 2 * pairs.size());
        Vec<T> out;
        out.reserve(detail::checked_count<T>(cap, n));
        std::size_t collected = 0;
        for (const dense_eig::RitzPair& pair : pairs) {
            if (collected >= k) break;
            const double mag = std::hypot(pair.theta.real(), pair.theta.imag());
            const double mu = mag > 1e-300 ? mag : 1e-300;  // NaN counts as 1e-300
            const double im = pair.theta.imag();
            if (std::fabs(im) <= 1e-8 * mu) {
                out.resize(out.size() + n);
                combine<T>(w, n, p, [&](std::size_t j) { return static_cast<R>(pair.y[j].real()); },
                           out.data() + collected * n);
                ++collected;
            } else if (im > 0) {
                out.resize(out.size() + n);
                combine<T>(w, n, p, [&](std::size_t j) { return static_cast<R>(pair.y[j].real()); },
                           out.data() + collected * n);
                ++collected;
                if (collected < k) {
                    out.resize(out.size() + n);
                    combine<T>(w, n, p,
                               [&](std::size_t j) { return static_cast<R>(pair.y[j].imag()); },
                               out.data() + collected * n);
                    ++collected;
                }
            }
        }
        return out;
    }
}

template <Scalar T>
std::optional<std::pair<Vec<T>, std::size_t>> recompute_recycle(
    std::span<const T> c, std::span<const T> u, std::span<const T> v, std::span<const T> hbar,
    std::span<const T> b, std::size_t n, std::size_t kp, std::size_t s, std::size_t ld,
    std::size_t k) {
    const std::size_t p = kp + s;
    if (p == 0) return std::nullopt;
    TOVEK_CHECK(n >= 1 && s >= 1 && k >= 1 && s <= ld, "A refresh follows at least one step.");
    TOVEK_CHECK(c.size() >= kp * n && u.size() >= kp * n && v.size() >= (s + 1) * n &&
                    hbar.size() >= (s + 1) * ld && (kp == 0 || b.size() >= kp * ld),
                "The refresh inputs hold the cycle's blocks.");

    // G = [[I, B_s], [0, H̄_s]] and R = [C | V]ᴴ[U | V_0..s−1], both (p + 1) × p row-major.
    Vec<Complex> g((p + 1) * p), rr((p + 1) * p);
    for (std::size_t i = 0; i < kp; ++i) {
        g[i * p + i] = {1.0, 0.0};
        for (std::size_t j = 0; j < s; ++j) g[i * p + kp + j] = widen(b[i * ld + j]);
    }
    for (std::size_t r = 0; r <= s; ++r)
        for (std::size_t j = 0; j < s; ++j) g[(kp + r) * p + kp + j] = widen(hbar[r * ld + j]);
    for (std::size_t j = 0; j < kp; ++j) {
        const std::span<const T> uj = u.subspan(j * n, n);
        for (std::size_t i = 0; i < kp; ++i)
            rr[i * p + j] = widen(detail::inner<T>(c.subspan(i * n, n), uj));
        for (std::size_t r = 0; r <= s; ++r)
            rr[(kp + r) * p + j] = widen(detail::inner<T>(v.subspan(r * n, n), uj));
    }
    for (std::size_t j = 0; j < s; ++j) rr[(kp + j) * p + kp + j] = {1.0, 0.0};

    // S = GᴴG, E = GᴴR, summed over the rows in order.
    Vec<Complex> sm(p * p), em(p * p);
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t bb = 0; bb < p; ++bb) {
            Complex ss{0.0, 0.0}, ee{0.0, 0.0};
            for (std::size_t r = 0; r <= p; ++r) {
                const Complex ga = g[r * p + a];
                ss = tovek::add(ss, detail::conj_mul(ga, g[r * p + bb]));
                ee = tovek::add(ee, detail::conj_mul(ga, rr[r * p + bb]));
            }
            sm[a * p + bb] = ss;
            em[a * p + bb] = ee;
        }
    }
    const Vec<dense_eig::RitzPair> pairs = dense_eig::harmonic_ritz_smallest(sm, em, p, k);
    if (pairs.empty()) return std::nullopt;

    Vec<T> w(detail::checked_count<T>(n, p));
    std::copy_n(u.begin(), kp * n, w.begin());
    std::copy_n(v.begin(), s * n, w.begin() + kp * n);
    Vec<T> cand = combine_ritz<T>(w, n, p, pairs, k);
    const std::size_t count = cand.size() / n;

    // Modified Gram–Schmidt over every candidate; accepted vectors are written over candidates
    // already consumed, at the front of the buffer.
    Vec<T> x(n);
    std::size_t accepted = 0;
    for (std::size_t q = 0; q < count; ++q) {
        std::copy_n(cand.begin() + q * n, n, x.begin());
        const double s0 = detail::sum_squares<T>(x);
        if (s0 == 0.0) continue;
        for (std::size_t j = 0; j < accepted; ++j) {
            const T* qj = cand.data() + j * n;
            const T h = detail::inner<T>(std::span<const T>(qj, n), x);
            for (std::size_t r = 0; r < n; ++r) x[r] = tovek::sub(x[r], tovek::mul(h, qj[r]));
        }
        const double s1 = detail::sum_squares<T>(x);
        if (negligible(s0, s1)) continue;
        detail::scale_into(cand.data() + accepted * n, x.data(), 1.0 / std::sqrt(s1), n);
        ++accepted;
    }
    if (accepted == 0) return std::nullopt;
    cand.resize(accepted * n);
    return std::pair<Vec<T>, std::size_t>{std::move(cand), accepted};
}

#define TOVEK_RECYCLE_INSTANTIATE(T)                                                       \
    template std::size_t orthonormalize_recycle(std::span<T>, std::span<T>, std::span<T>,  \
                                                std::size_t, std::size_t);                 \
    template Vec<T> combine_ritz(std::span<const T>, std::size_t, std::size_t,             \
                                 std::span<const dense_eig::RitzPair>, std::size_t);       \
    template std::optional<std::pair<Vec<T>, std::size_t>> recompute_recycle(              \
        std::span<const T>, std::span<const T>, std::span<const T>, std::span<const T>,    \
        std::span<const T>, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
TOVEK_RECYCLE_INSTANTIATE(float)
TOVEK_RECYCLE_INSTANTIATE(double)
TOVEK_RECYCLE_INSTANTIATE(std::complex<float>)
TOVEK_RECYCLE_INSTANTIATE(std::complex<double>)
#undef TOVEK_RECYCLE_INSTANTIATE

}  // namespace tovek::numeric::krylov::recycle
