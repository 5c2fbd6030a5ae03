#pragma once
// Supernodes of the factor on the postordered elimination tree of the winning ordering: the
// fundamental supernodes (chains of columns whose structures nest exactly), their
// amalgamation into larger fronts where a merge costs few or no explicit zeros, the choice
// between the two amalgamation strategies, and the supernodal tree the numeric phases walk.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "ordering/elimination_tree.hpp"
#include "symbolic/supernode/amalgamation_settings.hpp"
#include "symbolic/supernode/amalgamation_strategy.hpp"
#include "vec.hpp"

namespace tovek::symbolic::supernode {

using ordering::EliminationTree;

/// A run of consecutive columns of the factor that share one dense front.
struct Supernode {
    Vec<std::uint64_t> children;  ///< indices of the child supernodes in the array, ascending
    std::uint64_t first = 0;      ///< first column (a position of the factor order)
    std::uint64_t ncols = 0;      ///< columns first .. first + ncols - 1
    std::uint64_t nrows = 0;      ///< rows of the front, its own columns included; >= ncols

    friend bool operator==(const Supernode&, const Supernode&) = default;
};

/// The fundamental supernodes of a tree, indexed in column order.
struct FundamentalSupernodes {
    Vec<std::uint64_t> first;                  ///< first column of each
    Vec<std::uint64_t> ncols;                  ///< number of columns of each
    Vec<std::optional<std::uint64_t>> parent;  ///< the parent fundamental supernode, if any
};

/// The value `supernode_parents` gives a supernode without a kept ancestor.
inline constexpr std::uint64_t no_parent = std::numeric_limits<std::uint64_t>::max();

/// The fundamental supernodes of `tree` with column counts `counts` (diagonal included), both
/// in the factor's column order with every parent above its children. Column i continues the
/// supernode of column i-1 when i is the parent and only child-bearing ancestor of i-1
/// (parent[i-1] = i and i has exactly one child) and counts[i] + 1 = counts[i-1]; otherwise
/// it opens a new one. Linear time.
[[nodiscard]] FundamentalSupernodes find_fundamental_supernodes(
    const EliminationTree& tree, std::span<const std::uint64_t> counts);

/// Adjacency for a path-like tree, Renumber otherwise: with `internal` the vertices that have
/// a child and `branching` those that have two or more, Adjacency exactly when
/// fraction × internal > branching in 64-bit floats (so a NaN fraction gives Renumber), and
/// for an empty tree or one without internal vertices.
[[nodiscard]] AmalgamationStrategy pick_amalgamation_strategy(const EliminationTree& tree,
                                                              double fraction);

/// The amalgamated supernodes, ordered by first column, covering 0 .. n-1 without gaps, every
/// child before its parent, children lists ascending. `settings.strategy` must be resolved
/// (Adjacency or Renumber).
///
/// A child s merges into the supernode P that its parent belongs to when their columns are
/// adjacent (s ends right before P starts) and the merge is not blocked by the root cap
/// (n >= root_cap_min_n, P a root and the merged width above min(root_cap_max,
/// n × root_cap_fraction)), and either both are narrower than `nemin`, or P is one column
/// whose structure is s's last column minus its diagonal (no fill at all), or, with `relax`
/// set and n >= relax_min_n, the merged width stays within max_width and the explicit-zero
/// rows it adds stay within max_extra_rows. Supernodes are visited in descending order when
/// relaxed or renumbered, ascending otherwise; a merge updates P's first column, width and
/// front height before later tests. Linear time apart from the walks through merge links.
[[nodiscard]] Vec<Supernode> find_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> counts,
                                             const AmalgamationSettings& settings);

/// For each supernode with keep[s] set, in array order, the index among the kept supernodes
/// of its nearest kept ancestor, or `no_parent`. `keep` holds one flag per supernode; the
/// array must list every child before its parent. Linear time.
[[nodiscard]] Vec<std::uint64_t> supernode_parents(std::span<const Supernode> supernodes,
                                                   std::span<const std::uint8_t> keep);

}  // namespace tovek::symbolic::supernode
