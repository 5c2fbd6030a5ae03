#pragma once
// Size prediction of the triangular-solve plan from the symbolic supernode structure alone:
// the plan's index bytes, the construction's scratch bytes and the sweeps' workspace entries
// per right-hand side, before any numeric factorization.

#include <cstdint>
#include <span>

#include "numeric/solver_settings.hpp"

namespace tovek::numeric::supernodal {

/// Predicted figures of one solve plan.
struct LayoutSize {
    std::uint64_t plan_bytes = 0;    ///< heap bytes of the plan's index structures
    std::uint64_t build_bytes = 0;   ///< scratch of the construction beside the plan
    std::uint64_t work_entries = 0;  ///< sweep workspace, scalar entries per right-hand side

    friend bool operator==(const LayoutSize&, const LayoutSize&) = default;
};

/// Predicts the tree-nested plan that `SolvePlan::from_panels` builds for N = |parents| panels
/// with the given parents (all bits set for a root; an entry not in (s, N) also makes a root),
/// column counts and off-diagonal row counts (at least N entries each; the sums run over the
/// whole lists), for `workers` workers (0 counts as 1). Same parent rule, work measure and cut
/// as the construction; lists appended one entry at a time are counted at their growth
/// capacity (4, then doubling). Pure and linear in N apart from a heap and a sort.
///
/// `last_rows` gives, per node, its largest off-diagonal row (all bits set for none). The plan
/// cuts a buffer's ancestor list after the farthest ancestor that a row falls in (the owner of
/// the largest row of a leaf subtree's root or of a top node), so each list is counted up to
/// that ancestor; an empty `last_rows`, or a row not owned by an ancestor, counts the whole
/// ancestor list, which bounds the plan from above.
[[nodiscard]] LayoutSize layout_size(std::span<const std::uint64_t> parents,
                                     std::span<const std::uint64_t> ncols,
                                     std::span<const std::uint64_t> nrows,
                                     std::span<const std::uint64_t> last_rows,
                                     const numeric::SolveSettings& settings,
                                     std::uint64_t workers);

/// Capacity of a list grown one entry at a time from empty: 0, else max(4, next power of two).
[[nodiscard]] constexpr std::uint64_t growth_capacity(std::uint64_t k) noexcept {
    if (k == 0) return 0;
    std::uint64_t c = 4;
    while (c < k) c *= 2;
    return c;
}

}  // namespace tovek::numeric::supernodal
