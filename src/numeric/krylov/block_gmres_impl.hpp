#pragma once
// The definitions behind `block_gmres.hpp`. Included by the sources that instantiate the
// solver (one per scalar) and by tests that run it with preconditioners of their own.
//
// State. A column c is a right-hand side and its column of x; a slot s is a position in
// `working`, the columns iterating in the current cycle, dealt afresh at each cycle start.
// Slot state (Hessenberg rows, rotations, g, step count) is indexed by slot and lives for one
// cycle; x, `done` and `final_res` live for the whole solve. The packed basis holds basis
// vector i of slot s at (i·nw + s)·n, so each step's preconditioner and operator calls and
// each orthogonalisation pass see one contiguous block of the nw slots.
//
// Cycle: the true residuals of the columns not yet done decide which are done (res ≤ tol) and
// which take a slot with v_0 = r·(1/β). Step j then runs, for all slots at once,
//   Z = M⁻¹ V_j,  W = A Z,
//   H(0..j, j) = V^H W,  W ← W − V H            (block classical Gram–Schmidt)
//   a second pass for the slots with ‖W_s‖ < reorth_ratio·‖W_s before‖,
//   h_{j+1,j} = ‖W_s‖,  V_{j+1,s} = W_s·(1/‖W_s‖)  (zero when the norm is zero or NaN),
// and per slot the Givens rotations of GMRES; a slot whose estimate |g_{j+1}|/‖b_c‖ meets tol
// is completed at once (x_c += M⁻¹ V_s y_s on the triangle cut by `well_conditioned_dim`) and
// compacted out, so later steps carry fewer slots. At the cycle end the remaining slots are
// updated together through one batched preconditioner application.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numeric/krylov/arithmetic_detail.hpp"
#include "numeric/krylov/block_gmres.hpp"
#include "numeric/krylov/block_kernels.hpp"
#include "numeric/krylov/gmres_impl.hpp"
#include "numeric/krylov/gmres_kernels.hpp"
#include "numeric/krylov/rescale_detail.hpp"
#include "parallel/enter.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov::block {
namespace detail {

using krylov::detail::checked_count;
using krylov::detail::checked_next;

/// The buffers of one block solve, zero-filled. `limit` is the most steps a cycle can take, m
/// the steps they hold room for now (the row stride of every Hessenberg matrix); they start
/// with room for `first` steps and grow with the cycle (`make_room`), so a long basis asked
/// for but never used is never touched. The per-slot storages are separate so that
/// compaction exchanges them.
template <Scalar T>
struct BlockWork {
    BlockWork(std::size_t n_, std::size_t nrhs_, std::size_t limit_, std::size_t first,
              std::size_t chunk)
        : n(n_),
          nrhs(nrhs_),
          limit(limit_),
          chunks(n_ / chunk + (n_ % chunk != 0 ? 1 : 0)),
          x_packed(checked_count<T>(n_, nrhs_)),
          ax(x_packed.size()),
          z_block(x_packed.size()),
          w_block(x_packed.size()),
          y_block(x_packed.size()),
          hessenberg(nrhs_),
          cs(nrhs_),
          sn(nrhs_),
          g(nrhs_),
          steps(nrhs_, 0),
          w_norm(nrhs_, 0.0),
          w_sq(nrhs_, 0.0),
          second_pass(nrhs_, 0) {
        make_room(first);
    }

