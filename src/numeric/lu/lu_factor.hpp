#pragma once
// The numeric entry of the supernodal LU: every factorization of an analysed pattern, the first
// one and each refactorization, goes through `factor_general_lu_numeric`. It checks the matrix
// against the analysis, chooses the two-sided scaling, scatters the scaled values into factor
// order through the analysis's input program, runs the left-looking driver on a pool whose
// workers have a stack sized by the depth of the supernode tree, and expresses the row
// permutation and scaling of the result in rows of A.

#include <optional>
#include <span>

#include "error.hpp"
#include "numeric/lu/factors.hpp"
#include "numeric/lu/left_looking.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "numeric/lu/panels.hpp"
#include "numeric/solver_settings.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::numeric::lu {

/// The text of every pattern refusal of the LU numeric phase.
inline constexpr const char* lu_pattern_mismatch =
    "factor_general_lu_numeric: matrix does not match the analyzed pattern";

/// The one-pass two-sided scaling of a matrix without a row matching: with rmax and cmax the
/// largest entry magnitudes of every row and column (64-bit, `hypot` for complex values, NaN
/// ignored, 0 for an empty line), row r gets s(rmax[r]) and column j s(cmax[j]), where
/// s(m) = 1/sqrt(m) when that is a finite positive number and 1.0 otherwise (an empty, all-zero
/// or infinite line). One pass over the entries; nothing is iterated. Requires a valid matrix.
template <Scalar T>
void two_sided_scaling(const sparse::GeneralCsc<T>& a, Vec<double>& row_scale,
                       Vec<double>& col_scale);
template <Scalar T>
void two_sided_scaling(const sparse::GeneralView<T>& a, Vec<double>& row_scale,
                       Vec<double>& col_scale);

/// Factors `a` on the analysis `symbolic`, in this order:
/// 1. `a.validate()` (its error unchanged);
/// 2. the order and the entry count must be the analysed ones, and every entry must lie where
///    the analysed factor has room for it — checked in one pass against the input program once
///    it exists, else against the exact L and U structure, before the program is built from `a`
///    — otherwise invalid input `lu_pattern_mismatch`; nothing has been scaled yet;
/// 3. order 0 gives the empty factor at once (no pool, no program, whatever the policy);
/// 4. the scalings: the row matching's (row i of P A gets the scale of the row of A that became
///    it, columns the matching's column scale), or `two_sided_scaling` of `a`;
/// 5. the scaled values in program order (entry a_ij times fr_i·fc_j, the product formed in
///    64 bits);
/// 6. the pivot floor of the policy over those scaled values: none under `Exact`; under
///    `Static(v)` v when v > 0, else 0; under `ForceAccept` 2^-52·max(1, m), m the largest scaled
///    magnitude (NaN ignored) — the magnitude the pivots are compared in;
/// 7. `factor_lu_left_looking` on the settings' thread budget (for `Auto` the analysis's
///    predictor) with worker stacks of `stack_for_depth(tree height)`;
/// 8. with a row matching, `row_perm` mapped to rows of A and `row_scale` replaced by the
///    matching's row scale, so that both are indexed by rows of A.
///
/// `storage` (recycled buffers of a previous factor) is consumed: it holds the new panels on
/// success and is dropped on any failure. `pools` lend node scratch and keep what is parked.
/// Errors: the validation text; the pattern text; "internal: empty symbolic" for an empty
/// analysis of positive order (a broken invariant, never seen from `LuSymbolic::analyze`); the
/// driver's `Interrupted` and `RankDeficient`. The result is the same for every worker count.
template <Scalar T>
[[nodiscard]] Result<LuNumeric<T>> factor_general_lu_numeric(
    const LuSymbolic& symbolic, const sparse::GeneralCsc<T>& a, const SolverSettings& settings,
    std::optional<LuStorage<T>> storage, LuPools<T>& pools);

/// The same on a matrix over a validated pattern: step 1 is only the value count (one per
/// entry, else the structure check's length text); steps 2-8 as above, with the same result.
template <Scalar T>
[[nodiscard]] Result<LuNumeric<T>> factor_general_lu_numeric(
    const LuSymbolic& symbolic, const sparse::SharedGeneral<T>& a, const SolverSettings& settings,
    std::optional<LuStorage<T>> storage, LuPools<T>& pools);

#define TOVEK_LU_FACTOR_EXTERN(T)                                                            \
    extern template void two_sided_scaling<T>(const sparse::GeneralCsc<T>&, Vec<double>&,   \
                                              Vec<double>&);                                \
    extern template void two_sided_scaling<T>(const sparse::GeneralView<T>&, Vec<double>&,  \
                                              Vec<double>&);                                \
    extern template Result<LuNumeric<T>> factor_general_lu_numeric<T>(                      \
        const LuSymbolic&, const sparse::GeneralCsc<T>&, const SolverSettings&,             \
        std::optional<LuStorage<T>>, LuPools<T>&);                                          \
    extern template Result<LuNumeric<T>> factor_general_lu_numeric<T>(                      \
        const LuSymbolic&, const sparse::SharedGeneral<T>&, const SolverSettings&,          \
        std::optional<LuStorage<T>>, LuPools<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_LU_FACTOR_EXTERN)
#undef TOVEK_LU_FACTOR_EXTERN

}  // namespace tovek::numeric::lu
