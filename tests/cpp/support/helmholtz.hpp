#pragma once
// The 2-D Helmholtz family of the Krylov tests and benchmarks: on an m × m grid of interior
// points with spacing h = 1/(m + 1), h²·(L − k²(1 − d·i)·I), where L is the five-point Laplacian
// with zero boundary values and k is fixed by ten grid points per wavelength (k·h = 2π/10).
// The matrix is complex symmetric, never Hermitian; d = 0.01 is the damped operator and
// d = 0.5 the shifted Laplacian whose factor preconditions it. Independent of the test
// framework, so the benchmarks can use it.

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include "scalar.hpp"
#include "sparse/general.hpp"
#include "support/triplets.hpp"

namespace tovek::testing {

/// (k·h)² for ten grid points per wavelength.
inline constexpr double helmholtz_kh2 = (2 * std::numbers::pi / 10) * (2 * std::numbers::pi / 10);

/// h²·(L − k²(1 − damping·i)·I) on the m × m grid, rows and columns in lexicographic order
/// (index x + m·y). For a real T the imaginary part of the shift is dropped.
template <Scalar T>
sparse::GeneralCsc<T> helmholtz_2d(std::size_t m, double damping) {
    const std::size_t n = m * m;
    std::vector<Triplet<T>> t;
    t.reserve(5 * n);
    T diag;
    if constexpr (tovek::is_complex_v<T>)
        diag = T(static_cast<real_t<T>>(4 - helmholtz_kh2),
                 static_cast<real_t<T>>(helmholtz_kh2 * damping));
    else
        diag = static_cast<T>(4 - helmholtz_kh2);
    const T off = tovek::from_real<T>(-1);
    for (std::size_t y = 0; y < m; ++y) {
        for (std::size_t x = 0; x < m; ++x) {
            const std::size_t i = x + m * y;
            t.push_back({i, i, diag});
            if (x > 0) t.push_back({i - 1, i, off});
            if (x + 1 < m) t.push_back({i + 1, i, off});
            if (y > 0) t.push_back({i - m, i, off});
            if (y + 1 < m) t.push_back({i + m, i, off});
        }
    }
    return compress_triplets(n, std::move(t));
}

/// A point source in the middle of the grid next to a smooth load: b_i = 1 at the centre plus
/// sin(π·x·h)·sin(π·y·h) everywhere, so every mode is excited.
template <Scalar T>
Vec<T> helmholtz_rhs(std::size_t m) {
    Vec<T> b(m * m, tovek::zero<T>());
    const double h = 1.0 / static_cast<double>(m + 1);
    for (std::size_t y = 0; y < m; ++y)
        for (std::size_t x = 0; x < m; ++x)
            b[x + m * y] = tovek::from_real<T>(static_cast<real_t<T>>(
                std::sin(std::numbers::pi * (x + 1) * h) * std::sin(std::numbers::pi * (y + 1) * h)));
    b[m / 2 + m * (m / 2)] = tovek::add(b[m / 2 + m * (m / 2)], tovek::one<T>());
    return b;
}

/// ‖b − A x‖ / ‖b‖ with every value widened to 64 bits (complex<double>) and summed in index
/// order: the true residual of an iterate, free of the working precision's rounding.
template <Scalar T>
double true_residual(const sparse::GeneralCsc<T>& a, std::span<const T> b,
                     std::span<const T> x) {
    using W = std::complex<double>;
    const auto w = [](T v) {
        return W(static_cast<double>(tovek::re(v)), static_cast<double>(tovek::im(v)));
    };
    std::vector<W> r(a.n);
    for (std::size_t i = 0; i < a.n; ++i) r[i] = w(b[i]);
    for (std::size_t j = 0; j < a.n; ++j)
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            r[a.row_idx[p]] -= w(a.values[p]) * w(x[j]);
    double rr = 0, bb = 0;
    for (std::size_t i = 0; i < a.n; ++i) {
        rr += std::norm(r[i]);
        bb += std::norm(w(b[i]));
    }
    return std::sqrt(rr) / std::sqrt(bb);
}

}  // namespace tovek::testing
