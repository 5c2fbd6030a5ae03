#pragma once
// What the factor classes share: the pair of a solver and the matrix it was factored from, the
// refinement request that `solve` builds from its keywords, the kept matrix read as refinement
// and Krylov operator, the bodies that make one core call with the GIL released, and the
// Python-facing solve methods built on them.
//
// A body releases the GIL once, around exactly one core call, and takes it back on every way
// out; no collect of freed memory follows a solve. The methods check the length of their
// right-hand side against the factor, copy it into a module-owned buffer before the release and
// build the result array after it. Memory that cannot be had raises `MemoryError` saying how
// much, and for what.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/args.hpp"
#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/extract.hpp"
#include "common/gil.hpp"
#include "common/module_state.hpp"
#include "common/rhs.hpp"
#include "error.hpp"
#include "numeric/direct.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/refine.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "sparse/pattern.hpp"
#include "vec.hpp"

namespace tovek::py::factor {

/// The content of a factor object for one scalar: the solver and the copy of the matrix it was
/// factored from, in the working precision. The kept matrix is the refinement operator of
/// refined solves; `Klu.refactor` overwrites its values in place.
template <class Solver, class Kept>
struct Pair {
    Solver solver;
    Kept kept;
};

/// The working scalar of a pair.
template <class P>
using pair_scalar = typename decltype(P::solver)::value_type;

/// The refinement request of a `solve` call: `refine` steps, the target (0.0 when none), and
/// the measure, which must be exactly "normwise" or "componentwise" (else `ValueError("measure
/// must be 'normwise' or 'componentwise', got '<measure>'")`). Checked on every call, also
/// without refinement.
numeric::RefinePolicy refine_policy(std::size_t refine, std::optional<double> target,
                                   std::string_view measure);

/// Bytes of a compressed-column matrix that owns its arrays (a general matrix or a lower
/// triangle), by capacity: 8 per column pointer and row index, the value size per value.
template <class M>
    requires requires(const M& m) {
        m.col_ptr.capacity();
        m.row_idx.capacity();
        m.values.capacity();
    }
std::uint64_t csc_bytes(const M& m) noexcept {
    using T = typename decltype(m.values)::value_type;
    return 8 * (m.col_ptr.capacity() + m.row_idx.capacity()) + sizeof(T) * m.values.capacity();
}

/// Bytes of a kept matrix on a shared pattern: the pattern, held jointly with its other
/// holders, is counted in full, then the value size per value.
template <Scalar T>
std::uint64_t kept_bytes(const sparse::SharedGeneral<T>& kept) noexcept {
    return kept.pattern->heap_bytes() + sizeof(T) * kept.values.capacity();
}
template <Scalar T>
std::uint64_t kept_bytes(const sparse::SharedLower<T>& kept) noexcept {
    return kept.pattern->heap_bytes() + sizeof(T) * kept.values.capacity();
}

/// Bytes of a kept matrix that owns its arrays: `csc_bytes`.
template <class M>
    requires requires(const M& m) { csc_bytes(m); }
std::uint64_t kept_bytes(const M& m) noexcept {
    return csc_bytes(m);
}

/// The order of a kept matrix, owning or on a shared pattern.
template <class M>
std::uint64_t kept_order(const M& m) noexcept {
    if constexpr (requires { m.n(); }) return m.n();
    else return m.n;
}

/// A kept matrix in the 32-bit twin scalar: an owning matrix's `demoted()` copy, or the same
/// shared pattern with every value rounded as `demoted()` rounds it (no index array copied).
template <class M>
auto demoted_copy(const M& m) {
    return m.demoted();
}
template <template <class> class Shared, Scalar T>
    requires Demote<T> && (std::same_as<Shared<T>, sparse::SharedGeneral<T>> ||
                           std::same_as<Shared<T>, sparse::SharedLower<T>>)
Shared<demote_t<T>> demoted_copy(const Shared<T>& m) {
    Shared<demote_t<T>> out{m.pattern, {}};
    out.values.reserve(m.values.size());
    for (const T& v : m.values) out.values.push_back(tovek::demote(v));
    return out;
}

/// The solver that holds the numeric factor: the 32-bit one inside a mixed-precision wrapper,
/// else the solver itself. Its `n()` is the order of the factored matrix.
template <class S>
const auto& factor_solver(const S& solver) {
    if constexpr (requires { solver.low(); }) return solver.low();
    else return solver;
}

/// The kept matrix as the operator of refined solves: a general matrix as itself, a stored
/// lower triangle as the symmetric matrix it stands for.
template <Scalar T>
numeric::GeneralCscRefineOperator<T> refine_operator(const sparse::GeneralCsc<T>& kept) noexcept {
    return numeric::GeneralCscRefineOperator<T>(kept.view());
}
template <Scalar T>
numeric::GeneralCscRefineOperator<T> refine_operator(const sparse::SharedGeneral<T>& kept) {
    return numeric::GeneralCscRefineOperator<T>(kept.view());
}
template <Scalar T>
numeric::CscMatrixRefineOperator<T> refine_operator(const sparse::CscMatrix<T>& kept) noexcept {
    return numeric::CscMatrixRefineOperator<T>(kept);
}
template <Scalar T>
numeric::CscMatrixRefineOperator<T> refine_operator(const sparse::SharedLower<T>& kept) {
    return numeric::CscMatrixRefineOperator<T>(kept.view());
}

/// The kept matrix as the default operator of the Krylov methods, read as `refine_operator`.
template <Scalar T>
numeric::krylov::GeneralCscOperator<T> krylov_operator(const sparse::GeneralCsc<T>& kept) noexcept {
    return numeric::krylov::GeneralCscOperator<T>(kept.view());
}
template <Scalar T>
numeric::krylov::GeneralCscOperator<T> krylov_operator(const sparse::SharedGeneral<T>& kept) {
    return numeric::krylov::GeneralCscOperator<T>(kept.view());
}
template <Scalar T>
numeric::krylov::CscMatrixOperator<T> krylov_operator(const sparse::CscMatrix<T>& kept) noexcept {
    return numeric::krylov::CscMatrixOperator<T>(kept);
}
template <Scalar T>
numeric::krylov::CscMatrixOperator<T> krylov_operator(const sparse::SharedLower<T>& kept) {
    return numeric::krylov::CscMatrixOperator<T>(kept.view());
}

// Bodies: one core call each, GIL released -------------------------------------------------------

/// `solve`: the solver's plain counted solve without refinement, else its refined solve against
/// the kept matrix, of which only the solution is returned.
template <class Solver, class Kept, Scalar T>
Result<Vec<T>> solve_body(const Pair<Solver, Kept>& pair, std::span<const T> b,
                          const numeric::RefinePolicy& policy) {
    return without_gil([&]() -> Result<Vec<T>> {
        if (policy.steps == 0) return pair.solver.solve(b);
        const auto op = refine_operator(pair.kept);
        auto refined = pair.solver.solve_refined(op, b, policy);
        if (!refined) return fail(std::move(refined.error()));
        return std::move(refined->first);
    });
}

// Python methods -------------------------------------------------------------------------------

/// `solve($self, b, refine=0, target=None, measure="normwise")`.
inline constexpr const char* solve_params[] = {"b", "refine", "target", "measure"};
inline constexpr Signature solve_sig{"solve", solve_params, 1};
inline constexpr const char* rhs_params[] = {"b"};
inline constexpr Signature solve_many_sig{"solve_many", rhs_params, 1};
inline constexpr Signature solve_transpose_sig{"solve_transpose", rhs_params, 1};

/// The text of the three solve methods' docstrings.
extern const char solve_doc[];
extern const char solve_many_doc[];
extern const char solve_transpose_doc[];

/// A description of the memory of a solve of `nrhs` right-hand sides of order `n`, for
/// `MemoryError`.
std::string solve_memory(std::size_t nrhs, std::uint64_t n, std::string_view dtype);

/// `solve` on `pair` with the bound arguments: the keywords converted (the binding layer's
/// errors naming them), `b` taken as "rhs" (`ValueError` on another dtype or shape), the
/// measure checked, the length of `b` checked against n (`RuntimeError` "dimension mismatch:
/// expected {}, got {}", before `b` is copied), then `b` copied and the body run; a core error
/// raises `RuntimeError` with its text. Returns the solution as a new one-dimensional array
/// owning the solver's output.
template <class P>
PyObject* solve_method(ModuleState& state, const P& pair, const Bound<4>& a) {
    using T = pair_scalar<P>;
    const std::size_t refine = a[1] ? to_u64(a[1], "refine", true) : 0;
    const std::optional<double> target =
        a.given(2) ? std::optional<double>(to_f64(a[2], "target")) : std::nullopt;
    const std::string measure = a[3] ? to_string(a[3], "measure") : std::string("normwise");
    const VectorArg<T> arg = vector_arg<T>(a[0], "rhs");
    const numeric::RefinePolicy policy = refine_policy(refine, target, measure);
    const std::uint64_t n = factor_solver(pair.solver).n();
    const Vec<T> b = rhs_vector(arg, n);
    auto x = allocating([&] { return solve_memory(1, n, numpy_dtype<T>()); },
                        [&] { return solve_body(pair, std::span<const T>(b), policy); });
    if (!x) raise_core(x.error());
    return array1(state, std::move(*x)).release();
}

/// `solve_many` on `pair`: `b` taken as "rhs" (`ValueError` unless a 2-D array of the working
/// dtype), its shape checked against n (`RuntimeError` "dimension mismatch: expected {}, got
/// {}" with n x max(cols, 1) and rows x cols, before `b` is copied), `b` copied column-major,
/// one counted solve of its columns, the (n, nrhs) C-order result.
template <class P>
PyObject* solve_many_method(ModuleState& state, const P& pair, const Bound<1>& a) {
    using T = pair_scalar<P>;
    const std::uint64_t n = factor_solver(pair.solver).n();
    const Block<T> b = rhs_block(block_arg<T>(a[0], "rhs"), n);
    const auto what = [&] { return solve_memory(b.cols, n, numpy_dtype<T>()); };
    auto x = allocating(what, [&] {
        return without_gil(
            [&] { return pair.solver.solve_many(std::span<const T>(b.values), b.cols); });
    });
    if (!x) raise_core(x.error());
    return allocating(what, [&] { return array2<T>(state, *x, n, b.cols); }).release();
}

/// `solve_transpose` on `pair`: as `solve` without refinement, for the plain (unconjugated)
/// transposed system.
template <class P>
PyObject* solve_transpose_method(ModuleState& state, const P& pair, const Bound<1>& a) {
    using T = pair_scalar<P>;
    const std::uint64_t n = factor_solver(pair.solver).n();
    const Vec<T> b = rhs_vector(vector_arg<T>(a[0], "rhs"), n);
    auto x = allocating([&] { return solve_memory(1, n, numpy_dtype<T>()); }, [&] {
        return without_gil([&] { return pair.solver.solve_transpose(std::span<const T>(b)); });
    });
    if (!x) raise_core(x.error());
    return array1(state, std::move(*x)).release();
}

}  // namespace tovek::py::factor
