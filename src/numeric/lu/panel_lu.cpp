#include "numeric/lu/panel_lu.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <utility>

#include "dense/gemm_backend.hpp"
#include "dense/wide_vectors.hpp"
#include "memory.hpp"
#include "numeric/ldlt/bk_detail.hpp"
#include "numeric/lu/lu_gates.hpp"
#include "parallel/fork_join.hpp"
#include "parallel/parallel.hpp"

namespace tovek::numeric::lu {

namespace {

// The pivot's reciprocal and the squared magnitudes of the search are those of the L D L^T
// kernels, bit for bit.
using numeric::ldlt::detail::reciprocal;
using numeric::ldlt::detail::square;

inline std::uint64_t mul3(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    return mul_sat(mul_sat(a, b), c);
}

/// d scaled to the floor's modulus, keeping its sign or phase: each part times floor / |d|,
/// formed in 64-bit reals and rounded to the scalar's precision; a zero pivot becomes the floor.
template <Scalar T>
T lift(T d, double floor, double modulus) {
    using R = real_t<T>;
    if (is_zero(d)) return from_real<T>(static_cast<R>(floor));
    const double ratio = floor / modulus;
    if constexpr (is_complex_v<T>) {
        return T(static_cast<R>(static_cast<double>(d.real()) * ratio),
                 static_cast<R>(static_cast<double>(d.imag()) * ratio));
    } else {
        return static_cast<R>(static_cast<double>(d) * ratio);
    }
}

bool interrupted(const KernelContext& ctx) noexcept {
    return ctx.interrupt != nullptr && ctx.interrupt->load(std::memory_order_relaxed);
}

// The column updates below (dst[i] −= x[i]·m over a column, and the rows below a panel) have
// a second copy compiled for processors with 256-bit vectors, picked once per process. Plain
// multiplications and subtractions (never fused) round alike in every vector width, so the bits
// do not depend on which copy runs.

using dense::wide_vectors;

/// dst[i] ← dst[i] − x[i]·m for i < n.
template <Scalar T>
[[gnu::always_inline]] inline void sub_scaled_loop(T* dst, const T* x, T m, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = sub(dst[i], mul(x[i], m));
}

template <Scalar T>
[[gnu::target("avx2"), gnu::flatten]] void sub_scaled_wide(T* dst, const T* x, T m,
                                                            std::size_t n) {
    sub_scaled_loop(dst, x, m, n);
}

template <Scalar T>
void sub_scaled(T* dst, const T* x, T m, std::size_t n) {
    if (wide_vectors()) sub_scaled_wide(dst, x, m, n);
    else sub_scaled_loop(dst, x, m, n);
}

/// Rows of one block of `rows_below`: the panel's w columns of a block stay in the core's
/// second-level cache while every column pair passes over them.
constexpr std::size_t below_block_rows = 128;

/// The rows below of one panel (columns W .. W+w−1), rows lo .. hi−1 of the L panel: each
/// column scaled by its pivot's reciprocal, then applied to the panel's later columns. Blocks of
/// `below_block_rows` rows are done one after another; each entry still receives its scaling
/// and subtractions in the order of the unblocked loop.
template <Scalar T>
[[gnu::always_inline]] inline void rows_below_loops(T* a, std::size_t ld, std::size_t W,
                                                    std::size_t w, const T* inv, std::size_t lo,
                                                    std::size_t hi) {
    for (std::size_t r0 = lo; r0 < hi; r0 += below_block_rows) {
        const std::size_t r1 = std::min(hi, r0 + below_block_rows);
        for (std::size_t p = 0; p < w; ++p) {
            T* col = a + (W + p) * ld;
            const T r = inv[p];
            for (std::size_t i = r0; i < r1; ++i) col[i] = mul(col[i], r);
            for (std::size_t q = p + 1; q < w; ++q) {
                const T m = a[(W + p) + (W + q) * ld];
                if (is_zero(m)) continue;
                T* dst = a + (W + q) * ld;
                for (std::size_t i = r0; i < r1; ++i) dst[i] = sub(dst[i], mul(col[i], m));
            }
        }
    }
}

/// Rows of doubles per group of `rows_below_wide`: eight 256-bit sums in flight.
constexpr std::size_t below_group_rows = 32;

/// `rows_below_loops` on 256-bit vectors. Doubles go row group by row group, each column of a
/// group held in registers while it receives every earlier column's subtraction (in ascending
/// order, zero multipliers skipped) and then its scaling, and stored once: the operations of
/// each entry of the column sweep, without passing over the block once per column pair.
template <Scalar T>
[[gnu::target("avx2"), gnu::flatten]] void rows_below_wide(T* a, std::size_t ld, std::size_t W,
                                                            std::size_t w, const T* inv,
                                                            std::size_t lo, std::size_t hi) {
    if constexpr (std::same_as<T, double>) {
        constexpr std::size_t v = below_group_rows / 4;
        for (; lo + below_group_rows <= hi; lo += below_group_rows) {
            for (std::size_t q = 0; q < w; ++q) {
                double* xq = a + (W + q) * ld + lo;
                __m256d x[v];
                for (std::size_t g = 0; g < v; ++g) x[g] = _mm256_loadu_pd(xq + 4 * g);
                for (std::size_t p = 0; p < q; ++p) {
                    const double m = a[(W + p) + (W + q) * ld];
                    if (is_zero(m)) continue;
                    const __m256d mb = _mm256_set1_pd(m);
                    const double* xp = a + (W + p) * ld + lo;
                    for (std::size_t g = 0; g < v; ++g)
                        x[g] = _mm256_sub_pd(x[g], _mm256_mul_pd(_mm256_loadu_pd(xp + 4 * g), mb));
                }
                const __m256d r = _mm256_set1_pd(inv[q]);
                for (std::size_t g = 0; g < v; ++g)
                    _mm256_storeu_pd(xq + 4 * g, _mm256_mul_pd(x[g], r));
            }
        }
    }
    rows_below_loops(a, ld, W, w, inv, lo, hi);
}

template <Scalar T>
void rows_below(T* a, std::size_t ld, std::size_t W, std::size_t w, const T* inv, std::size_t lo,
                std::size_t hi) {
    if (wide_vectors()) rows_below_wide(a, ld, W, w, inv, lo, hi);
    else rows_below_loops(a, ld, W, w, inv, lo, hi);
}

/// Forward substitution with the panel's unit lower triangle on one column x of the diagonal
/// block (rows W+1 .. Y−1): x[i] = x[i] − Σ_{q=W}^{i−1} A[i, q]·x[q], the terms subtracted in
/// ascending q. Run column-wise (x[q] is final once every earlier q has been applied), which
/// keeps that order for every entry and reads A down its columns.
template <Scalar T>
void solve_block_column(const T* a, std::size_t ld, std::size_t W, std::size_t Y, T* x) {
    for (std::size_t q = W; q + 1 < Y; ++q)
        sub_scaled(x + q + 1, a + q * ld + q + 1, x[q], Y - q - 1);
}

/// The same on the U panel's columns k0 .. k1−1 (rows W+1 .. Y−1, row stride ldu); no
/// multiplier is skipped here. Row i takes its terms in ascending q from the rows above it,
/// which are final by then.
template <Scalar T>
[[gnu::always_inline]] inline void solve_u_loops(const T* a, std::size_t ld, T* b,
                                                 std::size_t ldu, std::size_t W, std::size_t Y,
                                                 std::size_t k0, std::size_t k1) {
    for (std::size_t i = W + 1; i < Y; ++i) {
        T* bi = b + i * ldu;
        for (std::size_t q = W; q < i; ++q) {
            const T m = a[i + q * ld];
            const T* bq = b + q * ldu;
            for (std::size_t k = k0; k < k1; ++k) bi[k] = sub(bi[k], mul(m, bq[k]));
        }
    }
}

/// Columns of doubles per group of `solve_u_wide`: eight 256-bit sums in flight.
constexpr std::size_t u_group_cols = 32;

/// `solve_u_loops` on 256-bit vectors. Doubles go column group by column group, each row of a
/// group held in registers while it takes its terms, and stored once: the same operations on
/// every entry, without a pass over the row for every term.
template <Scalar T>
[[gnu::target("avx2"), gnu::flatten]] void solve_u_wide(const T* a, std::size_t ld, T* b,
                                                         std::size_t ldu, std::size_t W,
                                                         std::size_t Y, std::size_t k0,
                                                         std::size_t k1) {
    if constexpr (std::same_as<T, double>) {
        constexpr std::size_t v = u_group_cols / 4;
        for (; k0 + u_group_cols <= k1; k0 += u_group_cols) {
            for (std::size_t i = W + 1; i < Y; ++i) {
                double* bi = b + i * ldu + k0;
                __m256d x[v];
                for (std::size_t g = 0; g < v; ++g) x[g] = _mm256_loadu_pd(bi + 4 * g);
                for (std::size_t q = W; q < i; ++q) {
                    const __m256d m = _mm256_set1_pd(a[i + q * ld]);
                    const double* bq = b + q * ldu + k0;
                    for (std::size_t g = 0; g < v; ++g)
                        x[g] = _mm256_sub_pd(x[g], _mm256_mul_pd(m, _mm256_loadu_pd(bq + 4 * g)));
                }
                for (std::size_t g = 0; g < v; ++g) _mm256_storeu_pd(bi + 4 * g, x[g]);
            }
        }
    }
    solve_u_loops(a, ld, b, ldu, W, Y, k0, k1);
}

template <Scalar T>
void solve_u_columns(const T* a, std::size_t ld, T* b, std::size_t ldu, std::size_t W,
                     std::size_t Y, std::size_t k0, std::size_t k1) {
    if (wide_vectors()) solve_u_wide(a, ld, b, ldu, W, Y, k0, k1);
    else solve_u_loops(a, ld, b, ldu, W, Y, k0, k1);
}

/// The largest squared magnitude of x[0 .. len−1], in 64-bit reals (NaN entries may be
/// skipped). A real column is scanned in its own precision with branch-free maxima, which the
/// compiler turns into packed instructions.
template <Scalar T>
double largest_square(const T* x, std::size_t len) {
    if constexpr (is_complex_v<T>) {
        double m = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            const double q = square(x[i]);
            m = q > m ? q : m;
        }
        return m;
    } else {
        // Eight running maxima: the largest value is exact in any order, and eight compares
        // stay in flight instead of one chain of dependent ones.
        T lane[8] = {};
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8)
            for (std::size_t q = 0; q < 8; ++q) {
                const T v = std::abs(x[i + q]);
                lane[q] = v > lane[q] ? v : lane[q];
            }
        T m = T(0);
        for (; i < len; ++i) {
            const T v = std::abs(x[i]);
            m = v > m ? v : m;
        }
        for (const T v : lane) m = v > m ? v : m;
        return square(m);
    }
}

