#pragma once
// Maximum-product matching of an unsymmetric matrix and the scalings derived from its duals.
//
// The matching maximises the product of the magnitudes of the matched entries: it minimises the
// sum of the costs c(i, j) = g[j] - ln|a(i, j)|, where g[j] is the logarithm of the largest
// magnitude of column j. With the duals u (rows) and v (columns) of that minimum-cost matching,
// diag(exp(u)) A diag(exp(v - g)) has magnitude 1 on the matched entries and at most 1 elsewhere.

#include <complex>
#include <cstddef>
#include <utility>

#include "error.hpp"
#include "scalar.hpp"
#include "scaling/hungarian.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::scaling {

/// The result of `compute_matching_general`, owned by the caller.
struct Mc64Cache {
    Matching matching;  ///< on the cost graph of the matrix
    Vec<double> col_log_max;  ///< g[j]: ln of column j's largest finite nonzero magnitude, or 0
};

/// Row and column scale vectors.
struct ScalePair {
    Vec<double> rows;
    Vec<double> cols;
};

/// The bound of every exponent: exp(709) is finite (ln of the largest double is about 709.78).
inline constexpr double LOG_CLAMP = 709.0;

/// Row scale r[i] = exp(clamp(u[i])) and column scale c[j] = exp(clamp(v[j] - g[j])), with the
/// clamp to [-709, 709]; a factor that comes out zero, infinite or not-a-number is 1.0. For a
/// complete matching, diag(r) A diag(c) has magnitude 1 on the matched entries and at most 1
/// elsewhere. Lengths: rows as `row_dual`, columns the shorter of `col_dual` and `col_log_max`.
/// Never fails; O(n).
[[nodiscard]] ScalePair unsymmetric_scaling(const Mc64Cache& cache);

/// The maximum-product matching of a square matrix that passed `GeneralCsc::validate`: the
/// row matched to each column maximising the product of the matched magnitudes, the duals of
/// the minimum-cost form, and each column's log maximum.
///
/// Entries whose magnitude (64-bit; `hypot` of the parts for complex values) is zero, infinite or
/// not-a-number take no part; a structurally singular matrix gives `matched < n`, the unmatched
/// marker for unmatched columns and zero duals for unmatched rows and columns. The entry
/// logarithms and column maxima run on the current pool, the matching itself serially; the result
/// is bit-identical for every worker count. At debug level the matching's time is logged as
/// "mc64: hungarian". Never fails (the `Result` is for the callers' uniform handling).
template <Scalar T>
[[nodiscard]] Result<Mc64Cache> compute_matching_general(const sparse::GeneralView<T>& a);
template <Scalar T>
[[nodiscard]] Result<Mc64Cache> compute_matching_general(const sparse::GeneralCsc<T>& a) {
    return compute_matching_general(a.view());
}

/// The symmetric matching scaling of a symmetric matrix given by its validated lower triangle
/// (callers with complex values pass the entry magnitudes on the same pattern): one factor per
/// index, s[j] = exp(((u[j] + v[j]) - g[j]) / 2) from the minimum-cost matching of the full
/// symmetric pattern, clamped to [exp(-709), exp(709)]; 1.0 where the column or row j is
/// unmatched or g, the duals or the exponent are not finite. diag(s) A diag(s) stays symmetric.
/// Runs serially; never fails.
[[nodiscard]] Vec<double> compute_symmetric(const sparse::CscMatrix<double>& a);

namespace detail {

/// The cost graph of the full symmetric pattern of a lower triangle, with each column's log
/// maximum (minus infinity for an empty column). Entries whose value is not zero count,
/// not-a-number included; costs are g[j] - ln|a|, so infinite and not-a-number values give such
/// costs. g[j] is the column's first logarithm, replaced by each later greater one.
[[nodiscard]] std::pair<CostGraph, Vec<double>> build_cost_graph(
    const sparse::CscMatrix<double>& a);

}  // namespace detail

#define TOVEK_EXTERN(T)                                                                        \
    extern template Result<Mc64Cache> compute_matching_general(const sparse::GeneralView<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_EXTERN)
#undef TOVEK_EXTERN

}  // namespace tovek::scaling
