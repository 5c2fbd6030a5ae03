#pragma once
// The result of the symbolic analysis: what the supernodal LU and L D L^T paths build on.

#include <cstdint>

#include "sparse/csc.hpp"
#include "symbolic/ordering_method.hpp"
#include "symbolic/supernode/amalgamation_strategy.hpp"
#include "symbolic/supernode/supernodes.hpp"
#include "vec.hpp"

namespace tovek::symbolic {

/// The postordered fill-reducing order of a pattern, its supernodes and its permuted
/// symmetric pattern. Owns everything; borrows nothing of the analysed input.
struct SymbolicFactorization {
    /// Position k of the factor's column order to the row and column index of the input: the
    /// winning ordering composed with the postorders.
    Vec<std::uint64_t> perm;
    /// Input index to position: perm_inv[perm[k]] = k.
    Vec<std::uint64_t> perm_inv;
    /// The supernodes in the factor's column order, each with its children.
    Vec<supernode::Supernode> supernodes;
    /// The symmetric pattern A + Aᵀ permuted by `perm` (P (A + Aᵀ) Pᵀ), rows ascending.
    sparse::CscPattern pattern;
    /// The matrix dimension.
    std::uint64_t n = 0;
    /// Entries of the Cholesky-shaped factor L, diagonal included: the sum of the column
    /// counts of the order. Explicit zeros added by amalgamation are not counted.
    std::uint64_t factor_nnz = 0;
    /// The strategy applied: Adjacency or Renumber, never Auto.
    supernode::AmalgamationStrategy amalgamation = supernode::AmalgamationStrategy::Adjacency;
    /// The method recorded with the winning candidate.
    OrderingMethod ordering = OrderingMethod::Auto;
};

}  // namespace tovek::symbolic
