#pragma once
// A plain KLU analysis for tests and benchmarks: a structural transversal by augmenting paths,
// the block upper triangular form by strongly connected components, and an approximate minimum
// degree order of every block of three or more columns. It fills every field the numeric
// factorization and the fill read, so the factor can be exercised on realistic block structures
// independently of the library's own analysis. Iterative throughout; O(n + nnz) plus the
// orderings.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "numeric/klu/klu_symbolic.hpp"
#include "ordering_core/amd.hpp"
#include "ordering_core/csc_pattern.hpp"
#include "sparse/general.hpp"

namespace tovek::testing {

namespace detail {

inline constexpr std::size_t unset = static_cast<std::size_t>(-1);

// row_of_col[j] for a complete transversal, or nothing when the pattern is structurally
// singular. Cheap assignment first, then depth-first augmenting paths.
inline std::optional<std::vector<std::size_t>> transversal(std::size_t n,
                                                           const std::vector<std::size_t>& cp,
                                                           const std::vector<std::size_t>& ri) {
    std::vector<std::size_t> col_of_row(n, unset), row_of_col(n, unset), visited(n, unset);
    std::vector<std::size_t> cheap(cp.begin(), cp.end() - 1);
    std::vector<std::size_t> stack_col, stack_pos;
    for (std::size_t j = 0; j < n; ++j) {
        stack_col.assign(1, j);
        stack_pos.assign(1, cp[j]);
        bool found = false;
        while (!stack_col.empty() && !found) {
            const std::size_t c = stack_col.back();
            // Cheap step: an unmatched row of c ends the path at once.
            for (std::size_t& p = cheap[c]; p < cp[c + 1]; ++p) {
                if (col_of_row[ri[p]] == unset) {
                    found = true;
                    break;
                }
            }
            if (found) break;
            std::size_t& p = stack_pos.back();
            while (p < cp[c + 1] && visited[ri[p]] == j) ++p;
            if (p == cp[c + 1]) {
                stack_col.pop_back();
                stack_pos.pop_back();
                continue;
            }
            const std::size_t r = ri[p];
            visited[r] = j;
            stack_col.push_back(col_of_row[r]);
            stack_pos.push_back(cp[col_of_row[r]]);
        }
        if (!found) return std::nullopt;
        // Augment: the last column takes its free row, every column before takes the row that
        // led to the next one.
        std::size_t r = ri[cheap[stack_col.back()]];
        for (std::size_t d = stack_col.size(); d-- > 0;) {
            const std::size_t c = stack_col[d];
            const std::size_t prev = row_of_col[c];
            row_of_col[c] = r;
            col_of_row[r] = c;
            r = prev;
        }
    }
    return row_of_col;
}

// Strongly connected components of the column graph j → col_of_row[i] over the entries (i, j),
// emitted so that every edge leads to the same or an earlier component (Tarjan, iterative).
inline void components(std::size_t n, const std::vector<std::size_t>& cp,
                       const std::vector<std::size_t>& ri,
                       const std::vector<std::size_t>& col_of_row, std::vector<std::size_t>& order,
                       std::vector<std::size_t>& block_ptr) {
    std::vector<std::size_t> index(n, unset), low(n, 0), pos(n, 0), path, call;
    std::vector<bool> on_path(n, false);
    std::size_t counter = 0;
    order.clear();
    block_ptr.assign(1, 0);
    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] != unset) continue;
        call.push_back(root);
        index[root] = low[root] = counter++;
        pos[root] = cp[root];
        path.push_back(root);
        on_path[root] = true;
        while (!call.empty()) {
            const std::size_t v = call.back();
            if (pos[v] < cp[v + 1]) {
                const std::size_t w = col_of_row[ri[pos[v]++]];
                if (index[w] == unset) {
                    index[w] = low[w] = counter++;
                    pos[w] = cp[w];
                    path.push_back(w);
                    on_path[w] = true;
                    call.push_back(w);
                } else if (on_path[w]) {
                    low[v] = std::min(low[v], index[w]);
                }
                continue;
            }
            call.pop_back();
            if (!call.empty()) low[call.back()] = std::min(low[call.back()], low[v]);
            if (low[v] != index[v]) continue;
            std::size_t w;
            do {
                w = path.back();
                path.pop_back();
                on_path[w] = false;
                order.push_back(w);
            } while (w != v);
            block_ptr.push_back(order.size());
        }
    }
}

