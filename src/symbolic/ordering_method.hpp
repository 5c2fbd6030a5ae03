#pragma once
// The fill-reducing ordering a caller chooses for the supernodal paths.

#include <cstdint>
#include <string_view>

namespace tovek::symbolic {

/// Which ordering the symbolic analysis uses; one byte with these values.
enum class OrderingMethod : std::uint8_t {
    Auto = 0,     ///< run the ordering race (the default)
    Amd = 1,      ///< quotient-graph minimum degree
    Amf = 2,      ///< quotient-graph minimum fill
    MetisND = 3,  ///< one multilevel nested-dissection run
    Rcm = 4,      ///< reverse Cuthill-McKee
};

/// The name that log lines and reports show: "Auto", "Amd", "Amf", "MetisND", "Rcm".
[[nodiscard]] constexpr std::string_view debug_name(OrderingMethod m) noexcept {
    switch (m) {
        case OrderingMethod::Auto: return "Auto";
        case OrderingMethod::Amd: return "Amd";
        case OrderingMethod::Amf: return "Amf";
        case OrderingMethod::MetisND: return "MetisND";
        case OrderingMethod::Rcm: return "Rcm";
    }
    return "?";
}

}  // namespace tovek::symbolic
