// The KLU analysis: transversal, block upper triangular form, minimum-degree order per block,
// and the predicted factor entries and flops.
//
// The transversal comes from the maximum-product matching on the values when it is complete;
// otherwise from the structural candidates, of which the one whose blocks predict the smallest
// Cholesky-shaped factor wins (ties keep the earlier). Each block of three or more columns is
// ordered on its symmetrized pattern B + Bᵀ + I, and its elimination tree and column counts
// c_j predict 2·Σc_j − m entries and Σ c_j (c_j − 1) flops; smaller blocks count as dense.
// Only the matching reads values; everything else depends on the pattern alone.

#include "numeric/klu/klu_symbolic.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ordering/btf.hpp"
#include "ordering/elimination_tree.hpp"
#include "ordering_core/amd.hpp"
#include "ordering_core/csc_pattern.hpp"
#include "scaling/mc64.hpp"
#include "sparse/csc.hpp"
#include "symbolic/column_counts.hpp"

namespace tovek::numeric::klu {

TovekError pattern_mismatch() {
    return TovekError::invalid_input(
        "klu: matrix pattern does not match the symbolic analysis / stored factorization");
}

std::size_t KluSymbolic::max_block_size() const noexcept {
    std::size_t m = 0;
    for (std::size_t b = 0; b < n_blocks(); ++b) m = std::max(m, block_ptr[b + 1] - block_ptr[b]);
    return m;
}

namespace {

using ordering::btf::BtfForm;

// A 32-bit signed compressed-column pattern of one block, local indices.
struct LocalPattern {
    Vec<std::int32_t> ptr;
    Vec<std::int32_t> idx;
};

// The transpose by counting entries per row and scattering column by column, so that every
// column of the result holds ascending rows.
LocalPattern transpose(const LocalPattern& b, std::size_t m) {
    LocalPattern t;
    t.ptr.assign(m + 1, 0);
    for (const std::int32_t r : b.idx) ++t.ptr[r + 1];
    for (std::size_t i = 0; i < m; ++i) t.ptr[i + 1] += t.ptr[i];
    t.idx.resize(b.idx.size());
    Vec<std::int32_t> next(t.ptr.begin(), t.ptr.end() - 1);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::int32_t p = b.ptr[j]; p < b.ptr[j + 1]; ++p) {
            t.idx[next[b.idx[p]]++] = static_cast<std::int32_t>(j);
        }
    }
    return t;
}

// B: the entries of the block's columns whose rows lie in the block, diagonal left out, as
// local indices in A's stored order.
LocalPattern block_pattern(std::span<const std::size_t> col_ptr,
                           std::span<const std::size_t> row_idx,
                           std::span<const std::uint32_t> inv_r,
                           std::span<const std::size_t> block_cols, std::size_t s) {
    const std::size_t m = block_cols.size();
    LocalPattern b;
    b.ptr.assign(m + 1, 0);
    for (std::size_t jj = 0; jj < m; ++jj) {
        const std::size_t c = block_cols[jj];
        for (std::size_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
            const std::size_t q = inv_r[row_idx[p]];
            if (q >= s && q < s + m && q - s != jj) ++b.ptr[jj + 1];
        }
    }
    for (std::size_t jj = 0; jj < m; ++jj) b.ptr[jj + 1] += b.ptr[jj];
    b.idx.resize(static_cast<std::size_t>(b.ptr[m]));
    std::size_t next = 0;
    for (std::size_t jj = 0; jj < m; ++jj) {
        const std::size_t c = block_cols[jj];
        for (std::size_t p = col_ptr[c]; p < col_ptr[c + 1]; ++p) {
            const std::size_t q = inv_r[row_idx[p]];
            if (q >= s && q < s + m && q - s != jj) {
                b.idx[next++] = static_cast<std::int32_t>(q - s);
            }
        }
    }
    return b;
}

// S = B ∪ Bᵀ ∪ I with ascending rows, each column merged in one pass over three sorted
// sources: column c of B, column c of T = Bᵀ, and the diagonal c. Both B and T must hold
// ascending rows.
LocalPattern symmetrized(const LocalPattern& b, const LocalPattern& t, std::size_t m) {
    constexpr std::int32_t end = std::numeric_limits<std::int32_t>::max();
    LocalPattern sym;
    sym.ptr.assign(m + 1, 0);
    sym.idx.reserve(m + 2 * b.idx.size());
    for (std::size_t c = 0; c < m; ++c) {
        std::int32_t pb = b.ptr[c];
        std::int32_t pt = t.ptr[c];
        const auto ci = static_cast<std::int32_t>(c);
        bool diag_done = false;
        for (;;) {
            std::int32_t r = diag_done ? end : ci;
            if (pb < b.ptr[c + 1]) r = std::min(r, b.idx[pb]);
            if (pt < t.ptr[c + 1]) r = std::min(r, t.idx[pt]);
            if (r == end) break;
            sym.idx.push_back(r);
            if (pb < b.ptr[c + 1] && b.idx[pb] == r) ++pb;
            if (pt < t.ptr[c + 1] && t.idx[pt] == r) ++pt;
            diag_done |= r == ci;
        }
        sym.ptr[c + 1] = static_cast<std::int32_t>(sym.idx.size());
    }
    return sym;
}

