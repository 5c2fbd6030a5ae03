// A serial supernodal L D L^T written in the test around the node kernels: supernodes of
// consecutive columns in index order, each assembled, updated from its sources and divided with
// emit; no finish step. Checks P·A·Pᵀ = L·D·Lᵀ and the inertia against a dense factorization.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/ldlt/emit.hpp"
#include "numeric/ldlt/node_update.hpp"
#include "support/bunch_kaufman_fronts.hpp"
#include "support/matrix_market.hpp"
#include "support/rng.hpp"

namespace {

using tovek::Vec;
using tovek::numeric::ldlt::BkPools;
using tovek::numeric::ldlt::ll_cdiv_emit;
using tovek::numeric::ldlt::LlEmitLdlt;
using tovek::numeric::ldlt::UpdateSpan;
using tovek::numeric::ldlt::UpdateTarget;
using tovek::numeric::KernelContext;

// The state passed through the harness: analyse fills the structure, factor fills panels, emit and
// the perturbation count, and rebuild_error reads them all. Panel s is column-major with
// rows[s].size() rows. Analyse appends to start and rows, so each factorization needs a new
// object.
template <class T>
struct Supernodal {
    std::size_t n = 0;
    std::vector<std::size_t> start;  // supernode s owns columns start[s] .. start[s + 1] − 1
    std::vector<std::vector<std::uint32_t>> rows;  // own columns, then rows below, ascending
    std::vector<std::vector<T>> panels;
    LlEmitLdlt<T> emit;
    std::size_t perturbed = 0;
};

// Row structures by unions: a supernode's rows below are the rows of its columns' entries past
// its last column and the rows below of every source that reaches into its columns, past it.
template <class T>
void analyse(Supernodal<T>& f, const std::vector<T>& a, std::size_t n, std::size_t width) {
    f.n = n;
    // For n = 150 and width 12 the starts are 0, 12, ..., 144, and the closing 150 makes the last
    // of the 13 supernodes 6 columns wide.
    for (std::size_t c = 0; c < n; c += width) f.start.push_back(c);
    f.start.push_back(n);
    const std::size_t ns = f.start.size() - 1;
    f.rows.resize(ns);
    for (std::size_t t = 0; t < ns; ++t) {
        const std::size_t t0 = f.start[t], t1 = f.start[t + 1];
        std::vector<std::uint32_t> below;
        for (std::size_t j = t0; j < t1; ++j)
            for (std::size_t i = t1; i < n; ++i)
                if (a[j * n + i] != T{}) below.push_back(static_cast<std::uint32_t>(i));
        // Sources have smaller indices, so their row lists, fill included, are complete by now.
        // That is why supernodes must be visited in ascending order.
        for (std::size_t s = 0; s < t; ++s) {
            const auto& r = f.rows[s];
            const std::size_t k = f.start[s + 1] - f.start[s];
            // The search skips the k own columns of s; the rest is ascending, so the first row at
            // or past t0 decides whether s reaches into t at all.
            const auto lo = std::lower_bound(r.begin() + k, r.end(), t0);
            if (lo == r.end() || *lo >= t1) continue;
            for (auto it = lo; it != r.end(); ++it)
                if (*it >= t1) below.push_back(*it);
        }
        // Several columns and sources can bring the same row. Sorting before unique removes all
        // repeats and gives the ascending order that the binary searches here and in factor rely
        // on.
        std::sort(below.begin(), below.end());
        below.erase(std::unique(below.begin(), below.end()), below.end());
        for (std::size_t j = t0; j < t1; ++j) f.rows[t].push_back(static_cast<std::uint32_t>(j));
        f.rows[t].insert(f.rows[t].end(), below.begin(), below.end());
    }
}

// Left-looking factorization: each supernode loads its part of A, pulls in the updates of all
// earlier supernodes that reach it, and is then divided. The tiles flag picks which update kernel
// does the pulling. The first failing kernel ends the run and its error is returned, leaving later
// panels empty.
template <class T>
tovek::Result<void> factor(Supernodal<T>& f, const std::vector<T>& a, std::optional<double> floor,
                           bool tiles) {
    const std::size_t n = f.n, ns = f.start.size() - 1;
    auto& e = f.emit;
    e.first_position.assign(f.start.begin(), f.start.end() - 1);
    // A row gets its position only when the supernode that owns it is divided, so until then it
    // carries the unset mark.
    e.position_of.assign(n, LlEmitLdlt<T>::unset);
    e.perm.assign(n, 0);
    e.diag.assign(n, T{});
    e.offdiag.assign(n, T{});
    e.two_by_two.assign(n, 0);
    std::vector<std::size_t> identity(n);
    for (std::size_t i = 0; i < n; ++i) identity[i] = i;
    std::vector<std::uint32_t> map(n, 0xFFFFFFFFu);
    BkPools<T> pools;
    std::atomic<std::size_t> perturbed{0};
    KernelContext ctx;
    ctx.kernels.scalar_gate = 64;  // both forms of the serial route on these small nodes
    ctx.kernels.schur_tile = 8;
    // Sized once before the loop, so references to finished panels stay valid while later ones are
    // filled.
    f.panels.resize(ns);
    for (std::size_t t = 0; t < ns; ++t) {
        const std::size_t t0 = f.start[t], t1 = f.start[t + 1], ncol = t1 - t0;
        const auto& rows = f.rows[t];
        const std::size_t nrow = rows.size();
        // Global row to local row in the current front. Only this supernode's rows are renewed,
        // which is enough: analyse put every row from t0 on of each reaching source into this
        // list.
        for (std::size_t i = 0; i < nrow; ++i) map[rows[i]] = static_cast<std::uint32_t>(i);
        auto& front = f.panels[t];
        // Rows present only through fill have no entry in A and must start from zero for the
        // updates to subtract from.
        front.assign(nrow * ncol, T{});
        // Only the lower part is loaded; the strict upper corner of the square block stays zero.
        for (std::size_t j = 0; j < ncol; ++j)
            for (std::size_t i = j; i < nrow; ++i) front[j * nrow + i] = a[(t0 + j) * n + rows[i]];

        std::vector<UpdateSpan<T>> spans;
        for (std::size_t s = 0; s < t; ++s) {
            const std::size_t k = f.start[s + 1] - f.start[s];
            const std::span<const std::uint32_t> below(f.rows[s].data() + k, f.rows[s].size() - k);
            // The range lo to hi holds the source rows that are columns of this supernode. With
            // below = {5, 9, 14, 20}, t0 = 8 and t1 = 16 it is 1 to 3, that is rows 9 and 14; an
            // empty range means the source contributes nothing.
            const std::size_t lo = std::lower_bound(below.begin(), below.end(), t0) - below.begin();
            const std::size_t hi = std::lower_bound(below.begin(), below.end(), t1) - below.begin();
            if (lo == hi) continue;
            // An update is L·D·Lᵀ, so each span carries the source's k pivots beside its panel,
            // cut from the shared arrays at the source's first position.
            const std::size_t o = e.first_position[s];
            spans.push_back({f.panels[s], f.rows[s].size(), k, below,
                             std::span<const T>(e.diag).subspan(o, k),
                             std::span<const T>(e.offdiag).subspan(o, k),
                             std::span<const std::uint8_t>(e.two_by_two).subspan(o, k), lo, hi});
        }
        const UpdateTarget<T> target{front, nrow, ncol, t0, map};
        if (tiles) {
            auto r = tovek::numeric::ldlt::ll_update_tiles<T>(target, spans, 3, ctx.kernels, pools);
            if (!r) return r;
        } else {
            auto triple = pools.triple_pool.take();
            auto r = tovek::numeric::ldlt::ll_update_serial<T>(target, spans, false, ctx.kernels,
                                                               *triple);
            if (!r) return r;
        }
        // Division must follow all updates, since pivots are chosen from the updated values. It
        // must also end before the next supernode starts, because later spans read the pivots from
        // e.
        auto r = ll_cdiv_emit<T>(t, ncol, rows, identity, pools, e, floor, perturbed, ctx, front);
        if (!r) return r;
    }
    f.perturbed = perturbed.load();
    return {};
}

// max |L·D·Lᵀ − P·A·Pᵀ| over max(|L|·|D|·|Lᵀ|), dense.
template <class T>
double rebuild_error(const Supernodal<T>& f, const std::vector<T>& a) {
    // L is first gathered as a dense column-major matrix in pivot order, then L·D and the product
    // with Lᵀ are formed. A second pass with absolute values gives the scale, so cancellation in
    // the product doesn't make a fair rounding error look large.
    const std::size_t n = f.n;
    const auto& e = f.emit;
    std::vector<T> l(n * n, T{});
    for (std::size_t t = 0; t + 1 < f.start.size(); ++t) {
        const std::size_t t0 = f.start[t], ncol = f.start[t + 1] - t0, nrow = f.rows[t].size();
        for (std::size_t v = 0; v < ncol; ++v) {
            l[(t0 + v) * n + t0 + v] = T(1);
            // Own rows are already in pivot order. Under the first column of a 2×2 pivot the next
            // entry belongs to D, not to L, so it is left zero.
            for (std::size_t i = v + 1; i < ncol; ++i)
                if (!(e.two_by_two[t0 + v] && i == v + 1)) l[(t0 + v) * n + t0 + i] = f.panels[t][v * nrow + i];
            // Rows below are kept under their original numbers, and their owners may reorder them
            // later. Their places in L come from position_of, which is complete only after the
            // whole factorization.
            for (std::size_t q = ncol; q < nrow; ++q)
                l[(t0 + v) * n + e.position_of[f.rows[t][q]]] = f.panels[t][v * nrow + q];
        }
    }
    // Row-major copies (entry i·n + k is row i, column k), so the products below run along rows.
    std::vector<T> lr(n * n), ldr(n * n, T{});
    std::vector<double> lra(n * n), ldra(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < n; ++i) {
            lr[i * n + k] = l[k * n + i];
            lra[i * n + k] = std::abs(l[k * n + i]);
        }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n;) {
            const T x = lr[i * n + k];
            // The flag on the first column of a pair makes the loop take both columns. With x = 2,
            // y = 1, diagonal 3 and 5 and off-diagonal 4, the new entries are 2·3 + 1·4 = 10 and
            // 2·4 + 1·5 = 13.
            if (e.two_by_two[k]) {
                const T y = lr[i * n + k + 1];
                ldr[i * n + k] = x * e.diag[k] + y * e.offdiag[k];
                ldr[i * n + k + 1] = x * e.offdiag[k] + y * e.diag[k + 1];
                ldra[i * n + k] = std::abs(x) * std::abs(e.diag[k]) + std::abs(y) * std::abs(e.offdiag[k]);
                ldra[i * n + k + 1] = std::abs(x) * std::abs(e.offdiag[k]) + std::abs(y) * std::abs(e.diag[k + 1]);
                k += 2;
            } else {
                ldr[i * n + k] = x * e.diag[k];
                ldra[i * n + k] = std::abs(x) * std::abs(e.diag[k]);
                k += 1;
            }
        }
    double worst = 0, scale = 0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i) {
            T s{};
            double sa = 0;
            // Row j of L is zero past column j, so the sum can stop there. Nothing is conjugated:
            // complex matrices are treated as symmetric, not Hermitian.
            for (std::size_t k = 0; k <= j; ++k) {
                s += ldr[i * n + k] * lr[j * n + k];
                sa += ldra[i * n + k] * lra[j * n + k];
            }
            scale = std::max(scale, sa);
            // perm leads from a pivot position to the original index, so this reads entry (i, j)
            // of P·A·Pᵀ.
            const double d = std::abs(s - a[e.perm[j] * n + e.perm[i]]);
            // std::max would return the old worst when d is NaN and so hide a broken factor;
            // infinity persists through the later maxima and fails the bound.
            worst = std::isnan(d) ? INFINITY : std::max(worst, d);
        }
    // The lower limit avoids 0/0 for a zero matrix, whose error is then 0.
    return worst / std::max(scale, 1e-300);
}

