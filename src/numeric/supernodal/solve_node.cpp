// The node steps of the solve-plan sweeps and the diagonal solve of an L D L^T factor.
//
// Forward step of node s (columns first .. first + ncols − 1, panel L):
//   x1 ← L11⁻¹ x1 (column by column: x_c scaled, then x_i −= L(i, c)·x_c for i > c);
//   y  = L21 x1, each y_j summed from zero in increasing column order;
//   delivery: row with a slot: buf[slot] += y_j; row without: x[row] −= y_j.
// Backward step: g = x at the off-diagonal rows; for c = ncols − 1 .. 0:
//   σ = dot4(L21(:, c), g) + Σ_{i > c} L(i, c)·x_i (in-block terms one at a time, ascending);
//   x_c = (x_c − σ)·d_c.
// The block forms give every right-hand side the bits of the single form.

#include <algorithm>

#include "numeric/supernodal/solve_plan.hpp"
#include "numeric/supernodal/sweep_kernels.hpp"
#include "numeric/supernodal/sweep_kernels_detail.hpp"

namespace tovek::numeric::supernodal {

namespace {

using u64 = std::uint64_t;

// Returns an empty span when `inv` is shorter than the node's column range, as with a unit factor,
// whose `inv_diag` is left empty. An empty span's data() is null, which `bwd_node_block` uses as
// its test for "no scaling".
template <Scalar T>
std::span<const T> inv_slice(const Vec<T>& inv, u64 first, u64 ncols) {
    if (inv.size() < first + ncols) return {};
    return std::span<const T>(inv).subspan(first, ncols);
}

}  // namespace

template <Scalar T>
NodeView<T> SolvePlan<T>::node(std::uint32_t s) const {
    TOVEK_ASSERT(s + 1u < col_ptr.size() && val_off[s + 1] <= values.size(), "a node of the plan");
    const u64 first = col_ptr[s];
    const u64 ncols = col_ptr[s + 1] - first;
    const u64 nrows = row_off[s + 1] - row_off[s];
    // The fifth field is the leading dimension, ncols + nrows: panels are stored by columns, so
    // L(i, c) sits at c·ld + i, with the off-diagonal rows after the ncols block rows. With ncols
    // = 3 and nrows = 2, ld is 5 and the off-diagonal part of column 1 starts at entry 8.
    return {first, ncols, row_off[s], nrows, ncols + nrows,
            std::span<const T>(values).subspan(val_off[s], val_off[s + 1] - val_off[s])};
}

// Nodes must run children first: the columns of s have to hold every descendant's update before
// they are solved. `y` is scratch, and `buf` is indexed by the plan's slots, not by row numbers.
template <Scalar T>
void SolvePlan<T>::fwd_node(std::uint32_t s, std::span<T> x, std::span<T> buf, Vec<T>& y) const {
    const NodeView<T> v = node(s);
    T* xb = x.data() + v.first;
    const T* inv = inv_diag.empty() ? nullptr : inv_diag.data() + v.first;
    for (u64 c = 0; c < v.ncols; ++c) {
        // Scaling comes before the updates because they need the final x_c. With L11 = [2 0; 4 5],
        // reciprocals (0.5, 0.2) and x = (6, 22): x_0 = 3, then x_1 = 22 − 4·3 = 10, scaled to 2.
        if (inv) xb[c] = mul(xb[c], inv[c]);
        const T xc = xb[c];
        const T* col = v.values.data() + c * v.ld;
        for (u64 i = c + 1; i < v.ncols; ++i) xb[i] = sub(xb[i], mul(col[i], xc));
    }
    if (v.nrows == 0) return;
    panel_products(y, v.values, v.ld, v.ncols, v.nrows, std::span<const T>(xb, v.ncols), 1,
                   v.ncols);
    const std::uint32_t* r = rows.data() + v.row_start;
    const std::uint32_t* sl = slot.data() + v.row_start;
    for (u64 j = 0; j < v.nrows; ++j) {
        // A slot is absent when the row's column belongs to the same leaf subtree, or everywhere
        // in the sequential fallback; such rows are updated in x directly. The signs differ
        // because `buf` collects the positive sum, which still has to be subtracted from x.
        if (sl[j] == absent32) x[r[j]] = sub(x[r[j]], y[j]);
        else buf[sl[j]] = add(buf[sl[j]], y[j]);
    }
}

// Here x, `buf` and `y` hold the nrhs values of a row side by side: right-hand side k of row i is
// at i·nrhs + k, so with nrhs = 3 row 4 starts at entry 12.
template <Scalar T>
void SolvePlan<T>::fwd_node_block(std::uint32_t s, std::uint64_t nrhs, std::span<T> x,
                                  std::span<T> buf, Vec<T>& y) const {
    TOVEK_ASSERT(nrhs >= 1, "a block holds at least one right-hand side");
    const NodeView<T> v = node(s);
    const std::span<T> own = x.subspan(v.first * nrhs, v.ncols * nrhs);
    tri_rows<T>(own, v.values, inv_slice(inv_diag, v.first, v.ncols), v.ld, nrhs, 0, v.ncols);
    if (v.nrows == 0) return;
    panel_products(y, v.values, v.ld, v.ncols, v.nrows, std::span<const T>(own), nrhs, v.ncols);
    for (u64 j = 0; j < v.nrows; ++j) {
        const std::uint32_t t = slot[v.row_start + j];
        const T* yj = y.data() + j * nrhs;
        T* dst = t == absent32 ? x.data() + u64{rows[v.row_start + j]} * nrhs
                               : buf.data() + u64{t} * nrhs;
        if (t == absent32)
            for (u64 k = 0; k < nrhs; ++k) dst[k] = sub(dst[k], yj[k]);
        else
            for (u64 k = 0; k < nrhs; ++k) dst[k] = add(dst[k], yj[k]);
    }
}

// The reverse order of the forward sweep applies: the ancestors owning the off-diagonal rows must
// already be solved. Only the node's own columns of x are written, so the values gathered in `g`
// stay valid through the whole column loop.
template <Scalar T>
void SolvePlan<T>::bwd_node(std::uint32_t s, std::span<T> x, Vec<T>& g) const {
    const NodeView<T> v = node(s);
    g.clear();
    g.resize(v.nrows);
    for (u64 j = 0; j < v.nrows; ++j) g[j] = x[rows[v.row_start + j]];
    T* xb = x.data() + v.first;
    const T* inv = inv_diag.empty() ? nullptr : inv_diag.data() + v.first;
    // Descending order makes every x_i with i > c final before column c reads it. With L11 = [2 0;
    // 4 5], reciprocals (0.5, 0.2) and x = (14, 10): x_1 = 2, then x_0 = (14 − 4·2)·0.5 = 3.
    for (u64 c = v.ncols; c-- > 0;) {
        const T* col = v.values.data() + c * v.ld;
        T sigma = dot4<T>(std::span<const T>(col + v.ncols, v.nrows), std::span<const T>(g));
        for (u64 i = c + 1; i < v.ncols; ++i) sigma = add(sigma, mul(col[i], xb[i]));
        xb[c] = sub(xb[c], sigma);
        // The transposed solve scales last, after the subtraction, whereas `fwd_node` scales
        // first.
        if (inv) xb[c] = mul(xb[c], inv[c]);
    }
}

template <Scalar T>
void SolvePlan<T>::bwd_node_block(std::uint32_t s, std::uint64_t nrhs, std::span<T> x,
                                  Vec<T>& g) const {
    const NodeView<T> v = node(s);
    g.clear();
    // Zero right-hand sides are accepted here and leave x untouched, while `fwd_node_block`
    // asserts at least one.
    if (nrhs == 0) return;
    g.resize(v.nrows * nrhs);
    for (u64 j = 0; j < v.nrows; ++j) {
        const T* src = x.data() + u64{rows[v.row_start + j]} * nrhs;
        std::copy(src, src + nrhs, g.data() + j * nrhs);
    }
    T* xb = x.data() + v.first * nrhs;
    const T* inv = inv_slice(inv_diag, v.first, v.ncols).data();
    // Per group of four right-hand sides and per column: the off-diagonal sum in dot4 order,
    // then the in-block terms one at a time, then the subtraction and the scaling.
    detail::for_groups(nrhs, [&]<int W>(u64 k0) {
        // Right-hand sides don't depend on each other, so each group completes its full column
        // sweep before the next one starts.
        for (u64 c = v.ncols; c-- > 0;) {
            const T* col = v.values.data() + c * v.ld;
            T sg[W];
            // `g` is read with stride nrhs from offset k0: with nrhs = 6 and k0 = 4, the group's
            // values for off-diagonal row 1 start at entry 10.
            detail::dot4_group<T, W>(col + v.ncols, v.nrows, g.data() + k0, nrhs, sg);
            for (u64 i = c + 1; i < v.ncols; ++i) {
                const T* xi = xb + i * nrhs + k0;
                for (int k = 0; k < W; ++k) sg[k] = add(sg[k], mul(col[i], xi[k]));
            }
            T* xc = xb + c * nrhs + k0;
            for (int k = 0; k < W; ++k) xc[k] = sub(xc[k], sg[k]);
            if (inv)
                for (int k = 0; k < W; ++k) xc[k] = mul(xc[k], inv[c]);
        }
    });
}

// Solves D·x = b in place, walking the 1x1 and 2x2 blocks from the top. A singular block stops the
// walk with a rank-deficient error, and the rows before it have then already been overwritten.
template <Scalar T>
Result<void> solve_diagonal(const ldlt::LdltPivots<T>& pivots, std::span<T> x,
                            std::uint64_t nrhs) {
    const u64 n = pivots.n;
    TOVEK_CHECK(pivots.diag.size() >= n && pivots.two_by_two.size() >= n &&
                    x.size() >= n * nrhs,
                "the pivot record and the right-hand sides cover n positions");
    for (u64 i = 0; i < n;) {
        if (!pivots.two_by_two[i]) {
            const T d = pivots.diag[i];
            // Tested even when nrhs is 0, so a singular D is reported without any right-hand side.
            if (is_zero(d)) return fail(TovekError::rank_deficient());
            if (nrhs > 0) {
                const T r = detail::reciprocal(d);
                T* xi = x.data() + i * nrhs;
                for (u64 k = 0; k < nrhs; ++k) xi[k] = mul(xi[k], r);
            }
            i += 1;
            continue;
        }
        // A 2x2 block also uses position i + 1, so one flagged at the last position would read
        // past D.
        TOVEK_CHECK(i + 1 < n && pivots.offdiag.size() > i, "a 2x2 block lies inside D");
        const T d11 = pivots.diag[i], d21 = pivots.offdiag[i], d22 = pivots.diag[i + 1];
        // The block is symmetric, so its inverse is [d22 −d21; −d21 d11] / det. With d11 = 2, d21
        // = 1, d22 = 3 and b = (5, 10): det = 5, x1 = (15 − 10)/5 = 1 and x2 = (20 − 5)/5 = 3.
        const T det = sub(mul(d11, d22), mul(d21, d21));
        if (is_zero(det)) return fail(TovekError::rank_deficient());
        if (nrhs > 0) {
            const T r = detail::reciprocal(det);
            T* x1 = x.data() + i * nrhs;
            T* x2 = x1 + nrhs;
            for (u64 k = 0; k < nrhs; ++k) {
                // Both old values are copied first, because x2 still needs `a` after x1[k] has
                // been overwritten.
                const T a = x1[k], b = x2[k];
                x1[k] = mul(sub(mul(d22, a), mul(d21, b)), r);
                x2[k] = mul(sub(mul(d11, b), mul(d21, a)), r);
            }
        }
        // Skips the block's second position, whose own `two_by_two` entry is therefore never read.
        i += 2;
    }
    return {};
}

// The templates are defined in this source file, so other translation units link against these
// explicit instantiations; a changed signature must be changed here too.
#define TOVEK_NODE_STEPS(T)                                                                      \
    template NodeView<T> SolvePlan<T>::node(std::uint32_t) const;                                \
    template void SolvePlan<T>::fwd_node(std::uint32_t, std::span<T>, std::span<T>, Vec<T>&)     \
        const;                                                                                   \
    template void SolvePlan<T>::fwd_node_block(std::uint32_t, std::uint64_t, std::span<T>,       \
                                               std::span<T>, Vec<T>&) const;                     \
    template void SolvePlan<T>::bwd_node(std::uint32_t, std::span<T>, Vec<T>&) const;            \
    template void SolvePlan<T>::bwd_node_block(std::uint32_t, std::uint64_t, std::span<T>,       \
                                               Vec<T>&) const;                                   \
    template Result<void> solve_diagonal<T>(const ldlt::LdltPivots<T>&, std::span<T>,            \
                                            std::uint64_t);
TOVEK_FOR_EACH_SCALAR(TOVEK_NODE_STEPS)
#undef TOVEK_NODE_STEPS

}  // namespace tovek::numeric::supernodal
