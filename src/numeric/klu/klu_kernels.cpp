// Row multipliers and the block kernel of the KLU path.
//
// factor_block is a left-looking Gilbert-Peierls LU. For each column k of the block:
//   reach   the rows that column k of U and L can hold: a depth-first search from the column's
//           pivotal rows through the L columns already computed (symmetrically pruned), giving
//           the pivotal rows in a topological order and the non-pivotal rows (the candidates);
//   solve   x = L \ B(:, k) over the reached pivotal rows, every update x_i + l × (0 − x_j);
//   pivot   the diagonal candidate when |d| ≥ pivot_threshold × max |x_candidate|, else the first
//           candidate of largest magnitude;
//   store   U(:, k), the pivot, L(:, k) = x_candidates / pivot (true divisions);
//   prune   every L column j named by U(:, k) that holds the new pivot row is partitioned so
//           that its pivotal rows come first, and later searches scan only them.
// Invariants between columns: x is zero; row_state[r].mark < k + 1 for rows not yet visited by
// column k; the diagonal candidates pair the unfactored columns one to one with the non-pivotal
// rows. Everything in the column loop costs time proportional to the entries touched, never to
// the block size.

#include "numeric/klu/klu_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace tovek::numeric::klu {

namespace {

// Factored positions and entry indices are below 2^31 by the analysis's limit.
inline std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// A block of one column: its diagonal entry is the pivot, with no threshold and no scratch.
template <Scalar T>
Result<void> factor_singleton(const KluSymbolic& sym, const sparse::GeneralView<T>& a,
                              std::span<const double> row_scale,
                              std::span<const std::uint32_t> row_pos, std::size_t first,
                              BlockOut<T>& out) {
    const std::size_t c = sym.perm_c[first];
    out.reset(1, 0);
    out.pinv[0] = u32(first);
    out.lp.push_back(0);
    out.up.push_back(0);

    bool has_diag = false;
    T d{};
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
        const std::size_t i = a.row_idx[p];
        const std::uint32_t q = row_pos[i];
        if (q > first) return fail(pattern_mismatch());
        const T v = tovek::scale(a.values[p], row_scale[i]);
        if (q == first) {
            has_diag = true;
            d = v;
            out.slot_pairs.push_back({u32(p), u32(first)});
        } else {
            out.fi.push_back(q);
            out.fx.push_back(v);
            out.f_slots.push_back(u32(p));
        }
    }
    // A missing, zero or non-finite pivot cannot be divided by; a subnormal one can.
    if (!has_diag || tovek::is_zero(d) || !tovek::is_finite(d)) {
        return fail(TovekError::numerically_singular(c));
    }
    out.diag.push_back(d);
    out.fp.push_back(out.fi.size());
    return {};
}

// Depth-first search from the pivotal row r through the L columns computed so far. Marks every
// visited row with e, appends non-pivotal rows to the candidates in discovery order and pivotal
// rows to the reach in finishing order. Iterative: the path holds at most one row per level.
template <Scalar T>
void reach_from(std::uint32_t r, std::uint32_t e, KluScratch<T>& sc, const BlockOut<T>& out) {
    auto* rs = sc.row_state.data();
    const std::uint32_t* pruned = sc.pruned_end.data();
    std::uint32_t* stack = sc.stack.data();
    std::size_t* stack_pos = sc.stack_pos.data();
    const std::uint32_t* li = out.li.data();
    const std::size_t* lp = out.lp.data();
    // The scanned part of L column j: up to its pruned end, or whole when not pruned.
    auto scan_end = [&](std::uint32_t j) -> std::size_t {
        return pruned[j] != none ? std::size_t{pruned[j]} : lp[j + 1];
    };

    std::size_t depth = 0;
    stack[0] = r;
    stack_pos[0] = lp[rs[r].step];
    for (;;) {
        const std::uint32_t s = stack[depth];
        const std::size_t end = scan_end(rs[s].step);
        bool descended = false;
        while (stack_pos[depth] < end) {
            const std::uint32_t t = li[stack_pos[depth]++];
            if (rs[t].mark == e) continue;
            rs[t].mark = e;
            if (rs[t].step == none) {
                sc.candidates.push_back(t);
                continue;
            }
            ++depth;
            stack[depth] = t;
            stack_pos[depth] = lp[rs[t].step];
            descended = true;
            break;
        }
        if (descended) continue;
        sc.reach.push_back(s);
        if (depth == 0) return;
        --depth;
    }
}

