// The dense sweep kernels. Each loop nest is written once for a group of W ≤ 4 adjacent
// right-hand sides (W a compile-time width, so the innermost loops have no per-value tests)
// and walks the panel column by column, so every column is read contiguously. Within a group
// each value keeps the operation order stated in the header; the width and the grouping only
// interleave work on different values.

#include "numeric/supernodal/sweep_kernels.hpp"

#include "numeric/supernodal/sweep_kernels_detail.hpp"

#include <algorithm>

#include "error.hpp"
#include "parallel/loops.hpp"

namespace tovek::numeric::supernodal {

namespace {

using u64 = std::uint64_t;
using detail::dot4_group;
using detail::for_groups;
using detail::run_group;

// Forward triangle of rows c0 .. c1 − 1 for right-hand sides k0 .. k0 + W − 1, by columns:
// row r receives its products in increasing column order and is scaled when its own column
// comes up, before any later row uses it: the order of `tri_rows`.
template <Scalar T, int W>
void tri_forward_group(T* x, u64 nrhs, const T* values, std::span<const T> inv, u64 ld, u64 c0,
                       u64 c1, u64 k0) {
    // When column c comes up, row c has already taken the products of columns c0 .. c − 1, so its
    // value is final once scaled. Products of columns before c0 are not formed here, so x must
    // already contain them. With c0 = 0 and c1 = 3, column 0 updates rows 1 and 2, column 1
    // updates row 2, and column 2 is only scaled.
    for (u64 c = c0; c < c1; ++c) {
        T* xc = x + c * nrhs + k0;
        // Columns at or past the end of inv have a unit diagonal and skip the scaling; an empty
        // span skips it for all of them.
        if (c < inv.size()) {
            const T d = inv[c];
            for (int k = 0; k < W; ++k) xc[k] = mul(xc[k], d);
        }
        // The solved values are copied to locals because xr has the same type as xc: without the
        // copy the compiler would have to allow for each store changing them. Rows r > c never
        // overlap row c, so the copy stays current.
        T v[W];
        for (int k = 0; k < W; ++k) v[k] = xc[k];
        const T* col = values + c * ld;
        for (u64 r = c + 1; r < c1; ++r) {
            const T l = col[r];
            T* xr = x + r * nrhs + k0;
            for (int k = 0; k < W; ++k) xr[k] = sub(xr[k], mul(l, v[k]));
        }
    }
}

// Backward triangle of rows c1 − 1 down to c0 for right-hand sides k0 .. k0 + W − 1.
template <Scalar T, int W>
void tri_backward_group(T* x, T* acc, u64 nrhs, u64 c0, u64 c1, const T* values, u64 ld,
                        const T* d, u64 k0) {
    // The test compares before it decrements, so J runs from c1 − 1 down to c0 inclusive and the
    // unsigned counter also stops correctly at c0 = 0.
    for (u64 J = c1; J-- > c0;) {
        T s[W];
        // Rows J + 1 .. c1 − 1 are already solved when J is reached. For c1 = 5 and J = 1 the sum
        // takes the three entries L(2..4, 1); for J = c1 − 1 the length is 0 and s is zero.
        dot4_group<T, W>(values + J * ld + J + 1, c1 - 1 - J, x + (J + 1) * nrhs + k0, nrhs, s);
        T* a = acc + J * nrhs + k0;
        T* xj = x + J * nrhs + k0;
        for (int k = 0; k < W; ++k) {
            // acc is read before it is written, so it must come in holding zeros or the sums
            // already gathered for this row. The total is formed there first and subtracted from x
            // once; subtracting the two parts separately could round differently.
            a[k] = add(a[k], s[k]);
            xj[k] = sub(xj[k], a[k]);
        }
        // Scaling comes after the subtraction, giving (x − acc)·d. J is the panel's own column
        // number, so d is indexed from column 0 and not from c0.
        if (d)
            for (int k = 0; k < W; ++k) xj[k] = mul(xj[k], d[J]);
    }
}

// A tile of at most 128 rows: sums from zero over the columns, then out −= sum once.
constexpr u64 tile_rows = 128;

template <Scalar T, int W>
void panel_tiles_group(T* out, u64 rows, const T* values, u64 ld, u64 row0, const T* x,
                       u64 nrhs, u64 lo, u64 hi, u64 k0) {
    // 300 rows give tiles of 128, 128 and 44. A row's sum depends on no other row, so the place of
    // the cuts does not affect the result.
    for (u64 i0 = 0; i0 < rows; i0 += tile_rows) {
        const u64 m = std::min(tile_rows, rows - i0);
        // Zeroed afresh for each tile, since the sums must not carry over to the next 128 rows. A
        // short last tile uses only the first m rows.
        T s[tile_rows][W] = {};
        for (u64 c = lo; c < hi; ++c) {
            const T* col = values + c * ld + row0 + i0;
            T xc[W];
            for (int k = 0; k < W; ++k) xc[k] = x[c * nrhs + k0 + k];
            for (u64 i = 0; i < m; ++i)
                for (int k = 0; k < W; ++k) s[i][k] = add(s[i][k], mul(col[i], xc[k]));
        }
        // Subtraction waits until every column has been summed. Subtracting each product from out
        // directly would change the rounding and break the stated operation order.
        for (u64 i = 0; i < m; ++i) {
            T* o = out + (i0 + i) * nrhs + k0;
            for (int k = 0; k < W; ++k) o[k] = sub(o[k], s[i][k]);
        }
    }
}

}  // namespace

template <Scalar T>
T dot4(std::span<const T> a, std::span<const T> b) {
    // Only the length of a sets the number of terms; extra values in b are ignored.
    TOVEK_ASSERT(b.size() >= a.size(), "dot4 reads as many values of b as of a");
    T s[1];
    dot4_group<T, 1>(a.data(), a.size(), b.data(), 1, s);
    return s[0];
}

template <Scalar T>
void panel_tiles(std::span<T> out, std::span<const T> values, std::uint64_t ld,
                 std::uint64_t row0, std::span<const T> x, std::uint64_t nrhs,
                 std::uint64_t col_lo, std::uint64_t col_hi) {
    // Tested first because the row count below divides by nrhs.
    if (nrhs == 0) return;
    const u64 rows = out.size() / nrhs;
    if (rows == 0) return;
    // The bound is one past the last entry read: ld = 10, col_hi = 3, row0 = 4 and rows = 6 need
    // 2·10 + 4 + 6 = 30 values. An empty column range passes at once, which also keeps col_hi − 1
    // from wrapping at 0.
    TOVEK_ASSERT(col_lo >= col_hi || (col_hi - 1) * ld + row0 + rows <= values.size(),
                 "the tile lies inside the panel");
    TOVEK_ASSERT(col_lo >= col_hi || x.size() >= col_hi * nrhs, "x holds the solved rows");
    for_groups(nrhs, [&]<int W>(u64 k0) {
        panel_tiles_group<T, W>(out.data(), rows, values.data(), ld, row0, x.data(), nrhs, col_lo,
                                col_hi, k0);
    });
}

template <Scalar T>
void tri_rows(std::span<T> x, std::span<const T> values, std::span<const T> inv_diag,
              std::uint64_t ld, std::uint64_t nrhs, std::uint64_t col_lo, std::uint64_t col_hi) {
    // Leaving on an empty range also guarantees col_hi ≥ 1 for the col_hi − 1 below.
    if (nrhs == 0 || col_lo >= col_hi) return;
    TOVEK_ASSERT(x.size() >= col_hi * nrhs, "x holds the rows solved");
    TOVEK_ASSERT((col_hi - 1) * ld + col_hi <= values.size(), "the triangle lies in the panel");
    if (nrhs == 1) {
        // One right-hand side: the same column loop over adjacent values, which vectorises.
        T* xs = x.data();
        for (u64 c = col_lo; c < col_hi; ++c) {
            // Scaling must precede the read of v, because the rows below need the solved value and
            // not the partly reduced one.
            if (c < inv_diag.size()) xs[c] = mul(xs[c], inv_diag[c]);
            const T v = xs[c];
            const T* col = values.data() + c * ld;
            for (u64 r = c + 1; r < col_hi; ++r) xs[r] = sub(xs[r], mul(col[r], v));
        }
        return;
    }
    for_groups(nrhs, [&]<int W>(u64 k0) {
        tri_forward_group<T, W>(x.data(), nrhs, values.data(), inv_diag, ld, col_lo, col_hi, k0);
    });
}

template <Scalar T>
void tri_forward_split(std::span<T> x, std::uint64_t nrhs, std::span<const T> values,
                       std::span<const T> inv_diag, std::uint64_t ld, std::uint64_t c0,
                       std::uint64_t c1) {
    if (c0 >= c1) return;
    TOVEK_CHECK(x.size() >= c1 * nrhs && (c1 - 1) * ld + c1 <= values.size(),
                "the split triangle lies inside its buffers");
    // Rounds up without forming nrhs + 3, which could overflow. For nrhs = 10 this gives 3 groups,
    // starting at 0, 4 and 8 with widths 4, 4 and 2; nrhs = 0 gives none.
    const u64 groups = nrhs / 4 + (nrhs % 4 != 0);
    // Tasks visit the same rows of x but write different right-hand sides k, and they only read
    // values and inv_diag, so they need no locking or order among themselves.
    parallel::for_each(groups, 1, [&](std::size_t g) {
        run_group(nrhs, g, [&]<int W>(u64 k0) {
            tri_forward_group<T, W>(x.data(), nrhs, values.data(), inv_diag, ld, c0, c1, k0);
        });
    });
}

template <Scalar T>
void tri_backward_rows(std::span<T> x, std::span<T> acc, std::uint64_t nrhs, std::uint64_t c0,
                       std::uint64_t c1, std::span<const T> values, std::uint64_t ld,
                       std::optional<std::span<const T>> d) {
    if (c0 >= c1) return;
    // Both x and acc are indexed by absolute row, so they must reach back to row 0 even when c0 >
    // 0.
    TOVEK_CHECK(x.size() >= c1 * nrhs && acc.size() >= c1 * nrhs &&
                    (c1 - 1) * ld + c1 <= values.size() && (!d || d->size() >= c1),
                "the backward triangle lies inside its buffers");
    // A d that is present holds at least c1 > 0 values here, so a null pointer marks only the
    // absent case, where scaling is skipped.
    const T* dp = d ? d->data() : nullptr;
    for_groups(nrhs, [&]<int W>(u64 k0) {
        tri_backward_group<T, W>(x.data(), acc.data(), nrhs, c0, c1, values.data(), ld, dp, k0);
    });
}

template <Scalar T>
void tri_backward_split(std::span<T> x, std::span<T> acc, std::uint64_t nrhs, std::uint64_t c0,
                        std::uint64_t c1, std::span<const T> values, std::uint64_t ld,
                        std::optional<std::span<const T>> d) {
    if (c0 >= c1) return;
    TOVEK_CHECK(x.size() >= c1 * nrhs && acc.size() >= c1 * nrhs &&
                    (c1 - 1) * ld + c1 <= values.size() && (!d || d->size() >= c1),
                "the backward triangle lies inside its buffers");
    const T* dp = d ? d->data() : nullptr;
    const u64 groups = nrhs / 4 + (nrhs % 4 != 0);
    // Each task owns its right-hand sides in acc as well as in x, so the running sums are never
    // shared between tasks.
    parallel::for_each(groups, 1, [&](std::size_t g) {
        run_group(nrhs, g, [&]<int W>(u64 k0) {
            tri_backward_group<T, W>(x.data(), acc.data(), nrhs, c0, c1, values.data(), ld, dp,
                                     k0);
        });
    });
}

template <Scalar T>
void column_sums(std::span<T> acc, std::uint64_t c_lo, std::span<const T> values,
                 std::uint64_t ld, std::span<const T> x, std::uint64_t nrhs,
                 std::uint64_t row_lo, std::uint64_t row_hi) {
    if (nrhs == 0) return;
    const u64 cols = acc.size() / nrhs;
    TOVEK_ASSERT(x.size() >= row_hi * nrhs, "x holds the rows summed");
    if (nrhs == 1) {
        // Requires row_lo ≤ row_hi, as the length is an unsigned difference.
        const std::span<const T> xs = x.subspan(row_lo, row_hi - row_lo);
        for (u64 j = 0; j < cols; ++j)
            acc[j] = dot4<T>(values.subspan((c_lo + j) * ld + row_lo, row_hi - row_lo), xs);
        return;
    }
    // The four partial sums count from row_lo, not from row 0. Rows 2 .. 8 are seven terms: rows 2
    // to 5 go one to each partial sum, then rows 6 to 8 are added singly. Moving row_lo therefore
    // changes the rounding.
    for (u64 j = 0; j < cols; ++j) {
        const T* col = values.data() + (c_lo + j) * ld + row_lo;
        for_groups(nrhs, [&]<int W>(u64 k0) {
            T s[W];
            dot4_group<T, W>(col, row_hi - row_lo, x.data() + row_lo * nrhs + k0, nrhs, s);
            for (int k = 0; k < W; ++k) acc[j * nrhs + k0 + k] = s[k];
        });
    }
}

template <Scalar T>
void panel_products(Vec<T>& y, std::span<const T> values, std::uint64_t ld, std::uint64_t row0,
                    std::uint64_t nrows, std::span<const T> x, std::uint64_t nrhs,
                    std::uint64_t ncols) {
    // Clearing first makes resize fill every element with zero; resize alone would keep old values
    // in a reused buffer. With ncols = 0 those zeros are the result.
    y.clear();
    y.resize(nrows * nrhs, T{});
    if (nrows == 0 || nrhs == 0) return;
    T* yp = y.data();
    if (nrhs == 1) {
        // One right-hand side: a plain column axpy the compiler can vectorise.
        for (u64 c = 0; c < ncols; ++c) {
            const T* col = values.data() + c * ld + row0;
            const T xc = x[c];
            for (u64 j = 0; j < nrows; ++j) yp[j] = add(yp[j], mul(col[j], xc));
        }
        return;
    }
    // Several right-hand sides: one pass over the panel, each row's nrhs sums adjacent.
    for (u64 c = 0; c < ncols; ++c) {
        const T* col = values.data() + c * ld + row0;
        const T* xc = x.data() + c * nrhs;
        for (u64 j = 0; j < nrows; ++j) {
            const T l = col[j];
            T* yr = yp + j * nrhs;
            // k lives outside both loops so that the tail resumes where the blocks of four stop:
            // nrhs = 6 handles 0 .. 3 in one block, then 4 and 5 singly.
            u64 k = 0;
            for (; k + 4 <= nrhs; k += 4)  // fixed-width body the compiler unrolls
                for (u64 q = 0; q < 4; ++q) yr[k + q] = add(yr[k + q], mul(l, xc[k + q]));
            for (; k < nrhs; ++k) yr[k] = add(yr[k], mul(l, xc[k]));
        }
    }
}

// The header only declares these templates, so other translation units link against the
// instantiations listed here. A new kernel, or a changed signature, needs a matching entry.
#define TOVEK_SWEEP_KERNELS(T)                                                                   \
    template T dot4<T>(std::span<const T>, std::span<const T>);                                  \
    template void panel_tiles<T>(std::span<T>, std::span<const T>, std::uint64_t, std::uint64_t, \
                                 std::span<const T>, std::uint64_t, std::uint64_t,                \
                                 std::uint64_t);                                                  \
    template void tri_rows<T>(std::span<T>, std::span<const T>, std::span<const T>,              \
                              std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);       \
    template void tri_forward_split<T>(std::span<T>, std::uint64_t, std::span<const T>,          \
                                       std::span<const T>, std::uint64_t, std::uint64_t,         \
                                       std::uint64_t);                                            \
    template void tri_backward_rows<T>(std::span<T>, std::span<T>, std::uint64_t, std::uint64_t, \
                                       std::uint64_t, std::span<const T>, std::uint64_t,         \
                                       std::optional<std::span<const T>>);                       \
    template void tri_backward_split<T>(std::span<T>, std::span<T>, std::uint64_t,               \
                                        std::uint64_t, std::uint64_t, std::span<const T>,        \
                                        std::uint64_t, std::optional<std::span<const T>>);       \
    template void column_sums<T>(std::span<T>, std::uint64_t, std::span<const T>, std::uint64_t, \
                                 std::span<const T>, std::uint64_t, std::uint64_t,                \
                                 std::uint64_t);                                                  \
    template void panel_products<T>(Vec<T>&, std::span<const T>, std::uint64_t, std::uint64_t,   \
                                    std::uint64_t, std::span<const T>, std::uint64_t,            \
                                    std::uint64_t);
TOVEK_FOR_EACH_SCALAR(TOVEK_SWEEP_KERNELS)
#undef TOVEK_SWEEP_KERNELS

}  // namespace tovek::numeric::supernodal
