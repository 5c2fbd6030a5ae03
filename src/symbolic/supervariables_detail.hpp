#pragma once
// The exact resolution of one run of equal supervariable keys, separate from the hashing so
// that runs holding several classes (hash collisions) can be exercised directly.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace tovek::symbolic::detail {

/// Marks a vertex of a run that no class has claimed yet.
inline constexpr std::uint64_t unassigned = std::numeric_limits<std::uint64_t>::max();

/// Gives each vertex of a run (`vertices`, ascending) the smallest vertex of its class in
/// `representative` (same length, every entry `unassigned` on entry): the first unassigned
/// vertex opens a class and claims every later unassigned vertex for which `same(a, b)`
/// holds. Quadratic in the run length when the run holds many classes.
template <class Same>
    requires std::predicate<Same&, std::uint64_t, std::uint64_t>
void resolve_run(std::span<const std::uint64_t> vertices, std::span<std::uint64_t> representative,
                 Same&& same) {
    for (std::size_t a = 0; a < vertices.size(); ++a) {
        if (representative[a] != unassigned) continue;
        representative[a] = vertices[a];
        for (std::size_t c = a + 1; c < vertices.size(); ++c) {
            if (representative[c] == unassigned && same(vertices[a], vertices[c]))
                representative[c] = vertices[a];
        }
    }
}

}  // namespace tovek::symbolic::detail
