#pragma once
// The update of a front from a narrow source supernode (fewer than `narrow_source_k` columns)
// by our own register-blocked loop: with so few multiply-adds per entry a library product
// spends more on its set-up and packing than on arithmetic. Each entry is its own sum, from
// its first term with the source column ascending, followed by one subtraction, whatever block
// of rows or columns holds it.

#include <cstddef>
#include <cstdint>

#include "scalar.hpp"

namespace tovek::numeric::ldlt {

/// For the positions u in [a, b) and the span columns t in [0, n) with u >= e + t, the front
/// entry cols[t][rows[u]] decreases by Σ_{p < k} l[u + p·ldl]·w[t + p·ldw], summed from p = 0
/// in plain multiplications and additions (never fused) so that the 256-bit loops, taken
/// where the processor has them, round as the scalar ones do. Requires a >= e and
/// k < `narrow_source_k`; `rows` is indexed by position (rows[u] for u in [a, b)). Uses
/// thread-local scratch of its own; allocates only when that scratch grows.
template <Scalar T>
void narrow_apply(const T* l, std::size_t ldl, std::size_t k, const T* w, std::size_t ldw,
                  std::size_t a, std::size_t b, std::size_t n, std::size_t e, T* const* cols,
                  const std::uint32_t* rows);

/// Rows of L that `narrow_prefetch` asks for: as many as `narrow_apply` reads before its own
/// look-ahead has reached them.
inline constexpr std::size_t narrow_prefetch_rows = 32;

/// Asks for the positions [a, min(b, a + `narrow_prefetch_rows`)) of the k columns of L
/// (L_S[u, p] at l[u + p·ldl]) to be brought into cache, so that a later `narrow_apply` from a
/// does not start by waiting on memory for each of its columns. Reads and writes nothing.
template <Scalar T>
void narrow_prefetch(const T* l, std::size_t ldl, std::size_t k, std::size_t a, std::size_t b);

}  // namespace tovek::numeric::ldlt
