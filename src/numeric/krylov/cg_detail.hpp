#pragma once
// The bodies of `cocg` and `cocr`, included by the sources that instantiate them.
//
// Both follow the arithmetic of arithmetic_detail.hpp: forms in the working precision, norms in
// 64 bits, a quotient as the product with the unscaled reciprocal, breakdown only on an exact
// zero, and a convergence test that a NaN never passes, so non-finite data runs the budget out.
//
// Time goes where it must: the fixed-order sums run at the adder's latency, so every pass that
// updates a vector also feeds the sums that read the updated values (the norm of r and, where
// the method allows it, the next form), with independent sums running side by side. No sum is
// split or reordered; the fused passes give the bits of the separate ones.
//
// Without a preconditioner z = M⁻¹r is r itself and (COCR) u = M⁻¹Ap is Ap itself: the copies
// are not kept, and the identical updates of z and r are made once. The values, and so the
// bits, are those of the copies.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "numeric/krylov/arithmetic_detail.hpp"
#include "numeric/krylov/cg.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/rescale_detail.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov {
namespace detail {

template <class P>
inline constexpr bool is_identity_v = std::is_same_v<P, NoPreconditioner>;

/// The exit that ends a solve without convergence: `Breakdown` while steps are left in the
/// budget, `MaxIter` once they are used up (also for `maxit` 0).
template <Scalar T>
KrylovResult<T> stopped(Vec<T>& x, std::size_t count, std::size_t maxit, double res) {
    const StopReason stop = count < maxit ? StopReason::Breakdown : StopReason::MaxIter;
    return make_result<T>(std::move(x), count, res, stop);
}

/// The entry checks shared by both methods. Returns the error, or the finished result for
/// n = 0 and a zero right-hand side, or nothing when the solve goes on; then x holds n zeros,
/// r a copy of b, and `b_norm` is √(Σ|b_i|²) (possibly infinite or NaN).
template <Scalar T>
std::optional<Result<KrylovResult<T>>> enter(std::size_t n, std::span<const T> b, Vec<T>& x,
                                             Vec<T>& r, double& b_norm) {
    using Out = Result<KrylovResult<T>>;
    if (b.size() != n) return Out(fail(TovekError::dimension_mismatch(n, b.size())));
    if (n == 0) return Out(zero_result<T>(0));
    x.assign(n, tovek::zero<T>());
    r.assign(b.begin(), b.end());
    const double s = sum_squares(b);
    // Every entry zero, of either sign (a non-zero b whose squares underflow arrives scaled
    // into range): the answer is x = 0. A NaN sum is not zero and goes on.
    if (s == 0.0) return Out(make_result<T>(std::move(x), 0, 0.0, StopReason::Converged));
    b_norm = std::sqrt(s);
    return std::nullopt;
}

/// The exit of a recurrence whose residual r met tol: the residual the recurrence carries
/// drifts from b − A x under rounding (far, on ill-conditioned systems in 32 bits), so the
/// true residual is measured once, in `work` (n values, overwritten), and decides. It meeting
/// tol gives `Converged` with its ratio; otherwise the solve ends unconverged as at a zero
/// denominator (`stopped`), reporting the true ratio.
template <Scalar T>
KrylovResult<T> confirmed(const LinearOperator<T>& a, std::span<const T> b, Vec<T>& x,
                          std::span<T> work, std::size_t count, std::size_t maxit, double b_norm,
                          double tol) {
    a.apply(x, work);
    for (std::size_t i = 0; i < work.size(); ++i) work[i] = tovek::sub(b[i], work[i]);
    const double res = scaled_norm<T>(work) / b_norm;
    if (meets_tol(res, tol)) return make_result<T>(std::move(x), count, res, StopReason::Converged);
    return stopped(x, count, maxit, res);
}

}  // namespace detail

