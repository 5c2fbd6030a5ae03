#pragma once
// Symmetric infinity-norm equilibration of a symmetric matrix read as its lower triangle: scale
// vectors s such that diag(s) A diag(s) has entries of magnitude at most about 1 in every row.

#include "sparse/csc.hpp"
#include "vec.hpp"

namespace tovek::scaling {

/// Iterative equilibration, at most 10 sweeps. Each sweep measures m[j], the largest scaled
/// magnitude |s[i] a(i, j) s[j]| in row and column j of the full matrix (not-a-number never
/// wins), then sets s[j] = s[j] / sqrt(m[j]) where m[j] > 0 and that is a positive finite number;
/// it stops once the largest |m[j] - 1| of the sweep is below 1e-8 (after the sweep's update).
/// An index whose row and column are all zero keeps 1.0.
///
/// Precondition: a validated lower triangle of 64-bit reals (callers with complex values pass
/// the magnitudes). Cost: one read of the lower triangle per sweep, two arrays of n reals; the
/// full symmetric pattern is never built. Never fails.
[[nodiscard]] Vec<double> inf_norm_scaling(const sparse::CscMatrix<double>& a);

/// One pass: s[j] = 1 / sqrt(r[j]) with r[j] the largest magnitude in row and column j of the
/// full matrix, or 1.0 when r[j] is 0 or the factor is not a positive finite number.
/// Precondition as above. Cost: one read of the lower triangle. Never fails.
[[nodiscard]] Vec<double> one_pass_inf_norm_scaling(const sparse::CscMatrix<double>& a);

}  // namespace tovek::scaling
