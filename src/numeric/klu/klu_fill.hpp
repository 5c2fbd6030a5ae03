#pragma once
// The exact symbolic fill of a KLU analysis and the capacity model of the factorization's
// buffers, from which its memory figures are added up before any numeric work.

#include <cstddef>

#include "vec.hpp"

namespace tovek::numeric::klu {

/// Replay work and level count of one block, as the replay plan defines them, on the symbolic
/// L and U of the fill.
struct BlockWork {
    std::size_t work = 0;
    std::size_t levels = 0;

    friend bool operator==(const BlockWork&, const BlockWork&) = default;
};

/// The capacities one block's output record reaches, per buffer group: L rows and values, U rows
/// and values, F rows, slots and values, pivots, slot pairs, row marks, and the three column
/// pointer lists. All start at 0.
struct BlockCaps {
    std::size_t l_entries = 0;
    std::size_t u_entries = 0;
    std::size_t f_entries = 0;
    std::size_t diag = 0;
    std::size_t slot_pairs = 0;
    std::size_t pinv = 0;
    std::size_t lp = 0;
    std::size_t up = 0;
    std::size_t fp = 0;

    /// Advances the capacities for one block of `size` columns whose columns hold `nnz` entries
    /// of the analysed matrix, `nf` of them off-block, and whose factor has `nl` L and `nu` U
    /// entries: the record's reset reserves (4·nnz L, 2·nnz U, nnz slot pairs, size pivots and
    /// row marks; nothing for a one-column block) followed by single pushes.
    void fill(std::size_t size, std::size_t nnz, std::size_t nl, std::size_t nu, std::size_t nf);

    /// Value slots: L, U and F entries and pivots.
    [[nodiscard]] std::size_t value_slots() const noexcept {
        return l_entries + u_entries + f_entries + diag;
    }
    /// Index bytes: 4 per L or U row and row mark, 8 per F (row, slot), slot pair and pointer.
    [[nodiscard]] std::size_t index_bytes() const noexcept {
        return 4 * (l_entries + u_entries + pinv) + 8 * (f_entries + slot_pairs + lp + up + fp);
    }

    friend bool operator==(const BlockCaps&, const BlockCaps&) = default;
};

/// The symbolic fill of an analysis under diagonal pivots: entry counts of L (below the
/// diagonal), U (above it, within blocks) and F (above the blocks), the flops, the replay work
/// of every block, and the capacities the factorization's growable buffers reach.
struct KluFill {
    Vec<BlockWork> blocks;
    std::size_t l_nnz = 0;
    std::size_t u_nnz = 0;
    std::size_t f_nnz = 0;
    std::size_t flops = 0;
    /// Value slots and index bytes of the serially assembled factor arrays (capacities).
    std::size_t factor_values = 0;
    std::size_t factor_index_bytes = 0;
    /// Value slots and index bytes of the serial factorization's reused block buffers, beyond
    /// what moves into the factor.
    std::size_t serial_values = 0;
    std::size_t serial_index_bytes = 0;
    /// Value slots and index bytes of all per-block buffers of a parallel factorization.
    std::size_t parallel_values = 0;
    std::size_t parallel_index_bytes = 0;

    friend bool operator==(const KluFill&, const KluFill&) = default;
};

}  // namespace tovek::numeric::klu
