// Infinity-norm equilibration by repeated square-root scaling (symmetric form).
//
// One sweep: m[j] = max over the full row and column j of |(s[i] a(i, j)) s[j]|, multiplied in
// that order; then s[j] <- s[j] / sqrt(m[j]). A matrix whose scaled rows all have maximum 1 is a
// fixed point; the sweeps approach it linearly.

#include "scaling/infnorm.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tovek::scaling {

namespace {

constexpr int MAX_SWEEPS = 10;
constexpr double SETTLED = 1e-8;

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

}  // namespace

Vec<double> inf_norm_scaling(const sparse::CscMatrix<double>& a) {
    const std::size_t n = a.n;
    Vec<double> s(n, 1.0);
    Vec<double> m(n);
    for (int sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
        std::fill(m.begin(), m.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            double k_max = m[j];
            for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
                const std::size_t i = a.row_idx[p];
                const double t = std::fabs((s[i] * a.values[p]) * s[j]);
                if (i != j && t > m[i]) m[i] = t;
                if (t > k_max) k_max = t;
            }
            m[j] = k_max;
        }

        // H measures the matrix as it was at the start of this sweep; the update is applied
        // before the test, so the result has one update past the last measurement.
        double h = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (!(m[j] > 0.0)) continue;  // an all-zero row and column keeps its factor
            const double q = s[j] / std::sqrt(m[j]);
            if (positive_finite(q)) s[j] = q;
            const double dev = std::fabs(m[j] - 1.0);
            if (dev > h) h = dev;
        }
        if (h < SETTLED) break;
    }
    return s;
}

Vec<double> one_pass_inf_norm_scaling(const sparse::CscMatrix<double>& a) {
    const std::size_t n = a.n;
    Vec<double> r(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            const std::size_t i = a.row_idx[p];
            const double t = std::fabs(a.values[p]);
            if (t > r[i]) r[i] = t;
            if (i != j && t > r[j]) r[j] = t;
        }
    }
    Vec<double> s(n, 1.0);
    for (std::size_t j = 0; j < n; ++j) {
        if (!(r[j] > 0.0)) continue;
        const double q = 1.0 / std::sqrt(r[j]);
        if (positive_finite(q)) s[j] = q;
    }
    return s;
}

}  // namespace tovek::scaling
