#pragma once
// `Ldlt`: the factor object of the supernodal L D L^T path, made by `ldlt_factor` and
// `LdltSymbolic.factor`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "factor/supernodal_factor.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "numeric/refine.hpp"
#include "numeric/solver_settings.hpp"
#include "sparse/csc.hpp"

namespace tovek::py::factor {

/// What the L D L^T path puts into the shared factor frame. The kept matrix is the lower
/// triangle, applied as the full symmetric matrix by refinement and the Krylov methods.
struct LdltKind {
    static constexpr std::string_view name = "Ldlt";
    static constexpr std::string_view work = "LDL^T factorization";

    using Analysis = numeric::ldlt::LdltSymbolic;
    template <Scalar T>
    using Solver = numeric::ldlt::LdltSolver<T>;
    template <Scalar T>
    using Kept = sparse::SharedLower<T>;

    template <Scalar T>
    static Result<Solver<T>> factor(const Analysis& analysis, const Kept<T>& a,
                                    const numeric::SolverSettings& settings) {
        return analysis.factor(a, settings);
    }

    template <Scalar T>
    static std::uint64_t factor_nnz(const Solver<T>& s) noexcept {
        return s.report().factor_nnz;
    }

    template <Scalar T>
    static std::uint64_t n_perturbed(const Solver<T>& s) noexcept {
        return s.pivots().n_perturbed;
    }

    /// The solve plan and D at the factor's scalar, the 2x2 flags at one byte, the
    /// permutation, the tree and the scale vector at 8 bytes each.
    template <Scalar T>
    static std::uint64_t heap_bytes(const Solver<T>& s) noexcept {
        const auto& p = s.pivots();
        return s.plan().heap_bytes() + sizeof(T) * (p.diag.capacity() + p.offdiag.capacity()) +
               p.two_by_two.capacity() +
               8 * (p.perm.capacity() + p.parents.capacity() + s.scale().size());
    }
};

using LdltAny = SupernodalAny<LdltKind>;

/// The `Ldlt` value of a factorization of the lower triangle `matrix` on `analysis` in the
/// precision `factor_dtype` selects (see `field_factor`). Called with the GIL held.
template <Scalar T>
LdltAny ldlt_field_factor(const numeric::ldlt::LdltSymbolic& analysis,
                          sparse::SharedLower<T> matrix,
                          const numeric::SolverSettings& settings,
                          const std::optional<std::string>& factor_dtype);

/// A new `Ldlt` object holding `value` (a new reference).
PyRef wrap_ldlt(const ModuleState& state, LdltAny value);

/// Builds the `Ldlt` type of `module` (a new reference).
PyTypeObject* make_ldlt_type(PyObject* module);

}  // namespace tovek::py::factor
