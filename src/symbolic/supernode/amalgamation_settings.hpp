#pragma once
// The amalgamation group of the solver settings: how supernodes of the factor are merged.

#include <cstdint>
#include <optional>

#include "symbolic/supernode/amalgamation_strategy.hpp"

namespace tovek::symbolic::supernode {

/// Relaxed amalgamation: fronts up to `max_width` columns with at most `max_extra_rows`
/// explicit-zero rows per merge.
struct RelaxLimits {
    std::uint64_t max_width = 256;
    std::uint64_t max_extra_rows = 64;

    friend bool operator==(const RelaxLimits&, const RelaxLimits&) = default;
};

/// Supernode amalgamation knobs.
struct AmalgamationSettings {
    std::optional<RelaxLimits> relax;   ///< none: no relaxed amalgamation
    std::uint64_t nemin = 16;           ///< smaller means finer supernodes
    std::uint64_t relax_min_n = 1024;   ///< relaxed amalgamation from this n on
    double path_like_fraction = 0.05;   ///< below it the automatic strategy does not renumber
    std::uint64_t root_cap_min_n = 1024;  ///< n from which merges into a root are capped
    double root_cap_fraction = 0.05;      ///< merges into a root stop at this share of n columns
    std::uint64_t root_cap_max = 2048;    ///< and at most this many columns
    AmalgamationStrategy strategy = AmalgamationStrategy::Auto;
};

}  // namespace tovek::symbolic::supernode
