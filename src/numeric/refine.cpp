#include "numeric/refine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovek::numeric {
namespace {

// Running maximum that starts at 0 and skips NaN candidates: never NaN, never negative.
inline double max_skip_nan(double running, double candidate) {
    return std::fmax(running, candidate);
}

template <Scalar T>
double max_magnitude(std::span<const T> v) {
    double m = 0.0;
    for (const T& e : v) m = max_skip_nan(m, tovek::magnitude(e));
    return m;
}

// An entry is finite when its 64-bit magnitude is: a complex128 entry with finite parts whose
// hypot overflows is not, while a complex64 entry (hypot formed in 64 bits) is finite exactly
// when both parts are.
template <Scalar T>
bool all_finite(std::span<const T> v) {
    return std::all_of(v.begin(), v.end(),
                       [](const T& e) { return std::isfinite(tovek::magnitude(e)); });
}

// y_i += |a|·|x_j| over the stored entries; with `mirror` an off-diagonal entry also adds
// |a|·|x_i| to y_j (the upper entry of a symmetric matrix stored as its lower triangle).
template <Scalar T>
void abs_product(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                 std::span<const std::uint64_t> row_idx, std::span<const T> values, bool mirror,
                 std::span<const T> x, std::span<double> y) {
    std::fill_n(y.begin(), std::min<std::size_t>(y.size(), n), 0.0);
    for (std::uint64_t j = 0; j < n; ++j) {
        const double xj = tovek::magnitude(x[j]);
        for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
            const std::uint64_t i = row_idx[p];
            const double a = tovek::magnitude(values[p]);
            y[i] = y[i] + a * xj;
            if (mirror && i != j) y[j] = y[j] + a * tovek::magnitude(x[i]);
        }
    }
}

}  // namespace

template <Scalar T>
void GeneralCscRefineOperator<T>::do_apply(std::span<const T> x, std::span<T> y) const {
    a_.matvec(x, y);
}

template <Scalar T>
void GeneralCscRefineOperator<T>::do_apply_abs(std::span<const T> x, std::span<double> y) const {
    abs_product<T>(a_.n, a_.col_ptr, a_.row_idx, a_.values, false, x, y);
}

template <Scalar T>
void CscMatrixRefineOperator<T>::do_apply(std::span<const T> x, std::span<T> y) const {
    a_.symv(x, y);
}

template <Scalar T>
void CscMatrixRefineOperator<T>::do_apply_abs(std::span<const T> x, std::span<double> y) const {
    abs_product<T>(a_.n, a_.col_ptr, a_.row_idx, a_.values, true, x, y);
}

// Iterative refinement with the best iterate kept.
//
// Invariants: `best` is the smallest ω measured so far (+∞ before any finite one) and
// `best_x` the iterate that produced it, the earliest on ties; k counts the corrections applied;
// `stalled` counts the corrections since ω last fell to half of `mark`, the ω of that moment.
// A round measures, may stop, then corrects, so the last measurement (after the last correction)
// also competes for the best iterate. Once `refine_stall_limit` corrections in a row have not
// halved ω, refinement has reached its rounding floor (or converges too slowly to matter) and
// the loop stops: ω can halve at most some 2100 times between the largest and the smallest
// double, so no step count, however large, runs more than about 2100 × (limit + 1) rounds.
template <Scalar T>
Result<RefineOutcome> refine_in_place(const RefineOperator<T>& op, std::span<const T> b,
                                      std::span<T> x, const RefinePolicy& policy,
                                      CorrectionSolve<T> correction) {
    const std::size_t n = op.dim();

    // ‖A‖∞ = max_i Σ_j |a_ij|, from |A|·1; needed only by the normwise measure, once per call.
    double anorm = 0.0;
    if (!policy.componentwise) {
        const Vec<T> ones(n, tovek::one<T>());
        Vec<double> row_sums(n, 0.0);
        op.apply_abs(ones, row_sums);
        anorm = max_magnitude<double>(row_sums);
    }

    Vec<T> ax(n, tovek::zero<T>());
    Vec<double> magnitudes(n, 0.0);
    Vec<T> best_x(x.begin(), x.end());
    double best = std::numeric_limits<double>::infinity();
    std::size_t k = 0;
    double mark = std::numeric_limits<double>::infinity();
    std::size_t stalled = 0;
    const std::size_t m = std::min<std::size_t>(n, b.size());
    // max|b| over all of b: the same in every round.
    const double b_max = policy.componentwise ? 0.0 : max_magnitude<T>(b);

    for (;;) {
        // r = b − A x.
        op.apply(x, ax);
        Vec<T> r(m);
        for (std::size_t i = 0; i < m; ++i) r[i] = tovek::sub(b[i], ax[i]);

        double omega = 0.0;
        if (policy.componentwise) {
            // ω = max_i |r_i| / (|b_i| + (|A||x|)_i) over the rows whose denominator is
            // positive: a row where both vanish carries no information and is ignored.
            op.apply_abs(x, magnitudes);
            for (std::size_t i = 0; i < m; ++i) {
                const double d = tovek::magnitude(b[i]) + magnitudes[i];
                if (d > 0.0) omega = max_skip_nan(omega, tovek::magnitude(r[i]) / d);
            }
        } else {
            // ω = max|r| / (max|x|·‖A‖∞ + max|b|); a zero or NaN denominator gives ω = 0.
            const double d = max_magnitude<T>(x) * anorm + b_max;
            if (d > 0.0) omega = max_magnitude<T>(r) / d;
        }

        // Strictly smaller only: a NaN ω never qualifies and ties keep the earlier iterate.
        if (best > omega) {
            best = omega;
            std::copy(x.begin(), x.end(), best_x.begin());
        }
        // Progress: ω at most half the last mark (a NaN ω makes none; +∞ halves to +∞).
        if (0.5 * mark > omega) {
            mark = omega;
            stalled = 0;
        } else if (k > 0) {
            ++stalled;
        }

        if (k == policy.steps || stalled == refine_stall_limit) break;
        // The target test is skipped while x has a non-finite entry; a NaN ω or target fails it.
        if (all_finite<T>(x) && omega <= policy.target) break;

        auto d = correction(r);
        if (!d) return fail(std::move(d.error()));
        const std::size_t len = std::min(d->size(), x.size());
        for (std::size_t i = 0; i < len; ++i) x[i] = tovek::add(x[i], (*d)[i]);
        ++k;
    }

    std::copy(best_x.begin(), best_x.end(), x.begin());
    const bool reached = policy.target >= best && all_finite<T>(best_x);
    return RefineOutcome{.steps = k, .backward_error = best, .reached = reached};
}

TOVEK_INSTANTIATE_SCALARS(class GeneralCscRefineOperator)
TOVEK_INSTANTIATE_SCALARS(class CscMatrixRefineOperator)

#define TOVEK_INSTANTIATE(T)                                                         \
    template Result<RefineOutcome> refine_in_place<T>(const RefineOperator<T>&,      \
        std::span<const T>, std::span<T>, const RefinePolicy&, CorrectionSolve<T>);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric
