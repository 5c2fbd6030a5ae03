#pragma once
// Small general matrices for the LU analysis tests, built from per-column entry lists, and the
// settings of a given worker count.

#include <cstdint>
#include <utility>
#include <vector>

#include "numeric/solver_settings.hpp"
#include "sparse/general.hpp"
#include "support/dense_lu.hpp"
#include "support/random_sparse.hpp"
#include "support/triplets.hpp"

namespace tovek::testing {

/// The n × n matrix holding `entries` (row, col, value), rows ascending in every column.
inline sparse::GeneralCsc<double> general_of(
    std::size_t n, std::vector<std::pair<std::pair<std::size_t, std::size_t>, double>> entries) {
    std::vector<Triplet<double>> t;
    for (const auto& [rc, v] : entries) t.push_back({rc.first, rc.second, v});
    return compress_triplets<double>(n, std::move(t));
}

/// Ones at the given positions of an n × n pattern.
inline sparse::GeneralCsc<double> pattern_of(
    std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& positions) {
    std::vector<Triplet<double>> t;
    for (const auto& [r, c] : positions) t.push_back({r, c, 1.0});
    return compress_triplets<double>(n, std::move(t));
}

/// 4 on the diagonal, −1 on both neighbours: a strong diagonal.
inline sparse::GeneralCsc<double> tridiagonal(std::size_t n) {
    std::vector<Triplet<double>> t;
    for (std::size_t j = 0; j < n; ++j) {
        t.push_back({j, j, 4.0});
        if (j > 0) t.push_back({j - 1, j, -1.0});
        if (j + 1 < n) t.push_back({j + 1, j, -1.0});
    }
    return compress_triplets<double>(n, std::move(t));
}

/// Default settings with a fixed worker count.
inline numeric::SolverSettings with_threads(std::uint64_t workers) {
    numeric::SolverSettings s;
    s.threads = parallel::Threads{parallel::Threads::Fixed, workers};
    return s;
}

/// An arrow: a diagonal with a small imaginary part, a full last row and a full last column.
template <class T>
sparse::GeneralCsc<T> arrow(std::size_t n) {
    std::vector<Triplet<T>> t;
    for (std::size_t i = 0; i < n; ++i) {
        t.push_back({i, i, make_scalar<T>(1.0 + 0.01 * double(i), 0.1)});
        if (i + 1 < n) {
            t.push_back({n - 1, i, make_scalar<T>(0.5, -0.25)});
            t.push_back({i, n - 1, make_scalar<T>(-0.5, 0.125)});
        }
    }
    return compress_triplets(n, std::move(t));
}

/// A dominant random matrix with its rows shifted cyclically: the row matching moves the large
/// entries back onto the diagonal.
template <class T>
sparse::GeneralCsc<T> zero_diagonal(std::size_t n) {
    SparseOptions opt;
    opt.density = 0.05;
    opt.dominant_diagonal = true;
    const auto a = random_general<T>(n, 3, opt);
    std::vector<Triplet<T>> t;
    for (std::size_t j = 0; j < n; ++j)
        for (std::uint64_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e)
            t.push_back({(a.row_idx[e] + 5) % n, j, a.values[e]});
    return compress_triplets(n, std::move(t));
}

}  // namespace tovek::testing