/// Columns of a sub-panel of the column steps. A panel wider than this (the wide panels of
/// large nodes) is factored in sub-panels: the column steps of a sub-panel touch only its own
/// columns, and the panel's later columns receive the sub-panel once, below its rows through
/// one product, so the work that stays column by column is a sub-panel wide, not a panel.
constexpr std::size_t sub_panel_cols = 32;

/// The calling thread's interchange list of the current panel, taken out for one node and put
/// back after it (nested parallel work may run another node on this thread meanwhile).
Vec<std::size_t>& interchange_slot() {
    thread_local Vec<std::size_t> slot;
    return slot;
}

/// Applies the interchanges piv[0 .. n−1] (row W + t with row piv[t], in order) to the
/// L panel's columns j0 .. j1−1, column by column.
template <Scalar T>
void swap_rows(T* a, std::size_t ld, std::size_t W, const std::size_t* piv, std::size_t n,
               std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
        T* col = a + j * ld;
        for (std::size_t t = 0; t < n; ++t)
            if (piv[t] != W + t) std::swap(col[W + t], col[piv[t]]);
    }
}

template <Scalar T>
void run_gemm(bool par, auto&& product) {
    if (par) parallel::isolated(product);
    else product();
}

}  // namespace

// One function for the whole node, past the usual length: the column steps, the interchanges
// and the trailing products are closures over the node's panels, pivot order and counts, and
// the look-ahead runs the next panel's column steps inside the current panel's iteration, so
// the panel loop reads as one sequence of steps.
template <Scalar T>
Result<PivotCounts> lu_factor_panels(NodePanels<T> panels, LuScratch<T>& scratch,
                                     PivotFloor floor, const KernelContext& ctx) {
    const dense::KernelSettings& ks = ctx.kernels;
    const std::size_t c = panels.ncols;
    const std::size_t L = panels.l_len;
    const std::size_t U = panels.u_len;
    const std::size_t l = L - c;
    const std::size_t u = U - c;
    T* const a = panels.l;
    T* const b = panels.u;

    const double tau2 = ctx.pivot_threshold * ctx.pivot_threshold;
    // A panel wider than the node is the whole node: the same single panel, and the
    // reciprocal pivots below are never sized past the node's columns.
    const std::size_t nb =
        std::clamp<std::uint64_t>(lu_panel_width(ks, c), 1, std::max<std::size_t>(c, 1));
    const std::uint64_t gate = lu_fork_gate(ks, c, L);
    // At most the node's U columns right of its diagonal block: a wider task is the one task,
    // and the task count below cannot wrap.
    const std::size_t trsm_rows =
        std::clamp<std::uint64_t>(ks.trsm_rows, 1, std::max<std::size_t>(u, 1));

    auto& order = scratch.row_order;
    order.clear();
    order.resize(L);
    for (std::size_t i = 0; i < L; ++i) order[i] = i;
    auto& inv = scratch.inv_pivots;
    inv.clear();
    inv.resize(nb, T{});
    PivotCounts counts;
    Vec<std::size_t> piv = std::exchange(interchange_slot(), Vec<std::size_t>{});
    if (piv.size() < nb) piv.resize(nb);
    struct GiveBack {
        Vec<std::size_t>& piv;
        ~GiveBack() { interchange_slot() = std::move(piv); }
    } give_back{piv};

    // The column steps of panel [W, Y) inside the diagonal block, sub-panel by sub-panel. An
    // interchange moves the two rows in the sub-panel's columns (the only ones its steps read)
    // at once; the panel's other columns and the U panel take the panel's interchanges, in
    // order, from `swap_panel` once its column steps are done, which moves the same values to
    // the same places. Returns the error of a pivot that cannot be used.
    const auto column_steps = [&](std::size_t W, std::size_t Y) -> std::optional<TovekError> {
        const std::size_t w = Y - W;
        for (std::size_t V = W; V < Y;) {
            const std::size_t Z = w > sub_panel_cols ? std::min(Y, V + sub_panel_cols) : Y;
            for (std::size_t k = V; k < Z; ++k) {
                T* colk = a + k * L;
                piv[k - W] = k;
                if (tau2 > 0) {
                    std::size_t best = k;
                    double bestsq = square(colk[k]);
                    for (std::size_t i = k + 1; i < c; ++i) {
                        const double sq = square(colk[i]);
                        if (sq > bestsq) {
                            best = i;
                            bestsq = sq;
                        }
                    }
                    if (best != k && square(colk[k]) < tau2 * bestsq) {
                        for (std::size_t j = V; j < Z; ++j)
                            std::swap(a[k + j * L], a[best + j * L]);
                        std::swap(order[k], order[best]);
                        piv[k - W] = best;
                    }
                }
                T d = colk[k];
                if (floor.in_force) {
                    const double modulus = magnitude(d);
                    if (floor.value > modulus) {
                        ++counts.lifted;
                        d = lift(d, floor.value, modulus);
                    }
                } else if (is_zero(d)) {
                    return TovekError::rank_deficient();
                }
                colk[k] = d;
                const T r = reciprocal(d);
                if (!is_finite(d) || !is_finite(r)) {
                    // A NaN or infinite pivot (the updates overflowed, or carry the reciprocal
                    // of an accepted zero pivot), or one whose reciprocal overflows (zero or
                    // subnormal): the column cannot be eliminated and the rest of the factor
                    // would fill with NaN. Without a floor the factorization fails at the
                    // column (the node's; the caller maps it to A); under a floor it counts as
                    // a zero pivot, so every solve with the factor refuses.
                    if (!floor.in_force) return TovekError::numerically_singular(k);
                    ++counts.zero;
                }
                inv[k - W] = r;
                for (std::size_t i = k + 1; i < c; ++i) colk[i] = mul(colk[i], r);
                for (std::size_t j = k + 1; j < Z; ++j) {
                    const T m = a[k + j * L];
                    if (is_zero(m)) continue;
                    sub_scaled(a + j * L + k + 1, colk + k + 1, m, c - k - 1);
                }
            }
            if (Z < Y) {
                // The panel's later columns Z .. Y−1 take the sub-panel: its interchanges; rows
                // V+1 .. Z−1 by forward substitution with its unit lower triangle (each term
                // subtracted in ascending order, a zero multiplier skipped, as the column steps
                // would); rows Z .. c−1 by one product
                //     A[Z.., Z..Y) ← A[Z.., Z..Y) − A[Z.., V..Z) · A[V..Z, Z..Y).
                swap_rows(a, L, V, piv.data() + (V - W), Z - V, Z, Y);
                for (std::size_t j = Z; j < Y; ++j) {
                    T* x = a + j * L;
                    for (std::size_t q = V; q + 1 < Z; ++q) {
                        const T xq = x[q];
                        if (is_zero(xq)) continue;
                        sub_scaled(x + q + 1, a + q * L + q + 1, xq, Z - q - 1);
                    }
                }
                if (Z < c) {
                    const bool par = mul3(c - Z, Y - Z, Z - V) >= gate;
                    const auto ll = static_cast<std::ptrdiff_t>(L);
                    run_gemm<T>(par, [&] {
                        dense::gemm<T>(c - Z, Y - Z, Z - V,
                                       dense::StridedBlock<T>{a + Z + Z * L, ll, 1}, true,
                                       dense::StridedBlock<const T>{a + Z + V * L, ll, 1},
                                       dense::StridedBlock<const T>{a + V + Z * L, ll, 1},
                                       one<T>(), neg(one<T>()), dense::GemmMode(par, 0, ks));
                    });
                }
            }
            // The sub-panel's interchanges in the panel's columns before it.
            swap_rows(a, L, V, piv.data() + (V - W), Z - V, W, V);
            V = Z;
        }
        return std::nullopt;
    };
    // The interchanges of panel [W, Y) in the diagonal block's columns outside it and in the
    // U panel's columns right of the diagonal block.
    const auto swap_panel = [&](std::size_t W, std::size_t Y) {
        swap_rows(a, L, W, piv.data(), Y - W, 0, W);
        swap_rows(a, L, W, piv.data(), Y - W, Y, c);
        if (u == 0) return;
        for (std::size_t k = W; k < Y; ++k)
            if (piv[k - W] != k)
                std::swap_ranges(b + k * U + c, b + k * U + U, b + piv[k - W] * U + c);
    };
    using SB = dense::StridedBlock<T>;
    using CB = dense::StridedBlock<const T>;
    const auto ll = static_cast<std::ptrdiff_t>(L);
    const auto lu = static_cast<std::ptrdiff_t>(U);
    // A[Y.., j0..j1) ← A[Y.., j0..j1) − A[Y.., W..Y) · A[W..Y, j0..j1): the trailing update of
    // the L panel's columns j0 .. j1−1 by panel [W, Y), one product.
    const auto trailing_l = [&](std::size_t W, std::size_t Y, std::size_t j0, std::size_t j1) {
        const bool par = mul3(L - Y, j1 - j0, Y - W) >= gate;
        run_gemm<T>(par, [&] {
            dense::gemm<T>(L - Y, j1 - j0, Y - W, SB{a + Y + j0 * L, ll, 1}, true,
                           CB{a + Y + W * L, ll, 1}, CB{a + W + j0 * L, ll, 1}, one<T>(),
                           neg(one<T>()), dense::GemmMode(par, 0, ks));
        });
    };
    // B[Y..c, c..U) ← B[Y..c, c..U) − A[Y..c, W..Y) · B[W..Y, c..U), one product.
    const auto trailing_u = [&](std::size_t W, std::size_t Y) {
        if (u == 0) return;
        const bool par = mul3(c - Y, u, Y - W) >= gate;
        run_gemm<T>(par, [&] {
            dense::gemm<T>(c - Y, u, Y - W, SB{b + Y * U + c, 1, lu}, true,
                           CB{a + Y + W * L, ll, 1}, CB{b + W * U + c, 1, lu}, one<T>(),
                           neg(one<T>()), dense::GemmMode(par, 0, ks));
        });
    };

    std::size_t ahead = 0;  // panels before it had their column steps beside a trailing update
    for (std::size_t W = 0; W < c;) {
        const std::size_t Y = std::min(c, W + nb);
        const std::size_t w = Y - W;
        if (W >= ahead) {
            if (interrupted(ctx)) return fail(TovekError::interrupted());
            if (const auto e = column_steps(W, Y)) return fail(*e);
            swap_panel(W, Y);
        }

        // Rows below the diagonal block, once per panel.
        if (l > 0) {
            if (mul3(w, w, l) >= gate) {
                const std::size_t pieces = std::max<std::size_t>(parallel::threads(), 1);
                const std::size_t chunk = std::max<std::size_t>((l + pieces - 1) / pieces, 1);
                parallel::isolated([&] {
                    parallel::for_each(pieces, 1, [&](std::size_t t) {
                        const std::size_t lo = std::min(c + t * chunk, L);
                        const std::size_t hi = std::min(lo + chunk, L);
                        if (lo < hi) rows_below(a, L, W, w, inv.data(), lo, hi);
                    });
                });
            } else {
                rows_below(a, L, W, w, inv.data(), c, L);
            }
        }

        // Columns of the diagonal block right of the panel: U's rows of the panel.
        if (Y < c) {
            if (mul3(w, w, c - Y) >= gate) {
                parallel::isolated([&] {
                    parallel::chunks_mut(std::span<T>(a + Y * L, (c - Y) * L), L,
                                         [&](std::size_t, std::span<T> col) {
                                             solve_block_column(a, L, W, Y, col.data());
                                         });
                });
            } else {
                for (std::size_t j = Y; j < c; ++j) solve_block_column(a, L, W, Y, a + j * L);
            }
        }

        // The U panel's columns right of the diagonal block.
        if (u > 0) {
            if (mul3(w, w, u) >= gate) {
                const std::size_t tasks = (u + trsm_rows - 1) / trsm_rows;
                parallel::isolated([&] {
                    parallel::for_each(tasks, 1, [&](std::size_t t) {
                        const std::size_t k0 = c + t * trsm_rows;
                        const std::size_t k1 = c + std::min((t + 1) * trsm_rows, u);
                        solve_u_columns(a, L, b, U, W, Y, k0, k1);
                    });
                });
            } else {
                solve_u_columns(a, L, b, U, W, Y, c, U);
            }
        }

        // Trailing updates of the rest of the node by the panel. With look-ahead the next
        // panel's columns are brought up to date first, and its column steps (which read and
        // write only those columns, rows W .. c−1, and leave every interchange outside them for
        // later) run beside the update of the columns after it and of the U panel, which read
        // only this panel's columns and write only their own: the two share nothing, and every
        // entry receives the same operations in the same order as without look-ahead.
        if (Y < c) {
            const std::size_t Y2 = std::min(c, Y + nb);
            const bool look_ahead = Y2 < c && mul3(L - Y, c - Y2, w) >= gate;
            if (!look_ahead) {
                trailing_l(W, Y, Y, c);
                trailing_u(W, Y);
            } else {
                trailing_l(W, Y, Y, Y2);
                const auto [stepped, done] = parallel::isolated([&] {
                    return parallel::join(
                        [&]() -> std::optional<TovekError> {
                            if (interrupted(ctx)) return TovekError::interrupted();
                            return column_steps(Y, Y2);
                        },
                        [&] {
                            trailing_l(W, Y, Y2, c);
                            trailing_u(W, Y);
                        });
                });
                (void)done;  // the update has no result; join has waited for it
                if (stepped) return fail(*stepped);
                swap_panel(Y, Y2);
                ahead = Y2;
            }
        }
        W = Y;
    }

    // Restricted pivots: rows below the diagonal block were no candidates, so a multiplier
    // there can exceed 1 / threshold, the bound the threshold test keeps inside the block. Such
    // a column's pivot would have been displaced by a row below: growth the caller reports.
    if (tau2 > 0 && l > 0) {
        for (std::size_t k = 0; k < c; ++k)
            if (largest_square(a + k * L + c, l) * tau2 > 1.0) ++counts.restricted;
    }
    return counts;
}

template <Scalar T>
void record_pivot_order(std::size_t s, std::uint64_t first, std::size_t ncols,
                        std::span<const std::uint32_t> l_list,
                        std::span<const std::uint64_t> row_order,
                        std::span<const std::uint64_t> perm, LlEmit<T>& emit) {
    const std::uint64_t p0 = emit.offsets[s];
    for (std::size_t j = 0; j < ncols; ++j) {
        const std::uint64_t g = l_list[row_order[j]];
        const std::uint64_t pos = p0 + j;
        emit.col_pos[first + j] = pos;
        emit.row_pos[g] = pos;
        emit.col_perm[pos] = perm[first + j];
        emit.row_perm[pos] = perm[g];
    }
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template Result<PivotCounts> lu_factor_panels<T>(NodePanels<T>, LuScratch<T>&, PivotFloor, \
                                                     const KernelContext&);                   \
    template void record_pivot_order<T>(std::size_t, std::uint64_t, std::size_t,              \
                                        std::span<const std::uint32_t>,                       \
                                        std::span<const std::uint64_t>,                       \
                                        std::span<const std::uint64_t>, LlEmit<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::lu
