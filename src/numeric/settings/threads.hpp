#pragma once
// The worker budget of the supernodal paths and the rules that turn it into a worker count.

#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

#include "diagnostics.hpp"
#include "tuning.hpp"

namespace tovek::numeric::settings {

/// A worker budget: a fixed count, a count chosen per matrix below a cap, or the pool the caller
/// already works in.
struct Threads {
    enum Kind : std::uint8_t {
        Fixed,    ///< exactly `n` workers; 0 means all logical cores
        Auto,     ///< a predictor chooses at most `n` (the cap); cap 0 means all logical cores
        Ambient,  ///< no pool of its own; `n` is not used
    };

    Kind kind = Auto;
    std::uint64_t n = 4;

    /// The budget of the Python keyword 'auto': no cap but the largest count.
    static constexpr Threads unbounded() {
        return {Auto, std::numeric_limits<std::uint64_t>::max()};
    }

    /// The worker count of the budget. `Fixed` gives its count (0: all logical cores);
    /// `Ambient` gives `current_threads()`, the runtime's thread count seen from the calling
    /// thread, at least 1; `Auto` gives `predictor(c')` with c' the cap, or all logical cores for
    /// cap 0. The predictor runs only for `Auto`. Never fails; a huge count passes unchanged.
    template <std::invocable<std::uint64_t> Predictor, std::invocable<> CurrentThreads>
    [[nodiscard]] std::uint64_t resolve(Predictor&& predictor,
                                        CurrentThreads&& current_threads) const {
        switch (kind) {
            case Fixed: return n != 0 ? n : tuning::available_parallelism();
            case Ambient: {
                const std::uint64_t current = current_threads();
                return current != 0 ? current : 1;
            }
            case Auto: break;
        }
        return predictor(n != 0 ? n : tuning::available_parallelism());
    }

    friend bool operator==(const Threads&, const Threads&) = default;
};

/// The solve predictor: the cap itself.
inline constexpr auto solve_predictor = [](std::uint64_t cap) { return cap; };

/// The factorization predictor for an analysis with the given estimate: the cost model when the
/// process has a cached calibration (the first call loads it), else `structural(cap)`, the
/// supernodal analysis's structural rule. The estimate must outlive the returned predictor.
template <std::invocable<std::uint64_t> Structural>
[[nodiscard]] auto factorization_predictor(const diagnostics::MemoryEstimate& estimate,
                                           Structural&& structural) {
    return [&estimate, structural = std::forward<Structural>(structural)](
               std::uint64_t cap) mutable -> std::uint64_t {
        if (const auto& cached = tuning::cached_calibration())
            return tuning::recommend_threads_cost_model(estimate, cached->calibration, cap,
                                                        cached->physical_cores);
        return structural(cap);
    };
}

}  // namespace tovek::numeric::settings
