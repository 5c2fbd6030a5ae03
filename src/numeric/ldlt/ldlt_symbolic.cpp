// The L D L^T analysis handle: validation in front of the shared supernodal analysis, its
// timing and log line, and the structure figures read off the supernode list and the levels.

#include "numeric/ldlt/ldlt_symbolic.hpp"

#include <chrono>
#include <complex>
#include <string>

#include <fmt/format.h>

#include "logging.hpp"

namespace tovek::numeric::ldlt {

// Checks input, runs and times the supernodal analysis, and wraps the result in a handle that can
// describe itself. The templated `analyze` overloads check their own form of the matrix, then pass
// bare index arrays to `analyze_pattern`, which `analyze_unannounced` enters directly. The handle
// keeps the elapsed time, entry count and requested ordering, so `announce` can log the same line
// at once or much later. The structure figures are computed from the analysis body on request, not
// stored.
std::string analyze_line(std::uint64_t n, std::uint64_t nnz, const Decisions& d, double ms) {
    // The piece carries its own leading space, so when it is empty the line has no double blank
    // before "supernodes".
    const std::string requested = d.ordering_used == d.ordering_requested
                                      ? std::string()
                                      : fmt::format(" (requested {})", d.ordering_requested);
    return fmt::format(
        "ldlt analyze: n={} nnz(A)={} ordering={}{} supernodes={} max_front={} levels={} {:.1f} ms",
        n, nnz, d.ordering_used, requested, d.n_supernodes, d.max_front, d.tree_levels, ms);
}

// Both caches are allocated here because const methods such as `heap_bytes` and `estimate_cache`
// dereference them without a null test. Holding them by pointer also lets the handle move although
// `EstimateCache` contains a mutex. `own_pattern_` stays null until an overload sets it.
LdltSymbolic::LdltSymbolic(supernodal::SupernodalAnalysis analysis, std::uint64_t nnz, double ms,
                           symbolic::OrderingMethod requested)
    : analysis_(std::move(analysis)),
      nnz_(nnz),
      analyze_ms_(ms),
      estimate_cache_(std::make_unique<EstimateCache>()),
      layout_cache_(std::make_unique<supernodal::LayoutCache>()),
      requested_ordering_(requested) {}

template <Scalar T>
Result<LdltSymbolic> LdltSymbolic::analyze(const sparse::CscMatrix<T>& a,
                                           const SolverSettings& settings) {
    // This has to come first: `analyze_pattern` takes the spans as given and checks only the
    // order.
    if (auto valid = a.validate(); !valid) return fail(valid.error());
    return analyze_pattern(a.n, a.col_ptr, a.row_idx, settings);
}

template <Scalar T>
Result<LdltSymbolic> LdltSymbolic::analyze(const sparse::SharedLower<T>& a,
                                           const SolverSettings& settings) {
    // The pattern is proven; the value count is what is left of the structure check.
    if (auto ok = a.check(); !ok) return fail(std::move(ok.error()));
    auto analysed = analyze_pattern(a.n(), a.pattern->col_ptr(), a.pattern->row_idx(), settings);
    if (analysed) {
        // Allocated separately because the atomic flag inside cannot be moved, while the handle
        // is. A handle made from a plain `CscMatrix` keeps a null pointer here.
        analysed->own_pattern_ = std::make_unique<OwnPattern>();
        analysed->own_pattern_->pattern = a.pattern;
    }
    return analysed;
}

Result<LdltSymbolic> LdltSymbolic::analyze_unannounced(std::uint64_t n,
                                                       std::span<const std::uint64_t> col_ptr,
                                                       std::span<const std::uint64_t> row_idx,
                                                       const SolverSettings& settings) {
    return analyze_pattern(n, col_ptr, row_idx, settings, false);
}

void LdltSymbolic::announce() const {
    tovek::info([&] {
        return analyze_line(analysis_.n(), nnz_, analysis_.decisions(requested_ordering_),
                            analyze_ms_);
    });
}

// An order of 4294967295 still passes: its last row is 4294967294, which leaves the top 32-bit
// value free of any row.
Result<LdltSymbolic> LdltSymbolic::analyze_pattern(std::uint64_t n,
                                                   std::span<const std::uint64_t> col_ptr,
                                                   std::span<const std::uint64_t> row_idx,
                                                   const SolverSettings& settings,
                                                   bool announced) {
    // Row positions of the panels and the row maps' "absent" marker are 32-bit values.
    if (n >= (std::uint64_t{1} << 32))
        return fail(TovekError::invalid_input(
            fmt::format("ldlt: order {} exceeds the 32-bit row positions of the factor", n)));

    // A monotonic clock, so a system time change cannot distort the figure or make it negative.
    const auto start = std::chrono::steady_clock::now();
    auto analysis = supernodal::SupernodalAnalysis::analyze_with(n, col_ptr, row_idx, settings);
    if (!analysis) return fail(analysis.error());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();

    const symbolic::OrderingMethod requested = settings.race.ordering;
    // `analysis` is moved from here and must not be read afterwards.
    LdltSymbolic handle(std::move(*analysis), row_idx.size(), ms, requested);
    // Logged only once the handle is complete, since `announce` reads its stored fields.
    if (announced) handle.announce();
    return handle;
}

// A supernode of 3 columns whose front has 10 rows gives (3, 10).
Vec<std::pair<std::uint64_t, std::uint64_t>> LdltSymbolic::front_dims() const {
    Vec<std::pair<std::uint64_t, std::uint64_t>> dims;
    if (const supernodal::SymbolicInner* body = analysis_.body()) {
        dims.reserve(body->symbolic.supernodes.size());
        for (const auto& sn : body->symbolic.supernodes) dims.emplace_back(sn.ncols, sn.nrows);
    }
    return dims;
}

Vec<std::uint64_t> LdltSymbolic::level_widths() const {
    Vec<std::uint64_t> widths;
    if (const supernodal::SymbolicInner* body = analysis_.body()) {
        widths.reserve(body->levels.size());
        for (const auto& level : body->levels) widths.push_back(level.size());
    }
    return widths;
}

// Equals `level_widths().size()`, but without allocating, which suits `noexcept`.
std::uint64_t LdltSymbolic::n_levels() const noexcept {
    const supernodal::SymbolicInner* body = analysis_.body();
    return body != nullptr ? body->levels.size() : 0;
}

// The template bodies live in this source file, so each scalar type needs its instantiation here
// for other units to link.
#define TOVEK_INSTANTIATE(T)                                            \
    template Result<LdltSymbolic> LdltSymbolic::analyze<T>(const sparse::CscMatrix<T>&, \
                                                           const SolverSettings&);      \
    template Result<LdltSymbolic> LdltSymbolic::analyze<T>(const sparse::SharedLower<T>&, \
                                                           const SolverSettings&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
