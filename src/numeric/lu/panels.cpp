/*
 * Builds the shared LU record by taking over the offsets and both arenas, then sizing the
 * remaining arrays from them.
 */
#include "numeric/lu/panels.hpp"

#include <utility>

#include "error.hpp"

namespace tovek::numeric::lu {

// `offsets` must stay declared before the slot vectors: they read its size after the move has
// emptied `position_offsets`.
template <Scalar T>
LlEmit<T>::LlEmit(std::uint64_t n, std::span<const std::uint64_t> reader_counts,
                  Vec<std::uint64_t> position_offsets, supernodal::PanelArena<T> l,
                  supernodal::PanelArena<T> u)
    : refcount(std::make_unique<std::atomic<std::uint64_t>[]>(reader_counts.size())),
      offsets(std::move(position_offsets)),
      l_arena(std::move(l)),
      u_arena(std::move(u)),
      l_slots(offsets.size()),
      u_slots(offsets.size()),
      col_pos(n, unassigned),
      row_pos(n, unassigned),
      col_perm(n, 0),
      row_perm(n, 0) {
    TOVEK_CHECK(reader_counts.size() == offsets.size(), "one reader count per supernode");
    // Atomics cannot be copied, so each count is stored singly.
    for (std::size_t s = 0; s < reader_counts.size(); ++s) refcount[s].store(reader_counts[s]);
}

TOVEK_INSTANTIATE_SCALARS(struct LlEmit)

}  // namespace tovek::numeric::lu
