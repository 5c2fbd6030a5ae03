#pragma once
// Iterative refinement of one solution against the matrix that was factored: the request and
// result records, the matrix interface that refinement measures against, and the loop.
//
// Every magnitude, product, sum, ratio, maximum and comparison of the measures is a 64-bit float
// for all four scalars (32-bit values are widened first); complex magnitudes are `hypot` of the
// parts; maxima skip NaN.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::numeric {

/// What a refined solve asks for.
struct RefinePolicy {
    /// The largest number of corrections to apply.
    std::size_t steps = 0;
    /// The backward error at or below which the loop may stop early; 0.0 when none was given.
    double target = 0.0;
    /// True: componentwise backward error; false: normwise.
    bool componentwise = false;

    friend bool operator==(const RefinePolicy&, const RefinePolicy&) = default;
};

/// What a refined solve achieved.
struct RefineOutcome {
    /// The corrections actually applied.
    std::size_t steps = 0;
    /// The smallest backward error measured; +∞ when every measurement was NaN or infinite.
    double backward_error = 0.0;
    /// `target` ≥ `backward_error` and every entry of the returned iterate is finite.
    bool reached = false;

    friend bool operator==(const RefineOutcome&, const RefineOutcome&) = default;
};

/// A refined solution and its outcome.
template <Scalar T>
using RefinedSolve = std::pair<Vec<T>, RefineOutcome>;

/// The matrix refinement measures against. The public operations check their size
/// preconditions (a short buffer is a caller fault) and call the private implementations;
/// implementations are serial, only read the matrix, and never fail.
template <Scalar T>
class RefineOperator {
public:
    virtual ~RefineOperator() = default;

    /// The order n of the matrix.
    [[nodiscard]] std::uint64_t dim() const noexcept { return do_dim(); }

    /// y = A x, `y` overwritten. `x` and `y` hold at least n entries.
    void apply(std::span<const T> x, std::span<T> y) const {
        TOVEK_CHECK(x.size() >= dim() && y.size() >= dim(), "Products take n-vectors.");
        do_apply(x, y);
    }

    /// y = |A| |x| in 64-bit floats, `y` overwritten. `x` and `y` hold at least n entries.
    void apply_abs(std::span<const T> x, std::span<double> y) const {
        TOVEK_CHECK(x.size() >= dim() && y.size() >= dim(), "Products take n-vectors.");
        do_apply_abs(x, y);
    }

private:
    virtual std::uint64_t do_dim() const noexcept = 0;
    virtual void do_apply(std::span<const T> x, std::span<T> y) const = 0;
    virtual void do_apply_abs(std::span<const T> x, std::span<double> y) const = 0;
};

/// A square unsymmetric matrix as a refinement operator. Holds a view: the matrix must be valid
/// and outlive the operator, its arrays staying where they are.
template <Scalar T>
class GeneralCscRefineOperator final : public RefineOperator<T> {
public:
    explicit GeneralCscRefineOperator(const sparse::GeneralCsc<T>& a) noexcept : a_(a.view()) {}
    explicit GeneralCscRefineOperator(const sparse::GeneralView<T>& a) noexcept : a_(a) {}

private:
    std::uint64_t do_dim() const noexcept override { return a_.n; }
    /// `GeneralCsc::matvec`.
    void do_apply(std::span<const T> x, std::span<T> y) const override;
    /// The first min(len y, n) entries of y zeroed, then for each column j in increasing order
    /// and stored entry (i, a) in storage order: y_i += |a|·|x_j|.
    void do_apply_abs(std::span<const T> x, std::span<double> y) const override;

    sparse::GeneralView<T> a_;
};

