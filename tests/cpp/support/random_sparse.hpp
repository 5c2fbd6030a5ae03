#pragma once
// Seeded random sparse matrices and vectors of the four scalars, and dense copies for reference
// computations. The generator is our own (support/rng.hpp), so a seed gives the same matrix on
// every platform and standard library.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "support/rng.hpp"

namespace tovek::testing {

/// A random non-zero value: each part has magnitude in [0.5, 1.5) and a random sign.
template <Scalar T>
T random_value(Rng& rng) {
    using Real = real_t<T>;
    const auto part = [&] {
        const double m = 0.5 + rng.uniform();
        return static_cast<Real>(rng.next() & 1 ? -m : m);
    };
    if constexpr (tovek::is_complex_v<T>) {
        const Real re = part();
        return T(re, part());
    } else {
        return part();
    }
}

template <Scalar T>
std::vector<T> random_vector(std::uint64_t n, std::uint64_t seed) {
    Rng rng(seed);
    std::vector<T> v(n);
    for (auto& x : v) x = random_value<T>(rng);
    return v;
}

/// Shape of a random sparse matrix.
struct SparseOptions {
    /// Probability that an off-diagonal position is stored.
    double density = 0.2;
    /// Store every diagonal entry.
    bool full_diagonal = true;
    /// Make the diagonal strictly dominant (real part of each diagonal entry above the sum of
    /// the magnitudes of the other entries of its row), so the matrix is non-singular. Implies
    /// `full_diagonal`.
    bool dominant_diagonal = false;
};

namespace detail {

/// Draws a square matrix of order n column by column: position (i, j), with i ascending over
/// the whole column (`lower` false) or from the diagonal down (`lower` true), is stored when it
/// is on the diagonal and the diagonal is wanted, or off it with probability `opt.density`.
/// With a dominant diagonal, each diagonal entry's real part becomes 1 plus the magnitudes of
/// the other entries of its row in the matrix stored (`lower` false) or in the symmetric matrix
/// the lower triangle stands for (`lower` true).
template <class Matrix, Scalar T>
Matrix random_sparse(std::uint64_t n, std::uint64_t seed, SparseOptions opt, bool lower) {
    Rng rng(seed);
    const bool diag = opt.full_diagonal || opt.dominant_diagonal;
    Matrix a;
    a.n = n;
    a.col_ptr.push_back(0);
    std::vector<double> off_row_sum(n, 0.0);
    for (std::uint64_t j = 0; j < n; ++j) {
        for (std::uint64_t i = lower ? j : 0; i < n; ++i) {
            if ((i == j && diag) || (i != j && rng.uniform() < opt.density)) {
                a.row_idx.push_back(i);
                a.values.push_back(random_value<T>(rng));
                if (i != j) {
                    off_row_sum[i] += tovek::magnitude(a.values.back());
                    if (lower) off_row_sum[j] += tovek::magnitude(a.values.back());
                }
            }
        }
        a.col_ptr.push_back(a.row_idx.size());
    }
    if (!opt.dominant_diagonal) return a;
    for (std::uint64_t j = 0; j < n; ++j) {
        for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            if (a.row_idx[p] != j) continue;
            const auto d = static_cast<real_t<T>>(off_row_sum[j] + 1.0);
            if constexpr (tovek::is_complex_v<T>)
                a.values[p] = T(d, tovek::im(a.values[p]));
            else
                a.values[p] = d;
        }
    }
    return a;
}

}  // namespace detail

/// A random square unsymmetric matrix of order n, valid by construction (rows increasing in
/// every column, no explicit zeros).
template <Scalar T>
sparse::GeneralCsc<T> random_general(std::uint64_t n, std::uint64_t seed,
                                              SparseOptions opt = {}) {
    return detail::random_sparse<sparse::GeneralCsc<T>, T>(n, seed, opt, false);
}

/// A random symmetric (complex: symmetric, not Hermitian) matrix of order n stored as its lower
/// triangle, valid by construction (no explicit zeros).
template <Scalar T>
sparse::CscMatrix<T> random_symmetric(std::uint64_t n, std::uint64_t seed,
                                           SparseOptions opt = {}) {
    return detail::random_sparse<sparse::CscMatrix<T>, T>(n, seed, opt, true);
}

/// Dense row-major copy (n·n entries) of a general matrix; absent entries are zero.
template <Scalar T>
std::vector<T> to_dense(const sparse::GeneralCsc<T>& a) {
    std::vector<T> d(a.n * a.n, T{});
    for (std::uint64_t j = 0; j < a.n; ++j)
        for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            d[a.row_idx[p] * a.n + j] = a.values[p];
    return d;
}

/// Dense row-major copy of the whole symmetric matrix a lower triangle stands for; the mirror
/// holds the same value (never its conjugate).
template <Scalar T>
std::vector<T> to_dense(const sparse::CscMatrix<T>& a) {
    std::vector<T> d(a.n * a.n, T{});
    for (std::uint64_t j = 0; j < a.n; ++j)
        for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            d[a.row_idx[p] * a.n + j] = a.values[p];
            d[j * a.n + a.row_idx[p]] = a.values[p];
        }
    return d;
}

/// y = D·x for a dense row-major D of order n, each row summed in ascending column order from
/// +0 as y = d·x + y, entries equal to zero skipped. For a sparse matrix without explicit zeros
/// this is the order, and so the exact bits, of the column-wise sparse products.
template <Scalar T>
std::vector<T> dense_product_row_order(const std::vector<T>& d, std::uint64_t n,
                                       std::span<const T> x) {
    std::vector<T> y(n, T{});
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j)
            if (!tovek::is_zero(d[i * n + j]))
                y[i] = tovek::add(tovek::mul(d[i * n + j], x[j]), y[i]);
    return y;
}

/// Checks y against D·x computed in long double, entry by entry within
/// tol · Σ_j |d_ij|·|x_j| (the forward error bound of a sum of n products, loosely scaled).
template <Scalar T>
void expect_near_product(const std::vector<T>& d, std::uint64_t n, std::span<const T> x,
                         std::span<const T> y, double tol) {
    using L = long double;
    for (std::uint64_t i = 0; i < n; ++i) {
        L re = 0, im = 0, bound = 0;
        for (std::uint64_t j = 0; j < n; ++j) {
            const T a = d[i * n + j];
            const L ar = tovek::re(a), ai = tovek::im(a);
            const L xr = tovek::re(x[j]), xi = tovek::im(x[j]);
            re += ar * xr - ai * xi;
            im += ar * xi + ai * xr;
            bound += static_cast<L>(tovek::magnitude(a) * tovek::magnitude(x[j]));
        }
        const L err = std::hypot(static_cast<L>(tovek::re(y[i])) - re,
                                 static_cast<L>(tovek::im(y[i])) - im);
        const double limit = tol * static_cast<double>(n) * static_cast<double>(bound);
        EXPECT_LE(static_cast<double>(err), limit) << "row " << i;
    }
}

}  // namespace tovek::testing
