#pragma once
// The triangular-solve plan of a finished supernodal factor: the panels plus a layout computed
// once per factorization that lets the sweeps run independent parts of the supernode tree as
// separate tasks without locks: leaf subtrees swept by one task each, the top nodes above them
// by depth (levels) and as a dependency graph (the flow), and for every off-diagonal row the
// buffer slot where the forward sweep puts its update.
//
// Ancestor lists. A leaf subtree's update buffer (`Subtree::rows`) and a top node's buffer
// (`top_rows`) list the columns of the proper ancestors, nearest first, each ancestor's
// columns ascending, but only up to the farthest ancestor that a row of the subtree (or of the
// node) falls in: positions beyond it would never receive an update. On a chain of supernodes
// the full lists would grow with the square of the depth; cut at the farthest reached ancestor
// they stay linear in the factor for banded structures. Slots are unchanged by the cut (the
// kept lists are prefixes), and gather pairs are listed only for ancestors inside a buffer.

#include <cstdint>
#include <span>

#include "numeric/solver_settings.hpp"
#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {

/// The absent marker of the plan's 32-bit lists.
inline constexpr std::uint32_t absent32 = 0xFFFFFFFFu;

/// One leaf subtree: its nodes ascending (root last) and its update buffer's rows.
struct Subtree {
    Vec<std::uint32_t> nodes;
    Vec<std::uint32_t> rows;
};

/// A buffer holding updates for a flow node's columns: subtree `source` (below the subtree
/// count) or the top buffer of flow index source − subtree count, from position `offset` on.
struct GatherPair {
    std::uint32_t source;
    std::uint32_t offset;
    friend bool operator==(const GatherPair&, const GatherPair&) = default;
};

/// The plan; see the file comment for the layout. Read-only while sweeps run.
template <Scalar T>
struct SolvePlan {
    Vec<std::uint32_t> col_ptr;
    Vec<std::uint64_t> row_off;
    Vec<std::uint32_t> rows;
    Vec<std::uint32_t> slot;  ///< per row entry: buffer position, or absent32 (subtract at once)
    Vec<std::uint64_t> val_off;
    Vec<T> values;
    Vec<std::uint32_t> spare_rows;  ///< empty when built
    Vec<T> inv_diag;                ///< empty for a unit diagonal, else n reciprocals
    Vec<Subtree> subtrees;          ///< ascending by root
    Vec<Vec<std::uint32_t>> levels;
    Vec<Vec<std::uint32_t>> top_rows;  ///< per flow node
    Vec<std::uint32_t> top_index;      ///< node to flow index, absent32 for subtree nodes
    Vec<Vec<std::uint64_t>> level_off;
    Vec<std::uint32_t> flow_nodes;
    Vec<std::uint32_t> flow_roots;
    Vec<std::uint32_t> flow_parent;
    Vec<std::uint64_t> flow_child_ptr;
    Vec<std::uint32_t> flow_children;
    Vec<std::uint64_t> flow_off;
    Vec<std::uint64_t> gather_ptr;
    Vec<GatherPair> gather;
    std::uint64_t n = 0;
    /// As given, except solve_block and solve_ancestor_chunk raised to at least 1.
    numeric::SolveSettings settings;
    std::uint8_t flags = 0;  ///< bit 0: not tree-nested, sequential fallback layout

    /// Builds the plan of a finished factor. `parents` with one entry per panel gives each
    /// panel's parent (an entry not in (s, K) makes a root); any other length derives the
    /// parent from the owner of the panel's first off-diagonal row. `unit`: the diagonal is
    /// implicitly one (no reciprocals kept). Cannot fail; logs "solve layout: structure not
    /// tree-nested, sequential sweeps" at debug level when it falls back.
    [[nodiscard]] static SolvePlan from_panels(PanelFactor<T> factor,
                                               std::span<const std::uint64_t> parents, bool unit,
                                               const numeric::SolveSettings& settings);

    /// Bytes the plan's arrays hold, by capacity.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;

    [[nodiscard]] std::size_t panels() const noexcept { return col_ptr.size() - 1; }
};

TOVEK_EXTERN_SCALARS(struct SolvePlan)

}  // namespace tovek::numeric::supernodal
