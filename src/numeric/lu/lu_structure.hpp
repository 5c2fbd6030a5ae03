#pragma once
// The exact L and U structure of every supernode of an LU analysis.
//
// The supernodal analysis of the LU path orders and partitions the symmetrized pattern
// P A + (P A)^T, which overestimates both factors. Pivoting in the numeric phase permutes rows
// only inside a supernode's diagonal block, so the rows of L and the columns of U that a block
// elimination of P A produces (without interchanges across supernodes) are fixed by the
// pattern alone. This structure holds them; it fixes the shape of every L and U panel and the
// factor sizes of the memory plan.

#include <cstdint>
#include <optional>
#include <span>

#include "numeric/supernodal/schedule.hpp"
#include "symbolic/symbolic_factorization.hpp"
#include "vec.hpp"

namespace tovek::numeric::lu {

/// Per supernode s (in analysis order), its L row list `l_rows[l_ptr[s] .. l_ptr[s+1]]` and its
/// U column list `u_cols[u_ptr[s] .. u_ptr[s+1]]`, in positions of the analysis's order.
///
/// Invariants: both lists of s begin with the supernode's own positions first(s) ..
/// end(s) − 1 (end(s) = first(s) + ncols(s)); the L list continues with the strictly increasing
/// rows r >= end(s) in which L has entries in the columns of s (rows below the diagonal
/// block), the U list with the strictly increasing columns c >= end(s) in which U has entries
/// in the rows of s (columns right of it). So the L panel of s is |L list| × ncols(s) and its U
/// part ncols(s) × |U list|. Each list is a subset of the supernode's row list in the
/// left-looking schedule of the symmetrized pattern. Positions are 32-bit (n < 2^32).
struct LuStructure {
    Vec<std::uint64_t> l_ptr{0};  ///< n_supernodes + 1 offsets into `l_rows`
    Vec<std::uint32_t> l_rows;    ///< the L row lists, supernode after supernode
    Vec<std::uint64_t> u_ptr{0};  ///< n_supernodes + 1 offsets into `u_cols`
    Vec<std::uint32_t> u_cols;    ///< the U column lists, supernode after supernode

    /// The structure of the empty analysis: both offset lists [0], no positions.
    [[nodiscard]] static LuStructure empty() { return {}; }

    /// The exact structure of the matrix pattern (`col_ptr`, `row_idx`; values are not read)
    /// whose row i is mapped to row `row_map[i]` before the analysis's ordering when a row map
    /// is given, on the supernodes of `symbolic` and the update sources of `schedule`.
    ///
    /// Entry (i, j) lies at p = perm_inv[row_map[i] or i], q = perm_inv[j]. With s the owner of
    /// q: p >= end(s) is an L row of s; else, with t the owner of p, q >= end(t) is a U column
    /// of t; else the entry lies in the diagonal block of s and is recorded nowhere. Then, for
    /// every supernode s in order and every update source d of s: when d's columns right meet
    /// the columns of s, d's rows below at or past end(s) are L rows of s; when d's rows below
    /// meet them, d's columns right at or past end(s) are U columns of s.
    ///
    /// Preconditions (the analysis's own invariants): a valid pattern of order `symbolic.n`,
    /// a row map that is a permutation, the schedule of `symbolic`. Cost: two passes over the
    /// entries, and per supernode one pass over the tails of its sources' lists with two
    /// bisections each plus two over its symmetric row structure; 12 n bytes of scratch.
    [[nodiscard]] static LuStructure build(std::span<const std::uint64_t> col_ptr,
                                           std::span<const std::uint64_t> row_idx,
                                           std::optional<std::span<const std::uint64_t>> row_map,
                                           const symbolic::SymbolicFactorization& symbolic,
                                           const supernodal::LlSchedule& schedule);

    /// Number of supernodes.
    [[nodiscard]] std::size_t size() const noexcept { return l_ptr.size() - 1; }
    /// The L row list of supernode s, its own positions first.
    [[nodiscard]] std::span<const std::uint32_t> l_list(std::size_t s) const noexcept {
        return std::span<const std::uint32_t>(l_rows).subspan(l_ptr[s], l_ptr[s + 1] - l_ptr[s]);
    }
    /// The U column list of supernode s, its own positions first.
    [[nodiscard]] std::span<const std::uint32_t> u_list(std::size_t s) const noexcept {
        return std::span<const std::uint32_t>(u_cols).subspan(u_ptr[s], u_ptr[s + 1] - u_ptr[s]);
    }

    /// Reserved bytes: 8 × (l_ptr + u_ptr) + 4 × (l_rows + u_cols), in capacities.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept {
        return 8 * (l_ptr.capacity() + u_ptr.capacity()) +
               4 * (l_rows.capacity() + u_cols.capacity());
    }

    friend bool operator==(const LuStructure&, const LuStructure&) = default;
};

}  // namespace tovek::numeric::lu
