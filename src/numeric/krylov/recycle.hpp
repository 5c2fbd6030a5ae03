#pragma once
// Recycled GMRES: flexible restarted GMRES that deflates every cycle against a few vectors U
// carried from one solve to the next in a `RecycleSpace`, refreshed after every cycle from the
// harmonic Ritz vectors of the cycle's projected problem (deflated restarting in the manner of
// GCRO-DR). A sequence of slowly changing systems keeps the slow part of the spectrum out of the
// Arnoldi steps.

#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "numeric/dense_eig.hpp"
#include "numeric/krylov/factor_list.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov::recycle {

/// The deflation vectors a `Recycle` object carries between solves.
///
/// `u` holds the vectors column-major with leading dimension `n` (vector j at j·n … j·n + n − 1);
/// only the leading `active` columns count, values past them carry no meaning. `k` is the count
/// asked for when the object was made and is never written by a solve; `n` is the order the
/// vectors belong to (0 for a new, cleared or zero-right-hand-side space). Invariant:
/// `u.size() >= active·n`.
template <Scalar T>
struct RecycleSpace {
    Vec<T> u;
    std::size_t k = 0;
    std::size_t active = 0;
    std::size_t n = 0;

    /// Drops the vectors and the order, keeping `k`.
    void clear() noexcept {
        u.clear();
        active = 0;
        n = 0;
    }
};

/// One modified Gram–Schmidt pass over the first k columns of the column-major n-column arrays
/// `c`, `z`, `u` (each at least k·n values), orthonormalising c and applying every combination
/// to the same columns of z and u, so c_j = A z_j and z_j = M⁻¹ u_j survive column by column.
/// A column is dropped when its squared norm (64-bit) is exactly 0 or when, after projection,
/// ‖c‖ ≤ 1e-12·‖c before‖ (a NaN keeps it); kept columns are scaled by the reciprocal of their
/// norm (formed in 64 bits, rounded once) and packed to the front in input order. Columns from
/// the returned count to k − 1 keep their input values. Coefficients h = c_iᴴc are formed in the
/// working precision. Returns the number kept.
template <Scalar T>
std::size_t orthonormalize_recycle(std::span<T> c, std::span<T> z, std::span<T> u, std::size_t n,
                                   std::size_t k);

/// The candidate vectors of the Ritz pairs (θ, y) over the basis W (n × p column-major), at most
/// k of them, back to back. Real scalars: a pair with |Im θ| ≤ 1e-8·max(|θ|, 1e-300) gives
/// W·Re(y); a pair with Im θ > 0 gives W·Re(y) and, while room remains, W·Im(y); a pair with
/// Im θ < 0 or NaN is left to its conjugate partner. Complex scalars: one W·y per pair. The
/// coefficients are rounded to the working precision before they combine.
template <Scalar T>
[[nodiscard]] Vec<T> combine_ritz(std::span<const T> w, std::size_t n, std::size_t p,
                                  std::span<const dense_eig::RitzPair> pairs, std::size_t k);

/// New recycle vectors after a cycle of s ≥ 1 Arnoldi steps against k′ deflation vectors: the
/// harmonic Ritz vectors of the k smallest harmonic Ritz values of the relation
/// A M⁻¹ [U | V_0..s−1] = [C | V_0..s] G, G = [[I, B], [0, H̄]], orthonormalised with the drop
/// rule of `orthonormalize_recycle`. `c` and `u` hold k′ columns, `v` s + 1 columns, `hbar`
/// ((s+1) × s leading block) and `b` (k′ × s leading block) are row-major with row stride `ld`.
/// Returns the vectors (c·n values) and their count 1 ≤ c ≤ k, or none when no pair or no
/// candidate survives.
template <Scalar T>
[[nodiscard]] std::optional<std::pair<Vec<T>, std::size_t>> recompute_recycle(
    std::span<const T> c, std::span<const T> u, std::span<const T> v, std::span<const T> hbar,
    std::span<const T> b, std::size_t n, std::size_t kp, std::size_t s, std::size_t ld,
    std::size_t k);

/// Solves A x = b by flexible restarted GMRES, right-preconditioned by `m`, deflated against the
/// vectors of `space`, which it reads at entry and writes back when it returns a result.
///
/// Basis length m = `settings.restart_for(n, 1, sizeof(T), 2)`; a cycle uses up to
/// k_eff = min(⌊m/2⌋, space.k) recycle vectors and has room for m − k′ Arnoldi steps. Every
/// cycle start tests the true residual (‖b − A x‖/‖b‖ ≤ tol ends the solve converged), rebuilds
/// Z = M⁻¹U and C = A Z, orthonormalises C, projects x and r onto it, runs its steps against C
/// and the basis, and refreshes U from harmonic Ritz vectors. `iters` counts Arnoldi steps only.
///
/// Errors, in this order, each leaving the space untouched: `DimensionMismatch` for b (expected
/// the operator's order), then for `x0`. A b of zeros empties the space (also its order) and
/// returns zeros; a non-zero b whose sum of squares underflows or overflows is solved with b
/// and x0 scaled by 2^−e, e the binary order of its largest part, and x multiplied back. A space of another order loses its vectors at entry. The first error of a
/// preconditioner application ends the solve unchanged, without write-back.
///
/// A cycle whose projected residual is exactly zero takes no step; such returns count against
/// `maxit` (not in `iters`), so a solve always ends. A cycle runs at most min(m − k′, the
/// budget left, n − k′) steps (at least one); its storage grows with the steps it takes; a
/// size that cannot be allocated throws `std::bad_alloc`. Serial on the calling thread.
template <Scalar T, class P>
    requires Preconditioner<P, T>
[[nodiscard]] Result<KrylovResult<T>> gmres_recycled(const LinearOperator<T>& a,
                                                     std::span<const T> b, const P& m,
                                                     const KrylovSettings& settings,
                                                     std::optional<std::span<const T>> x0,
                                                     RecycleSpace<T>& space);

#define TOVEK_RECYCLE_EXTERN(T)                                                                  \
    extern template std::size_t orthonormalize_recycle(std::span<T>, std::span<T>, std::span<T>, \
                                                       std::size_t, std::size_t);                \
    extern template Vec<T> combine_ritz(std::span<const T>, std::size_t, std::size_t,            \
                                        std::span<const dense_eig::RitzPair>, std::size_t);      \
    extern template std::optional<std::pair<Vec<T>, std::size_t>> recompute_recycle(             \
        std::span<const T>, std::span<const T>, std::span<const T>, std::span<const T>,          \
        std::span<const T>, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);
TOVEK_RECYCLE_EXTERN(float)
TOVEK_RECYCLE_EXTERN(double)
TOVEK_RECYCLE_EXTERN(std::complex<float>)
TOVEK_RECYCLE_EXTERN(std::complex<double>)
#undef TOVEK_RECYCLE_EXTERN

#define TOVEK_RECYCLE_SOLVE_INSTANCE(PREFIX, T, P)                                          \
    PREFIX Result<KrylovResult<T>> gmres_recycled(                                         \
        const LinearOperator<T>&, std::span<const T>, const P&, const KrylovSettings&,     \
        std::optional<std::span<const T>>, RecycleSpace<T>&);
// Instantiated for every factor of the shared list.
TOVEK_KRYLOV_FACTORS_ALL(TOVEK_RECYCLE_SOLVE_INSTANCE, extern template)

}  // namespace tovek::numeric::krylov::recycle