// Orders one block of m >= 3 columns starting at position s, adds its predictions, and reorders
// both permutations within the block.
Result<void> order_block(std::span<const std::size_t> col_ptr,
                         std::span<const std::size_t> row_idx,
                         std::span<const std::uint32_t> inv_r, std::size_t s, std::size_t m,
                         OrderedForm& form) {
    const std::size_t e = s + m;
    LocalPattern b = block_pattern(col_ptr, row_idx, inv_r,
                                   std::span<const std::size_t>(form.perm_c).subspan(s, m), s);
    // Sorted rows in B and in T = Bᵀ: transpose twice.
    const LocalPattern t = transpose(b, m);
    b = transpose(t, m);
    const LocalPattern sym = symmetrized(b, t, m);

    const auto pattern = tovek_ordering_core::CscPattern::create(m, sym.ptr, sym.idx);
    if (!pattern) return fail(TovekError::invalid_input("klu: malformed block pattern"));
    auto order = tovek_amd::amd_order(*pattern);
    if (!order) {
        return fail(TovekError::invalid_input(
            fmt::format("klu: AMD ordering failed: {}", order.error().debug())));
    }
    const std::vector<std::int32_t>& p = *order;

    // Q: S permuted symmetrically by p (column k is column p[k], rows through the inverse).
    Vec<std::size_t> inv(m);
    for (std::size_t k = 0; k < m; ++k) inv[static_cast<std::size_t>(p[k])] = k;
    sparse::csc::CscPattern q;
    q.n = m;
    q.col_ptr.reserve(m + 1);
    q.col_ptr.push_back(0);
    q.row_idx.reserve(sym.idx.size());
    for (std::size_t k = 0; k < m; ++k) {
        const auto c = static_cast<std::size_t>(p[k]);
        for (std::int32_t x = sym.ptr[c]; x < sym.ptr[c + 1]; ++x) {
            q.row_idx.push_back(inv[static_cast<std::size_t>(sym.idx[x])]);
        }
        q.col_ptr.push_back(q.row_idx.size());
    }

    // Column counts c_j of the Cholesky-shaped factor of Q, diagonal included.
    const auto tree = ordering::elimination_tree::EliminationTree::from_pattern(q);
    const auto counts = symbolic::column_counts::column_counts_gnp(q, tree);
    const std::size_t chol = symbolic::column_counts::total_factor_nnz(counts);
    std::size_t flops = 0;
    for (const std::size_t cj : counts) flops += cj * (cj == 0 ? 0 : cj - 1);
    form.chol_nnz += chol;
    form.predicted_nnz += 2 * chol - m;
    form.predicted_flops += flops;

    // Rows and columns move together, so the transversal stays on the diagonal.
    Vec<std::size_t> old_r(form.perm_r.begin() + s, form.perm_r.begin() + e);
    Vec<std::size_t> old_c(form.perm_c.begin() + s, form.perm_c.begin() + e);
    for (std::size_t k = 0; k < m; ++k) {
        form.perm_r[s + k] = old_r[static_cast<std::size_t>(p[k])];
        form.perm_c[s + k] = old_c[static_cast<std::size_t>(p[k])];
    }
    return {};
}

}  // namespace

