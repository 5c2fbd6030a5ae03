#pragma once
// The result of one numeric LU factorization and the permutation record the LU solves read.
//
// P_r · A_scaled · P_c = L · U, where pivot position k eliminates column col_perm[k] of A and
// the row row_perm[k]. The L factor holds, per kept supernode, its unit lower diagonal block
// (unit diagonal implied, U's diagonal stored there instead) and its rows below; the U factor
// the block rows of U stored transposed (U's diagonal block as the panel's upper part).

#include <cstdint>

#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::lu {

template <Scalar T>
struct LuNumeric {
    supernodal::PanelFactor<T> l;  ///< packed L panels of the supernodes with columns
    supernodal::PanelFactor<T> u;  ///< packed U panels (transposed block rows), same supernodes
    Vec<std::uint64_t> col_perm;   ///< pivot position → column of A
    Vec<std::uint64_t> row_perm;   ///< pivot position → row of the matched matrix
    Vec<double> row_scale;
    Vec<double> col_scale;
    /// Per kept supernode: the index (among kept supernodes) of its nearest kept ancestor, the
    /// largest unsigned value for a root.
    Vec<std::uint64_t> parents;
    std::uint64_t n_perturbed = 0;  ///< pivots lifted to the static floor
    /// Pivots accepted although exactly zero (a floor of 0 under a static policy): the factor
    /// has a non-finite reciprocal there and a solve with it must refuse.
    std::uint64_t n_zero_pivots = 0;
    /// Columns whose pivot fails the threshold test against the rows below its supernode,
    /// which pivoting inside the supernode cannot reach: accuracy may be lost there.
    std::uint64_t n_restricted = 0;
    std::uint64_t stored_zeros = 0;  ///< exact zeros stored in the two factors

    /// Stored nonzeros of the factor: per panel of c columns and r rows below, c(c+1)/2 + r·c,
    /// over both factors (the diagonal counted in each), minus `stored_zeros`.
    [[nodiscard]] std::uint64_t factor_nnz() const noexcept;
};

/// The permutation record of an LU factor.
struct LuPivots {
    Vec<std::uint64_t> col_perm;  ///< pivot position → column of A
    Vec<std::uint64_t> row_perm;  ///< pivot position → row of A
    Vec<double> row_scale;
    Vec<double> col_scale;
    Vec<std::uint64_t> parents;  ///< per kept supernode; both solve plans are built over it
    std::uint64_t n = 0;
    std::uint64_t n_perturbed = 0;
    std::uint64_t n_zero_pivots = 0;
};

TOVEK_EXTERN_SCALARS(struct LuNumeric)

}  // namespace tovek::numeric::lu
