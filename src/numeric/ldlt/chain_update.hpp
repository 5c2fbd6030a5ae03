#pragma once
// The update of several fronts from their narrow sources in one pass over each source.
//
// Below the dense root of a KKT system or a large separator, a chain of narrow supernodes of
// thousands of rows each takes most of the factorization's work from the same narrow sources:
// a source's rows below run through the columns of many fronts of the chain. Front by front,
// every source's rows of L are read from memory again for each front, a few multiply-adds per
// value read. Here the fronts of a chain take their updates together: rows in tiles of global
// rows, and per tile each source's block of rows is read once for all the fronts it updates.
// Every front entry still receives the sums of its sources in their order, each sum formed as
// the narrow loop forms it, so the fronts hold the same bits as after their own updates.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "numeric/ldlt/node_update.hpp"
#include "scalar.hpp"

namespace tovek::numeric::ldlt {

/// One front of a chain pass: its target, its global rows (ascending, `target.map` giving
/// their local rows), and spans of sources narrower than `narrow_source_k`, in plan order,
/// `sources[i]` the supernode of `spans[i]` (ascending).
template <Scalar T>
struct ChainFront {
    UpdateTarget<T> target;
    std::span<const std::uint32_t> rows;
    std::span<const UpdateSpan<T>> spans;
    std::span<const std::uint32_t> sources;
};

/// Global rows per tile of the chain pass: the tile of every front stays in cache while the
/// sources pass over it.
inline constexpr std::size_t chain_row_tile = 256;

/// Applies to every front its spans as `ll_update_grid` applies narrow spans: each entry (u, t)
/// of a span with u >= lo + t decreases by Σ_p L_S[u, p]·W[t, p], from the first term with p
/// ascending, the spans of a front in their order. The rows go in tiles of `row_tile` rows of
/// the fronts' merged row lists; per tile the sources ascend and each source's rows in the tile
/// are read once for all the fronts that take it. Serial. `TovekError::Interrupted` when
/// `interrupt` (none, or the caller's flag) is seen set before a source's part of a tile; the
/// fronts then hold a partial update.
template <Scalar T>
[[nodiscard]] Result<void> ll_update_chain(std::span<const ChainFront<T>> fronts,
                                           std::size_t row_tile = chain_row_tile,
                                           const std::atomic<bool>* interrupt = nullptr);

}  // namespace tovek::numeric::ldlt
