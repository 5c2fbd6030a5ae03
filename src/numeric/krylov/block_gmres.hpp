#pragma once
// Restarted GMRES for many right-hand sides at once, the columns moving in lockstep.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "numeric/krylov/factor_list.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov::block {

/// The outcome of a block solve.
template <Scalar T>
struct BlockKrylovResult {
    Vec<T> x;                       ///< n × nrhs, column-major
    std::vector<double> final_res;  ///< per column ‖b_c − A x_c‖ / ‖b_c‖; 0 for a zero column
    std::size_t iters;              ///< block Arnoldi steps of the whole solve
    bool converged;                 ///< every final_res ≤ tol
    StopReason stop;                ///< Converged, else MaxIter or Stalled; never Breakdown
};

/// Progress callback, called once per cycle start that found a column not yet done, with the
/// largest relative true residual of those columns (NaN skipped, 0.0 for none), the steps
/// taken so far and the number of columns about to iterate. Returning false stops the solve
/// (`Stalled`). An empty function means no callback.
using BlockMonitor = std::function<bool(double, std::size_t, std::size_t)>;

/// Solves A X = B for the nrhs columns of `b` (n × nrhs, column-major) by restarted GMRES,
/// right-preconditioned by `precond`, all columns in lockstep.
///
/// Every column keeps its own basis, Hessenberg matrix, rotations and residual estimate and
/// converges, restarts and finishes on its own; what the columns share is the work. Each step
/// applies the preconditioner once and the operator once to the packed block of the columns
/// still iterating and orthogonalises them by one batched classical Gram–Schmidt pass (a
/// second pass for the columns whose norm fell below `reorth_ratio` of its value before the
/// first). A column whose estimate |g_{j+1}|/‖b_c‖ meets `tol` inside a cycle is updated at
/// once (one single-vector preconditioner application) and leaves the block, so later steps
/// carry fewer columns; the columns left at a cycle end are updated with one batched
/// application. Convergence is decided only at cycle starts, on true residuals. `iters` counts
/// block steps, whatever the number of columns in them.
///
/// The basis length is `settings.restart_for(n, nrhs, sizeof(T), 1)`, cut to maxit and n; the
/// buffers grow with the steps the cycles take, up to that length. A zero column of b gives a
/// zero column of x (whatever `x0` held) and final_res 0. A non-zero column whose sum of
/// squares underflows or overflows is solved with its b and x0 columns scaled by 2^−e, e the
/// binary order of its largest part, and its x column multiplied back.
///
/// Errors, in this order: nrhs = 0 (`DimensionMismatch`, expected 0, got b's length); b not
/// of length n·nrhs (expected n·nrhs); then, after the pool is chosen, an `x0` of another
/// length (expected n·nrhs); then the first error of a preconditioner application, unchanged,
/// with no partial result. Buffers whose size overflows or cannot be allocated throw
/// `std::bad_alloc`.
///
/// Threads. Everything runs on the calling thread except the orthogonalisation passes, which
/// run on the calling thread's cached pool of the preconditioner's worker budget (a KLU factor:
/// one worker) or, for an `Ambient` budget, on the pool the caller is in or the process-wide
/// pool. The result is the same bits for every pool, worker count and calling thread.
/// Arithmetic: vectors, coefficients, rotations and the least-squares solutions in T; every
/// norm, ratio and test in 64 bits; the scales 1/β, 1/‖w‖ and 1/ρ formed in 64 bits and
/// rounded once.
template <Scalar T, class P>
    requires Preconditioner<P, T>
[[nodiscard]] Result<BlockKrylovResult<T>> gmres_block(
    const LinearOperator<T>& a, std::span<const T> b, std::size_t nrhs, const P& precond,
    const KrylovSettings& settings, std::optional<std::span<const T>> x0 = std::nullopt,
    const BlockMonitor& monitor = {});

#define TOVEK_BLOCK_GMRES_INSTANCE(PREFIX, T, P)                                              \
    PREFIX Result<BlockKrylovResult<T>> gmres_block(                                         \
        const LinearOperator<T>&, std::span<const T>, std::size_t, const P&,                 \
        const KrylovSettings&, std::optional<std::span<const T>>, const BlockMonitor&);

// Built for every factor of the shared list and without a preconditioner.
TOVEK_KRYLOV_FACTORS_ALL(TOVEK_BLOCK_GMRES_INSTANCE, extern template)
TOVEK_BLOCK_GMRES_INSTANCE(extern template, float, NoPreconditioner)
TOVEK_BLOCK_GMRES_INSTANCE(extern template, double, NoPreconditioner)
TOVEK_BLOCK_GMRES_INSTANCE(extern template, std::complex<float>, NoPreconditioner)
TOVEK_BLOCK_GMRES_INSTANCE(extern template, std::complex<double>, NoPreconditioner)

}  // namespace tovek::numeric::krylov::block