Result<OrderedForm> order_blocks(std::span<const std::size_t> col_ptr,
                                 std::span<const std::size_t> row_idx, BtfForm form) {
    OrderedForm out;
    out.perm_r = std::move(form.perm_r);
    out.perm_c = std::move(form.perm_c);
    out.block_ptr = std::move(form.block_ptr);
    const std::size_t n = out.perm_r.size();
    Vec<std::uint32_t> inv_r(n);
    for (std::size_t k = 0; k < n; ++k) inv_r[out.perm_r[k]] = static_cast<std::uint32_t>(k);

    for (std::size_t b = 0; b + 1 < out.block_ptr.size(); ++b) {
        const std::size_t s = out.block_ptr[b];
        const std::size_t m = out.block_ptr[b + 1] - s;
        if (m <= 2) {
            // Counted as dense: m² entries and m (m − 1) flops.
            out.predicted_nnz += m * m;
            out.predicted_flops += m * (m - 1);
            continue;
        }
        if (auto r = order_block(col_ptr, row_idx, inv_r, s, m, out); !r) return fail(r.error());
    }
    return out;
}

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze(const GeneralCsc<T>& a, const KluSettings& settings) {
    if (auto valid = a.validate(); !valid) return fail(valid.error());
    const std::size_t n = a.n;
    const std::size_t nnz = a.nnz();
    if (n > max_index || nnz > max_index) {
        return fail(TovekError::invalid_input(
            "klu: dimension/nnz exceeds the 31-bit index range of this path"));
    }
    const std::span<const std::size_t> cp = a.col_ptr;
    const std::span<const std::size_t> ri = a.row_idx;

    std::optional<OrderedForm> chosen;
    if (settings.btf && settings.matching) {
        auto matching = scaling::mc64::compute_matching_general(a);
        if (!matching) return fail(matching.error());
        if (matching->matching.matched == n) {
            // The value-based transversal is taken as it is, without comparing fill.
            auto form = order_blocks(cp, ri,
                                     ordering::btf::btf_from_matching(
                                         n, cp, ri, std::move(matching->matching.row_of_col)));
            if (!form) return fail(form.error());
            chosen = std::move(*form);
        }
    }
    if (settings.btf && !chosen) {
        // Structural transversals: the one whose blocks predict the smallest Cholesky-shaped
        // factor, the earlier on a tie.
        auto candidates = ordering::btf::matching_candidates(n, cp, ri);
        if (!candidates) return fail(TovekError::structurally_singular());
        if (candidates->empty()) {
            return fail(TovekError::invalid_input("klu: no matching candidate"));
        }
        for (auto& m : *candidates) {
            auto form =
                order_blocks(cp, ri, ordering::btf::btf_from_matching(n, cp, ri, std::move(m)));
            if (!form) return fail(form.error());
            if (!chosen || form->chol_nnz < chosen->chol_nnz) chosen = std::move(*form);
        }
    }
    if (!settings.btf) {
        BtfForm identity;
        identity.perm_r.resize(n);
        identity.perm_c.resize(n);
        for (std::size_t k = 0; k < n; ++k) identity.perm_r[k] = identity.perm_c[k] = k;
        identity.block_ptr.push_back(0);
        if (n > 0) identity.block_ptr.push_back(n);
        auto form = order_blocks(cp, ri, std::move(identity));
        if (!form) return fail(form.error());
        chosen = std::move(*form);
    }

    KluSymbolic sym;
    sym.n = n;
    sym.nnz = nnz;
    sym.perm_r = std::move(chosen->perm_r);
    sym.perm_c = std::move(chosen->perm_c);
    sym.block_ptr = std::move(chosen->block_ptr);

    // Permuted pattern: column k is column perm_c[k] of A in stored order, rows through the
    // inverse row permutation (not re-sorted).
    Vec<std::uint32_t> inv_r(n);
    for (std::size_t k = 0; k < n; ++k) inv_r[sym.perm_r[k]] = static_cast<std::uint32_t>(k);
    sym.col_ptr.reserve(n + 1);
    sym.col_ptr.push_back(0);
    sym.row_idx.reserve(nnz);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t c = sym.perm_c[k];
        for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) sym.row_idx.push_back(inv_r[ri[p]]);
        sym.col_ptr.push_back(sym.row_idx.size());
    }

    // Off-block entries (rows before their column's block) form F.
    std::size_t off_block = 0;
    for (std::size_t b = 0; b < sym.n_blocks(); ++b) {
        const std::size_t s = sym.block_ptr[b];
        for (std::size_t p = sym.col_ptr[s]; p < sym.col_ptr[sym.block_ptr[b + 1]]; ++p) {
            off_block += sym.row_idx[p] < s;
        }
    }
    sym.predicted_nnz = chosen->predicted_nnz + off_block;
    sym.predicted_flops = chosen->predicted_flops;
    return sym;
}

template Result<KluSymbolic> KluSymbolic::analyze(const GeneralCsc<float>&, const KluSettings&);
template Result<KluSymbolic> KluSymbolic::analyze(const GeneralCsc<double>&, const KluSettings&);
template Result<KluSymbolic> KluSymbolic::analyze(const GeneralCsc<std::complex<float>>&,
                                                  const KluSettings&);
template Result<KluSymbolic> KluSymbolic::analyze(const GeneralCsc<std::complex<double>>&,
                                                  const KluSettings&);

}  // namespace tovek::numeric::klu
