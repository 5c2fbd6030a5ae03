#pragma once
// Transversals and block triangular form of a square unsymmetric pattern (no values).
//
// A transversal is an array of n row indices, one per column, `UNMATCHED` marking a column
// without a row; it is complete when it matches every column, and is then a permutation.
// Every operation reads columns in stored order (ascending rows for a validated matrix), which
// decides every tie, so results depend only on the pattern. No search recurses: chains as long
// as n are safe on any thread.

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "vec.hpp"

namespace tovek::ordering {

/// The marker of an unmatched column in a transversal: all bits set.
inline constexpr std::size_t UNMATCHED = std::numeric_limits<std::size_t>::max();

/// Row and column permutations that bring a matrix to block upper triangular form.
/// With B(k, l) = A(perm_r[k], perm_c[l]): the diagonal of B is the transversal (zero-free),
/// every entry of a column of block b lies in a row of block b or an earlier block, and each
/// diagonal block is irreducible.
struct BtfForm {
    Vec<std::size_t> perm_r;     ///< row k of B is row perm_r[k] of A
    Vec<std::size_t> perm_c;     ///< column k of B is column perm_c[k] of A
    Vec<std::size_t> block_ptr;  ///< block b covers block_ptr[b]..block_ptr[b+1]-1; ends at n
};

/// A maximum transversal by the Hopcroft-Karp method: an optional diagonal seed (every column
/// holding its diagonal entry starts matched to it), a first-fit pass, then phases of a
/// breadth-first layering and depth-first augmentation with explicit stacks.
///
/// Returns the transversal and the number of matched columns. Precondition: a validated pattern
/// (`col_ptr` of n + 1 entries, every row below n). Cost: O(nnz) per phase, at most n phases
/// (far fewer in practice); memory: a few arrays of n words. Never fails.
[[nodiscard]] std::pair<Vec<std::size_t>, std::size_t> hk_transversal(
    std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
    bool seed_diagonal);

/// The complete transversals worth trying for a block triangular form, in this order: the
/// diagonal-seeded Hopcroft-Karp transversal, the unseeded one when different, and a depth-first
/// transversal found under a work budget of min(128 (nnz + n), 50 000 000) row visits when it
/// is found within the budget and differs from both.
///
/// Returns no list when the pattern has no complete transversal; a returned list is never empty
/// and holds pairwise different transversals. A full diagonal (and n = 0) gives the identity
/// alone. Precondition and cost as for `hk_transversal`, plus the budget. Never fails.
[[nodiscard]] std::optional<Vec<Vec<std::size_t>>> matching_candidates(
    std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx);

/// The block triangular form given by complete transversal `m` (taken over): the strongly
/// connected components of the matched graph (column u -> the column matched to each row of u),
/// found by an iterative Tarjan search and emitted in completion order. Within a block the
/// columns stand in the order the search first reached them; perm_r[k] = m[perm_c[k]].
///
/// Preconditions: a validated pattern, `m` complete, n < 2^32 - 1 (working arrays are 32-bit).
/// Cost: O(n + nnz) time, a few 32-bit arrays of n entries. Never fails.
[[nodiscard]] BtfForm btf_from_matching(std::size_t n, std::span<const std::size_t> col_ptr,
                                        std::span<const std::size_t> row_idx, Vec<std::size_t> m);

}  // namespace tovek::ordering
