#pragma once
// The outcome of a single-right-hand-side Krylov solve and the stop codes every Krylov method
// shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov {

/// Why a Krylov solve ended; one byte, with exactly these four codes.
enum class StopReason : std::uint8_t {
    Converged = 0,  ///< the residual target was met
    MaxIter = 1,    ///< the iteration budget ran out first
    Breakdown = 2,  ///< a short recurrence met an exactly zero denominator, or its converged
                    ///< residual was denied by the true one (COCG, COCR)
    Stalled = 3,    ///< the block solver's progress monitor asked it to stop
};

namespace detail {
inline constexpr std::array<std::string_view, 4> stop_texts = {"converged", "max_iter",
                                                               "breakdown", "stalled"};
}  // namespace detail

/// The fixed text of a stop code, as Python shows it: "converged", "max_iter", "breakdown",
/// "stalled". A table lookup by the code.
[[nodiscard]] constexpr std::string_view stop_text(StopReason stop) noexcept {
    return detail::stop_texts[static_cast<std::uint8_t>(stop)];
}

/// The outcome of a Krylov solve of one right-hand side, owned by the caller.
///
/// - `x`: the final iterate, n values.
/// - `iters`: the steps run (recurrence steps, Arnoldi steps; each method says what a step is).
/// - `final_res`: the last measured residual norm over the right-hand side's norm (a recurrence
///   residual for COCG and COCR, a true residual for GMRES), in 64 bits.
/// - `converged`: true exactly when `stop` is `Converged`.
/// - `stop`: why the solve ended.
template <Scalar T>
struct KrylovResult {
    Vec<T> x;
    std::size_t iters = 0;
    double final_res = 0.0;
    bool converged = false;
    StopReason stop = StopReason::MaxIter;
};

/// The result every solver returns for an operator of order 0 or a right-hand side of zeros
/// (either sign): `x` of n zeros, no iterations, `final_res` 0.0, converged. Allocates x.
template <Scalar T>
[[nodiscard]] KrylovResult<T> zero_result(std::size_t n) {
    return KrylovResult<T>{Vec<T>(n, tovek::zero<T>()), 0, 0.0, true, StopReason::Converged};
}

/// A finished result: `converged` is derived from `stop`, so the two never disagree.
template <Scalar T>
[[nodiscard]] KrylovResult<T> make_result(Vec<T> x, std::size_t iters, double final_res,
                                          StopReason stop) noexcept {
    return KrylovResult<T>{std::move(x), iters, final_res, stop == StopReason::Converged, stop};
}

}  // namespace tovek::numeric::krylov
