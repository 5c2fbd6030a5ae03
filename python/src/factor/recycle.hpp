#pragma once
// `Recycle`: the deflation vectors carried across a sequence of recycled `gmres` solves, made
// by a factor's `recycle(k)`.
//
// The state has two levels of holding. Properties, `__repr__` and `clear()` run with the GIL
// held and need the state not taken by a running solve; a recycled solve takes the state
// exclusively from before its dtype check until after its run, which releases the GIL. The
// busy mark is read and written only with the GIL held, so no atomic is needed; a use that
// meets a busy state is refused at once with `RuntimeError`, in the words of the factor
// objects' borrow errors: "Already borrowed" for a second solve or `clear()`, "Already mutably
// borrowed" for the properties and `repr`.

#include <complex>
#include <cstddef>
#include <variant>

#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "common/python.hpp"
#include "numeric/krylov/recycle.hpp"

namespace tovek::py::factor {

/// The four variants of a `Recycle`'s state, in the factor variants' order.
using RecycleAny = std::variant<numeric::krylov::recycle::RecycleSpace<double>,
                                numeric::krylov::recycle::RecycleSpace<float>,
                                numeric::krylov::recycle::RecycleSpace<std::complex<double>>,
                                numeric::krylov::recycle::RecycleSpace<std::complex<float>>>;

/// A new, empty `Recycle` of scalar `T` holding up to `k` vectors (a new reference). Nothing
/// is allocated for the vectors.
template <Scalar T>
PyRef new_recycle(const ModuleState& state, std::size_t k);

/// The exclusive hold of a `Recycle`'s state for one recycled solve: a strong reference to the
/// object and its busy mark, both taken in the constructor (refused at once with
/// `RuntimeError("Already borrowed")` when a solve holds it) and given back in the destructor.
/// Constructed and destroyed with the GIL held.
class RecycleHold {
public:
    explicit RecycleHold(PyObject* recycle);
    ~RecycleHold();
    RecycleHold(const RecycleHold&) = delete;
    RecycleHold& operator=(const RecycleHold&) = delete;

    RecycleAny& state() noexcept;

private:
    PyRef object_;
};

/// Builds the `Recycle` type of `module` (a new reference).
PyTypeObject* make_recycle_type(PyObject* module);

extern template PyRef new_recycle<double>(const ModuleState&, std::size_t);
extern template PyRef new_recycle<float>(const ModuleState&, std::size_t);
extern template PyRef new_recycle<std::complex<double>>(const ModuleState&, std::size_t);
extern template PyRef new_recycle<std::complex<float>>(const ModuleState&, std::size_t);

}  // namespace tovek::py::factor
