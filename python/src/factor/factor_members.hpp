#pragma once
// The members every factor class (`Klu`, `Auto`, `Lu`, `Ldlt`) has in common, written once over
// the object type `Obj`. An `Obj` holds a `BorrowFlag borrow` and a `std::variant any` of
// `Pair`s, one per scalar (and, for the supernodal classes, per stored precision).
//
// Every member takes the object's borrow flag shared for the whole call, the solves across
// their release of the GIL, so no refactorization (which takes it exclusively) overlaps it. A
// refused borrow fails at once, without waiting. What differs between the classes (the
// backend-dependent counts, `__repr__`, the KLU exports, what `refactor` runs) stays in their
// own files, built on `read`, `method` and `refactor`.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/args.hpp"
#include "common/borrow.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/getters.hpp"
#include "common/gil.hpp"
#include "common/module_state.hpp"
#include "common/pattern.hpp"
#include "common/python.hpp"
#include "common/results.hpp"
#include "common/types.hpp"
#include "factor/factor_frame.hpp"
#include "krylov/methods.hpp"

namespace tovek::py::factor::members {

/// The NumPy name of the working dtype of a pair.
template <class P>
std::string_view dtype(const P&) {
    return numpy_dtype<pair_scalar<P>>();
}

/// The NumPy name of the dtype the factor is stored in: the working one, or its 32-bit twin
/// inside a mixed-precision pair.
template <class P>
std::string_view factor_dtype(const P& p) {
    using Low = typename std::remove_cvref_t<decltype(factor_solver(p.solver))>::value_type;
    return numpy_dtype<Low>();
}

/// Runs `f(state, pair)` on the object's variant under a shared borrow, GIL held; the state is
/// that of the object's type (for slots and getters).
template <class Obj, class F>
PyObject* read(PyObject* self, F&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Obj& o = value_of<Obj>(self);
        SharedBorrow borrow(o.borrow);
        ModuleState& state = state_of_type(Py_TYPE(self));
        return std::visit([&](const auto& pair) -> PyObject* { return f(state, pair); }, o.any);
    });
}

/// Binds the arguments to `sig`, then runs `f(state, pair, bound)` as `read` does, with the
/// state of the defining class.
template <class Obj, std::size_t N, class F>
PyObject* method(PyObject* self, PyTypeObject* cls, const Signature& sig, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, F&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Bound<N> a = bind<N>(sig, args, nargs, kwnames);
        Obj& o = value_of<Obj>(self);
        SharedBorrow borrow(o.borrow);
        ModuleState& state = state_of_type(cls);
        return std::visit([&](const auto& pair) -> PyObject* { return f(state, pair, a); }, o.any);
    });
}

// Methods -------------------------------------------------------------------------------------

/// `diagnostics()`: the solver's report as a dict.
template <class Obj>
PyObject* diagnostics(PyObject* self, PyTypeObject*, PyObject* const*, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        bind_none("diagnostics", nargs, kwnames);
        Obj& o = value_of<Obj>(self);
        SharedBorrow borrow(o.borrow);
        return std::visit(
            [](const auto& pair) { return diagnostics_dict(pair.solver.diagnostics()).release(); },
            o.any);
    });
}

template <class Obj>
PyObject* solve(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return method<Obj, 4>(
        self, cls, solve_sig, args, nargs, kwnames,
        [](ModuleState& s, const auto& p, const Bound<4>& a) { return solve_method(s, p, a); });
}

template <class Obj>
PyObject* solve_transpose(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return method<Obj, 1>(self, cls, solve_transpose_sig, args, nargs, kwnames,
                          [](ModuleState& s, const auto& p, const Bound<1>& a) {
                              return solve_transpose_method(s, p, a);
                          });
}

template <class Obj>
PyObject* solve_many(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    return method<Obj, 1>(self, cls, solve_many_sig, args, nargs, kwnames,
                          [](ModuleState& s, const auto& p, const Bound<1>& a) {
                              return solve_many_method(s, p, a);
                          });
}

// The Krylov methods: the solver (the mixed-precision wrapper of a 32-bit factor, the current
// backend of an automatic one) preconditions; the kept matrix, as `krylov_operator` reads it,
// is the default operator.

template <class Obj>
PyObject* gmres(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return method<Obj, 7>(self, cls, krylov::gmres_sig, args, nargs, kwnames,
                          [](ModuleState& s, const auto& p, const Bound<7>& a) {
                              return krylov::gmres_method(s, krylov_operator(p.kept), p.solver, a);
                          });
}

