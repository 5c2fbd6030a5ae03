#pragma once
// Symmetric 64-bit test patterns and a brute-force symbolic Cholesky factorization to check the
// elimination tree, the column counts and the pattern permutation against.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "sparse/csc.hpp"
#include "support/random_sparse.hpp"

namespace tovek::testing {

using U64s = std::vector<std::uint64_t>;

/// The pattern whose column j holds the rows `cols[j]`, as given (no sorting, repeats kept).
inline sparse::CscPattern pattern_of(const std::vector<U64s>& cols) {
    sparse::CscPattern p;
    p.n = cols.size();
    p.col_ptr.push_back(0);
    for (const auto& c : cols) {
        p.row_idx.insert(p.row_idx.end(), c.begin(), c.end());
        p.col_ptr.push_back(p.row_idx.size());
    }
    return p;
}

/// The columns of a pattern, for building variations of it.
inline std::vector<U64s> columns_of(const sparse::CscPattern& p) {
    std::vector<U64s> cols(p.n);
    for (std::uint64_t j = 0; j < p.n; ++j)
        cols[j].assign(p.row_idx.begin() + p.col_ptr[j], p.row_idx.begin() + p.col_ptr[j + 1]);
    return cols;
}

/// The symmetric pattern (both triangles, rows ascending) of an undirected edge list; self
/// loops give diagonal entries, every diagonal entry is stored when `diagonal` is set.
inline sparse::CscPattern symmetric_of(std::uint64_t n,
                                            const std::vector<std::pair<std::uint64_t,
                                                                        std::uint64_t>>& edges,
                                            bool diagonal = false) {
    std::vector<U64s> cols(n);
    for (auto [a, b] : edges) {
        cols[a].push_back(b);
        if (a != b) cols[b].push_back(a);
    }
    for (std::uint64_t j = 0; j < n; ++j) {
        if (diagonal) cols[j].push_back(j);
        std::sort(cols[j].begin(), cols[j].end());
        cols[j].erase(std::unique(cols[j].begin(), cols[j].end()), cols[j].end());
    }
    return pattern_of(cols);
}

/// A random symmetric pattern: each edge present with probability `density`, each diagonal
/// entry with probability 1/2; rows ascending, no repeats.
inline sparse::CscPattern random_symmetric_pattern(std::uint64_t n, double density,
                                                        std::uint64_t seed) {
    Rng rng(seed);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (std::uint64_t a = 0; a < n; ++a) {
        if (rng.next() & 1) edges.emplace_back(a, a);
        for (std::uint64_t b = a + 1; b < n; ++b)
            if (rng.uniform() < density) edges.emplace_back(a, b);
    }
    return symmetric_of(n, edges);
}

/// A random symmetric pattern built from `groups` prototype vertices, each copied 1 to 3 times
/// into a clique of twins that inherits the prototype's neighbours, so that classes of
/// indistinguishable vertices are common. Vertex numbers are shuffled; the diagonal is stored
/// or not at random.
inline sparse::CscPattern pattern_with_twins(std::uint64_t groups, double density,
                                                  std::uint64_t seed) {
    Rng rng(seed);
    const auto base = random_symmetric_pattern(groups, density, seed);
    U64s group_of;
    for (std::uint64_t g = 0; g < groups; ++g)
        for (std::uint64_t k = 0, m = 1 + rng.below(3); k < m; ++k) group_of.push_back(g);
    const std::uint64_t n = group_of.size();
    U64s shuffle(n);
    for (std::uint64_t i = 0; i < n; ++i) shuffle[i] = i;
    for (std::uint64_t i = n; i > 1; --i) std::swap(shuffle[i - 1], shuffle[rng.below(i)]);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (std::uint64_t a = 0; a < n; ++a)
        for (std::uint64_t b = a + 1; b < n; ++b) {
            const auto ga = group_of[shuffle[a]], gb = group_of[shuffle[b]];
            bool adjacent = ga == gb;
            for (auto p = base.col_ptr[ga]; p < base.col_ptr[ga + 1]; ++p)
                adjacent = adjacent || base.row_idx[p] == gb;
            if (adjacent) edges.emplace_back(a, b);
        }
    return symmetric_of(n, edges, rng.next() & 1);
}

/// A random permutation of 0 .. n-1 (Fisher-Yates).
inline U64s random_permutation(std::uint64_t n, std::uint64_t seed) {
    Rng rng(seed);
    U64s perm(n);
    for (std::uint64_t i = 0; i < n; ++i) perm[i] = i;
    for (std::uint64_t i = n; i > 1; --i) std::swap(perm[i - 1], perm[rng.below(i)]);
    return perm;
}

inline U64s inverse_of(const U64s& perm) {
    U64s inv(perm.size());
    for (std::uint64_t k = 0; k < perm.size(); ++k) inv[perm[k]] = k;
    return inv;
}

/// P A Pᵀ built entry by entry: column j is stored column perm[j] with every row r replaced
/// by inv[r], rows sorted.
inline sparse::CscPattern permuted_reference(const sparse::CscPattern& p,
                                                  const U64s& perm) {
    const U64s inv = inverse_of(perm);
    const auto cols = columns_of(p);
    std::vector<U64s> out(p.n);
    for (std::uint64_t j = 0; j < p.n; ++j) {
        for (const auto r : cols[perm[j]]) out[j].push_back(inv[r]);
        std::sort(out[j].begin(), out[j].end());
    }
    return pattern_of(out);
}

/// The Cholesky-shaped factor of a symmetric pattern by explicit dense elimination.
struct SymbolicFactor {
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    U64s parent;  ///< smallest row below the diagonal in each column, or `none`
    U64s counts;  ///< entries of each column, diagonal included
};

/// Eliminates the pattern in its own order: the rows below k in column k after step k form
/// a clique among themselves. O(n^3): for patterns of at most a few hundred vertices.
inline SymbolicFactor brute_force_cholesky(const sparse::CscPattern& p) {
    const std::uint64_t n = p.n;
    std::vector<std::vector<char>> adj(n, std::vector<char>(n, 0));
    for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
            adj[p.row_idx[q]][j] = 1;
            adj[j][p.row_idx[q]] = 1;
        }
    SymbolicFactor f{U64s(n, SymbolicFactor::none), U64s(n, 1)};
    U64s below;
    for (std::uint64_t k = 0; k < n; ++k) {
        below.clear();
        for (std::uint64_t i = k + 1; i < n; ++i)
            if (adj[i][k]) below.push_back(i);
        f.counts[k] += below.size();
        if (!below.empty()) f.parent[k] = below.front();
        for (const auto a : below)
            for (const auto b : below) adj[a][b] = 1;
    }
    return f;
}

}  // namespace tovek::testing
