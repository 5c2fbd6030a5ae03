#pragma once
// The tuning record every Krylov method reads, and the rule that sizes the Arnoldi basis of the
// GMRES variants from a memory budget.

#include <cstddef>
#include <optional>

namespace tovek::numeric::krylov {

/// The values the Python Krylov functions put into a `KrylovSettings`: the two keyword defaults
/// (also the module constants `KRYLOV_TOL` and `KRYLOV_MAX_ITER`) and the four fixed values that
/// no keyword changes.
inline constexpr double default_tol = 1e-8;
inline constexpr std::size_t default_maxit = 400;
inline constexpr std::size_t default_memory_budget = std::size_t{1} << 30;  // 1 GiB
inline constexpr std::size_t default_min_restart = 20;
inline constexpr std::size_t default_max_restart = 80;
inline constexpr double default_reorth_ratio = 0.7071067811865476;  // nearest double to 1/√2
inline constexpr std::size_t default_row_chunk = 2048;

/// The settings of one Krylov solve. A plain aggregate without defaults of its own: build it
/// with designated initializers (fields left out are zero, `restart` absent) or with
/// `standard_settings`. A solver reads the fields it needs once, at entry, and keeps no
/// reference to the record.
///
/// - `restart`: the Arnoldi basis length asked by the caller; absent lets `restart_for` choose.
/// - `tol`: the relative residual target, met when ‖r‖ / ‖b‖ ≤ tol (a NaN never meets it).
/// - `maxit`: the budget in steps of the method (recurrence steps, Arnoldi steps).
/// - `memory_budget`: bytes the automatic basis may occupy.
/// - `min_restart`, `max_restart`: the clamps of the automatic basis length.
/// - `reorth_ratio`: a second orthogonalisation pass runs when the norm after a pass is below
///   this ratio times the norm before it.
/// - `row_chunk`: the row-chunk length of the block kernels' partial sums.
struct KrylovSettings {
    std::optional<std::size_t> restart;
    double tol;
    std::size_t maxit;
    std::size_t memory_budget;
    std::size_t min_restart;
    std::size_t max_restart;
    double reorth_ratio;
    std::size_t row_chunk;

    /// The Arnoldi basis length m (at least 1) for an operator of order `n` iterated on `cols`
    /// columns at once, with `scalar_bytes` bytes per scalar and `basis_factor` bases of that
    /// shape kept (2 for GMRES and recycled GMRES: the basis and its preconditioned copy; 1 for
    /// block GMRES).
    ///
    /// A present `restart` gives max(restart, 1), unclamped. Otherwise one vector set takes
    /// p = n·cols·scalar_bytes·basis_factor bytes (each product saturating at 2^64 − 1); with
    /// hi = max(max_restart, 1), p = 0 gives hi; else m = ⌊memory_budget / p⌋ − 1 (0 when no
    /// set fits) is clamped to [lo, hi], lo = 1 when `min_restart` is 0 and min(min_restart,
    /// hi) otherwise. Reads only this record; no failure, no side effect, O(1).
    [[nodiscard]] std::size_t restart_for(std::size_t n, std::size_t cols,
                                          std::size_t scalar_bytes,
                                          std::size_t basis_factor) const noexcept;
};

/// The record the Python Krylov functions build: `tol`, `maxit` and `restart` from the caller,
/// the other four fields at their fixed values.
[[nodiscard]] constexpr KrylovSettings standard_settings(
    double tol = default_tol, std::size_t maxit = default_maxit,
    std::optional<std::size_t> restart = std::nullopt) noexcept {
    return KrylovSettings{.restart = restart,
                          .tol = tol,
                          .maxit = maxit,
                          .memory_budget = default_memory_budget,
                          .min_restart = default_min_restart,
                          .max_restart = default_max_restart,
                          .reorth_ratio = default_reorth_ratio,
                          .row_chunk = default_row_chunk};
}

}  // namespace tovek::numeric::krylov
