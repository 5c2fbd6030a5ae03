#pragma once
// Bringing the rows below a just-factored Bunch-Kaufman panel up to date with that panel.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// The `ipiv` entry of a pivot that interchanges nothing.
inline constexpr std::size_t no_interchange = std::numeric_limits<std::size_t>::max();

/// Replaces the entries of rows [r0, r1) in the panel columns [k0, k1) of `front` (column-major,
/// leading dimension `ld`) by the rows' entries of L, solved with the panel's unit lower
/// triangle and with D.
///
/// The rows still hold their values from before the panel. For them the function replays the
/// panel's interchanges (`ipiv`[i − k0] names the partner p > i of the pivot starting at i, or
/// `no_interchange`; a 1x1 pivot exchanges i with p, a 2x2 block i + 1 with p) and eliminates
/// the pivots in order, in blocks of b = max(`trailing_block`, 1) columns (a block is extended by
/// one column when it would split a 2x2 block). Inside a block each pivot updates the later
/// block columns at once; the later columns receive the block's contributions as one product,
/// applied early when an interchange reaches past the block. D comes from `diag`, `offdiag` and
/// `two_by_two` (1 at the first position of a 2x2 block), L from `panel_l` (entry
/// (j − k0) + (i − k0)·`width` is L(j, i), not L·D). Complex values are never conjugated.
///
/// Only the named entries of the front are read or written. `scratch` is work space: it is
/// refilled with (b + 1)·(r1 − r0) zeros (its capacity grown only when too small) and holds
/// work data afterwards; an empty row range or panel leaves it untouched.
///
/// Each row's result depends only on that row and the panel: any cut of [r0, r1) into calls
/// gives the same bits as one call. Concurrent calls on disjoint rows, each with its own
/// scratch, are safe. Cost: about (k1 − k0)² multiply-adds per row; no allocation once the
/// scratch has the capacity.
template <Scalar T>
void apply_bk_panel_trailing(std::span<T> front, std::size_t ld, std::size_t k0, std::size_t k1,
                             std::span<const T> diag, std::span<const T> offdiag,
                             std::span<const std::uint8_t> two_by_two,
                             std::span<const std::size_t> ipiv, std::span<const T> panel_l,
                             std::size_t width, std::size_t r0, std::size_t r1,
                             std::uint64_t trailing_block, Vec<T>& scratch);

}  // namespace tovek::numeric::ldlt
