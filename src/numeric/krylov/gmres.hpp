#pragma once
// Flexible restarted GMRES with right preconditioning for one right-hand side, and the residual
// of its cycle starts.

#include <complex>
#include <cstddef>
#include <optional>
#include <span>

#include "error.hpp"
#include "numeric/krylov/factor_list.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov {

/// r = b − (A x), entry by entry, one subtraction each in the arithmetic of T, into a new
/// vector of b's length (`ax` holds at least as many entries).
template <Scalar T>
[[nodiscard]] Vec<T> true_residual(std::span<const T> b, std::span<const T> ax);

/// Solves A x = b by restarted flexible GMRES, right-preconditioned by `m`: each cycle keeps
/// z_j = M⁻¹v_j beside the orthonormal basis v_j and updates x by Σ y_j z_j, so the
/// preconditioner may differ from one application to the next (a 32-bit factor, a factor of a
/// nearby matrix). Convergence is decided only on the true residual b − A x, measured at the
/// start of every cycle: the solve stops when ‖b − A x‖ / ‖b‖ ≤ `settings.tol` (then
/// `Converged`) or when `settings.maxit` Arnoldi steps have run (`MaxIter`). Inside a cycle the
/// rotated least-squares residual only ends the cycle early.
///
/// The basis length is `settings.restart_for(n, 1, sizeof(T), 2)`, cut to `maxit` and to n
/// when they are smaller (no cycle runs more steps than the budget has left; after n steps
/// the basis spans the space). `x0` is the warm start; absent means zeros. A right-hand side
/// of zeros returns zeros (discarding `x0`) without touching the operator or the
/// preconditioner, as does n = 0. A non-zero b whose sum of squares underflows or overflows
/// (in 64 bits or in the working precision) is solved with b and x0 scaled by 2^−e, e the
/// binary order of b's largest part, and x multiplied back.
///
/// Errors, in this order: `DimensionMismatch` (expected n, got the length of b) for b; the same
/// for a given `x0` of another length (expected 0 when n = 0); then the first error of a
/// preconditioner application, unchanged, with no partial result. A factor preconditioner
/// records every application as one solve of one right-hand side, so its solve count grows by
/// `iters`.
///
/// Arithmetic: vectors, inner products, the Hessenberg matrix, the rotations and the update in
/// the working scalar (32-bit for float and complex<float>); every norm, ratio and test in 64
/// bits; the scales 1/β, 1/‖w‖ and the rotation's 1/ρ formed in 64 bits and rounded once. Two
/// calls with the same inputs give the same bits.
///
/// Memory: n·(2q + 3) values of T for the bases and work vectors and (q + 1)·q for the
/// Hessenberg matrix, q the longest cycle run so far rounded up to a doubling from 16 (at most
/// the basis length): the buffers grow with the steps, so a long basis that the run never
/// fills is never touched. One new residual per cycle. A basis whose size overflows or cannot
/// be allocated throws `std::bad_alloc`. Runs on the calling thread; the operator and the
/// preconditioner are only read, so several solves may share them.
template <Scalar T, class P>
    requires Preconditioner<P, T>
[[nodiscard]] Result<KrylovResult<T>> gmres(const LinearOperator<T>& a, std::span<const T> b,
                                            const P& m, const KrylovSettings& settings,
                                            std::optional<std::span<const T>> x0 = std::nullopt);

#define TOVEK_GMRES_INSTANCE(PREFIX, T, P)                                                   \
    PREFIX Result<KrylovResult<T>> gmres(const LinearOperator<T>&, std::span<const T>, const P&, \
                                         const KrylovSettings&, std::optional<std::span<const T>>);

// Instantiated for every factor of the shared list and without a preconditioner, one source
// per scalar.
TOVEK_KRYLOV_FACTORS_ALL(TOVEK_GMRES_INSTANCE, extern template)
TOVEK_GMRES_INSTANCE(extern template, float, NoPreconditioner)
TOVEK_GMRES_INSTANCE(extern template, double, NoPreconditioner)
TOVEK_GMRES_INSTANCE(extern template, std::complex<float>, NoPreconditioner)
TOVEK_GMRES_INSTANCE(extern template, std::complex<double>, NoPreconditioner)
extern template Vec<float> true_residual(std::span<const float>, std::span<const float>);
extern template Vec<double> true_residual(std::span<const double>, std::span<const double>);
extern template Vec<std::complex<float>> true_residual(std::span<const std::complex<float>>,
                                                      std::span<const std::complex<float>>);
extern template Vec<std::complex<double>> true_residual(std::span<const std::complex<double>>,
                                                       std::span<const std::complex<double>>);

}  // namespace tovek::numeric::krylov
