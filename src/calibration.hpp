#pragma once
// The one-time calibration benchmark: it times L D L^T factorizations of fixed 3-D grids, derives
// the machine's single-worker throughput for real and complex values and its speedup curve,
// and stores the six figures in the machine's cache file (tuning.hpp), from which the
// worker-count predictor of later processes reads them.
//
// The benchmark reaches the L D L^T path through a small table of calls (`BenchmarkCalls`), so
// that its protocol (which matrix, which settings, which failure selects which fallback) can be
// checked with calls that fail on demand.

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "error.hpp"
#include "numeric/solver_settings.hpp"
#include "sparse/csc.hpp"
#include "tuning.hpp"

namespace tovek {

/// The benchmark matrix of edge k: the seven-point stencil of a k × k × k grid as its lower
/// triangle. Point (x, y, z) has index m = x + k·y + k²·z (n = k³); for every point in increasing
/// index order the triplets are (m, m) with 6, then (m + 1, m) with −1 if x < k − 1, (m + k, m)
/// with −1 if y < k − 1 and (m + k², m) with −1 if z < k − 1 (complex values have zero imaginary
/// parts), built with `CscMatrix::from_triplets`. Each column's rows already increase, so the
/// stored entries keep that order. Positive definite for every k. Requires k³ to fit in memory;
/// k = 0 gives the empty matrix.
template <Scalar T>
[[nodiscard]] sparse::CscMatrix<T> grid3d_spd(std::uint64_t k);

/// The matrices the benchmark factors: 64-bit real or complex grids.
using BenchmarkMatrix =
    std::variant<sparse::CscMatrix<double>, sparse::CscMatrix<std::complex<double>>>;

/// The L D L^T operations the benchmark makes, each for the scalar type of the matrix it is
/// given. The benchmark only keeps and drops the analyses and factors, so they travel as opaque
/// shared handles; dropping a factor's last handle releases it.
struct BenchmarkCalls {
    using Handle = std::shared_ptr<const void>;

    /// The analysis of a matrix with the given settings, or its error.
    std::function<Result<Handle>(const BenchmarkMatrix&, const numeric::SolverSettings&)> analyze;
    /// `factor_flops` of the analysis' memory estimate for the matrix's scalar type.
    std::function<std::uint64_t(const Handle& analysis, const BenchmarkMatrix&)> factor_flops;
    /// A factorization of the matrix on the analysis with the given settings: the factor, or
    /// the error that ended it.
    std::function<Result<Handle>(const Handle& analysis, const BenchmarkMatrix&,
                                 const numeric::SolverSettings&)>
        factor;

    /// The calls of the library's L D L^T path.
    [[nodiscard]] static BenchmarkCalls ldlt();
};

/// The figures a benchmark stores when a required step fails: 2 GFlop/s real, 2/3 complex,
/// speedup s = max(sqrt(physical cores), 1) at the physical core count, min(s, 2) at four
/// workers and a variation of 0.1, with the hardware's machine key.
[[nodiscard]] Calibration fallback_calibration(const HardwareInfo& hardware);

/// `HardwareInfo::probe`, then `Calibration::load_or_measure`: the stored calibration of this
/// machine, or a new measurement written to the cache file. Never fails; measuring takes seconds.
[[nodiscard]] Calibration install_diagnose();
/// `install_diagnose` abandoned once `stop` (when not null) is raised: nothing then.
[[nodiscard]] std::optional<Calibration> install_diagnose(
    const std::shared_ptr<std::atomic<bool>>& stop);

}  // namespace tovek