template <Scalar T>
Result<void> factor_general(const KluSymbolic& sym, const sparse::GeneralView<T>& a,
                            double pivot_threshold, std::span<const double> row_scale,
                            std::span<const std::uint32_t> row_pos, std::size_t first,
                            std::size_t end, KluScratch<T>& sc, BlockOut<T>& out,
                            const std::atomic<bool>* interrupt) {
    const std::size_t size = end - first;
    TOVEK_CHECK(sc.capacity() >= size, "the scratch serves the whole block");
    auto* rs = sc.row_state.data();
    std::uint32_t* pruned = sc.pruned_end.data();
    T* x = sc.x.data();
    const std::size_t* cp = a.col_ptr.data();
    const std::size_t* rows = a.row_idx.data();
    const T* vals = a.values.data();

    // Preparation: only the block's share of the scratch is reset; x is already zero.
    for (std::size_t r = 0; r < size; ++r) {
        rs[r] = {0, none};
        pruned[r] = none;
    }
    std::size_t nnz = 0;
    for (std::size_t k = first; k < end; ++k) {
        const std::size_t c = sym.perm_c[k];
        nnz += cp[c + 1] - cp[c];
    }
    out.reset(size, nnz);

    // Diagonal candidates: column k's candidate row, and each row's column. Created at the first
    // off-diagonal pivot; until then the candidate of column k is row k.
    Vec<std::uint32_t> cand_of_col;
    Vec<std::uint32_t> col_of_row;

    for (std::size_t k = 0; k < size; ++k) {
        // A large block with much fill runs long: the caller's flag is polled every 256
        // columns, at a column start, where x is all zero.
        if (k % 256 == 255 && interrupt != nullptr && interrupt->load(std::memory_order_relaxed))
            return fail(TovekError::interrupted());
        const std::uint32_t e = u32(k + 1);
        const std::size_t c = sym.perm_c[first + k];
        const std::size_t p0 = cp[c];
        const std::size_t p1 = cp[c + 1];
        sc.reach.clear();
        sc.candidates.clear();

        // Reach: in-block rows of column c and everything reachable from its pivotal rows.
        for (std::size_t p = p0; p < p1; ++p) {
            const std::uint32_t q = row_pos[rows[p]];
            if (q < first) continue;  // above the block: an F entry
            if (q >= end) return fail(pattern_mismatch());
            const std::uint32_t r = q - u32(first);
            if (rs[r].mark == e) continue;
            rs[r].mark = e;
            if (rs[r].step == none) sc.candidates.push_back(r);
            else reach_from(r, e, sc, out);
        }

        // Scatter the scaled column: F entries to the output, in-block entries into x.
        for (std::size_t p = p0; p < p1; ++p) {
            const std::size_t i = rows[p];
            const std::uint32_t q = row_pos[i];
            const T v = tovek::scale(vals[p], row_scale[i]);
            if (q < first) {
                out.fi.push_back(q);
                out.fx.push_back(v);
                out.f_slots.push_back(u32(p));
            } else {
                x[q - first] = v;
                out.slot_pairs.push_back({u32(p), q - u32(first)});
            }
        }

        // Sparse triangular solve in topological order (reverse finishing order):
        // U(j, k) = x_j, then x_i = x_i + L(i, j) × (0 − x_j) over the whole L column j.
        {
            const std::uint32_t* li = out.li.data();
            const T* lx = out.lx.data();
            const std::size_t* lp = out.lp.data();
            for (std::size_t t = sc.reach.size(); t-- > 0;) {
                const std::uint32_t s = sc.reach[t];
                const std::uint32_t j = rs[s].step;
                const T xj = x[s];
                x[s] = T{};
                out.ui.push_back(j);
                out.ux.push_back(xj);
                const T minus_xj = tovek::neg(xj);
                for (std::size_t p = lp[j]; p < lp[j + 1]; ++p) {
                    x[li[p]] = tovek::add(x[li[p]], tovek::mul(lx[p], minus_xj));
                }
            }
        }

        // Pivot search: the first candidate of strictly largest magnitude (NaN never wins).
        std::uint32_t best = none;
        double best_mag = 0.0;
        for (const std::uint32_t r : sc.candidates) {
            const double m = tovek::magnitude(x[r]);
            if (m > best_mag) {
                best = r;
                best_mag = m;
            }
        }
        if (best == none || std::isinf(best_mag)) {
            // Nothing to divide by, or a pivot that would turn the column into zeros and NaNs.
            // x goes back to zero, so a scratch is all zero between blocks whatever happened.
            for (const std::uint32_t r : sc.candidates) x[r] = T{};
            return fail(TovekError::numerically_singular(c));
        }

        // Diagonal preference: keep the diagonal candidate when it was reached, is nonzero and
        // holds at least pivot_threshold × the best magnitude (NaN fails both tests).
        const std::uint32_t d = cand_of_col.empty() ? u32(k) : cand_of_col[k];
        std::uint32_t piv = best;
        if (rs[d].mark == e && rs[d].step == none) {
            const double md = tovek::magnitude(x[d]);
            if (md > 0.0 && md >= pivot_threshold * best_mag) piv = d;
        }
        if (piv != d && best != d) {
            // The best row is taken from the column it was paired with; that column takes d.
            if (cand_of_col.empty()) {
                cand_of_col.resize(size);
                col_of_row.resize(size);
                for (std::size_t i = 0; i < size; ++i) cand_of_col[i] = col_of_row[i] = u32(i);
            }
            const std::uint32_t c2 = col_of_row[best];
            if (c2 != none) {
                cand_of_col[c2] = d;
                col_of_row[d] = c2;
            }
            col_of_row[best] = none;
        }

        // Store the pivot and L(:, k) = x / pivot, returning x to zero.
        const T pv = x[piv];
        x[piv] = T{};
        rs[piv].step = u32(k);
        out.diag.push_back(pv);
        for (const std::uint32_t r : sc.candidates) {
            if (r == piv) continue;
            out.li.push_back(r);
            out.lx.push_back(tovek::div(x[r], pv));
            x[r] = T{};
        }
        // Pruned ends are 32-bit positions in li, with none reserved.
        TOVEK_CHECK(out.li.size() < none, "a block's L part stays below 2^32 - 1 entries");
        out.lp.push_back(out.li.size());
        out.up.push_back(out.ui.size());
        out.fp.push_back(out.fi.size());

        // Symmetric pruning: an unpruned L column j with U(j, k) that holds the pivot row moves
        // its pivotal rows to the front (stable among themselves) and is scanned up to there.
        for (std::size_t pu = out.up[k]; pu < out.up[k + 1]; ++pu) {
            const std::uint32_t j = out.ui[pu];
            if (pruned[j] != none) continue;
            const std::size_t lo = out.lp[j];
            const std::size_t hi = out.lp[j + 1];
            std::uint32_t* li = out.li.data();
            bool holds_pivot = false;
            for (std::size_t p = lo; p < hi; ++p) holds_pivot |= li[p] == piv;
            if (!holds_pivot) continue;
            T* lx = out.lx.data();
            std::size_t w = lo;
            for (std::size_t p = lo; p < hi; ++p) {
                if (rs[li[p]].step != none) {
                    std::swap(li[p], li[w]);
                    std::swap(lx[p], lx[w]);
                    ++w;
                }
            }
            pruned[j] = u32(w);
        }
    }

    // Finish: rows to factored positions first + step.
    for (std::size_t r = 0; r < size; ++r) {
        TOVEK_ASSERT(rs[r].step != none, "every row of a factored block is pivotal");
        out.pinv[r] = u32(first) + rs[r].step;
    }
    for (std::uint32_t& r : out.li) r = out.pinv[r];
    for (std::uint32_t& j : out.ui) j += u32(first);
    for (SlotPair& sp : out.slot_pairs) sp.row = out.pinv[sp.row];
    return {};
}

}  // namespace