template <class T>
std::vector<T> random_sparse_symmetric(std::size_t n, std::uint64_t seed) {
    tovek::testing::Rng rng(seed);
    std::vector<T> a(n * n, T{});
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i) {
            // A diagonal entry is left zero when the draw from three is 0, which calls for 2×2
            // pivots. The two nearest subdiagonals are always kept, and farther entries only when
            // a draw from twelve is 0.
            const bool keep = i == j ? rng.below(3) != 0 : (i - j < 3 || rng.below(12) == 0);
            if (!keep) continue;
            T v = tovek::testing::bk::random_value<T>(rng);
            a[j * n + i] = a[i * n + j] = v;
        }
    return a;
}

// An empty result stands for a missing data directory or a file that could not be read, and the
// caller skips that case.
template <class T>
std::vector<T> dense_symmetric_from_file(const char* name) {
    const auto dir = tovek::testing::test_data_dir();
    if (!dir) return {};
    const auto m = tovek::testing::read_matrix_market<T>(*dir / name);
    if (!m) return {};
    const std::size_t n = m->n;
    std::vector<T> a(n * n, T{});
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t p = m->col_ptr[j]; p < m->col_ptr[j + 1]; ++p) {
            // (A + Aᵀ)/2: a general file becomes its symmetric part.
            a[j * n + m->row_idx[p]] += m->values[p] * T(0.5);
            // A diagonal entry receives both halves in the same cell and keeps its value. A
            // general file with 4 at (3, 1) and 2 at (1, 3) ends with 3 in both places.
            a[m->row_idx[p] * n + j] += m->values[p] * T(0.5);
        }
    return a;
}

