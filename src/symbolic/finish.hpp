#pragma once
// The finishing step of the analysis: the winning ordering renumbered by postorders of its
// tree, its supernodes found and the pattern permuted.

#include <cstdint>
#include <span>

#include "sparse/csc.hpp"
#include "symbolic/race.hpp"
#include "symbolic/supernode/amalgamation_settings.hpp"
#include "symbolic/symbolic_factorization.hpp"
#include "vec.hpp"

namespace tovek::symbolic {

/// The parents of a tree in the numbering of a postorder: the new parent of position k is
/// ipost[parent[post[k]]], or the root marker (the largest 64-bit value) when post[k] is a
/// root. `parent`, `post` and `ipost` hold n entries; a postorder keeps every parent above
/// its children. One pass, no scratch.
[[nodiscard]] Vec<std::uint64_t> relabel(std::span<const std::uint64_t> parent,
                                         std::span<const std::uint64_t> post,
                                         std::span<const std::uint64_t> ipost);

/// The symbolic factorization of the winning candidate. Its columns are renumbered by the
/// postorder that visits small subtrees first; when the strategy (`settings.strategy`, Auto
/// resolved by `pick_amalgamation_strategy` with `path_like_fraction`) is Renumber, once more
/// by the biased postorder that puts the children passing the basic merge test right before
/// their parents. Then the permutation is inverted, `pattern` (the symmetric pattern of the
/// analysis, both triangles) is permuted and the supernodes are found with the resolved
/// strategy. The renumberings keep the tree's shape and every column count, so the winner's
/// `factor_nnz` holds for the final order. Runs on the calling thread; the permutation of the
/// pattern may fan out on the current pool.
[[nodiscard]] SymbolicFactorization finish(Prefix winner, const sparse::CscPattern& pattern,
                                           const supernode::AmalgamationSettings& settings);

}  // namespace tovek::symbolic
