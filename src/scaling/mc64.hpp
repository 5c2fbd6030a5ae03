#pragma once
// Maximum-product matching of an unsymmetric matrix and the scalings derived from its duals.
//
// The matching maximises the product of the magnitudes of the matched entries: it minimises the
// sum of the costs c(i, j) = g[j] - ln|a(i, j)|, where g[j] is the logarithm of the largest
// magnitude of column j. With the duals u (rows) and v (columns) of that minimum-cost matching,
// diag(exp(u)) A diag(exp(v - g)) has magnitude 1 on the matched entries and at most 1 elsewhere.

#include <complex>
#include <cstddef>
#include <span>
#include <utility>

#include "error.hpp"
#include "scalar.hpp"
#include "scaling/hungarian.hpp"
#include "vec.hpp"

namespace tovek::scaling::mc64 {

/// The result of `compute_matching_general`, owned by the caller.
struct Mc64Cache {
    hungarian::Matching matching;  ///< on the cost graph of the matrix
    Vec<double> col_log_max;       ///< g[j]: ln of column j's largest finite nonzero magnitude, or 0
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

namespace detail {

/// The matching of the square matrix given by its compressed columns (rows below n, strictly
/// increasing within each column, as a validated matrix has them). Entries whose magnitude is
/// zero, infinite or not-a-number are left out of the cost graph. The entry logarithms and the
/// column maxima run on the current pool; the result does not depend on the number of workers.
template <Scalar T>
[[nodiscard]] Mc64Cache matching_of(std::size_t n, std::span<const std::size_t> col_ptr,
                                    std::span<const std::size_t> row_idx, std::span<const T> values);

/// The cost graph of the full symmetric pattern of a lower triangle, with each column's log
/// maximum (minus infinity for an empty column). Entries whose value is not zero count, not-a-number
/// included; costs are g[j] - ln|a|, so infinite and not-a-number values give such costs.
[[nodiscard]] std::pair<hungarian::CostGraph, Vec<double>> build_cost_graph(
    std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
    std::span<const double> values);

/// The symmetric matching scaling of a lower triangle given by its compressed columns: one factor
/// per index, the geometric mean of the row and column factors of the unsymmetric scaling of the
/// full symmetric matrix; 1.0 where it cannot be derived.
[[nodiscard]] Vec<double> symmetric_scaling(std::size_t n, std::span<const std::size_t> col_ptr,
                                            std::span<const std::size_t> row_idx,
                                            std::span<const double> values);

extern template Mc64Cache matching_of<float>(std::size_t, std::span<const std::size_t>,
                                             std::span<const std::size_t>, std::span<const float>);
extern template Mc64Cache matching_of<double>(std::size_t, std::span<const std::size_t>,
                                              std::span<const std::size_t>,
                                              std::span<const double>);
extern template Mc64Cache matching_of<std::complex<float>>(
    std::size_t, std::span<const std::size_t>, std::span<const std::size_t>,
    std::span<const std::complex<float>>);
extern template Mc64Cache matching_of<std::complex<double>>(
    std::size_t, std::span<const std::size_t>, std::span<const std::size_t>,
    std::span<const std::complex<double>>);

}  // namespace detail

}  // namespace tovek::scaling::mc64