struct Inertia3 {
    std::size_t pos, neg, zero;
};

// Counts the signs of the pivots of a dense reference factorization. By Sylvester's law of inertia
// the counts do not depend on the pivot order, so they can be compared with the supernodal ones
// although the pivots differ.
Inertia3 dense_inertia(const std::vector<double>& a, std::size_t n) {
    const auto ref = tovek::testing::bk::bk_reference(a, n, n, n, tovek::numeric::ldlt::bk_alpha);
    Inertia3 in{0, 0, 0};
    for (std::size_t k = 0; k < n;) {
        if (ref.two_by_two[k]) {
            // A negative determinant means one eigenvalue of each sign: 1 and 2 with off-diagonal
            // 3 give 2 - 9 = -7. Otherwise both share the sign of the trace: 3 and 3 with
            // off-diagonal 1 give 8 and trace 6, so two positive.
            const double det = ref.d_real[k] * ref.d_real[k + 1] - ref.e_real[k] * ref.e_real[k];
            if (det < 0) ++in.pos, ++in.neg;
            else (ref.d_real[k] + ref.d_real[k + 1] >= 0 ? in.pos : in.neg) += 2;
            k += 2;
        } else {
            (ref.d_real[k] > 0 ? in.pos : ref.d_real[k] < 0 ? in.neg : in.zero) += 1;
            k += 1;
        }
    }
    return in;
}

