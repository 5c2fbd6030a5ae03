#pragma once
// The definition behind `gmres_recycled` (recycle.hpp). Included by the sources that
// instantiate it (one per scalar) and by tests and benchmarks that run it with preconditioners
// of their own.
//
// One cycle, with U the k_use recycle vectors carried in:
//   r = b − A x; stop when ‖r‖/‖b‖ ≤ tol;
//   Z = M⁻¹U, C = A Z; orthonormalise C (Z, U alike) → k′ columns;
//   for i < k′: α = c_iᴴ r, x += α z_i, r −= α c_i          (r ⟂ C)
//   flexible Arnoldi from v_0 = r/β for up to L = m − k′ steps:
//     f_j = M⁻¹ v_j, w = A f_j, B_ij = c_iᴴ w, w −= B_ij c_i, H̄_ij = v_iᴴ w, w −= H̄_ij v_i
//     (a second pass when ‖w‖ fell below reorth_ratio of its norm before), v_{j+1} = w/‖w‖;
//   Givens rotations on a copy R of H̄ give the estimate |g_{j+1}|/‖b‖ that ends a cycle early;
//   y from R's leading well-conditioned triangle; x += F y − Z (B y);
//   U ← harmonic Ritz vectors of the cycle (recompute_recycle), when any survive.
// Invariant after step j: A f_j = Σ_i c_i B_ij + Σ_{i≤j+1} v_i H̄_ij, so the update's image is
// V H̄ y and the correction minimises ‖β e_1 − H̄ y‖.
//
// Data traffic per step j: one preconditioner application and one operator product, then
// k′ + j + 2 fused passes over w (gmres_kernels.hpp), twice that with a second pass.
//
// The driver is one function of about 170 lines on purpose: the cycle's steps share a dozen
// per-cycle arrays and counters, and reading them top to bottom in the order above is clearer
// than threading them through helpers.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "numeric/krylov/arithmetic_detail.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/gmres_impl.hpp"
#include "numeric/krylov/gmres_kernels.hpp"
#include "numeric/krylov/recycle.hpp"
#include "numeric/krylov/rescale_detail.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov::recycle {
namespace detail {

using krylov::detail::checked_count;
using krylov::detail::checked_next;

/// The arrays of one Arnoldi cycle of at most `limit` steps, with room for `cap` steps now, all
/// zero-filled (the refresh reads H̄ below its subdiagonal, which the steps never write). H̄ and
/// R are (cap+1) × cap and B max(k′, 1) × cap, row-major with row stride cap; V (cap + 1
/// columns) and F (cap columns) are column-major. They start with room for `first` steps and
/// grow with the cycle (`make_room`).
template <Scalar T>
struct CycleArrays {
    CycleArrays(std::size_t n_, std::size_t kp_, std::size_t limit_, std::size_t first)
        : n(n_), kp(kp_), limit(limit_) {
        make_room(first);
    }

    /// Room for at least `steps` steps (at most `limit`): the capacity grows to
    /// max(steps, min(2·cap, limit)), every value keeping its place ((i, j) in the row-major
    /// arrays), new entries zero. A size that cannot be had throws `std::bad_alloc`.
    void make_room(std::size_t steps) {
        if (steps <= cap) return;
        const std::size_t grown =
            std::max(steps, std::min(limit, cap > limit / 2 ? limit : 2 * cap));
        const auto relaid = [&](const Vec<T>& old, std::size_t rows) {
            Vec<T> out(checked_count<T>(rows, grown));
            for (std::size_t i = 0; cap > 0 && i < std::min(rows, old.size() / cap); ++i)
                std::copy_n(old.begin() + i * cap, cap, out.begin() + i * grown);
            return out;
        };
        Vec<T> hbar2 = relaid(hbar, checked_next(grown));
        Vec<T> r2 = relaid(r, checked_next(grown));
        Vec<T> bm2 = relaid(bm, std::max<std::size_t>(kp, 1));
        v.resize(checked_count<T>(n, checked_next(grown)));
        f.resize(checked_count<T>(n, grown));
        cs.resize(grown);
        sn.resize(grown);
        g.resize(grown + 1);
        y.resize(grown);
        hbar = std::move(hbar2);
        r = std::move(r2);
        bm = std::move(bm2);
        cap = grown;
    }

    T* v_col(std::size_t j) noexcept { return v.data() + j * n; }
    T* f_col(std::size_t j) noexcept { return f.data() + j * n; }

    std::size_t n;
    std::size_t kp;
    std::size_t limit;
    std::size_t cap = 0;
    Vec<T> v, f, hbar, r, bm, cs, sn, g, y;
};

}  // namespace detail

