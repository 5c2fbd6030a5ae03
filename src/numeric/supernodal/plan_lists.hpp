#pragma once

// The lists a solve plan and the layout an analysis keeps of it have in common (subtrees, level
// lists, the flow above the subtrees and its gathers): the bytes they hold, counted one way for
// both, so that a plan copied from a kept layout reports what a built one does.

#include <cstdint>

namespace tovek::numeric::supernodal {

/// Bytes of the shared lists of `x` (a `SolvePlan` or a `PlanLayout`), by capacity: 4 per
/// 32-bit entry, 8 per 64-bit entry and gather pair, 48 per subtree record and 24 per inner list
/// record, with the entries of the subtrees' and the inner lists'.
template <class X>
[[nodiscard]] std::uint64_t shared_list_bytes(const X& x) noexcept {
    std::uint64_t b = 4 * (x.top_index.capacity() + x.flow_nodes.capacity() +
                           x.flow_roots.capacity() + x.flow_parent.capacity() +
                           x.flow_children.capacity());
    b += 8 * (x.flow_child_ptr.capacity() + x.flow_off.capacity() + x.gather_ptr.capacity() +
              x.gather.capacity());
    b += 48 * x.subtrees.capacity();
    for (const auto& s : x.subtrees) b += 4 * (s.nodes.capacity() + s.rows.capacity());
    b += 24 * (x.levels.capacity() + x.top_rows.capacity() + x.level_off.capacity());
    for (const auto& l : x.levels) b += 4 * l.capacity();
    for (const auto& l : x.top_rows) b += 4 * l.capacity();
    for (const auto& l : x.level_off) b += 8 * l.capacity();
    return b;
}

}  // namespace tovek::numeric::supernodal