template <class Obj>
PyObject* gmres_block(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return method<Obj, 6>(self, cls, krylov::gmres_block_sig, args, nargs, kwnames,
                          [](ModuleState& s, const auto& p, const Bound<6>& a) {
                              return krylov::gmres_block_method(s, krylov_operator(p.kept),
                                                                p.solver, a);
                          });
}

/// `cocg` (`Residual` false) and `cocr` (true).
template <class Obj, bool Residual>
PyObject* short_recurrence(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return method<Obj, 4>(self, cls, Residual ? krylov::cocr_sig : krylov::cocg_sig, args, nargs,
                          kwnames, [](ModuleState& s, const auto& p, const Bound<4>& a) {
                              return krylov::short_recurrence_method(s, krylov_operator(p.kept),
                                                                     p.solver, a, Residual);
                          });
}

template <class Obj>
PyObject* recycle(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return method<Obj, 1>(self, cls, krylov::recycle_sig, args, nargs, kwnames,
                          [](ModuleState& s, const auto& p, const Bound<1>& a) {
                              using T = pair_scalar<std::remove_cvref_t<decltype(p)>>;
                              return krylov::recycle_method<T>(s, a);
                          });
}

// `refactor($self, data)`, where a class has one.
inline constexpr const char* refactor_params[] = {"data"};
inline constexpr Signature refactor_sig{"refactor", refactor_params, 1};

/// Binds `data`, takes the object exclusively (so no read or solve overlaps it; a refused borrow
/// fails at once), then runs `f(state, object, pair, data)` on its variant, GIL held. Returns
/// None.
template <class Obj, class F>
PyObject* refactor(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, F&& f) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Bound<1> a = bind<1>(refactor_sig, args, nargs, kwnames);
        Obj& o = value_of<Obj>(self);
        ExclusiveBorrow borrow(o.borrow);
        ModuleState& state = state_of_type(cls);
        std::visit([&](auto& pair) { f(state, o, pair, a[0]); }, o.any);
        Py_RETURN_NONE;
    });
}

/// The new values of a refactorization, held but not copied: `data` read against the factored
/// pattern given by `n`, `col_ptr` and `row_idx` (a SciPy matrix checked against it, or a value
/// array of exactly the working dtype), then counted against `nnz` (`ValueError` "data length {}
/// does not match the factored pattern nnz {}"). The count is read from the shape, so nothing
/// is copied before it matches.
template <Scalar T>
VectorArg<T> new_values(ModuleState& state, PyObject* data, std::uint64_t n,
                        std::span<const std::uint64_t> col_ptr,
                        std::span<const std::uint64_t> row_idx, std::size_t nnz) {
    const PyRef array = Pattern::values_of(state, data, false, n, col_ptr, row_idx);
    VectorArg<T> values = vector_arg<T>(array.get(), "data");
    if (values.size() != nnz) {
        raise(PyExc_ValueError,
              fmt::format("data length {} does not match the factored pattern nnz {}",
                          values.size(), nnz));
    }
    return values;
}

/// `new_values` copied over `dest`, with no intermediate copy.
template <Scalar T>
void take_values(ModuleState& state, PyObject* data, std::uint64_t n,
                 std::span<const std::uint64_t> col_ptr, std::span<const std::uint64_t> row_idx,
                 std::span<T> dest) {
    new_values<T>(state, data, n, col_ptr, row_idx, dest.size()).copy_into(dest);
}

// Properties and slots ------------------------------------------------------------------------

/// `n`: the order of the factored matrix.
template <class Obj>
PyObject* get_n(PyObject* self, void*) noexcept {
    return read<Obj>(self, [](ModuleState&, const auto& p) {
        return py_u64(factor_solver(p.solver).n());
    });
}

template <class Obj>
PyObject* get_dtype(PyObject* self, void*) noexcept {
    return read<Obj>(self, [](ModuleState&, const auto& p) { return py_str(dtype(p)); });
}

template <class Obj>
PyObject* get_factor_dtype(PyObject* self, void*) noexcept {
    return read<Obj>(self, [](ModuleState&, const auto& p) { return py_str(factor_dtype(p)); });
}

/// `tp_dealloc`: the object dropped, then freed memory collected.
template <class Obj>
void dealloc(PyObject* self) noexcept {
    holder_dealloc<Obj>(self);
    collect_memory();
}

}  // namespace tovek::py::factor::members
