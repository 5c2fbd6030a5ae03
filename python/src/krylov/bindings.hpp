#pragma once
// The Krylov bindings: one call of flexible GMRES, block GMRES, COCG or COCR on an operator and
// a preconditioner, from the Python right-hand side to a `KrylovResult` object.
//
// Every binding reads its array arguments, checks their dtype (the "{} dtype does not match
// the factor dtype" errors) and their sizes against the operator before it copies them, builds
// the Krylov settings, releases the GIL exactly once around the core solve, takes it back, and
// maps a core error to `RuntimeError` with its text. The size checks are the core's own rules
// with the core's own errors, applied early so that no copy is ever sized by an unchecked
// argument. While the GIL is released the solve touches only the binding's copies, the
// operator and the preconditioner; no Python object.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/gil.hpp"
#include "common/module_state.hpp"
#include "common/py_ref.hpp"
#include "factor/recycle.hpp"
#include "krylov/result.hpp"
#include "numeric/krylov/block_gmres.hpp"
#include "numeric/krylov/cg.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/recycle.hpp"
#include "numeric/krylov/settings.hpp"

namespace tovek::py::krylov {

namespace detail {

/// Raises the core's `RuntimeError("dimension mismatch: expected {}, got {}")` unless `got`
/// equals `expected`.
void check_length(std::uint64_t expected, std::uint64_t got);

/// The core's rule for a block of `rows` x `cols` right-hand sides on an operator of order `n`:
/// no columns is "expected 0, got 0"; rows other than n report n·cols and rows·cols (a product
/// past 64 bits as the largest value).
void check_block(std::uint64_t n, std::uint64_t rows, std::uint64_t cols);

/// What a Krylov solve's memory was for, for `MemoryError`: "a {method} solve of order {n}
/// ({dtype})", with "{nrhs} right-hand sides" for a block.
std::string solve_memory(std::string_view method, std::uint64_t n, std::size_t nrhs,
                         std::string_view dtype);

}  // namespace detail

/// Flexible restarted GMRES of `op`, right-preconditioned by `m`: `b` read as "rhs" (a
/// one-dimensional array of exactly T), `x0` (null when absent) as "x0"; with a `Recycle`
/// (null when absent; never with `NoPreconditioner`) its state taken exclusively (refused at
/// once while another solve holds it) and its dtype checked ("recycle dtype does not match the
/// factor dtype", the state untouched); then the lengths of `b` and `x0` against the
/// operator's order. The recycled solve reads and rewrites the state with the GIL released;
/// the state is given back after the GIL is taken again. Returns a new `KrylovResult` object.
template <Scalar T, class P>
PyRef gmres(ModuleState& state, const numeric::krylov::LinearOperator<T>& op, const P& m,
            PyObject* b, double tol, std::size_t maxit, std::optional<std::size_t> restart,
            PyObject* x0, PyObject* recycle = nullptr) {
    const VectorArg<T> b_arg = vector_arg<T>(b, "rhs");
    const auto settings = numeric::krylov::standard_settings(tol, maxit, restart);
    std::optional<VectorArg<T>> x0_arg;
    if (x0) x0_arg.emplace(vector_arg<T>(x0, "x0"));
    if constexpr (!std::is_same_v<P, numeric::krylov::NoPreconditioner>) {
        if (recycle) {
            factor::RecycleHold hold(recycle);
            auto* space = std::get_if<numeric::krylov::recycle::RecycleSpace<T>>(&hold.state());
            if (!space) raise(PyExc_ValueError, "recycle dtype does not match the factor dtype");
            detail::check_length(op.n(), b_arg.size());
            if (x0_arg) detail::check_length(op.n(), x0_arg->size());
            const Vec<T> rhs = b_arg.copy();
            const std::optional<Vec<T>> guess =
                x0_arg ? std::optional<Vec<T>>(x0_arg->copy()) : std::nullopt;
            const auto what = [&] {
                return detail::solve_memory("recycled GMRES", op.n(), 1, numpy_dtype<T>());
            };
            auto r = allocating(what, [&] {
                return without_gil([&] {
                    std::optional<std::span<const T>> start;
                    if (guess) start = std::span<const T>(*guess);
                    return numeric::krylov::recycle::gmres_recycled(op, std::span<const T>(rhs),
                                                                    m, settings, start, *space);
                });
            });
            if (!r) raise_core(r.error());
            return single(state, std::move(*r));
        }
    }
    detail::check_length(op.n(), b_arg.size());
    if (x0_arg) detail::check_length(op.n(), x0_arg->size());
    const Vec<T> rhs = b_arg.copy();
    const std::optional<Vec<T>> guess =
        x0_arg ? std::optional<Vec<T>>(x0_arg->copy()) : std::nullopt;
    const auto what = [&] { return detail::solve_memory("GMRES", op.n(), 1, numpy_dtype<T>()); };
    auto r = allocating(what, [&] {
        return without_gil([&] {
            std::optional<std::span<const T>> start;
            if (guess) start = std::span<const T>(*guess);
            return numeric::krylov::gmres(op, std::span<const T>(rhs), m, settings, start);
        });
    });
    if (!r) raise_core(r.error());
    return single(state, std::move(*r));
}

/// Block GMRES of `op`, right-preconditioned by `m`, with no progress monitor: `b` read as
/// "rhs" (a two-dimensional array of exactly T, rows n and columns nrhs), `x0` as "x0" and of
/// `b`'s shape ("x0 shape must match B (n x nrhs)"); then the block rule against the operator.
/// Returns a new `KrylovResult` object with an (n, nrhs) `x`.
template <Scalar T, class P>
PyRef gmres_block(ModuleState& state, const numeric::krylov::LinearOperator<T>& op, const P& m,
                  PyObject* b, double tol, std::size_t maxit, std::optional<std::size_t> restart,
                  PyObject* x0) {
    const BlockArg<T> b_arg = block_arg<T>(b, "rhs");
    const auto settings = numeric::krylov::standard_settings(tol, maxit, restart);
    std::optional<BlockArg<T>> x0_arg;
    if (x0) {
        x0_arg.emplace(block_arg<T>(x0, "x0"));
        if (x0_arg->rows() != b_arg.rows() || x0_arg->cols() != b_arg.cols())
            raise(PyExc_ValueError, "x0 shape must match B (n x nrhs)");
    }
    detail::check_block(op.n(), b_arg.rows(), b_arg.cols());
    const Block<T> rhs = b_arg.copy();
    const std::optional<Block<T>> guess =
        x0_arg ? std::optional<Block<T>>(x0_arg->copy()) : std::nullopt;
    const auto what = [&] {
        return detail::solve_memory("block GMRES", op.n(), rhs.cols, numpy_dtype<T>());
    };
    auto r = allocating(what, [&] {
        return without_gil([&] {
            std::optional<std::span<const T>> start;
            if (guess) start = std::span<const T>(guess->values);
            return numeric::krylov::block::gmres_block(op, std::span<const T>(rhs.values),
                                                       rhs.cols, m, settings, start);
        });
    });
    if (!r) raise_core(r.error());
    return allocating(what, [&] { return blocked(state, std::move(*r), rhs.rows, rhs.cols); });
}

/// COCG (`residual` false) or COCR (`residual` true) of `op`, preconditioned by `m`, from
/// x = 0: `b` read as "rhs" and its length checked against the operator. Returns a new
/// `KrylovResult` object.
template <Scalar T, class P>
PyRef short_recurrence(ModuleState& state, const numeric::krylov::LinearOperator<T>& op,
                       const P& m, PyObject* b, double tol, std::size_t maxit, bool residual) {
    const VectorArg<T> b_arg = vector_arg<T>(b, "rhs");
    detail::check_length(op.n(), b_arg.size());
    const Vec<T> rhs = b_arg.copy();
    const auto what = [&] {
        return detail::solve_memory(residual ? "COCR" : "COCG", op.n(), 1, numpy_dtype<T>());
    };
    auto r = allocating(what, [&] {
        return without_gil([&] {
            const auto settings = numeric::krylov::standard_settings(tol, maxit);
            const std::span<const T> v(rhs);
            return residual ? numeric::krylov::cocr(op, v, m, settings)
                            : numeric::krylov::cocg(op, v, m, settings);
        });
    });
    if (!r) raise_core(r.error());
    return single(state, std::move(*r));
}

}  // namespace tovek::py::krylov
