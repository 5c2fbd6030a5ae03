#pragma once
// Reference supernodal factors before any factorization exists: panels cut from a dense
// lower-triangular matrix along a chosen supernode partition, random tree-shaped lower
// triangles to cut them from, and dense triangular solves to check sweeps against.

#include <cstdint>
#include <vector>

#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"
#include "support/rng.hpp"

namespace tovek::testing {

/// A dense n x n lower triangle, column-major: at(i, j) = v[j * n + i], zero above the diagonal.
template <Scalar T>
struct DenseLower {
    std::uint64_t n = 0;
    std::vector<T> v;
    T& at(std::uint64_t i, std::uint64_t j) { return v[j * n + i]; }
    T at(std::uint64_t i, std::uint64_t j) const { return v[j * n + i]; }
};

/// The panel factor of `l` cut into supernodes of `widths` columns (in order, summing to n):
/// panel k holds its diagonal block and every row below it that is nonzero in one of its
/// columns, ascending. Entries above the diagonal inside a block are copied as stored (zero).
template <Scalar T>
numeric::supernodal::PanelFactor<T> panels_of(const DenseLower<T>& l,
                                              const std::vector<std::uint64_t>& widths) {
    numeric::supernodal::PanelFactor<T> f = numeric::supernodal::PanelFactor<T>::empty();
    f.n = l.n;
    std::uint64_t first = 0;
    for (std::uint64_t w : widths) {
        const std::uint64_t end = first + w;
        std::vector<std::uint32_t> below;
        for (std::uint64_t i = end; i < l.n; ++i)
            for (std::uint64_t c = first; c < end; ++c)
                if (l.at(i, c) != T{}) {
                    below.push_back(static_cast<std::uint32_t>(i));
                    break;
                }
        for (std::uint64_t c = first; c < end; ++c) {
            for (std::uint64_t r = first; r < end; ++r) f.values.push_back(l.at(r, c));
            for (std::uint32_t r : below) f.values.push_back(l.at(r, c));
        }
        f.rows.insert(f.rows.end(), below.begin(), below.end());
        f.col_ptr.push_back(static_cast<std::uint32_t>(end));
        f.row_off.push_back(f.rows.size());
        f.val_off.push_back(f.values.size());
        first = end;
    }
    // Exact capacities, as a packed arena leaves a first factorization's buffers.
    f.rows.shrink_to_fit();
    f.values.shrink_to_fit();
    f.col_ptr.shrink_to_fit();
    f.row_off.shrink_to_fit();
    f.val_off.shrink_to_fit();
    return f;
}

/// Panel parents of a partition: the owner of each panel's first row below (no_parent for
/// none), i.e. the supernodal elimination tree of a factor with nested structure.
template <Scalar T>
std::vector<std::uint64_t> parents_of(const numeric::supernodal::PanelFactor<T>& f) {
    const std::size_t K = f.col_ptr.size() - 1;
    std::vector<std::uint64_t> p(K, ~std::uint64_t{0});
    for (std::size_t k = 0; k < K; ++k)
        if (f.row_off[k + 1] > f.row_off[k]) {
            const std::uint32_t r = f.rows[f.row_off[k]];
            std::size_t o = 0;
            while (f.col_ptr[o + 1] <= r) ++o;
            p[k] = o;
        }
    return p;
}

/// A random lower triangle with a nested (Cholesky-shaped) structure over the partition
/// `widths`: each supernode gets a random parent above it, and its rows below are a random
/// subset of the columns of its ancestors closed under the tree (the parent's first column
/// always, so the structure is tree-nested), dense within the diagonal blocks. The diagonal is
/// 2 + a random part; off-diagonal entries lie in (-1, 1) (complex parts alike).
template <Scalar T>
DenseLower<T> random_nested_lower(Rng& rng, const std::vector<std::uint64_t>& widths,
                                  std::vector<std::uint64_t>* parents = nullptr) {
    const std::size_t K = widths.size();
    std::vector<std::uint64_t> first(K + 1, 0);
    for (std::size_t k = 0; k < K; ++k) first[k + 1] = first[k] + widths[k];
    DenseLower<T> l{first[K], std::vector<T>(first[K] * first[K], T{})};
    auto value = [&](double shift) {
        // Never exactly zero, so that every chosen row stays in its panel.
        auto u = [&] {
            const double x = static_cast<double>(rng.below(2001)) / 1000.0 - 1.0;
            return x == 0.0 ? 0.5 : x;
        };
        if constexpr (tovek::is_complex_v<T>) return T(shift + u(), u());
        else return T(shift + u());
    };
    std::vector<std::uint64_t> parent(K, ~std::uint64_t{0});
    for (std::size_t k = 0; k + 1 < K; ++k)
        if (rng.below(6) != 0) parent[k] = k + 1 + rng.below(std::min<std::uint64_t>(K - k - 1, 4));
    // Rows of k: its parent's first column, plus rows inherited from the children that lie
    // above k's columns, plus random columns of its ancestors.
    std::vector<std::vector<std::uint8_t>> has(K, std::vector<std::uint8_t>(l.n, 0));
    for (std::size_t k = 0; k < K; ++k) {
        for (std::uint64_t a = parent[k]; a != ~std::uint64_t{0}; a = parent[a])
            for (std::uint64_t c = first[a]; c < first[a + 1]; ++c)
                if ((a == parent[k] && c == first[a]) || rng.below(4) == 0) has[k][c] = 1;
        if (parent[k] != ~std::uint64_t{0})
            for (std::uint64_t r = first[parent[k] + 1]; r < l.n; ++r)
                if (has[k][r]) has[parent[k]][r] = 1;
    }
    for (std::size_t k = 0; k < K; ++k)
        for (std::uint64_t c = first[k]; c < first[k + 1]; ++c) {
            l.at(c, c) = value(2.0);
            for (std::uint64_t r = c + 1; r < first[k + 1]; ++r) l.at(r, c) = value(0.0);
            for (std::uint64_t r = first[k + 1]; r < l.n; ++r)
                if (has[k][r]) l.at(r, c) = value(0.0);
        }
    if (parents) *parents = parent;
    return l;
}

/// Solves L x = b in place by columns (unit: the diagonal taken as one).
template <Scalar T>
void dense_lower_solve(const DenseLower<T>& l, bool unit, std::vector<T>& x) {
    for (std::uint64_t j = 0; j < l.n; ++j) {
        if (!unit) x[j] = x[j] / l.at(j, j);
        for (std::uint64_t i = j + 1; i < l.n; ++i) x[i] -= l.at(i, j) * x[j];
    }
}

}  // namespace tovek::testing
