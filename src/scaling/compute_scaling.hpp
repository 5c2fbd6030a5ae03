#pragma once
// The scale vector of the symmetric equilibration applied before an L D L^T factorization.

#include "error.hpp"
#include "scaling/scaling_strategy.hpp"
#include "sparse/csc.hpp"
#include "vec.hpp"

namespace tovek::scaling {

/// The scale vector s (n positive factors, applied as diag(s) A diag(s)) that `strategy` gives
/// the symmetric matrix stored as the validated lower triangle `a` of 64-bit reals (callers with
/// complex values pass the entry magnitudes on the same pattern):
/// - `InfNorm`: the iterative infinity-norm equilibration, at most 10 sweeps;
/// - `OnePassInfNorm`: 1 / sqrt of the largest magnitude in each row and column;
/// - `Mc64Symmetric`: the symmetric matching scaling (`scaling::compute_symmetric`);
/// - `Identity`: ones;
/// - `External`: a copy of the caller's vector, used without any test of its values.
///
/// Errors: `External` with a vector whose length is not n gives the invalid-input error
/// "external scaling has length {} but matrix has n={}"; nothing else fails. Runs serially.
[[nodiscard]] Result<Vec<double>> compute_scaling(const sparse::CscMatrix<double>& a,
                                                  const ScalingStrategy& strategy);

}  // namespace tovek::scaling
