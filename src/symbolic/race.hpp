#pragma once
// Renumbering of a tree by a postorder, used when the winning ordering is turned into the
// symbolic factorization.

#include <cstdint>
#include <span>

#include "vec.hpp"

namespace tovek::symbolic {

/// The parents of a tree in the numbering of a postorder: the new parent of position k is
/// ipost[parent[post[k]]], or the root marker (the largest 64-bit value) when post[k] is a
/// root. `parent`, `post` and `ipost` hold n entries; a postorder keeps every parent above
/// its children. One pass, no scratch.
[[nodiscard]] Vec<std::uint64_t> relabel(std::span<const std::uint64_t> parent,
                                         std::span<const std::uint64_t> post,
                                         std::span<const std::uint64_t> ipost);

}  // namespace tovek::symbolic