    /// Room for at least `steps` steps (at most `limit`): the capacity grows to
    /// max(steps, min(2m, limit)); the basis keeps its packed layout, each Hessenberg matrix
    /// its (i, j), the other per-slot arrays their entries; new entries are zero. The
    /// projections and their partial sums are per-step scratch and only grow. A size that
    /// cannot be had throws `std::bad_alloc`.
    void make_room(std::size_t steps_needed) {
        if (steps_needed <= m) return;
        const std::size_t grown =
            std::max(steps_needed, std::min(limit, m > limit / 2 ? limit : 2 * m));
        const std::size_t h_len = checked_count<T>(checked_next(grown), grown);
        basis.resize(checked_count<T>(checked_count<T>(checked_next(grown), n), nrhs));
        proj1.resize(checked_count<T>(grown, nrhs));
        proj2.resize(proj1.size());
        partials.resize(checked_count<T>(proj1.size(), chunks));
        for (std::size_t s = 0; s < nrhs; ++s) {
            Vec<T> h2(h_len);
            for (std::size_t i = 0; m > 0 && i <= m; ++i)
                std::copy_n(hessenberg[s].begin() + i * m, m, h2.begin() + i * grown);
            hessenberg[s] = std::move(h2);
            cs[s].resize(grown);
            sn[s].resize(grown);
            g[s].resize(grown + 1);
        }
        y.resize(grown);
        m = grown;
    }

    /// Entry (i, j) of slot s's Hessenberg matrix (row-major, row stride m).
    T& h_at(std::size_t s, std::size_t i, std::size_t j) noexcept {
        return hessenberg[s][i * m + j];
    }
    /// Basis vector i of slot s when nw slots are packed.
    T* vec(std::size_t i, std::size_t s, std::size_t nw) noexcept {
        return basis.data() + (i * nw + s) * n;
    }

    std::size_t n;
    std::size_t nrhs;
    std::size_t limit;
    std::size_t chunks;  ///< row chunks of one column
    std::size_t m = 0;
    Vec<T> basis, x_packed, ax, z_block, w_block, y_block, proj1, proj2, partials;
    std::vector<Vec<T>> hessenberg, cs, sn, g;
    std::vector<std::size_t> steps;
    std::vector<double> w_norm;
    std::vector<double> w_sq;  ///< Σ|w|² of each slot after the first pass
    std::vector<char> second_pass;
    Vec<T> y;
};

/// Runs one orthogonalisation pass inside `pool`, or on the calling thread when there is none
/// (its row chunks then spread over the pool the caller is in, or the process-wide pool).
template <class F>
void run_pass(const parallel::PoolHandle& pool, F&& body) {
    if (pool) parallel::enter(*pool, body);
    else body();
}

/// The leading dimension k of slot s after `q` steps and, when k > 0, its least-squares
/// solution in y[0..k).
template <Scalar T>
std::size_t solve_truncated(BlockWork<T>& ws, std::size_t s, T* y) {
    const std::size_t q = ws.steps[s];
    const std::span<const T> rows(ws.hessenberg[s]);
    const std::size_t k = util::well_conditioned_dim(rows, ws.m, q);
    if (k > 0) krylov::detail::back_substitute(rows.data(), ws.m, ws.g[s].data(), k, y);
    return k;
}

/// u[r] = V_l[r]·y_l + u[r] for l = 0..k−1 in order, slot s's basis vectors with nw packed.
template <Scalar T>
void combine_basis(BlockWork<T>& ws, std::size_t s, std::size_t nw, const T* y, std::size_t k,
                   T* u) {
    const std::size_t n = ws.n;
    for (std::size_t l = 0; l < k; ++l) {
        const T* v = ws.vec(l, s, nw);
        const T yl = y[l];
        for (std::size_t r = 0; r < n; ++r) u[r] = tovek::add(tovek::mul(v[r], yl), u[r]);
    }
}

}  // namespace detail

template <Scalar T, class P>
    requires Preconditioner<P, T>