// Reorders the block [f, e) of both permutations by minimum degree on the symmetrized in-block
// pattern.
inline void order_block(std::size_t f, std::size_t e, const std::vector<std::size_t>& cp,
                        const std::vector<std::size_t>& ri, const std::vector<std::size_t>& row_pos,
                        numeric::klu::KluSymbolic& sym) {
    const std::size_t m = e - f;
    std::vector<std::vector<std::int32_t>> adj(m);
    for (std::size_t k = f; k < e; ++k) {
        const std::size_t c = sym.perm_c[k];
        for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
            const std::size_t q = row_pos[ri[p]];
            if (q < f || q >= e || q == k) continue;
            adj[k - f].push_back(static_cast<std::int32_t>(q - f));
            adj[q - f].push_back(static_cast<std::int32_t>(k - f));
        }
    }
    std::vector<std::int32_t> colp{0}, rows;
    for (auto& a : adj) {
        std::sort(a.begin(), a.end());
        a.erase(std::unique(a.begin(), a.end()), a.end());
        rows.insert(rows.end(), a.begin(), a.end());
        colp.push_back(static_cast<std::int32_t>(rows.size()));
    }
    const auto pattern = tovek_ordering_core::CscPattern::create(m, colp, rows);
    if (!pattern) return;
    const auto perm = tovek_amd::amd_order(*pattern);
    if (!perm) return;
    std::vector<std::size_t> pr(m), pc(m);
    for (std::size_t k = 0; k < m; ++k) {
        pr[k] = sym.perm_r[f + static_cast<std::size_t>((*perm)[k])];
        pc[k] = sym.perm_c[f + static_cast<std::size_t>((*perm)[k])];
    }
    std::copy(pr.begin(), pr.end(), sym.perm_r.begin() + static_cast<std::ptrdiff_t>(f));
    std::copy(pc.begin(), pc.end(), sym.perm_c.begin() + static_cast<std::ptrdiff_t>(f));
}

}  // namespace detail

/// A KLU analysis of the pattern of `a`: with `btf`, the block upper triangular form of a
/// structural transversal (nothing when there is none); without it one block with identity
/// permutations. Blocks of three or more columns are ordered by minimum degree when `amd`.
/// Fills the permutations, the blocks, the permuted pattern, n and nnz (not the predictions).
template <Scalar T>
std::optional<numeric::klu::KluSymbolic> reference_analysis(const sparse::general::GeneralCsc<T>& a,
                                                            bool btf = true, bool amd = true) {
    const std::size_t n = a.n;
    const std::vector<std::size_t> cp(a.col_ptr.begin(), a.col_ptr.end());
    const std::vector<std::size_t> ri(a.row_idx.begin(), a.row_idx.end());
    numeric::klu::KluSymbolic sym;
    sym.n = n;
    sym.nnz = ri.size();
    std::vector<std::size_t> perm_c(n), perm_r(n), block_ptr{0};
    if (btf) {
        auto match = detail::transversal(n, cp, ri);
        if (!match) return std::nullopt;
        std::vector<std::size_t> col_of_row(n);
        for (std::size_t j = 0; j < n; ++j) col_of_row[(*match)[j]] = j;
        detail::components(n, cp, ri, col_of_row, perm_c, block_ptr);
        for (std::size_t k = 0; k < n; ++k) perm_r[k] = (*match)[perm_c[k]];
    } else {
        std::iota(perm_c.begin(), perm_c.end(), 0);
        std::iota(perm_r.begin(), perm_r.end(), 0);
        if (n > 0) block_ptr.push_back(n);
    }
    sym.perm_c.assign(perm_c.begin(), perm_c.end());
    sym.perm_r.assign(perm_r.begin(), perm_r.end());
    sym.block_ptr.assign(block_ptr.begin(), block_ptr.end());

    std::vector<std::size_t> row_pos(n);
    for (std::size_t k = 0; k < n; ++k) row_pos[sym.perm_r[k]] = k;
    if (amd) {
        for (std::size_t b = 0; b + 1 < block_ptr.size(); ++b) {
            if (block_ptr[b + 1] - block_ptr[b] >= 3)
                detail::order_block(block_ptr[b], block_ptr[b + 1], cp, ri, row_pos, sym);
        }
        for (std::size_t k = 0; k < n; ++k) row_pos[sym.perm_r[k]] = k;
    }
    sym.col_ptr.assign(1, 0);
    sym.row_idx.reserve(ri.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t c = sym.perm_c[k];
        for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) sym.row_idx.push_back(row_pos[ri[p]]);
        sym.col_ptr.push_back(sym.row_idx.size());
    }
    return sym;
}

}  // namespace tovek::testing
