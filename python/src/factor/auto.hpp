#pragma once
// `Auto`: the factor object of the automatic path, made by `auto_factor` and
// `AutoSymbolic.factor`. It holds the automatic settings it was factored with (every
// `refactor` runs with them) and the automatic solver of its scalar with the kept matrix.

#include <complex>
#include <variant>

#include "common/borrow.hpp"
#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "factor/factor_frame.hpp"
#include "numeric/auto/auto_solver.hpp"
#include "numeric/auto/auto_symbolic.hpp"
#include "sparse/general.hpp"

namespace tovek::py::factor {

/// An automatic solver of scalar `T` and the matrix it was factored from. The solver keeps a
/// value matrix of its own on the analysis' pattern; both hold the same values after every
/// `refactor` that passed its checks.
template <Scalar T>
using AutoPair = Pair<numeric::automatic::AutoSolver<T>, sparse::GeneralCsc<T>>;

/// The variants of an `Auto` object, in their fixed order: float64, float32, complex128,
/// complex64.
using AutoAny = std::variant<AutoPair<double>, AutoPair<float>, AutoPair<std::complex<double>>,
                             AutoPair<std::complex<float>>>;

/// The value inside an `Auto` object: the settings, the factor and its borrow flag. Solves,
/// properties and `diagnostics()` take a shared borrow for the whole call, `refactor` the
/// exclusive one.
struct AutoObject {
    AutoObject(numeric::automatic::AutoSettings s, AutoAny value)
        : settings(std::move(s)), any(std::move(value)) {}

    BorrowFlag borrow;
    numeric::automatic::AutoSettings settings;
    AutoAny any;
};

/// A new `Auto` object holding a copy of `settings` (its cancellation flags shared) and the
/// variant of `T` with `solver` and the matrix it was factored from (a new reference).
/// Dropping it collects freed memory.
template <Scalar T>
PyRef wrap_auto(const ModuleState& state, const numeric::automatic::AutoSettings& settings,
                numeric::automatic::AutoSolver<T> solver, sparse::GeneralCsc<T> kept);

/// Builds the `Auto` type of `module` (a new reference).
PyTypeObject* make_auto_type(PyObject* module);

}  // namespace tovek::py::factor
