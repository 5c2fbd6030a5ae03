#include "symbolic/race.hpp"

#include <cstddef>

#include "ordering/elimination_tree.hpp"

namespace tovek::symbolic {

Vec<std::uint64_t> relabel(std::span<const std::uint64_t> parent,
                           std::span<const std::uint64_t> post,
                           std::span<const std::uint64_t> ipost) {
    constexpr std::uint64_t none = ordering::EliminationTree::none;
    Vec<std::uint64_t> out(post.size(), none);
    for (std::size_t k = 0; k < post.size(); ++k) {
        const std::uint64_t p = parent[post[k]];
        if (p != none) out[k] = ipost[p];
    }
    return out;
}

}  // namespace tovek::symbolic
