#pragma once
// `Lu`: the factor object of the supernodal LU path, made by `lu_factor` and
// `LuSymbolic.factor`.

#include <cstdint>
#include <string_view>

#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "factor/supernodal_factor.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/lu/lu_solver.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "numeric/refine.hpp"
#include "numeric/solver_settings.hpp"
#include "sparse/general.hpp"

namespace tovek::py::factor {

/// What the LU path puts into the shared factor frame.
struct LuKind {
    static constexpr std::string_view name = "Lu";
    static constexpr std::string_view work = "LU factorization";

    using Analysis = numeric::lu::LuSymbolic;
    template <Scalar T>
    using Solver = numeric::lu::LuSolver<T>;
    /// On the analysis' validated pattern, shared: a factor copies no index array.
    template <Scalar T>
    using Kept = sparse::SharedGeneral<T>;

    template <Scalar T>
    static Result<Solver<T>> factor(const Analysis& analysis, const Kept<T>& a,
                                    const numeric::SolverSettings& settings) {
        return analysis.factor(a, settings);
    }

    template <Scalar T>
    static std::uint64_t factor_nnz(const Solver<T>& s) noexcept {
        return s.factor_nnz();
    }

    template <Scalar T>
    static std::uint64_t n_perturbed(const Solver<T>& s) noexcept {
        return s.pivots().n_perturbed;
    }

    /// The two solve plans at the factor's scalar and the five pivot vectors, 8 bytes each.
    template <Scalar T>
    static std::uint64_t heap_bytes(const Solver<T>& s) noexcept {
        const auto& p = s.pivots();
        return s.l_plan().heap_bytes() + s.u_plan().heap_bytes() +
               8 * (p.col_perm.capacity() + p.row_perm.capacity() + p.row_scale.capacity() +
                    p.col_scale.capacity() + p.parents.capacity());
    }
};

using LuAny = SupernodalAny<LuKind>;

/// The `Lu` value of a factorization of `matrix` on `analysis` in the precision `factor_dtype`
/// selects (see `field_factor`). Called with the GIL held.
template <Scalar T>
LuAny lu_field_factor(const numeric::lu::LuSymbolic& analysis, sparse::SharedGeneral<T> matrix,
                      const numeric::SolverSettings& settings,
                      const std::optional<std::string>& factor_dtype);

/// A new `Lu` object holding `value` (a new reference).
PyRef wrap_lu(const ModuleState& state, LuAny value);

/// Builds the `Lu` type of `module` (a new reference).
PyTypeObject* make_lu_type(PyObject* module);

}  // namespace tovek::py::factor