// COCG (z = M⁻¹r, ρ = rᵀz, p = z):
//   q = A p;  σ = pᵀq;  α = ρ / σ;  x += α p;  r −= α q;  z = M⁻¹r;  ρ' = rᵀz;  β = ρ' / ρ;
//   p = z + β p;  ρ = ρ'.
// Data traffic per step: the operator product, the preconditioner application, then
// pass 1 reads p, q (σ); pass 2 reads p, q and updates x, r while summing ‖r‖² (and rᵀr
// without a preconditioner); pass 3 reads r, z (ρ'); pass 4 reads z and updates p.
namespace detail {

template <Scalar T, class P>
Result<KrylovResult<T>> cocg_in_range(const LinearOperator<T>& a, std::span<const T> b,
                                      const P& m, const KrylovSettings& settings) {
    using tovek::add;
    using tovek::mul;
    using tovek::sub;
    constexpr bool identity = detail::is_identity_v<P>;
    const double tol = settings.tol;
    const std::size_t maxit = settings.maxit;
    const std::size_t n = a.n();

    Vec<T> x;
    Vec<T> r;
    double b_norm = 0.0;
    if (auto done = detail::enter<T>(n, b, x, r, b_norm)) return std::move(*done);

    // C1. z = M⁻¹r (without a preconditioner z is r), p = z, ρ = rᵀz, res = ‖r‖ / ‖b‖.
    Vec<T> z_store;
    if constexpr (!identity) {
        z_store.assign(n, tovek::zero<T>());
        auto applied = m.apply(std::span<const T>(r), std::span<T>(z_store));
        if (!applied) return fail(std::move(applied.error()));
    }
    const Vec<T>& z = identity ? r : z_store;
    Vec<T> p(z);
    Vec<T> q(n, tovek::zero<T>());
    T rho = detail::bilinear<T>(r, z);
    // r = b: exactly 1.0 for a finite ‖b‖, NaN otherwise.
    double res = b_norm / b_norm;
    std::size_t count = 0;
    if (maxit == 0) return detail::stopped(x, count, maxit, res);

    T* const xp = x.data();
    T* const rp = r.data();
    T* const pp = p.data();
    T* const qp = q.data();
    for (;;) {
        // C2. q = A p.
        a.apply(p, q);

        // C3. σ = pᵀq; an exact zero leaves α undefined: stop before any update.
        const T sigma = detail::bilinear<T>(p, q);
        if (detail::is_exact_zero(sigma)) return detail::stopped(x, count, maxit, res);

        // C4-C6. α = ρ·inv(σ); x += α p, r −= α q in one pass with ‖r‖² (and rᵀr when z = r).
        const T alpha = mul(rho, detail::reciprocal(sigma));
        detail::SumSquares r_squares;
        detail::Bilinear<T> rz;
        for (std::size_t i = 0; i < n; ++i) {
            xp[i] = add(xp[i], mul(alpha, pp[i]));
            const T ri = sub(rp[i], mul(alpha, qp[i]));
            rp[i] = ri;
            r_squares.add(ri);
            if constexpr (identity) rz.add(ri, ri);
        }
        ++count;
        res = r_squares.norm() / b_norm;

        // C7, confirmed on b − A x (q is free until the next product).
        if (detail::meets_tol(res, tol))
            return detail::confirmed<T>(a, b, x, q, count, maxit, b_norm, tol);

        // C8-C9. z = M⁻¹r, ρ' = rᵀz. The preconditioner runs before the ρ test, so its error
        // wins over a breakdown.
        if constexpr (!identity) {
            auto applied = m.apply(std::span<const T>(r), std::span<T>(z_store));
            if (!applied) return fail(std::move(applied.error()));
            rz = detail::Bilinear<T>{};
            const T* const zp = z_store.data();
            for (std::size_t i = 0; i < n; ++i) rz.add(rp[i], zp[i]);
        }
        const T rho_new = rz.value();

        // C10. The divisor of β is the previous ρ; an exact zero ends the solve.
        if (detail::is_exact_zero(rho)) return detail::stopped(x, count, maxit, res);

        // C11. β = ρ'·inv(ρ); p = z + β p.
        const T beta = mul(rho_new, detail::reciprocal(rho));
        const T* const zp = z.data();
        for (std::size_t i = 0; i < n; ++i) pp[i] = add(zp[i], mul(beta, pp[i]));
        rho = rho_new;
        if (count == maxit) return detail::stopped(x, count, maxit, res);
    }
}

// COCR (z = M⁻¹r, p = z, Ap = A p, Az = Ap, ρ = zᵀAz):
//   u = M⁻¹Ap;  Au = A u;  μ = Apᵀu;  α = ρ / μ;  x += α p;  r −= α Ap;  z −= α u;
//   Az −= α Au;  ρ' = zᵀAz;  β = ρ' / ρ;  p = z + β p;  Ap = Az + β Ap;  ρ = ρ'.
// Data traffic per step: the preconditioner application and the operator product, then
// pass 1 reads Ap, u (μ); pass 2 reads p, Ap, u, Au and updates x, r, z, Az while summing
// ‖r‖² and ρ' side by side; pass 3 reads z, Az and updates p, Ap.
template <Scalar T, class P>
Result<KrylovResult<T>> cocr_in_range(const LinearOperator<T>& a, std::span<const T> b,
                                      const P& m, const KrylovSettings& settings) {
    using tovek::add;
    using tovek::mul;
    using tovek::sub;
    constexpr bool identity = detail::is_identity_v<P>;
    const double tol = settings.tol;
    const std::size_t maxit = settings.maxit;
    const std::size_t n = a.n();

    Vec<T> x;
    Vec<T> r;
    double b_norm = 0.0;
    if (auto done = detail::enter<T>(n, b, x, r, b_norm)) return std::move(*done);

    // I1. z = M⁻¹r (r itself without a preconditioner).
    Vec<T> z_store;
    if constexpr (!identity) {
        z_store.assign(n, tovek::zero<T>());
        auto applied = m.apply(std::span<const T>(r), std::span<T>(z_store));
        if (!applied) return fail(std::move(applied.error()));
    }
    Vec<T>& z = identity ? r : z_store;
    // I2-I4. p = z, Ap = A p, Az = Ap (A z = A p while p = z).
    Vec<T> p(z);
    Vec<T> ap(n, tovek::zero<T>());
    a.apply(p, ap);
    Vec<T> az(ap);
    // I5-I7. ρ = zᵀAz; u = M⁻¹Ap (Ap itself without a preconditioner) and Au start at zero.
    T rho = detail::bilinear<T>(z, az);
    Vec<T> u_store;
    if constexpr (!identity) u_store.assign(n, tovek::zero<T>());
    const Vec<T>& u = identity ? ap : u_store;
    Vec<T> au(n, tovek::zero<T>());
    double res = b_norm / b_norm;  // r = b: 1.0 for a finite ‖b‖, NaN otherwise
    std::size_t count = 0;
    // I8. The initial application and product have run, so their errors are already reported.
    if (maxit == 0) return detail::stopped(x, count, maxit, res);

    T* const xp = x.data();
    T* const rp = r.data();
    T* const zp = z.data();
    T* const pp = p.data();
    T* const app = ap.data();
    T* const azp = az.data();
    const T* const up = u.data();
    T* const aup = au.data();
    for (;;) {
        // S1-S2. u = M⁻¹Ap, Au = A u.
        if constexpr (!identity) {
            auto applied = m.apply(std::span<const T>(ap), std::span<T>(u_store));
            if (!applied) return fail(std::move(applied.error()));
        }
        a.apply(u, au);

        // S3. μ = Apᵀu; an exact zero leaves α undefined: stop with nothing updated.
        const T mu = detail::bilinear<T>(ap, u);
        if (detail::is_exact_zero(mu)) return detail::stopped(x, count, maxit, res);

        // S4-S6, S8. α = ρ·inv(μ); x += α p, r −= α Ap, z −= α u, Az −= α Au in one pass, with
        // ‖r‖² and ρ' = zᵀAz of the updated values (ρ' is formed before the convergence test
        // only because it costs nothing extra here).
        const T alpha = mul(rho, detail::reciprocal(mu));
        detail::SumSquares r_squares;
        detail::Bilinear<T> z_az;
        for (std::size_t i = 0; i < n; ++i) {
            xp[i] = add(xp[i], mul(alpha, pp[i]));
            const T ri = sub(rp[i], mul(alpha, app[i]));
            rp[i] = ri;
            T zi = ri;
            if constexpr (!identity) {
                zi = sub(zp[i], mul(alpha, up[i]));
                zp[i] = zi;
            }
            const T azi = sub(azp[i], mul(alpha, aup[i]));
            azp[i] = azi;
            r_squares.add(ri);
            z_az.add(zi, azi);
        }
        ++count;
        res = r_squares.norm() / b_norm;

        // S7, confirmed on b − A x (Au is free until the next product).
        if (detail::meets_tol(res, tol))
            return detail::confirmed<T>(a, b, x, au, count, maxit, b_norm, tol);
        const T rho_new = z_az.value();

        // S9. The divisor of β is the previous ρ; an exact zero ends the solve.
        if (detail::is_exact_zero(rho)) return detail::stopped(x, count, maxit, res);

        // S10-S11. β = ρ'·inv(ρ); p = z + β p, Ap = Az + β Ap in one pass.
        const T beta = mul(rho_new, detail::reciprocal(rho));
        for (std::size_t i = 0; i < n; ++i) {
            pp[i] = add(zp[i], mul(beta, pp[i]));
            app[i] = add(azp[i], mul(beta, app[i]));
        }

        // S12.
        rho = rho_new;
        if (count == maxit) return detail::stopped(x, count, maxit, res);
    }
}

}  // namespace detail

template <Scalar T, class P>
    requires Preconditioner<P, T>
Result<KrylovResult<T>> cocg(const LinearOperator<T>& a, std::span<const T> b, const P& m,
                             const KrylovSettings& settings) {
    return detail::solve_rescaled<T>(b, std::nullopt,
                                     [&](std::span<const T> bs, std::optional<std::span<const T>>) {
                                         return detail::cocg_in_range<T>(a, bs, m, settings);
                                     });
}

template <Scalar T, class P>
    requires Preconditioner<P, T>
Result<KrylovResult<T>> cocr(const LinearOperator<T>& a, std::span<const T> b, const P& m,
                             const KrylovSettings& settings) {
    return detail::solve_rescaled<T>(b, std::nullopt,
                                     [&](std::span<const T> bs, std::optional<std::span<const T>>) {
                                         return detail::cocr_in_range<T>(a, bs, m, settings);
                                     });
}

}  // namespace tovek::numeric::krylov
