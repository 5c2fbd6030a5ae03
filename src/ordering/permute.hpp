#pragma once
// Symmetric permutation of a compressed-column pattern, P A Pᵀ with the rows of every column
// sorted, cut into column chunks that run on the current pool when the pattern is large.

#include <cstdint>
#include <span>

#include "sparse/csc.hpp"
#include "vec.hpp"

namespace tovek::ordering {

/// Below this many entries a permutation runs on the calling thread.
inline constexpr std::uint64_t permute_parallel_min_nnz = 65536;

/// The permuted pattern P A Pᵀ: column j of the result is stored column perm[j], and a stored
/// row r becomes row inv[r] (inv[perm[j]] = j), so entry (r, c) becomes (inv[r], inv[c]).
/// Every entry passes through, diagonal, both triangles and repeated rows alike; the rows of
/// every column come out ascending. `perm` must be a permutation of 0 .. n-1 (checked by the
/// caller).
///
/// The stored columns are read in their own order, each written whole, sorted, at the offset
/// of its result column. From `permute_parallel_min_nnz` entries on, on a pool of more than
/// one thread, the stored columns are cut into chunks of about nnz / (8 · threads) entries
/// (`chunk_starts` of the stored offsets) that run in parallel. Every column is produced
/// whole by one task, so the result does not depend on the split or the thread count. Cost:
/// O(n + nnz) plus the column sorts; the output is allocated once at its final size.
[[nodiscard]] sparse::CscPattern permute_pattern(const sparse::CscPattern& pattern,
                                                      std::span<const std::uint64_t> perm);

/// The first column of every chunk of the parallel split, followed by n. `offsets` are the
/// n + 1 offsets of the columns split. With target = ⌈nnz / (8 · threads)⌉, a chunk starting
/// at column s ends at the first column boundary e > s at which columns s .. e-1 hold at least
/// `target` entries, or at n. Every chunk has at least one column. `threads` must be positive.
[[nodiscard]] Vec<std::uint64_t> chunk_starts(std::span<const std::uint64_t> offsets,
                                              std::uint64_t threads);

}  // namespace tovek::ordering
