#pragma once
// Small square unsymmetric patterns for the matching and block triangular form tests: random
// ones with ascending rows per column, and a reference maximum matching to check against.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "sparse/csc.hpp"

namespace tovek::testing {

/// A square pattern in compressed columns with ascending rows in every column.
struct Pattern {
    std::size_t n = 0;
    std::vector<std::size_t> col_ptr{0};
    std::vector<std::size_t> row_idx;

    std::size_t nnz() const { return row_idx.size(); }

    /// Copies a 64-bit compressed-column pattern with ascending rows (such as one read from a
    /// Matrix Market file).
    static Pattern from_csc(const sparse::CscPattern& a) {
        Pattern p;
        p.n = a.n;
        p.col_ptr.assign(a.col_ptr.begin(), a.col_ptr.end());
        p.row_idx.assign(a.row_idx.begin(), a.row_idx.end());
        return p;
    }

    /// Builds the pattern from a per-column list of rows (sorted and deduplicated here).
    static Pattern from_columns(std::vector<std::vector<std::size_t>> cols) {
        Pattern p;
        p.n = cols.size();
        for (auto& c : cols) {
            std::sort(c.begin(), c.end());
            c.erase(std::unique(c.begin(), c.end()), c.end());
            p.row_idx.insert(p.row_idx.end(), c.begin(), c.end());
            p.col_ptr.push_back(p.row_idx.size());
        }
        return p;
    }

    bool has(std::size_t row, std::size_t col) const {
        return std::binary_search(row_idx.begin() + col_ptr[col],
                                  row_idx.begin() + col_ptr[col + 1], row);
    }
};

/// A random pattern: each entry present with probability `density`; the diagonal present with
/// probability `diag`; with `hidden_permutation` a random permutation's entries are added so the
/// pattern has a complete transversal.
inline Pattern random_pattern(std::size_t n, double density, double diag, bool hidden_permutation,
                              std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<std::size_t>> cols(n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i)
            if (u(rng) < (i == j ? diag : density)) cols[j].push_back(i);
    if (hidden_permutation) {
        std::vector<std::size_t> perm(n);
        for (std::size_t k = 0; k < n; ++k) perm[k] = k;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (std::size_t j = 0; j < n; ++j) cols[j].push_back(perm[j]);
    }
    return Pattern::from_columns(std::move(cols));
}

/// The size of a maximum matching by simple augmenting paths (reference for small n).
inline std::size_t maximum_matching_size(const Pattern& p) {
    std::vector<std::size_t> col_of_row(p.n, SIZE_MAX);
    std::size_t matched = 0;
    std::vector<std::size_t> seen(p.n, SIZE_MAX);
    std::function<bool(std::size_t, std::size_t)> try_col = [&](std::size_t j, std::size_t stamp) {
        for (std::size_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
            const std::size_t i = p.row_idx[k];
            if (seen[i] == stamp) continue;
            seen[i] = stamp;
            if (col_of_row[i] == SIZE_MAX || try_col(col_of_row[i], stamp)) {
                col_of_row[i] = j;
                return true;
            }
        }
        return false;
    };
    for (std::size_t j = 0; j < p.n; ++j)
        if (try_col(j, j)) ++matched;
    return matched;
}

}  // namespace tovek::testing
