#pragma once
// A factor computed in the 32-bit twin of the working scalar, serving as a factor of the 64-bit
// working scalar: every right-hand side is rounded to the low precision, solved by the low
// factor through the common solve driver, and widened back; refinement measures residuals in
// the working precision against the 64-bit matrix, which is how the low factor recovers working
// accuracy.

#include <complex>
#include <cstddef>
#include <span>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/direct.hpp"
#include "numeric/krylov/operator.hpp"
#include "parallel/threads.hpp"
#include "numeric/refine.hpp"
#include "scalar.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov {

/// A new vector of the 32-bit twins of `v`: each part rounded to nearest (ties to even), values
/// beyond the 32-bit range becoming infinities of their sign, NaN staying NaN.
template <Demote T>
[[nodiscard]] Vec<tovek::demote_t<T>> demoted(std::span<const T> v);

/// Widens `low` exactly into the first `low.size()` entries of `out` (which holds at least as
/// many).
template <class L>
    requires requires { typename tovek::promote_of<L>::type; }
void promote_into(std::span<const L> low, std::span<tovek::promote_t<L>> out);

/// The exponents |k| up to which a largest magnitude 2^k goes to the low factor unscaled: well
/// inside the 32-bit range (2^±126 normal), with room for the growth of a solve.
inline constexpr int range_bits = 64;

/// The exponent e that brings the largest part magnitude m of `v` (real and imaginary parts
/// counted separately, NaN parts ignored) into [1, 2) as m·2^e, when m is finite and outside
/// [2^-range_bits, 2^(range_bits + 1)); 0 when m is in that range, zero or infinite.
template <Demote T>
[[nodiscard]] int range_exponent(std::span<const T> v);

/// v ← v·2^e, part by part; exact unless a part leaves the range of T.
template <Demote T>
void scale_by_power_of_two(std::span<T> v, int e);

/// A 32-bit factor `F` (float or complex<float>) applied in its 64-bit twin.
///
/// The wrapper owns the low factor and keeps no buffers, counters or reports of its own: every
/// low solve goes through `numeric::solve` and is counted, logged and timed by the low factor, so
/// a refined solve with k corrections adds k + 1 calls, k + 1 right-hand sides and no
/// refinement steps to the low factor's totals. Errors of the low solves (a length mismatch
/// against the low factor's order, or the low factor's own refusal) pass through unchanged.
/// Concurrent calls behave as concurrent solves of the low factor. Each operation makes one
/// demoted copy of its input and one widened copy of the result.
///
/// A right-hand side (each column of a block) whose largest magnitude would underflow or
/// overflow in the low precision (see `range_exponent`) is handed to the low factor multiplied
/// by a power of two that brings it into range, and its solution is multiplied back by the
/// inverse power; both scalings are exact in the working precision. Every other column goes
/// through with the same bits as without the scaling.
template <class F>
    requires SolveCore<F, numeric::scalar_of<F>> && Factorization<F, numeric::scalar_of<F>> &&
             Preconditioner<F, numeric::scalar_of<F>> &&
             requires { typename tovek::promote_of<numeric::scalar_of<F>>::type; }
class MixedPrecision {
public:
    using Low = numeric::scalar_of<F>;
    using value_type = tovek::promote_t<Low>;

    explicit MixedPrecision(F low) noexcept(std::is_nothrow_move_constructible_v<F>)
        : low_(std::move(low)) {}

    /// The wrapped 32-bit factor.
    [[nodiscard]] const F& low() const noexcept { return low_; }

    /// One right-hand side through the low factor: demote `b`, `numeric::solve` with the low
    /// factor (one right-hand side, no transpose), widen the solution.
    [[nodiscard]] Result<Vec<value_type>> through_low(std::span<const value_type> b) const {
        return solve_low(b, 1, false);
    }

    /// `through_low(b)`.
    [[nodiscard]] Result<Vec<value_type>> solve(std::span<const value_type> b) const {
        return through_low(b);
    }

    /// A column-major block of `nrhs` right-hand sides through the low factor.
    [[nodiscard]] Result<Vec<value_type>> solve_many(std::span<const value_type> b,
                                                     std::size_t nrhs) const {
        return solve_low(b, nrhs, false);
    }

    /// The transposed (unconjugated) system through the low factor.
    [[nodiscard]] Result<Vec<value_type>> solve_transpose(std::span<const value_type> b) const {
        return solve_low(b, 1, true);
    }

    /// The first solution from `through_low(b)`, the operator's order checked against the low
    /// factor's (`DimensionMismatch`, expected the factor's order, got `op.dim()`), then
    /// `numeric::refine_in_place` in the working precision with every correction computed as
    /// `through_low(r)`. Records nothing of its own.
    [[nodiscard]] Result<RefinedSolve<value_type>> solve_refined(
        const RefineOperator<value_type>& op, std::span<const value_type> b,
        const RefinePolicy& policy) const {
        auto x = through_low(b);
        if (!x) return fail(std::move(x.error()));
        if (op.dim() != low_.n()) return fail(TovekError::dimension_mismatch(low_.n(), op.dim()));
        const auto correction = [this](std::span<const value_type> r) { return through_low(r); };
        auto outcome = numeric::refine_in_place<value_type>(op, b, *x, policy, correction);
        if (!outcome) return fail(std::move(outcome.error()));
        return RefinedSolve<value_type>{std::move(*x), *outcome};
    }

