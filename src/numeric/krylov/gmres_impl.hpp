#pragma once
// The definitions behind `gmres.hpp`: the driver of flexible restarted GMRES and its Arnoldi
// cycle. Included by the sources that instantiate the solver (one per scalar) and by tests that
// run it with preconditioners of their own.
//
// Method. At each cycle start the true residual r = b − A x gives β = ‖r‖ and both stop
// tests; otherwise v_0 = r/β and a cycle of at most len steps builds, for j = 0, 1, …,
//   z_j = M⁻¹ v_j,  w = A z_j,
//   h_ij = v_iᴴ w, w ← w − h_ij v_i  (i = 0..j, modified Gram–Schmidt, a second pass when
//                                     ‖w‖ fell below reorth_ratio of its norm before the pass),
//   h_{j+1,j} = ‖w‖,  v_{j+1} = w/‖w‖ (zero when ‖w‖ is zero or NaN),
// rotates column j of H by the earlier Givens rotations and a new one that zeroes h_{j+1,j},
// and rotates g = β e_1 with it, so |g_{j+1}|/‖b‖ estimates the relative residual of the
// least-squares solution after every step. The cycle ends when that estimate meets tol or the
// steps run out; the triangle is cut at its first diagonal entry not above 2⁻⁵² of the largest,
// R y = g is solved on the kept columns and x ← x + Σ y_i z_i.
//
// Data traffic per step j with n-vectors: one preconditioner application and one operator
// product; then j + 2 streaming passes over w (one fused pass per coefficient, see
// gmres_kernels.hpp) reading v_0..v_j once each (v_1..v_j twice: once for the next coefficient,
// once for the subtraction), twice that for a second pass, and one scaling pass writing v_{j+1}.
// The small arrays cost O(j).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "numeric/krylov/arithmetic_detail.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/gmres_kernels.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/rescale_detail.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov {
namespace detail {

/// a·b for buffer sizes taken from the caller; a product beyond what one allocation can hold
/// is reported as the allocation failure it would be, never wrapped.
template <class T>
std::size_t checked_count(std::size_t a, std::size_t b) {
    std::size_t count = 0;
    if (__builtin_mul_overflow(a, b, &count) ||
        count > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T))
        throw std::bad_alloc();
    return count;
}