/// A symmetric or complex-symmetric matrix stored as its lower triangle, as a refinement
/// operator over the whole matrix. Holds a reference: the matrix must be valid and outlive the
/// operator.
template <Scalar T>
class CscMatrixRefineOperator final : public RefineOperator<T> {
public:
    explicit CscMatrixRefineOperator(const sparse::CscMatrix<T>& a) noexcept : a_(a.view()) {}
    /// Over a view: its arrays must outlive the operator.
    explicit CscMatrixRefineOperator(sparse::LowerView<T> a) noexcept : a_(a) {}

private:
    std::uint64_t do_dim() const noexcept override { return a_.n; }
    /// `CscMatrix::symv`.
    void do_apply(std::span<const T> x, std::span<T> y) const override;
    /// As for the general matrix, and for each off-diagonal entry also y_j += |a|·|x_i|, the
    /// mirrored upper entry; a diagonal entry counts once.
    void do_apply_abs(std::span<const T> x, std::span<double> y) const override;

    sparse::LowerView<T> a_;
};

/// A borrowed correction solve: maps a residual to a correction of the same length, or an
/// error. It refers to the callable it was made from, which must outlive it.
template <Scalar T>
class CorrectionSolve {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, CorrectionSolve> &&
                 std::is_invocable_r_v<Result<Vec<T>>, const F&, std::span<const T>>)
    CorrectionSolve(const F& f) noexcept  // NOLINT(google-explicit-constructor): a borrowed view
        : callable_(&f), call_([](const void* c, std::span<const T> r) -> Result<Vec<T>> {
              return (*static_cast<const F*>(c))(r);
          }) {}

    [[nodiscard]] Result<Vec<T>> operator()(std::span<const T> r) const {
        return call_(callable_, r);
    }

private:
    const void* callable_;
    Result<Vec<T>> (*call_)(const void*, std::span<const T>);
};

/// Corrections in a row that fail to halve the backward error (measured against the last one
/// that did), after which refinement stops whatever step count was asked for.
inline constexpr std::size_t refine_stall_limit = 5;

/// Improves `x`, a solution of A x = b for A = `op`, by corrections from `correction`, keeping
/// the best iterate seen.
///
/// Each round takes r = b − A x and measures the backward error ω of x: componentwise, the
/// largest |r_i| / (|b_i| + (|A||x|)_i) over the rows whose denominator is positive (0 when
/// none is); normwise, max|r| / (max|x|·‖A‖∞ + max|b|), or 0 when that denominator is 0 or NaN.
/// An iterate replaces the best one only when its ω is strictly smaller. The loop stops after
/// `policy.steps` corrections, or earlier once x is finite and ω ≤ `policy.target` (a NaN never
/// stops it), or once `refine_stall_limit` corrections in a row have not halved ω against the
/// last ω that did (a NaN ω halves nothing), so every step count ends within a few thousand
/// rounds; otherwise x += correction(r). On return `x` holds the best iterate.
///
/// `b` and `x` hold at least n entries (the callers pass n). Errors: a correction's error,
/// unchanged; `x` then holds the iterate of that moment. Cost per call: one product buffer, one
/// magnitude buffer and one copy of x; per round one `apply` (plus one `apply_abs` in
/// componentwise mode, or one in all for normwise) and one correction solve. Serial; no state.
template <Scalar T>
[[nodiscard]] Result<RefineOutcome> refine_in_place(const RefineOperator<T>& op,
                                                    std::span<const T> b, std::span<T> x,
                                                    const RefinePolicy& policy,
                                                    CorrectionSolve<T> correction);

TOVEK_EXTERN_SCALARS(class GeneralCscRefineOperator)
TOVEK_EXTERN_SCALARS(class CscMatrixRefineOperator)

#define TOVEK_EXTERN(T)                                                                 \
    extern template Result<RefineOutcome> refine_in_place<T>(const RefineOperator<T>&,  \
        std::span<const T>, std::span<T>, const RefinePolicy&, CorrectionSolve<T>);
TOVEK_FOR_EACH_SCALAR(TOVEK_EXTERN)
#undef TOVEK_EXTERN

}  // namespace tovek::numeric
