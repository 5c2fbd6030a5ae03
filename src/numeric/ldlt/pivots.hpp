#pragma once
// The pivot record of an L D L^T factor, by final position: D as 1x1 pivots and symmetric 2x2
// blocks, the permutation, the supernode tree the solve plan is built on, and the inertia.

#include <cstddef>
#include <cstdint>

#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::ldlt {

/// D at position k is [diag[k]] where no block covers k, and [[diag[k], offdiag[k]],
/// [offdiag[k], diag[k+1]]] for a 2x2 block starting at k (symmetric, never Hermitian: complex
/// entries are not conjugated). A block never starts at position n − 1.
template <Scalar T>
struct LdltPivots {
    Vec<T> diag;                    ///< the diagonal of D by position (both entries of a 2x2 block)
    Vec<T> offdiag;                 ///< a 2x2 block's off-diagonal entry at its first position, else 0
    Vec<std::uint8_t> two_by_two;   ///< 1 exactly at the first position of each 2x2 block
    Vec<std::size_t> perm;          ///< position → row of A
    Vec<std::size_t> parents;       ///< per supernode with columns: nearest ancestor with columns, or max for a root
    std::size_t n = 0;              ///< the order of the matrix
    std::size_t n_perturbed = 0;    ///< pivots lifted to the static floor
    std::size_t n_restricted = 0;   ///< pivots a row below their supernode would have displaced
    std::size_t n_pos = 0;          ///< inertia read off D (Sylvester's law)
    std::size_t n_neg = 0;
    std::size_t n_zero = 0;
};

}  // namespace tovek::numeric::ldlt
