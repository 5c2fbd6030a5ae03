#pragma once
// `Klu`: the factor object of the KLU path, made by `klu_factor` and `KluSymbolic.factor`.

#include <complex>
#include <variant>

#include "common/borrow.hpp"
#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "factor/factor_frame.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "sparse/general.hpp"
#include "sparse/pattern.hpp"

namespace tovek::py::factor {

/// A KLU solver of scalar `T` and the matrix it was factored from, whose validated pattern the
/// solver (and the analysis it came from) shares.
template <Scalar T>
using KluPair = Pair<numeric::klu::KluSolver<T>, sparse::SharedGeneral<T>>;

/// The variants of a `Klu` object, in their fixed order: float64, float32, complex128,
/// complex64.
using KluAny = std::variant<KluPair<double>, KluPair<float>, KluPair<std::complex<double>>,
                            KluPair<std::complex<float>>>;

/// The value inside a `Klu` object: the factor and its borrow flag. Solves, properties and
/// `diagnostics()` take a shared borrow for the whole call, `refactor` the exclusive one.
struct KluObject {
    explicit KluObject(KluAny value) : any(std::move(value)) {}

    BorrowFlag borrow;
    KluAny any;
};

/// A new `Klu` object holding `value` (a new reference). Dropping it collects freed memory.
PyRef wrap_klu(const ModuleState& state, KluAny value);

/// A new `Klu` object of the variant of `T`, holding `solver` and the matrix it was factored
/// from (a new reference).
template <Scalar T>
PyRef wrap_klu(const ModuleState& state, numeric::klu::KluSolver<T> solver,
               sparse::SharedGeneral<T> kept) {
    return wrap_klu(state, KluAny(KluPair<T>{std::move(solver), std::move(kept)}));
}

/// Builds the `Klu` type of `module` (a new reference).
PyTypeObject* make_klu_type(PyObject* module);

}  // namespace tovek::py::factor
