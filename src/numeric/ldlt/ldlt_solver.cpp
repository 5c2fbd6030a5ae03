// The L D L^T factor handle's solves and the one-pass scaling.
//
// A solve computes x = S P (L D L^T)^-1 P^T S b in three passes: the gather (permutation and
// scaling fused, into a position-major work vector), the plan's sweeps (forward with L, the
// block-diagonal D, backward with L^T), and the scatter (permutation back, scaling again).
// Each scaling is the product with s[i] rounded to the scalar's real type (complex: with
// s[i] + 0i), so the same b gives the same bits for any number of right-hand sides solved
// beside it, up to the blocked sweeps' own order.

#include "numeric/ldlt/ldlt_solver.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <utility>

#include "dense/wide_vectors.hpp"

namespace tovek::numeric::ldlt {

template <Scalar T>
Diagnostics LdltSolver<T>::diagnostics() const {
    Diagnostics d = diagnostics_;
    d.solves = counter_->snapshot();
    return d;
}

template <Scalar T>
Result<void> LdltSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs,
                                           bool /*transpose: A^T = A*/, std::span<T> out,
                                           SolveWork<T>& work) const {
    if (!valid_) {
        return fail(
            TovekError::invalid_input("the last refactorization failed; refactor before solving"));
    }
    const std::size_t n = pivots_.n;
    std::size_t m = 0;
    TOVEK_CHECK(nrhs >= 1 && !__builtin_mul_overflow(n, nrhs, &m) && b.size() >= m &&
                    out.size() >= m,
                "an L D L^T solve's blocks hold n·nrhs values, nrhs at least 1");

    // Gather: w[k·nrhs + j] = b[p(k) + j·n]·s[p(k)].
    Vec<T>& w = work.values;
    w.clear();
    w.resize(m, tovek::zero<T>());
    const std::size_t* perm = pivots_.perm.data();
    const double* s = scale_.data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = perm[k];
        const double sigma = s[i];
        T* wk = w.data() + k * nrhs;
        for (std::size_t j = 0; j < nrhs; ++j) wk[j] = tovek::scale(b[i + j * n], sigma);
    }

    // Sweeps: L, D, L^T on the factor's budget; a zero pivot leaves `out` unwritten.
    supernodal::PlanWork<T>& pw = work.plan.get_or_create();
    const Result<void> swept = nrhs == 1
                                   ? plan_.solve_in_place(pivots_, std::span<T>(w), pw, threads_)
                                   : plan_.solve_block_in_place(pivots_, std::span<T>(w), nrhs,
                                                                pw, threads_);
    if (!swept) return swept;

    // Scatter: out[p(k) + j·n] = w[k·nrhs + j]·s[p(k)].
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = perm[k];
        const double sigma = s[i];
        const T* wk = w.data() + k * nrhs;
        for (std::size_t j = 0; j < nrhs; ++j) out[i + j * n] = tovek::scale(wk[j], sigma);
    }
    return {};
}

template <Scalar T>
Vec<double> onepass_scale(const sparse::CscMatrix<T>& a) {
    return onepass_scale(a.view());
}

namespace {

/// The scale of each maximum of `m` in place, as the scalar loop of `onepass_scale` forms it,
/// four at a time on 256-bit vectors, over the whole groups of four; returns how many it did.
/// The square root and the quotient are correctly rounded in either copy, and the tests that
/// keep 1.0 reduce to x > 0 and q > 0 (q is never infinite, since max(x, smallest) > 0, and a
/// NaN q comes only from a NaN x): the same bits. The scalar loop's call of the library's
/// square root, kept for its error reporting, does not vectorise.
[[gnu::target("avx2")]] std::size_t scales_from_maxima_wide(Vec<double>& m, double smallest) {
    const std::size_t whole = m.size() / 4 * 4;
    const __m256d low = _mm256_set1_pd(smallest), one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    for (std::size_t i = 0; i < whole; i += 4) {
        const __m256d x = _mm256_loadu_pd(m.data() + i);
        // max(smallest, x) returns x when x is NaN, as std::max(x, smallest) does.
        const __m256d q = _mm256_div_pd(one, _mm256_sqrt_pd(_mm256_max_pd(low, x)));
        const __m256d keep = _mm256_and_pd(_mm256_cmp_pd(x, zero, _CMP_GT_OQ),
                                           _mm256_cmp_pd(q, zero, _CMP_GT_OQ));
        _mm256_storeu_pd(m.data() + i, _mm256_blendv_pd(one, q, keep));
    }
    return whole;
}

}  // namespace

template <Scalar T>
Vec<double> onepass_scale(const sparse::LowerView<T>& a) {
    const std::size_t n = a.n;
    Vec<double> m(n, 0.0);
    // A NaN compares false and never raises a maximum. Every maximum is stored back, raised or
    // not, so the loop has no jump that depends on the values; column j's own maximum is held
    // apart and merged at its end (a maximum of the same magnitudes in another order).
    const auto raised = [](double x, double v) { return v > x ? v : x; };
    for (std::size_t j = 0; j < n; ++j) {
        double mj = m[j];
        for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
            const std::size_t i = a.row_idx[k];
            const double v = tovek::magnitude(a.values[k]);
            m[i] = raised(m[i], v);
            mj = raised(mj, v);
        }
        m[j] = raised(m[j], mj);
    }
    // A maximum below the smallest normal number of the scalar counts as that number, so that
    // s_i·s_j stays within range (at most 2^1022 for doubles, 2^126 for floats).
    const double smallest = std::numeric_limits<real_t<T>>::min();
    const std::size_t done = dense::wide_vectors() ? scales_from_maxima_wide(m, smallest) : 0;
    for (std::size_t i = done; i < n; ++i) {
        double& x = m[i];
        // s = 1/sqrt(m) only where that is a positive finite number: an empty, zero or NaN row
        // and an infinite maximum all keep 1.0.
        const double q = 1.0 / std::sqrt(std::max(x, smallest));
        x = x > 0.0 && std::isfinite(q) && q > 0.0 ? q : 1.0;
    }
    return m;
}

TOVEK_INSTANTIATE_SCALARS(class LdltSolver)

#define TOVEK_INSTANTIATE(T)                                              \
    template Vec<double> onepass_scale<T>(const sparse::CscMatrix<T>&); \
    template Vec<double> onepass_scale<T>(const sparse::LowerView<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