/// a + 1 for a size taken from the caller, with the same rule.
inline std::size_t checked_next(std::size_t a) {
    if (a == std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    return a + 1;
}

/// The steps a cycle's buffers make room for at first when the whole basis would not fit the
/// memory budget; they double from there as the steps go.
inline constexpr std::size_t first_cycle_capacity = 16;

/// The capacity, in steps, that the buffers for cycles of at most `limit` steps start with:
/// all of them when a basis of that length fits `settings.memory_budget` by the rule of
/// `restart_for` ((limit + 1)·n·cols·scalar_bytes·basis_factor bytes, products saturating),
/// which an automatic length always does unless the lower clamp raised it, so an ordinary
/// solve allocates once; otherwise min(limit, 16), and the buffers grow with the steps taken.
inline std::size_t first_capacity(const KrylovSettings& settings, std::size_t limit,
                                   std::size_t n, std::size_t cols, std::size_t scalar_bytes,
                                   std::size_t basis_factor) noexcept {
    std::size_t bytes = limit;
    bool over = __builtin_add_overflow(bytes, std::size_t{1}, &bytes);
    for (const std::size_t f : {n, cols, scalar_bytes, basis_factor})
        over = over || __builtin_mul_overflow(bytes, f, &bytes);
    if (!over && bytes <= settings.memory_budget) return limit;
    return std::min(limit, first_cycle_capacity);
}

/// The buffers of one solve. `limit` is the most steps a cycle can take, `m` the steps the
/// buffers hold room for now: H is (m+1) × m row-major (row stride m), V n × (m+1) and
/// Z n × m column-major. They start zero-filled with room for `first` steps and grow with the
/// cycle (`make_room`), so a long basis asked for but never used is never touched.
template <Scalar T>
struct GmresWork {
    GmresWork(std::size_t n_, std::size_t limit_, std::size_t first)
        : n(n_), limit(limit_), w(n_), ax(n_) {
        make_room(first);
    }

    /// Room for at least `steps` steps (at most `limit`): the capacity grows to
    /// max(steps, min(2m, limit)); every value already written keeps its place in V, Z, cs, sn,
    /// g and y and its (i, j) in H, new entries are zero. A size that cannot be had throws
    /// `std::bad_alloc`.
    void make_room(std::size_t steps) {
        if (steps <= m) return;
        const std::size_t grown = std::max(steps, std::min(limit, m > limit / 2 ? limit : 2 * m));
        Vec<T> h2(checked_count<T>(checked_next(grown), grown));
        const std::size_t vlen = checked_count<T>(n, checked_next(grown));
        const std::size_t zlen = checked_count<T>(n, grown);
        for (std::size_t i = 0; i <= m && m > 0; ++i)
            std::copy_n(h.begin() + i * m, m, h2.begin() + i * grown);
        v.resize(vlen);
        z.resize(zlen);
        cs.resize(grown);
        sn.resize(grown);
        g.resize(grown + 1);
        y.resize(grown);
        h = std::move(h2);
        m = grown;
    }

    T* v_col(std::size_t j) noexcept { return v.data() + j * n; }
    T* z_col(std::size_t j) noexcept { return z.data() + j * n; }
    T& h_at(std::size_t i, std::size_t j) noexcept { return h[i * m + j]; }

    std::size_t n;
    std::size_t limit;
    std::size_t m = 0;
    Vec<T> w, ax, v, z, h, cs, sn, g, y;
};

/// What a cycle hands back: the steps it ran and the leading columns kept for the update.
struct CycleOutcome {
    std::size_t steps;
    std::size_t kept;
};

/// One orthogonalisation pass of w against v_0..v_j, writing (first pass) or adding to
/// (second pass) column j of H. Returns ‖w‖² after the pass; `first_alpha` is the coefficient
/// of v_0, already computed by the caller from the current w.
template <Scalar T>
double orthogonalise_pass(GmresWork<T>& ws, std::size_t j, T first_alpha, bool accumulate) {
    const std::size_t n = ws.n;
    T* w = ws.w.data();
    T alpha = first_alpha;
    for (std::size_t i = 0;; ++i) {
        T& hij = ws.h_at(i, j);
        hij = accumulate ? tovek::add(hij, alpha) : alpha;
        if (i == j) return subtract_then_sum_squares(w, ws.v_col(i), alpha, n);
        alpha = subtract_then_dot(w, ws.v_col(i), alpha, ws.v_col(i + 1), n);
    }
}

/// One Arnoldi cycle of at most `len` steps from v_0 in V and g = (β, 0, …) with H, cs and sn
/// cleared; adds each step to `iters` and leaves y_0..y_{k−1} in `ws.y`. A preconditioner
/// error ends the cycle at once.
template <Scalar T, class P>
Result<CycleOutcome> arnoldi_cycle(const LinearOperator<T>& a, const P& precond,
                                   GmresWork<T>& ws, std::size_t len, double b_norm, double tol,
                                   double reorth_ratio, std::size_t& iters) {
    const std::size_t n = ws.n;
    std::size_t steps = 0;
    for (std::size_t j = 0; j < len; ++j) {
        // Step j writes v_{j+1}, z_j, column j of H and g_{j+1}.
        ws.make_room(j + 1);
        // z_j = M⁻¹ v_j, then w = A z_j.
        const std::span<const T> vj(ws.v_col(j), n);
        const std::span<T> zj(ws.z_col(j), n);
        auto applied = precond.apply(vj, zj);
        if (!applied) return fail(std::move(applied.error()));
        a.apply(zj, ws.w);

        // η_0 = ‖w‖ and h_0j from one pass; the first Gram–Schmidt pass; η_1 = ‖w‖ after it.
        auto [alpha0, eta0_sq] = dot_conj_and_sum_squares(ws.v_col(0), ws.w.data(), n);
        const double eta0 = std::sqrt(eta0_sq);
        double eta1 = std::sqrt(orthogonalise_pass(ws, j, alpha0, false));
        // Cancellation lost more than a 1 − reorth_ratio share of w: one more pass restores
        // orthogonality to working precision ("twice is enough"). Strict, and a NaN on either
        // side runs no second pass.
        if (eta1 < reorth_ratio * eta0) {
            const T again0 = inner<T>(std::span<const T>(ws.v_col(0), n), ws.w);
            eta1 = std::sqrt(orthogonalise_pass(ws, j, again0, true));
        }

        // h_{j+1,j} = η_1 and v_{j+1} = w·(1/η_1); a zero or NaN η_1 (w in the span of the
        // basis, or non-finite data) gives the zero vector, and the step goes on.
        using R = real_t<T>;
        ws.h_at(j + 1, j) = T(static_cast<R>(eta1));
        if (eta1 > 0.0) scale_into(ws.v_col(j + 1), ws.w.data(), 1.0 / eta1, n);
        else std::fill_n(ws.v_col(j + 1), n, tovek::zero<T>());

        // Column j through the earlier rotations, then the new one that zeroes h_{j+1,j}.
        for (std::size_t i = 0; i < j; ++i)
            Givens<T>{ws.cs[i], ws.sn[i]}.apply(ws.h_at(i, j), ws.h_at(i + 1, j));
        const Givens<T> rot = make_givens(ws.h_at(j, j), ws.h_at(j + 1, j));
        ws.cs[j] = rot.c;
        ws.sn[j] = rot.s;
        rot.apply(ws.h_at(j, j), ws.h_at(j + 1, j));
        ws.h_at(j + 1, j) = tovek::zero<T>();
        // g_j = conj(c)·γ, g_{j+1} = (−s)·γ.
        const T gamma = ws.g[j];
        ws.g[j] = conj_mul(rot.c, gamma);
        ws.g[j + 1] = tovek::mul(T(-rot.s), gamma);
        ++iters;
        steps = j + 1;

        // The rotated residual estimates ‖b − A x‖ after this step's update; it ends the cycle
        // but never the solve (a NaN estimate ends nothing).
        if (meets_tol(tovek::magnitude(ws.g[j + 1]) / b_norm, tol)) break;
    }
    const std::size_t kept = accepted_columns(ws.h.data(), ws.m, steps);
    if (kept > 0) back_substitute(ws.h.data(), ws.m, ws.g.data(), kept, ws.y.data());
    return CycleOutcome{steps, kept};
}

}  // namespace detail