namespace detail {

/// The solve of `gmres_recycled` on a right-hand side whose sums of squares stay in range.
template <Scalar T, class P>
Result<KrylovResult<T>> recycled_in_range(const LinearOperator<T>& a, std::span<const T> b,
                                          const P& m, const KrylovSettings& settings,
                                          std::optional<std::span<const T>> x0,
                                          RecycleSpace<T>& space) {
    using R = real_t<T>;
    namespace kd = krylov::detail;
    // Entry checks: b, then x0, both before the space is touched.
    const std::size_t n = a.n();
    if (b.size() != n) return fail(TovekError::dimension_mismatch(n, b.size()));
    const std::size_t mlen = settings.restart_for(n, 1, sizeof(T), 2);
    const std::size_t k_eff = std::min(mlen / 2, space.k);
    const double sigma_b = kd::sum_squares(b);
    if (x0 && x0->size() != n) return fail(TovekError::dimension_mismatch(n, x0->size()));
    if (sigma_b == 0.0) {
        space.clear();
        return zero_result<T>(n);
    }
    const double b_norm = std::sqrt(sigma_b);
    const double tol = settings.tol;
    const std::size_t maxit = settings.maxit;
    const double reorth_ratio = settings.reorth_ratio;

    // Vectors of another order say nothing about this operator: dropped at once, for good.
    if (space.n != n) {
        space.u.clear();
        space.active = 0;
    }
    Vec<T> x = x0 ? Vec<T>(x0->begin(), x0->end()) : Vec<T>(n, tovek::zero<T>());
    Vec<T> u = space.u;
    std::size_t k_use = std::min(k_eff, space.active);
    std::size_t ell = std::min(n * k_use, u.size());
    Vec<T> ax(n), w(n);
    std::size_t iters = 0;
    // Cycles that found the projected residual exactly zero took no step; they count against
    // maxit as well, so a tol that no residual meets cannot keep the solve cycling.
    std::size_t idle = 0;

    const auto finish = [&](double res) {
        const StopReason stop =
            kd::meets_tol(res, tol) ? StopReason::Converged : StopReason::MaxIter;
        u.resize(ell);
        space.u = std::move(u);
        space.active = k_use;
        space.n = n;
        return make_result<T>(std::move(x), iters, res, stop);
    };
    const auto true_res = [&]() {
        a.apply(x, ax);
        Vec<T> r = true_residual<T>(b, ax);
        return std::pair<Vec<T>, double>{std::move(r), kd::scaled_norm<T>(r) / b_norm};
    };

    while (iters + idle < maxit) {
        auto [r, rho] = true_res();
        if (kd::meets_tol(rho, tol)) return finish(rho);

        // Z = M⁻¹U and C = A Z for the carried vectors, then C orthonormal with Z and U alike.
        Vec<T> cmat(kd::checked_count<T>(n, k_use)), zmat(cmat.size());
        std::size_t kp = 0;
        if (k_use > 0) {
            for (std::size_t i = 0; i < k_use; ++i) {
                const std::span<T> zi(zmat.data() + i * n, n);
                auto applied = m.apply(std::span<const T>(u.data() + i * n, n), zi);
                if (!applied) return fail(std::move(applied.error()));
                a.apply(zi, std::span<T>(cmat.data() + i * n, n));
            }
            kp = orthonormalize_recycle<T>(cmat, zmat, std::span<T>(u.data(), ell), n, k_use);
        }
        // Project: α = c_iᴴ r on the residual as already reduced, x += α z_i, r −= α c_i.
        for (std::size_t i = 0; i < kp; ++i) {
            const T* ci = cmat.data() + i * n;
            const T* zi = zmat.data() + i * n;
            const T alpha = kd::inner<T>(std::span<const T>(ci, n), r);
            for (std::size_t t = 0; t < n; ++t) {
                x[t] = tovek::add(x[t], tovek::mul(alpha, zi[t]));
                r[t] = tovek::sub(r[t], tovek::mul(alpha, ci[t]));
            }
        }
        const double sigma_r = kd::sum_squares<T>(r);
        if (sigma_r == 0.0) {
            // The deflation space held the whole residual: no Arnoldi direction to build.
            k_use = kp;
            ++idle;
            continue;
        }

        // L = m − k′ steps, cut to the budget left and to the n − k′ directions orthogonal to
        // C (at least one step). The arrays grow with the steps taken; their row stride `ld`
        // follows the capacity (a reference, so every index below reads the current layout),
        // and the bits are those of arrays of the full length.
        const std::size_t cap_full = mlen - kp;
        const std::size_t budget = maxit - iters - idle;
        const std::size_t room = n > kp ? n - kp : 1;
        const std::size_t cap = std::min({cap_full, budget, room});
        detail::CycleArrays<T> cy(n, kp, cap,
                                  kd::first_capacity(settings, cap, n, 1, sizeof(T), 2));
        const std::size_t& ld = cy.cap;
        const double beta = std::sqrt(sigma_r);
        kd::scale_into(cy.v_col(0), r.data(), 1.0 / beta, n);
        cy.g[0] = T(static_cast<R>(beta));

        std::size_t s = 0;
        for (std::size_t j = 0; j < cap; ++j) {
            cy.make_room(j + 1);
            const std::span<T> fj(cy.f_col(j), n);
            auto applied = m.apply(std::span<const T>(cy.v_col(j), n), fj);
            if (!applied) return fail(std::move(applied.error()));
            a.apply(fj, w);

            // Modified Gram–Schmidt against c_0..c_{k′−1}, then v_0..v_j, in fused passes.
            const std::size_t count = kp + j + 1;
            const auto col = [&](std::size_t i) -> const T* {
                return i < kp ? cmat.data() + i * n : cy.v_col(i - kp);
            };
            const auto coef = [&](std::size_t i) -> T& {
                return i < kp ? cy.bm[i * ld + j] : cy.hbar[(i - kp) * ld + j];
            };
            const auto pass = [&](T alpha, bool accumulate) {
                for (std::size_t i = 0;; ++i) {
                    T& h = coef(i);
                    h = accumulate ? tovek::add(h, alpha) : alpha;
                    if (i + 1 == count) return kd::subtract_then_sum_squares(w.data(), col(i), alpha, n);
                    alpha = kd::subtract_then_dot(w.data(), col(i), alpha, col(i + 1), n);
                }
            };
            auto [alpha0, nu0_sq] = kd::dot_conj_and_sum_squares(col(0), w.data(), n);
            const double nu0 = std::sqrt(nu0_sq);
            double nu1 = std::sqrt(pass(alpha0, false));
            // Cancellation lost more than a 1 − reorth_ratio share: one more pass, never a third.
            if (nu1 < reorth_ratio * nu0)
                nu1 = std::sqrt(pass(kd::inner<T>(std::span<const T>(col(0), n), w), true));

            cy.hbar[(j + 1) * ld + j] = T(static_cast<R>(nu1));
            if (nu1 > 0.0) kd::scale_into(cy.v_col(j + 1), w.data(), 1.0 / nu1, n);
            else std::fill_n(cy.v_col(j + 1), n, tovek::zero<T>());  // breakdown or NaN

            // Column j of H̄ into R, through the earlier rotations and a new one.
            for (std::size_t i = 0; i <= j + 1; ++i) cy.r[i * ld + j] = cy.hbar[i * ld + j];
            for (std::size_t i = 0; i < j; ++i)
                kd::Givens<T>{cy.cs[i], cy.sn[i]}.apply(cy.r[i * ld + j], cy.r[(i + 1) * ld + j]);
            const kd::Givens<T> rot = kd::make_givens(cy.r[j * ld + j], cy.r[(j + 1) * ld + j]);
            cy.cs[j] = rot.c;
            cy.sn[j] = rot.s;
            rot.apply(cy.r[j * ld + j], cy.r[(j + 1) * ld + j]);
            cy.r[(j + 1) * ld + j] = tovek::zero<T>();
            const T gamma = cy.g[j];
            cy.g[j] = kd::conj_mul(rot.c, gamma);
            cy.g[j + 1] = tovek::mul(T(-rot.s), gamma);
            ++iters;
            s = j + 1;
            // The estimate only ends the cycle; the true residual decides at the next start.
            if (kd::meets_tol(tovek::magnitude(cy.g[j + 1]) / b_norm, tol)) break;
        }

        // y from the leading well-conditioned triangle; x += F y − Z (B y).
        const std::size_t q = kd::accepted_columns(cy.r.data(), ld, s);
        if (q > 0) kd::back_substitute(cy.r.data(), ld, cy.g.data(), q, cy.y.data());
        for (std::size_t l = 0; l < q; ++l) {
            const T* fl = cy.f_col(l);
            const T yl = cy.y[l];
            for (std::size_t t = 0; t < n; ++t) x[t] = tovek::add(x[t], tovek::mul(yl, fl[t]));
        }
        for (std::size_t i = 0; i < kp; ++i) {
            T e = tovek::zero<T>();
            for (std::size_t l = 0; l < q; ++l) e = tovek::sub(e, tovek::mul(cy.bm[i * ld + l], cy.y[l]));
            const T* zi = zmat.data() + i * n;
            for (std::size_t t = 0; t < n; ++t) x[t] = tovek::add(x[t], tovek::mul(e, zi[t]));
        }

        // Refresh U from the cycle's harmonic Ritz vectors; none keeps the orthonormalised U.
        k_use = kp;
        if (k_eff >= 1) {
            auto fresh = recompute_recycle<T>(cmat, std::span<const T>(u.data(), ell), cy.v,
                                              cy.hbar, cy.bm, n, kp, s, ld, k_eff);
            if (fresh) {
                u = std::move(fresh->first);
                ell = u.size();
                k_use = fresh->second;
            }
        }
    }
    return finish(true_res().second);
}

}  // namespace detail

template <Scalar T, class P>
    requires Preconditioner<P, T>
Result<KrylovResult<T>> gmres_recycled(const LinearOperator<T>& a, std::span<const T> b,
                                       const P& m, const KrylovSettings& settings,
                                       std::optional<std::span<const T>> x0,
                                       RecycleSpace<T>& space) {
    // The deflation vectors are of unit norm, so a space carried from solves of any scale
    // serves the scaled one.
    return krylov::detail::solve_rescaled<T>(
        b, x0, [&](std::span<const T> bs, std::optional<std::span<const T>> xs) {
            return detail::recycled_in_range<T>(a, bs, m, settings, xs, space);
        });
}

}  // namespace tovek::numeric::krylov::recycle
