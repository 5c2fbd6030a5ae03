#pragma once
// How supernode merges reach children that are not adjacent to their parent.

#include <cstdint>
#include <string_view>

namespace tovek::symbolic::supernode {

/// One byte with these values.
enum class AmalgamationStrategy : std::uint8_t {
    Adjacency = 0,  ///< keep the plain postorder; only adjacent children merge
    Renumber = 1,   ///< renumber by the biased postorder first, then merge
    Auto = 2,       ///< choose per tree (the default)
};

/// The name that log lines and reports show: "Adjacency", "Renumber", "Auto".
[[nodiscard]] constexpr std::string_view debug_name(AmalgamationStrategy s) noexcept {
    switch (s) {
        case AmalgamationStrategy::Adjacency: return "Adjacency";
        case AmalgamationStrategy::Renumber: return "Renumber";
        case AmalgamationStrategy::Auto: return "Auto";
    }
    return "?";
}

}  // namespace tovek::symbolic::supernode