    /// The low factor's report and solve totals.
    [[nodiscard]] Diagnostics diagnostics() const { return low_.diagnostics(); }

    /// z = M⁻¹r through the low factor, widened into `z` (which has the solution's length, else
    /// a caller fault); `z` is untouched on an error.
    [[nodiscard]] Result<void> apply(std::span<const value_type> r, std::span<value_type> z) const {
        Vec<int> exps;
        const Vec<Low> low_r = demote_columns(r, 1, exps);
        auto y = numeric::solve(low_, std::span<const Low>(low_r), 1, false);
        if (!y) return fail(std::move(y.error()));
        TOVEK_CHECK(z.size() == y->size(), "A preconditioner output has the input's length.");
        promote_columns(*y, exps, z);
        return {};
    }

    /// The block application on the first m = n·nrhs entries of `r` and `z` (both hold at least
    /// m, else a caller fault); the rest of `z` is left alone, and all of it on an error.
    [[nodiscard]] Result<void> apply_block(std::span<const value_type> r, std::span<value_type> z,
                                           std::size_t nrhs, std::size_t n) const {
        std::size_t m = 0;
        const bool overflow = __builtin_mul_overflow(n, nrhs, &m);
        TOVEK_CHECK(!overflow && r.size() >= m && z.size() >= m,
                    "A block preconditioner's buffers hold n·nrhs entries.");
        Vec<int> exps;
        const Vec<Low> low_r = demote_columns(r.first(m), nrhs, exps);
        auto y = numeric::solve(low_, std::span<const Low>(low_r), nrhs, false);
        if (!y) return fail(std::move(y.error()));
        promote_columns(*y, exps, z);
        return {};
    }

    /// The low factor's worker budget.
    [[nodiscard]] parallel::Threads threads() const { return low_.threads(); }

private:
    Result<Vec<value_type>> solve_low(std::span<const value_type> b, std::size_t nrhs,
                                      bool transpose) const {
        Vec<int> exps;
        const Vec<Low> low_b = demote_columns(b, nrhs, exps);
        auto y = numeric::solve(low_, std::span<const Low>(low_b), nrhs, transpose);
        if (!y) return fail(std::move(y.error()));
        Vec<value_type> out(y->size());
        promote_columns(*y, exps, out);
        return out;
    }

    // The demoted copy of `b`, each of its `nrhs` columns multiplied by 2^exps[c] (see
    // `range_exponent`); `exps` is left empty when no column needs it (or the columns cannot be
    // told apart, an error the solve reports), and `b` is then demoted as it is.
    static Vec<Low> demote_columns(std::span<const value_type> b, std::size_t nrhs,
                                   Vec<int>& exps) {
        exps.clear();
        if (nrhs == 0 || b.size() % nrhs != 0) return demoted<value_type>(b);
        const std::size_t n = b.size() / nrhs;
        bool any = false;
        Vec<int> e(nrhs, 0);
        for (std::size_t c = 0; c < nrhs; ++c) {
            e[c] = range_exponent<value_type>(b.subspan(c * n, n));
            any = any || e[c] != 0;
        }
        if (!any) return demoted<value_type>(b);
        Vec<value_type> scaled(b.begin(), b.end());
        for (std::size_t c = 0; c < nrhs; ++c) {
            if (e[c] != 0)
                scale_by_power_of_two<value_type>(std::span(scaled).subspan(c * n, n), e[c]);
        }
        exps = std::move(e);
        return demoted<value_type>(scaled);
    }

    // Widens `y` into `out` and multiplies each column back by 2^-exps[c].
    static void promote_columns(std::span<const Low> y, const Vec<int>& exps,
                                std::span<value_type> out) {
        promote_into<Low>(y, out);
        if (exps.empty()) return;
        const std::size_t n = y.size() / exps.size();
        for (std::size_t c = 0; c < exps.size(); ++c) {
            if (exps[c] != 0)
                scale_by_power_of_two<value_type>(out.subspan(c * n, n), -exps[c]);
        }
    }

    F low_;
};

extern template Vec<float> demoted<double>(std::span<const double>);
extern template Vec<std::complex<float>> demoted<std::complex<double>>(
    std::span<const std::complex<double>>);
extern template void promote_into<float>(std::span<const float>, std::span<double>);
extern template void promote_into<std::complex<float>>(std::span<const std::complex<float>>,
                                                       std::span<std::complex<double>>);
extern template int range_exponent<double>(std::span<const double>);
extern template int range_exponent<std::complex<double>>(std::span<const std::complex<double>>);
extern template void scale_by_power_of_two<double>(std::span<double>, int);
extern template void scale_by_power_of_two<std::complex<double>>(
    std::span<std::complex<double>>, int);

}  // namespace tovek::numeric::krylov