template <Scalar T>
std::optional<std::size_t> row_scale_inv_into(const sparse::GeneralView<T>& a, bool row_scaling,
                                              Vec<double>& out) {
    // `suspect` is set by every NaN or infinite value in the same pass, without a branch; it
    // may also be set by a complex value whose finite parts overflow the magnitude, so only a
    // set flag pays for the exact search of the first non-finite value.
    constexpr double huge = std::numeric_limits<double>::max();
    bool suspect = false;
    out.assign(a.n, 0.0);
    if (row_scaling) {
        // Strict comparison: a NaN magnitude never enters the maximum.
        for (std::size_t p = 0; p < a.values.size(); ++p) {
            const double m = tovek::magnitude(a.values[p]);
            suspect |= !(m <= huge);
            double& mx = out[a.row_idx[p]];
            if (m > mx) mx = m;
        }
    } else {
        for (const T v : a.values) suspect |= !tovek::is_finite(v);
    }
    // Only a positive normal maximum is inverted: the reciprocal of a subnormal can overflow to
    // infinity and would make a regular row look singular.
    for (double& v : out) v = std::isnormal(v) ? 1.0 / v : 1.0;
    if (!suspect) return std::nullopt;
    const auto bad = std::find_if(a.values.begin(), a.values.end(),
                                  [](T v) { return !tovek::is_finite(v); });
    if (bad == a.values.end()) return std::nullopt;
    // Entries are stored column by column: the first non-finite value lies in the lowest such
    // column, the last column whose start is at or before it.
    const auto p = static_cast<std::uint64_t>(bad - a.values.begin());
    const auto next = std::upper_bound(a.col_ptr.begin(), a.col_ptr.end(), p);
    return static_cast<std::size_t>(next - a.col_ptr.begin()) - 1;
}