template <Scalar T>
Vec<T> true_residual(std::span<const T> b, std::span<const T> ax) {
    Vec<T> r(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) r[i] = tovek::sub(b[i], ax[i]);
    return r;
}

namespace detail {

/// The solve of `gmres` on a right-hand side whose sums of squares stay in range.
template <Scalar T, class P>
Result<KrylovResult<T>> gmres_in_range(const LinearOperator<T>& a, std::span<const T> b,
                                       const P& m, const KrylovSettings& settings,
                                       std::optional<std::span<const T>> x0) {
    using R = real_t<T>;
    // Entry: b's length first, so a wrong b is reported even when x0 is wrong too.
    const std::size_t n = a.n();
    if (b.size() != n) return fail(TovekError::dimension_mismatch(n, b.size()));
    const std::size_t restart = settings.restart_for(n, 1, sizeof(T), 2);
    const double tol = settings.tol;
    const std::size_t maxit = settings.maxit;
    const double reorth_ratio = settings.reorth_ratio;
    if (n == 0) {
        if (x0 && !x0->empty()) return fail(TovekError::dimension_mismatch(0, x0->size()));
        return zero_result<T>(0);
    }
    const double bb = sum_squares(b);
    if (x0 && x0->size() != n) return fail(TovekError::dimension_mismatch(n, x0->size()));
    Vec<T> x = x0 ? Vec<T>(x0->begin(), x0->end()) : Vec<T>(n, tovek::zero<T>());
    // b = 0 (every entry zero, of either sign: a non-zero b whose squares underflow was scaled
    // into range by the caller; a NaN sum is not zero): x = 0 discards x0.
    if (bb == 0.0) return zero_result<T>(n);
    const double b_norm = std::sqrt(bb);

    // No cycle runs more than maxit − iters steps, and none more than n: after n steps the
    // basis spans the space, and a longer cycle only orthogonalises rounding errors. The
    // buffers grow with the steps a cycle actually takes, so a huge explicit restart costs
    // only what the run uses.
    const std::size_t basis = std::max<std::size_t>(std::min({restart, maxit, n}), 1);
    GmresWork<T> ws(n, basis, first_capacity(settings, basis, n, 1, sizeof(T), 2));
    std::size_t iters = 0;

    for (;;) {
        // Cycle start: r = b − A x and its relative norm decide both stops.
        a.apply(x, ws.ax);
        const Vec<T> r = true_residual<T>(b, ws.ax);
        const double beta = scaled_norm<T>(r);
        const double res = beta / b_norm;
        if (meets_tol(res, tol))
            return make_result<T>(std::move(x), iters, res, StopReason::Converged);
        if (iters >= maxit) return make_result<T>(std::move(x), iters, res, StopReason::MaxIter);

        const std::size_t len = std::min(basis, maxit - iters);
        // v_0 = r·(1/β), the reciprocal formed in 64 bits and rounded once. β = 0 here means an
        // exact iterate with a tol that no residual meets (negative or NaN): 1/β would fill the
        // basis with NaN and the update would write it into x, so v_0 = 0 as for a zero norm
        // inside the cycle; the cycle then keeps no column and x stays exact.
        if (beta == 0.0) std::fill_n(ws.v_col(0), n, tovek::zero<T>());
        else scale_into(ws.v_col(0), r.data(), 1.0 / beta, n);
        std::fill(ws.h.begin(), ws.h.end(), tovek::zero<T>());
        std::fill(ws.cs.begin(), ws.cs.end(), tovek::zero<T>());
        std::fill(ws.sn.begin(), ws.sn.end(), tovek::zero<T>());
        std::fill(ws.g.begin(), ws.g.end(), tovek::zero<T>());
        ws.g[0] = T(static_cast<R>(beta));

        auto cycle = arnoldi_cycle(a, m, ws, len, b_norm, tol, reorth_ratio, iters);
        if (!cycle) return fail(std::move(cycle.error()));

        // x ← x + Σ_{i<k} z_i·y_i, basis vector by basis vector, rows in increasing order.
        for (std::size_t i = 0; i < cycle->kept; ++i) {
            const T* zi = ws.z_col(i);
            const T yi = ws.y[i];
            for (std::size_t row = 0; row < n; ++row)
                x[row] = tovek::add(x[row], tovek::mul(zi[row], yi));
        }
    }
}

}  // namespace detail

template <Scalar T, class P>
    requires Preconditioner<P, T>
Result<KrylovResult<T>> gmres(const LinearOperator<T>& a, std::span<const T> b, const P& m,
                              const KrylovSettings& settings,
                              std::optional<std::span<const T>> x0) {
    return detail::solve_rescaled<T>(
        b, x0, [&](std::span<const T> bs, std::optional<std::span<const T>> xs) {
            return detail::gmres_in_range<T>(a, bs, m, settings, xs);
        });
}

}  // namespace tovek::numeric::krylov
