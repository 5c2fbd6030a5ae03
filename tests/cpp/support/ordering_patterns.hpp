#pragma once
// Symmetric test patterns for the orderings (edge lists, grids, random graphs, symmetrised
// patterns of the real test matrices) and two independent symbolic counts of the factor of an
// ordered pattern.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "ordering_core/csc_pattern.hpp"
#include "sparse/csc.hpp"

namespace tovek::testing {

/// An owned 32-bit pattern that hands out the borrowed view the orderings take.
struct OwnedPattern {
    std::size_t n = 0;
    std::vector<std::int32_t> col_ptr{0};
    std::vector<std::int32_t> row_idx;

    tovek_ordering_core::CscPattern view() const {
        return *tovek_ordering_core::CscPattern::create(n, col_ptr, row_idx);
    }
};

/// The symmetric pattern of an undirected edge list (both triangles, rows ascending, repeated
/// edges and self loops removed), with a full diagonal when asked.
inline OwnedPattern from_edges(std::size_t n, const std::vector<std::pair<int, int>>& edges,
                               bool diagonal = false) {
    std::vector<std::vector<std::int32_t>> cols(n);
    for (auto [a, b] : edges) {
        if (a == b) continue;
        cols[a].push_back(b);
        cols[b].push_back(a);
    }
    OwnedPattern p;
    p.n = n;
    for (std::size_t j = 0; j < n; ++j) {
        if (diagonal) cols[j].push_back(static_cast<std::int32_t>(j));
        std::sort(cols[j].begin(), cols[j].end());
        cols[j].erase(std::unique(cols[j].begin(), cols[j].end()), cols[j].end());
        p.row_idx.insert(p.row_idx.end(), cols[j].begin(), cols[j].end());
        p.col_ptr.push_back(static_cast<std::int32_t>(p.row_idx.size()));
    }
    return p;
}

/// The 5-point (k x k) or 7-point (k x k x k) grid Laplacian pattern, diagonal included.
inline OwnedPattern grid(int k, int dims) {
    const int n = dims == 2 ? k * k : k * k * k;
    std::vector<std::pair<int, int>> edges;
    for (int v = 0; v < n; ++v) {
        const int x = v % k;
        const int y = (v / k) % k;
        const int z = v / (k * k);
        if (x + 1 < k) edges.emplace_back(v, v + 1);
        if (y + 1 < k) edges.emplace_back(v, v + k);
        if (dims == 3 && z + 1 < k) edges.emplace_back(v, v + k * k);
    }
    return from_edges(static_cast<std::size_t>(n), edges, true);
}

/// A random symmetric pattern: each of the n(n-1)/2 edges present with probability p, the
/// diagonal present with probability 1/2 per vertex (p is clamped to [0, 1]).
inline OwnedPattern random_symmetric(std::size_t n, double p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution edge(std::clamp(p, 0.0, 1.0));
    std::bernoulli_distribution coin(0.5);
    std::vector<std::pair<int, int>> edges;
    for (std::size_t a = 0; a < n; ++a) {
        if (coin(rng)) edges.emplace_back(static_cast<int>(a), static_cast<int>(a));
        for (std::size_t b = a + 1; b < n; ++b) {
            if (edge(rng)) edges.emplace_back(static_cast<int>(a), static_cast<int>(b));
        }
    }
    OwnedPattern pat = from_edges(n, edges);
    // from_edges drops self loops; put the chosen diagonal entries back.
    std::vector<std::vector<std::int32_t>> cols(n);
    for (std::size_t j = 0; j < n; ++j) {
        cols[j].assign(pat.row_idx.begin() + pat.col_ptr[j],
                       pat.row_idx.begin() + pat.col_ptr[j + 1]);
    }
    for (auto [a, b] : edges) {
        if (a == b) cols[a].push_back(a);
    }
    OwnedPattern out;
    out.n = n;
    for (auto& c : cols) {
        std::sort(c.begin(), c.end());
        out.row_idx.insert(out.row_idx.end(), c.begin(), c.end());
        out.col_ptr.push_back(static_cast<std::int32_t>(out.row_idx.size()));
    }
    return out;
}

/// The symmetrised pattern (A + A^T, diagonal included) of a 64-bit pattern, such as one read
/// from a Matrix Market file, in the 32-bit form the orderings take.
inline OwnedPattern symmetrised(const sparse::CscPattern& a) {
    std::vector<std::pair<int, int>> edges;
    edges.reserve(a.nnz());
    for (std::uint64_t j = 0; j < a.n; ++j) {
        for (std::uint64_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            edges.emplace_back(static_cast<int>(a.row_idx[p]), static_cast<int>(j));
    }
    return from_edges(a.n, edges, true);
}

/// Below-diagonal counts of the Cholesky-shaped factor of `pattern` ordered by `perm` (entry k
/// is the vertex at position k), by explicit elimination on adjacency bit sets. O(n^3 / 64):
/// for a few hundred vertices.
inline std::vector<std::uint64_t> brute_force_counts(const OwnedPattern& pattern,
                                                     const std::vector<std::int32_t>& perm) {
    const std::size_t n = pattern.n;
    const std::size_t words = (n + 63) / 64;
    std::vector<std::int32_t> inv(n);
    for (std::size_t k = 0; k < n; ++k) inv[perm[k]] = static_cast<std::int32_t>(k);
    std::vector<std::uint64_t> adj(n * words, 0);  // rows: position, bits: positions
    auto set = [&](std::size_t a, std::size_t b) { adj[a * words + b / 64] |= 1ULL << (b % 64); };
    for (std::size_t j = 0; j < n; ++j) {
        for (std::int32_t p = pattern.col_ptr[j]; p < pattern.col_ptr[j + 1]; ++p) {
            const auto i = static_cast<std::size_t>(pattern.row_idx[p]);
            if (i != j) set(static_cast<std::size_t>(inv[i]), static_cast<std::size_t>(inv[j]));
        }
    }
    std::vector<std::uint64_t> counts(n, 0);
    std::vector<std::size_t> higher;
    for (std::size_t k = 0; k < n; ++k) {
        higher.clear();
        for (std::size_t b = k + 1; b < n; ++b) {
            if (adj[k * words + b / 64] >> (b % 64) & 1) higher.push_back(b);
        }
        counts[k] = higher.size();
        for (std::size_t a : higher) {
            for (std::size_t b : higher) {
                if (a != b) set(a, b);
            }
        }
    }
    return counts;
}

/// The same counts by the elimination tree and row subtrees: row k of the factor holds every
/// vertex on the tree paths from the lower neighbours of k up to k. O(nnz(L)) time, for
/// patterns of many thousands of vertices.
inline std::vector<std::uint64_t> symbolic_counts(const OwnedPattern& pattern,
                                                  const std::vector<std::int32_t>& perm) {
    const std::size_t n = pattern.n;
    std::vector<std::int32_t> inv(n);
    for (std::size_t k = 0; k < n; ++k) inv[perm[k]] = static_cast<std::int32_t>(k);
    std::vector<std::int32_t> parent(n, -1), ancestor(n, -1), mark(n, -1);
    std::vector<std::uint64_t> counts(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t col = perm[k];
        // Elimination tree with path compression (Liu).
        for (std::int32_t p = pattern.col_ptr[col]; p < pattern.col_ptr[col + 1]; ++p) {
            std::int32_t i = inv[pattern.row_idx[p]];
            while (i != -1 && i < static_cast<std::int32_t>(k)) {
                const std::int32_t next = ancestor[i];
                ancestor[i] = static_cast<std::int32_t>(k);
                if (next == -1) parent[i] = static_cast<std::int32_t>(k);
                i = next;
            }
        }
        // Row k: walk up from each lower neighbour until a vertex already counted for k.
        mark[k] = static_cast<std::int32_t>(k);
        for (std::int32_t p = pattern.col_ptr[col]; p < pattern.col_ptr[col + 1]; ++p) {
            for (std::int32_t i = inv[pattern.row_idx[p]];
                 i < static_cast<std::int32_t>(k) && mark[i] != static_cast<std::int32_t>(k);
                 i = parent[i]) {
                mark[i] = static_cast<std::int32_t>(k);
                counts[i] += 1;
            }
        }
    }
    return counts;
}

inline bool is_permutation(const std::vector<std::int32_t>& perm, std::size_t n) {
    if (perm.size() != n) return false;
    std::vector<bool> seen(n, false);
    for (std::int32_t v : perm) {
        if (v < 0 || static_cast<std::size_t>(v) >= n || seen[v]) return false;
        seen[v] = true;
    }
    return true;
}

/// Sums of the counts c: entries below the diagonal, sum of c^2 (LU multiply-subtract pairs)
/// and sum of c (c + 1) / 2 (L D L^T pairs).
struct FactorFigures {
    std::uint64_t nnz_l = 0;
    std::uint64_t mul_sub_lu = 0;
    std::uint64_t mul_sub_ldl = 0;
};

inline FactorFigures figures(const std::vector<std::uint64_t>& counts) {
    FactorFigures f;
    for (std::uint64_t c : counts) {
        f.nnz_l += c;
        f.mul_sub_lu += c * c;
        f.mul_sub_ldl += c * (c + 1) / 2;
    }
    return f;
}

}  // namespace tovek::testing
