#pragma once
// The analysis object of the L D L^T path: the supernodal analysis of one symmetric pattern
// (given as its lower triangle), computed once and shared read-only by every factorization of
// values on that pattern, with the figures the analysis objects report.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "symbolic/ordering_method.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// The a-priori estimates already computed for one analysis, keyed by (scalar bytes, complex).
struct EstimateCache {
    std::mutex mutex;
    Vec<std::pair<std::pair<std::uint64_t, bool>, MemoryEstimate>> entries;
};

/// The analysed pattern of a real or complex symmetric matrix. Immutable after `analyze` apart
/// from the estimate cache and the two once-built slots of the supernodal analysis (input
/// program and left-looking schedule); any number of threads may use one analysis at once.
class LdltSymbolic {
public:
    /// Validates the lower triangle `a` (its error returned unchanged), refuses an order of
    /// 2^32 or more (the factor's row positions are 32-bit) and runs the supernodal analysis of
    /// its pattern (ordering or ordering race, symbolic factorization, supernodes, levels) on
    /// the scoped pool the settings choose; the analysis' own errors come back unchanged.
    /// Only the pattern is read: values, NaN included, never matter. At info level logs
    /// "ldlt analyze: n={} nnz(A)={} ordering={}{} supernodes={} max_front={} levels={} {:.1} ms",
    /// the second piece " (requested {})" when the ordering run differs from the one asked for.
    /// A failure logs nothing.
    template <Scalar T>
    [[nodiscard]] static Result<LdltSymbolic> analyze(const sparse::CscMatrix<T>& a,
                                                      const SolverSettings& settings);

    /// (columns, front rows) of every supernode, in supernode order; empty when n = 0.
    [[nodiscard]] Vec<std::pair<std::uint64_t, std::uint64_t>> front_dims() const;
    /// Supernodes per level of the supernodal tree, level 0 (the leaves) first; empty when n = 0.
    [[nodiscard]] Vec<std::uint64_t> level_widths() const;
    /// The number of levels; 0 when n = 0.
    [[nodiscard]] std::uint64_t n_levels() const noexcept;
    /// The heap bytes of the supernodal analysis (the estimate cache not counted).
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept { return analysis_.heap_bytes(); }

    [[nodiscard]] const supernodal::SupernodalAnalysis& analysis() const noexcept {
        return analysis_;
    }
    [[nodiscard]] std::uint64_t n() const noexcept { return analysis_.n(); }
    /// Stored entries of the analysed lower triangle.
    [[nodiscard]] std::uint64_t nnz() const noexcept { return nnz_; }
    /// Wall time of the supernodal analysis in milliseconds (validation excluded).
    [[nodiscard]] double analyze_ms() const noexcept { return analyze_ms_; }
    [[nodiscard]] symbolic::OrderingMethod requested_ordering() const noexcept {
        return requested_ordering_;
    }
    /// The mutex-guarded estimate cache (read and extended by the memory estimate only).
    [[nodiscard]] EstimateCache& estimate_cache() const noexcept { return *estimate_cache_; }

private:
    LdltSymbolic(supernodal::SupernodalAnalysis analysis, std::uint64_t nnz, double ms,
                 symbolic::OrderingMethod requested);

    /// `analyze` after validation: the pattern alone.
    [[nodiscard]] static Result<LdltSymbolic> analyze_pattern(
        std::uint64_t n, std::span<const std::uint64_t> col_ptr,
        std::span<const std::uint64_t> row_idx, const SolverSettings& settings);

    supernodal::SupernodalAnalysis analysis_;
    std::uint64_t nnz_ = 0;
    double analyze_ms_ = 0.0;
    std::unique_ptr<EstimateCache> estimate_cache_;
    symbolic::OrderingMethod requested_ordering_ = symbolic::OrderingMethod::Auto;
};

/// The log line of an analysis as the info level shows it (see `LdltSymbolic::analyze`).
[[nodiscard]] std::string analyze_line(std::uint64_t n, std::uint64_t nnz, const Decisions& d,
                                       double ms);

}  // namespace tovek::numeric::ldlt
