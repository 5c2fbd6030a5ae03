#pragma once
// Reverse Cuthill-McKee: the band-reducing ordering of a symmetric pattern.

#include <cstdint>
#include <span>
#include <vector>

#include "ordering_core/csc_pattern.hpp"
#include "ordering_core/ordering_error.hpp"

namespace tovek_ordering_core::rcm {

/// The result of one breadth-first search.
struct LevelStructure {
    /// The largest level reached (the root has level 0).
    std::int32_t height = 0;
    /// The vertices whose level equals `height`, in the order they were reached.
    std::vector<std::int32_t> last_level;
};

/// Breadth-first level structure rooted at `root`, neighbours visited in pattern order
/// (diagonal entries skipped). `level` holds -1 for every vertex on entry and again on return:
/// only the vertices the search reached are reset, so a search costs time linear in the part
/// of the graph it explores. `reached` is cleared, then lists the reached vertices in the
/// order they were reached.
[[nodiscard]] LevelStructure level_structure(std::int32_t root,
                                             std::span<const std::int32_t> col_ptr,
                                             std::span<const std::int32_t> row_idx,
                                             std::span<std::int32_t> level,
                                             std::vector<std::int32_t>& reached);

/// Orders a structurally symmetric pattern by reverse Cuthill-McKee: each connected component,
/// in the order of its lowest vertex, is numbered breadth-first from a pseudo-peripheral start
/// vertex (at most 16 improving searches), neighbours by ascending degree; the whole order is
/// reversed at the end. Returns the elimination order (entry k is the vertex in position k).
/// Disconnected graphs are not an error. Errors: `IndexOverflow` when n exceeds 2147483647.
/// The pattern must not repeat a row within a column. Cost: at most 17 searches per component,
/// each linear in its component. Runs on the calling thread.
[[nodiscard]] OrderingResult<std::vector<std::int32_t>> rcm_order(const CscPattern& pattern);

}  // namespace tovek_ordering_core::rcm