TEST(SupernodalHarness, RealMatricesRebuildAndMatchTheDenseInertia) {
    struct Case {
        std::string_view name;
        std::vector<double> a;
        std::size_t width;
    };
    std::vector<Case> cases;
    cases.push_back({"random sparse indefinite, zero diagonals", random_sparse_symmetric<double>(150, 5), 12});
    for (const char* file : {"bcsstm10.mtx", "e05r0000.mtx"}) {
        auto a = dense_symmetric_from_file<double>(file);
        if (a.empty()) continue;  // the shared collection is absent: nothing to check
        if (a.size() > 1100 * 1100) continue;  // keeps the dense checks within the time budget
        cases.push_back({file, std::move(a), 16});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The matrix is stored as n² entries, so its order is recovered from the length.
        const std::size_t n = static_cast<std::size_t>(std::sqrt(double(c.a.size())));
        const auto want = dense_inertia(c.a, n);
        // Both update routes must meet the same bound and the same inertia, each from a freshly
        // analysed object.
        for (bool tiles : {false, true}) {
            Supernodal<double> f;
            analyse(f, c.a, n, c.width);

            const auto r = factor(f, c.a, std::nullopt, tiles);

            ASSERT_TRUE(r.has_value());
            EXPECT_LE(rebuild_error(f, c.a), 1e-12);
            EXPECT_EQ(f.emit.n_pos.load(), want.pos);
            EXPECT_EQ(f.emit.n_neg.load(), want.neg);
            EXPECT_EQ(f.emit.n_zero.load(), want.zero);
        }
    }
}

TEST(SupernodalHarness, ComplexSymmetricMatrixRebuilds) {
    using C = std::complex<double>;
    const std::size_t n = 120;
    const auto a = random_sparse_symmetric<C>(n, 8);
    Supernodal<C> f;
    analyse(f, a, n, 10);

    const auto r = factor(f, a, std::nullopt, false);

    ASSERT_TRUE(r.has_value());
    EXPECT_LE(rebuild_error(f, a), 1e-12);
    // Only the total is checked for complex values: each column must be counted exactly once, a
    // 2×2 pivot as two.
    EXPECT_EQ(f.emit.n_pos.load() + f.emit.n_neg.load() + f.emit.n_zero.load(), n);
}

}  // namespace