Result<BlockKrylovResult<T>> gmres_block(const LinearOperator<T>& a, std::span<const T> b,
                                         std::size_t nrhs, const P& precond,
                                         const KrylovSettings& settings,
                                         std::optional<std::span<const T>> x0,
                                         const BlockMonitor& monitor) {
    using R = real_t<T>;
    namespace kd = krylov::detail;

    // Entry: the shape of b before anything else, then the pool, then x0.
    const std::size_t n = a.n();
    if (nrhs == 0) return fail(TovekError::dimension_mismatch(0, b.size()));
    std::size_t nn = 0;
    if (__builtin_mul_overflow(n, nrhs, &nn))
        return fail(TovekError::dimension_mismatch(std::numeric_limits<std::uint64_t>::max(),
                                                   b.size()));
    if (b.size() != nn) return fail(TovekError::dimension_mismatch(nn, b.size()));
    const double tol = settings.tol;
    const std::size_t maxit = settings.maxit;
    const double reorth_ratio = settings.reorth_ratio;
    const std::size_t chunk = std::max<std::size_t>(settings.row_chunk, 1);
    const std::size_t m = std::max<std::size_t>(settings.restart_for(n, nrhs, sizeof(T), 1), 1);
    const parallel::PoolHandle pool = util::solve_thread_pool(precond.threads());
    if (x0 && x0->size() != nn) return fail(TovekError::dimension_mismatch(nn, x0->size()));
    Vec<T> x = x0 ? Vec<T>(x0->begin(), x0->end()) : Vec<T>(nn, tovek::zero<T>());

    // A column whose sums of squares leave the range is solved scaled by a power of two, its
    // x column with it, and multiplied back at the end (rescale_detail.hpp); the columns are
    // independent systems, so the others keep their bits.
    std::vector<std::optional<int>> order(nrhs);
    Vec<T> b_scaled;
    for (std::size_t c = 0; c < nrhs; ++c) {
        order[c] = kd::rhs_order(b.subspan(c * n, n));
        if (!order[c]) continue;
        if (b_scaled.empty()) b_scaled.assign(b.begin(), b.end());
        kd::scale_by_power<T>(std::span<T>(b_scaled).subspan(c * n, n), -*order[c]);
        kd::scale_by_power<T>(std::span<T>(x).subspan(c * n, n), -*order[c]);
    }
    if (!b_scaled.empty()) b = std::span<const T>(b_scaled);

    // ‖b_c − A x_c‖ for the column at bc with its product at axp: the plain sum where it is
    // finite and non-zero, the scaled norm of the residual where it is not.
    const auto residual_norm = [n](const T* bc, const T* axp) {
        kd::SumSquares q;
        for (std::size_t r = 0; r < n; ++r) q.add(tovek::sub(bc[r], axp[r]));
        if (q.sum > 0.0 && q.sum < HUGE_VAL) return std::sqrt(q.sum);
        Vec<T> res(n);
        for (std::size_t r = 0; r < n; ++r) res[r] = tovek::sub(bc[r], axp[r]);
        return kd::scaled_norm<T>(std::span<const T>(res), q.sum);
    };

    // Set-up. No cycle runs more than maxit steps, nor more than n (after n steps a basis
    // spans the space); the buffers grow with the steps a cycle takes, so a huge explicit
    // restart costs only what the run uses.
    std::vector<double> b_norm(nrhs);
    for (std::size_t c = 0; c < nrhs; ++c)
        b_norm[c] = std::sqrt(kd::sum_squares(b.subspan(c * n, n)));
    const std::size_t mb = std::max<std::size_t>(std::min({m, maxit, n}), 1);
    detail::BlockWork<T> ws(n, nrhs, mb, kd::first_capacity(settings, mb, n, nrhs, sizeof(T), 1),
                            chunk);
    std::vector<char> done(nrhs, 0);
    std::vector<double> final_res(nrhs, 0.0);
    for (std::size_t c = 0; c < nrhs; ++c) {
        if (b_norm[c] == 0.0) {  // every square zero; a NaN norm is not zero
            done[c] = 1;
            std::fill_n(x.begin() + c * n, n, tovek::zero<T>());
        }
    }

    std::size_t iters = 0;
    StopReason stop_reason = StopReason::MaxIter;
    std::vector<std::size_t> active, working, kept;
    std::vector<char> finished;
    active.reserve(nrhs);
    working.reserve(nrhs);
    kept.reserve(nrhs);

    while (maxit > 0) {
        // Cycle start: the true residuals of the columns not done.
        active.clear();
        for (std::size_t c = 0; c < nrhs; ++c)
            if (!done[c]) active.push_back(c);
        if (active.empty()) break;
        const std::size_t k_act = active.size();
        for (std::size_t p = 0; p < k_act; ++p)
            std::copy_n(x.begin() + active[p] * n, n, ws.x_packed.begin() + p * n);
        a.apply_block(std::span<const T>(ws.x_packed).first(n * k_act),
                      std::span<T>(ws.ax).first(n * k_act), k_act);

        working.clear();
        double worst = 0.0;
        for (std::size_t p = 0; p < k_act; ++p) {
            const std::size_t c = active[p];
            const T* bc = b.data() + c * n;
            const T* axp = ws.ax.data() + p * n;
            const double beta = residual_norm(bc, axp);
            final_res[c] = beta / b_norm[c];
            if (final_res[c] > worst) worst = final_res[c];  // false for NaN
            if (kd::meets_tol(final_res[c], tol)) {
                done[c] = 1;
                continue;
            }
            const std::size_t s = working.size();
            T* v0 = ws.basis.data() + s * n;  // block 0 starts at 0 whatever nw turns out to be
            // β = 0 here means an exact column with a tol no residual meets (negative or NaN):
            // 1/β would fill the basis with NaN and the update would carry it into x, so v_0 = 0
            // and the column's cycle keeps no basis vector.
            if (beta == 0.0) {
                std::fill_n(v0, n, tovek::zero<T>());
            } else {
                const double inv = 1.0 / beta;  // rounded once to the working precision
                for (std::size_t r = 0; r < n; ++r)
                    v0[r] = tovek::scale(tovek::sub(bc[r], axp[r]), inv);
            }
            std::fill(ws.hessenberg[s].begin(), ws.hessenberg[s].end(), tovek::zero<T>());
            std::fill(ws.g[s].begin(), ws.g[s].end(), tovek::zero<T>());
            ws.g[s][0] = T(static_cast<R>(beta));
            ws.steps[s] = 0;
            working.push_back(c);
        }
        std::size_t nw = working.size();

        if (monitor && !monitor(worst, iters, nw)) {
            stop_reason = StopReason::Stalled;
            break;
        }
        if (nw == 0) break;

        finished.assign(nw, 0);
        const std::size_t budget = maxit - iters;
        for (std::size_t j = 0;; ++j) {
            // Step j on the nw slots; it writes basis block j + 1 and column j of H.
            ws.make_room(j + 1);
            const std::span<const T> basis_all(ws.basis);
            const std::size_t k = j + 1;
            const std::size_t len = n * nw;
            const std::span<T> z_used = std::span<T>(ws.z_block).first(len);
            const std::span<T> w_used = std::span<T>(ws.w_block).first(len);
            auto applied = precond.apply_block(basis_all.subspan(j * len, len), z_used, nw, n);
            if (!applied) return fail(std::move(applied.error()));
            a.apply_block(std::span<const T>(z_used), w_used, nw);
            for (std::size_t s = 0; s < nw; ++s)
                ws.w_norm[s] = kd::norm(std::span<const T>(w_used.subspan(s * n, n)));

            const std::span<const T> v_used = basis_all.first(k * len);
            const std::span<const T> w_read(w_used);
            detail::run_pass(pool, [&] {
                util::block_project(v_used, w_read, k, nw, n, chunk, std::span<T>(ws.proj1),
                                    std::span<T>(ws.partials));
            });
            detail::run_pass(pool, [&] {
                for (std::size_t s = 0; s < nw; ++s)
                    util::block_subtract(w_used, v_used, std::span<const T>(ws.proj1), k, nw, s,
                                         n, chunk);
            });
            // A slot that lost more than a 1 − reorth_ratio share of its norm to cancellation
            // takes a second pass (strict; a NaN on either side takes none).
            bool again = false;
            for (std::size_t s = 0; s < nw; ++s) {
                ws.w_sq[s] = kd::sum_squares(std::span<const T>(w_used.subspan(s * n, n)));
                ws.second_pass[s] = std::sqrt(ws.w_sq[s]) < ws.w_norm[s] * reorth_ratio;
                again = again || ws.second_pass[s];
            }
            if (again) {
                detail::run_pass(pool, [&] {
                    util::block_project(v_used, w_read, k, nw, n, chunk, std::span<T>(ws.proj2),
                                        std::span<T>(ws.partials));
                });
                // Unselected slots get zero coefficients: the pass leaves them bit for bit.
                for (std::size_t s = 0; s < nw; ++s)
                    if (!ws.second_pass[s])
                        for (std::size_t i = 0; i < k; ++i)
                            ws.proj2[i * nw + s] = tovek::zero<T>();
                detail::run_pass(pool, [&] {
                    for (std::size_t s = 0; s < nw; ++s)
                        util::block_subtract(w_used, v_used, std::span<const T>(ws.proj2), k, nw,
                                             s, n, chunk);
                });
            }

            bool any_finished = false;
            for (std::size_t s = 0; s < nw; ++s) {
                for (std::size_t i = 0; i <= j; ++i) {
                    const T p1 = ws.proj1[i * nw + s];
                    ws.h_at(s, i, j) = again ? tovek::add(p1, ws.proj2[i * nw + s]) : p1;
                }
                const T* wcol = ws.w_block.data() + s * n;
                // Without a second pass W is as the test measured it: the same sum.
                const double sum =
                    again ? kd::sum_squares(std::span<const T>(wcol, n)) : ws.w_sq[s];
                const double nu = std::sqrt(sum);
                ws.h_at(s, j + 1, j) = T(static_cast<R>(nu));
                T* vnext = ws.vec(j + 1, s, nw);
                if (sum > 0.0) kd::scale_into(vnext, wcol, 1.0 / nu, n);
                else std::fill_n(vnext, n, tovek::zero<T>());

                for (std::size_t i = 0; i < j; ++i)
                    kd::Givens<T>{ws.cs[s][i], ws.sn[s][i]}.apply(ws.h_at(s, i, j),
                                                                  ws.h_at(s, i + 1, j));
                const kd::Givens<T> rot = kd::make_givens(ws.h_at(s, j, j), ws.h_at(s, j + 1, j));
                ws.cs[s][j] = rot.c;
                ws.sn[s][j] = rot.s;
                rot.apply(ws.h_at(s, j, j), ws.h_at(s, j + 1, j));
                ws.h_at(s, j + 1, j) = tovek::zero<T>();
                const T gamma = ws.g[s][j];
                ws.g[s][j + 1] = tovek::mul(T(-rot.s), gamma);
                ws.g[s][j] = kd::conj_mul(rot.c, gamma);
                ws.steps[s] = j + 1;
                const double est = tovek::magnitude(ws.g[s][j + 1]) / b_norm[working[s]];
                finished[s] = kd::meets_tol(est, tol);
                any_finished = any_finished || finished[s];
            }
            ++iters;

            if (any_finished) {
                // Completion: each finished slot, in slot order, updates its column at once.
                for (std::size_t s = 0; s < nw; ++s) {
                    if (!finished[s]) continue;
                    Vec<T> y(ws.steps[s]);
                    const std::size_t kk = detail::solve_truncated(ws, s, y.data());
                    if (kk == 0) continue;
                    Vec<T> u(n, tovek::zero<T>());
                    detail::combine_basis(ws, s, nw, y.data(), kk, u.data());
                    Vec<T> z(n);
                    auto single = precond.apply(std::span<const T>(u), std::span<T>(z));
                    if (!single) return fail(std::move(single.error()));
                    T* xc = x.data() + working[s] * n;
                    for (std::size_t r = 0; r < n; ++r) xc[r] = tovek::add(xc[r], z[r]);
                }
                // Compaction in place: every destination lies below its source and below every
                // source still to be read; distinct offsets differ by a multiple of n.
                kept.clear();
                for (std::size_t s = 0; s < nw; ++s)
                    if (!finished[s]) kept.push_back(s);
                const std::size_t nw2 = kept.size();
                if (nw2 == 0) {
                    nw = 0;
                    working.clear();
                    finished.clear();
                    break;
                }
                for (std::size_t i = 0; i <= j + 1; ++i)
                    for (std::size_t c = 0; c < nw2; ++c) {
                        const T* src = ws.vec(i, kept[c], nw);
                        T* dst = ws.vec(i, c, nw2);
                        if (src != dst) std::copy_n(src, n, dst);
                    }
                for (std::size_t c = 0; c < nw2; ++c) {
                    const std::size_t s = kept[c];
                    if (s == c) continue;
                    std::swap(ws.hessenberg[c], ws.hessenberg[s]);
                    std::swap(ws.cs[c], ws.cs[s]);
                    std::swap(ws.sn[c], ws.sn[s]);
                    std::swap(ws.g[c], ws.g[s]);
                    ws.steps[c] = ws.steps[s];
                    working[c] = working[s];
                }
                working.resize(nw2);
                nw = nw2;
                finished.assign(nw2, 0);
            }
            if (j + 1 >= mb || j + 1 == budget) break;
        }

        if (nw > 0) {
            // Cycle end: every remaining slot's correction through one batched application.
            const std::size_t len = n * nw;
            std::fill_n(ws.y_block.begin(), len, tovek::zero<T>());
            for (std::size_t s = 0; s < nw; ++s) {
                const std::size_t kk = detail::solve_truncated(ws, s, ws.y.data());
                if (kk > 0)
                    detail::combine_basis(ws, s, nw, ws.y.data(), kk, ws.y_block.data() + s * n);
            }
            auto applied = precond.apply_block(std::span<const T>(ws.y_block).first(len),
                                               std::span<T>(ws.z_block).first(len), nw, n);
            if (!applied) return fail(std::move(applied.error()));
            for (std::size_t s = 0; s < nw; ++s) {
                T* xc = x.data() + working[s] * n;
                const T* zc = ws.z_block.data() + s * n;
                for (std::size_t r = 0; r < n; ++r) xc[r] = tovek::add(xc[r], zc[r]);
            }
        }
        if (iters >= maxit) break;
    }

    // Final residuals of the columns not done and not zero (a NaN norm is not zero).
    std::vector<std::size_t>& unfinished = active;
    unfinished.clear();
    for (std::size_t c = 0; c < nrhs; ++c)
        if (!done[c] && !(b_norm[c] == 0.0)) unfinished.push_back(c);
    if (!unfinished.empty()) {
        const std::size_t k_un = unfinished.size();
        for (std::size_t p = 0; p < k_un; ++p)
            std::copy_n(x.begin() + unfinished[p] * n, n, ws.x_packed.begin() + p * n);
        a.apply_block(std::span<const T>(ws.x_packed).first(n * k_un),
                      std::span<T>(ws.ax).first(n * k_un), k_un);
        for (std::size_t p = 0; p < k_un; ++p) {
            const std::size_t c = unfinished[p];
            const T* bc = b.data() + c * n;
            const T* axp = ws.ax.data() + p * n;
            final_res[c] = residual_norm(bc, axp) / b_norm[c];
        }
    }
    bool converged = true;
    for (std::size_t c = 0; c < nrhs; ++c) {
        if (b_norm[c] == 0.0) final_res[c] = 0.0;
        else if (!kd::meets_tol(final_res[c], tol)) converged = false;
    }
    for (std::size_t c = 0; c < nrhs; ++c)
        if (order[c]) kd::scale_by_power<T>(std::span<T>(x).subspan(c * n, n), *order[c]);
    return BlockKrylovResult<T>{std::move(x), std::move(final_res), iters, converged,
                                converged ? StopReason::Converged : stop_reason};
}

}  // namespace tovek::numeric::krylov::block
