#pragma once
// The contract of a direct factor's triangular solves and the common solve driver on top of it:
// the length check, the validated, timed and counted solve, the solve record with its debug
// line, and the refined solve.
//
// Every solve that a user, a Krylov method or a mixed-precision wrapper asks of a factor goes
// through `solve` or `solve_refined`; only the correction solves inside refinement bypass them.
// The driver keeps no state between calls: each call makes its own output and `SolveWork`, so
// several threads may solve with one factor at once. The only shared write is the factor's
// `SolveCounter`, which takes its own mutex.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/refine.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::supernodal {
/// The sweep workspace of the supernodal solve plan, defined with the plan.
template <class T>
struct PlanWork;
}  // namespace tovek::numeric::supernodal

namespace tovek::numeric {

/// Owner of the supernodal sweep workspace of one solve. It starts empty; a supernodal solve
/// creates the workspace on first use through `get_or_create`, which only code that sees the
/// complete `PlanWork` type can call. Other factors never touch it.
template <Scalar T>
class PlanWorkSlot {
public:
    using Work = supernodal::PlanWork<T>;

    /// The workspace, or nullptr while no solve has created it.
    [[nodiscard]] Work* get() const noexcept { return work_.get(); }

    /// The workspace, created empty (value-initialised) on the first call.
    template <class W = Work>
        requires std::same_as<W, Work>
    W& get_or_create() {
        if (!work_) work_ = Holder(new W(), [](W* w) noexcept { delete w; });
        return *work_;
    }

private:
    // The deleter is captured where the type is complete, so this header needs only the
    // declaration of `PlanWork`.
    using Holder = std::unique_ptr<Work, void (*)(Work*)>;
    Holder work_{nullptr, nullptr};
};

/// The per-call workspace of a factor's triangular solves: two growable scalar buffers that the
/// factor uses as it likes (for example for the permuted and scaled copy of the block and for a
/// copy of one of its rows) and the sweep workspace of the supernodal solve plan. Created empty
/// for every driver call and dropped when the call ends; nothing survives from one call to the
/// next. Not shared between threads.
template <Scalar T>
struct SolveWork {
    Vec<T> values;
    Vec<T> scratch;
    PlanWorkSlot<T> plan;
};

/// The unchecked triangular solves of a direct factor of scalar `T`, and what the driver needs
/// to count them. A factor names its scalar `value_type`, from which the driver functions take
/// `T`.
///
/// - `n()`: the order of the factored matrix.
/// - `solve_raw_into(b, nrhs, transpose, out, work)`: writes the solution of A X = B (or of the
///   plain, unconjugated transposed system) into `out`, a column-major n × nrhs block of `b`'s
///   length that is all zero on entry. Repeats none of the driver's validation and records
///   nothing.
/// - `solve_raw(b, nrhs, transpose)`: a zero-filled output of `b`'s length, a fresh
///   `SolveWork`, then `solve_raw_into` (`default_solve_raw` realises it); no length test, no
///   timing, no counter update.
/// - `counter()`: the factor's solve totals, updated under their own mutex.
/// - `log_name()`: the word that names the factor in the solve log line ("klu", "lu", ...).
template <class F, class T>
concept SolveCore = Scalar<T> && requires(const F& f, std::span<const T> b, std::size_t nrhs,
                                          bool transpose, std::span<T> out, SolveWork<T>& work) {
    { f.n() } -> std::convertible_to<std::size_t>;
    { f.solve_raw_into(b, nrhs, transpose, out, work) } -> std::same_as<Result<void>>;
    { f.solve_raw(b, nrhs, transpose) } -> std::same_as<Result<Vec<T>>>;
    { f.counter() } -> std::same_as<SolveCounter&>;
    { f.log_name() } -> std::convertible_to<std::string_view>;
};

/// The scalar type of a factor.
template <class F>
using scalar_of = typename F::value_type;

/// Succeeds when `nrhs` is not 0 and `len` equals n·nrhs. Otherwise returns
/// `DimensionMismatch` with expected n·max(nrhs, 1) and got `len`: a block without columns is
/// always rejected, also when n and `len` are both 0. A product n·nrhs beyond the unsigned
/// 64-bit range cannot equal any length; its error reports the largest 64-bit value as expected.
[[nodiscard]] Result<void> check(std::size_t n, std::size_t len, std::size_t nrhs);

namespace detail {
/// Adds one solve to `counter` and, at debug level, logs
/// "{name} solve: n={n} rhs={nrhs} refine_steps={steps} {ms:.3} ms".
void record_solve(SolveCounter& counter, std::string_view name, std::size_t n,
                  std::size_t nrhs, std::chrono::steady_clock::time_point start, std::size_t steps);
}  // namespace detail

/// Records one solve of `factor`: `nrhs` right-hand sides, `steps` refinement steps and the
/// milliseconds since `start` go into its `SolveCounter` at every log level; at debug level the
/// line "{} solve: n={} rhs={} refine_steps={} {:.3} ms" follows (factor's log name, n, nrhs,
/// steps, milliseconds). No text is built above debug level.
template <class F>
void record(const F& factor, std::size_t nrhs, std::chrono::steady_clock::time_point start,
            std::size_t steps) {
    detail::record_solve(factor.counter(), factor.log_name(), factor.n(), nrhs, start, steps);
}

/// The realisation of `SolveCore::solve_raw` shared by the factors: a zero-filled output of
/// `b`'s length and a fresh `SolveWork`, then `solve_raw_into`. No length test.
template <class F, class T = scalar_of<F>>
    requires requires(const F& f, std::span<const T> b, std::span<T> out, SolveWork<T>& w) {
        { f.solve_raw_into(b, std::size_t{}, bool{}, out, w) } -> std::same_as<Result<void>>;
    }
[[nodiscard]] Result<Vec<T>> default_solve_raw(const F& factor, std::span<const T> b,
                                               std::size_t nrhs, bool transpose) {
    Vec<T> out(b.size(), tovek::zero<T>());
    SolveWork<T> work;
    auto solved = factor.solve_raw_into(b, nrhs, transpose, out, work);
    if (!solved) return fail(std::move(solved.error()));
    return out;
}

/// A validated, timed and counted solve: `check(n, len(b), nrhs)`, then a zero-filled output of
/// `b`'s length and a fresh `SolveWork`, the factor's `solve_raw_into` (timed from just before
/// it), and on success one `record` with 0 refinement steps. Returns the length error before
/// any allocation, and an error of the factor's solve unchanged; either way nothing is recorded.
/// Cost: the factor's solve plus one output allocation.
template <class F, class T = scalar_of<F>>
    requires SolveCore<F, T>
[[nodiscard]] Result<Vec<T>> solve(const F& factor, std::span<const T> b, std::size_t nrhs,
                                   bool transpose) {
    auto checked = check(factor.n(), b.size(), nrhs);
    if (!checked) return fail(std::move(checked.error()));
    Vec<T> out(b.size(), tovek::zero<T>());
    SolveWork<T> work;
    // Taken after the allocations so the recorded time covers the factor's solve only.
    const auto start = std::chrono::steady_clock::now();
    auto solved = factor.solve_raw_into(b, nrhs, transpose, out, work);
    if (!solved) return fail(std::move(solved.error()));
    record(factor, nrhs, start, 0);
    return out;
}

/// The bridge from a factor to `numeric::refine_in_place`: checks that `b` and `x` each hold one
/// right-hand side of the factor's order, then refines `x` against `op` with corrections from
/// the factor's uncounted `solve_raw` of one right-hand side without transpose. Errors: the
/// length mismatch, or a correction solve's error unchanged (`x` then holds the iterate of that
/// moment).
template <class F, class T = scalar_of<F>>
    requires SolveCore<F, T>
[[nodiscard]] Result<RefineOutcome> refine_into(const F& factor,
                                                        const RefineOperator<T>& op,
                                                        std::span<const T> b, std::span<T> x,
                                                        const RefinePolicy& policy) {
    auto checked = check(factor.n(), b.size(), 1);
    if (!checked) return fail(std::move(checked.error()));
    checked = check(factor.n(), x.size(), 1);
    if (!checked) return fail(std::move(checked.error()));
    const auto correction = [&factor](std::span<const T> r) {
        return factor.solve_raw(r, 1, false);
    };
    return numeric::refine_in_place<T>(op, b, x, policy, correction);
}

/// A solve of one right-hand side followed by iterative refinement against `op`, the matrix that
/// was factored: the length check, the first solution from the factor's uncounted `solve_raw`,
/// the operator's order checked against the factor's (`DimensionMismatch`, expected the
/// factor's n, got `op.dim()`), then `refine_into`. One record follows: one call of one
/// right-hand side whose time covers the first solve and the whole refinement and whose steps
/// are the corrections applied. Any error is returned unchanged and nothing is recorded.
template <class F, class T = scalar_of<F>>
    requires SolveCore<F, T>
[[nodiscard]] Result<RefinedSolve<T>> solve_refined(const F& factor,
                                                            const RefineOperator<T>& op,
                                                            std::span<const T> b,
                                                            const RefinePolicy& policy) {
    auto checked = check(factor.n(), b.size(), 1);
    if (!checked) return fail(std::move(checked.error()));
    const auto start = std::chrono::steady_clock::now();
    auto x = factor.solve_raw(b, 1, false);
    if (!x) return fail(std::move(x.error()));
    if (op.dim() != factor.n()) return fail(TovekError::dimension_mismatch(factor.n(), op.dim()));
    auto outcome = refine_into(factor, op, b, std::span<T>(*x), policy);
    if (!outcome) return fail(std::move(outcome.error()));
    record(factor, 1, start, outcome->steps);
    return RefinedSolve<T>{std::move(*x), *outcome};
}

/// One preconditioner application z = A⁻¹r as one counted solve of the factor: y =
/// `solve(factor, r, 1, false)`, then `z` takes y. `z` must have r's length (a shorter or longer
/// `z` is a caller fault). On an error `z` is untouched and the error is returned unchanged.
template <class F, class T = scalar_of<F>>
    requires SolveCore<F, T>
[[nodiscard]] Result<void> apply(const F& factor, std::span<const T> r, std::span<T> z) {
    auto y = solve(factor, r, 1, false);
    if (!y) return fail(std::move(y.error()));
    TOVEK_CHECK(z.size() == y->size(), "A preconditioner output has the input's length.");
    std::copy(y->begin(), y->end(), z.begin());
    return {};
}

/// A block preconditioner application: with m = n·nrhs (n given by the caller), y =
/// `solve(factor, first m entries of r, nrhs, false)`, then the first m entries of `z` take y;
/// the rest of `z` is left alone. `r` and `z` must hold at least m entries (else a caller
/// fault). The solve's length check compares m with the factor's own n·nrhs; on an error `z`
/// is untouched and the error is returned unchanged.
template <class F, class T = scalar_of<F>>
    requires SolveCore<F, T>
[[nodiscard]] Result<void> apply_block(const F& factor, std::span<const T> r, std::span<T> z,
                                       std::size_t nrhs, std::size_t n) {
    std::size_t m = 0;
    const bool overflow = __builtin_mul_overflow(n, nrhs, &m);
    TOVEK_CHECK(!overflow && r.size() >= m && z.size() >= m,
                "A block preconditioner's buffers hold n·nrhs entries.");
    auto y = solve(factor, r.first(m), nrhs, false);
    if (!y) return fail(std::move(y.error()));
    std::copy(y->begin(), y->end(), z.begin());
    return {};
}

}  // namespace tovek::numeric