template <Scalar T>
KluScratch<T>::KluScratch(std::size_t m)
    : row_state(m, RowState{0, none}),
      pruned_end(m, none),
      x(m, T{}),
      stack(m, 0),
      stack_pos(m, 0) {
    reach.reserve(m);
    candidates.reserve(m);
}

template <Scalar T>
void BlockOut<T>::reset(std::size_t size, std::size_t nnz) {
    pinv.assign(size, none);
    lp.clear();
    li.clear();
    lx.clear();
    up.clear();
    ui.clear();
    ux.clear();
    diag.clear();
    fp.clear();
    fi.clear();
    fx.clear();
    f_slots.clear();
    slot_pairs.clear();
    li.reserve(4 * nnz);
    lx.reserve(4 * nnz);
    ui.reserve(2 * nnz);
    ux.reserve(2 * nnz);
    diag.reserve(size);
    slot_pairs.reserve(nnz);
    // The pointer lists get one entry per column: reserving them keeps the column loop free of
    // reallocation.
    lp.reserve(size + 1);
    up.reserve(size + 1);
    fp.reserve(size + 1);
    lp.push_back(0);
    up.push_back(0);
    fp.push_back(0);
}

template <Scalar T>
Result<void> factor_block(const KluSymbolic& sym, const sparse::GeneralView<T>& a,
                          const KluSettings& settings, std::span<const double> row_scale,
                          std::span<const std::uint32_t> row_pos, std::size_t first,
                          std::size_t end, KluScratch<T>& scratch, BlockOut<T>& out) {
    TOVEK_ASSERT(first <= end && end <= sym.perm_c.size(), "the block lies inside the analysis");
    switch (end - first) {
        case 0:
            out.reset(0, 0);
            return {};
        case 1:
            return factor_singleton(sym, a, row_scale, row_pos, first, out);
        default:
            return factor_general(sym, a, settings.pivot_threshold, row_scale, row_pos, first,
                                  end, scratch, out, settings.interrupt.get());
    }
}

TOVEK_INSTANTIATE_SCALARS(struct KluScratch)
TOVEK_INSTANTIATE_SCALARS(struct BlockOut)

#define TOVEK_INSTANTIATE(T)                                                              \
    template std::optional<std::size_t> row_scale_inv_into(const sparse::GeneralView<T>&, \
        bool, Vec<double>&);                                                                \
    template Result<void> factor_block(const KluSymbolic&, const sparse::GeneralView<T>&,  \
        const KluSettings&, std::span<const double>, std::span<const std::uint32_t>,      \
        std::size_t, std::size_t, KluScratch<T>&, BlockOut<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::klu
