// Triangular solves of a KLU factor, its byte count and the export of its parts.
//
// With M = (R·A)[perm_r][:, perm_c] = L·U + F and the blocks in upper block triangular order:
//   A x = b:   w = (R b)[perm_r]; for each block from last to first, w_B = U_B \ (L_B \ w_B),
//              then the earlier blocks' rows lose F(:, B)·w_B; x[perm_c] = w.
//   Aᵀ x = b:  w = b[perm_c]; for each block from first to last, w_B loses F(:, B)ᵀ·w (rows of
//              earlier, final blocks), then w_B = L_Bᵀ \ (U_Bᵀ \ w_B); x[perm_r] = R w.
// Every update is one product rounded before its sum (no fused multiply-add), every division a
// true quotient by the pivot, and nothing is conjugated. The loops read the factor through raw
// pointers with 32-bit rows; no allocation happens beyond growing the caller's work arrays.

#include "numeric/klu/klu_solver.hpp"

#include <algorithm>
#include <utility>

#include "parallel/threads.hpp"

namespace tovek::numeric::klu {

namespace {
std::size_t block_count(const Vec<std::size_t>& block_ptr) {
    return block_ptr.empty() ? 0 : block_ptr.size() - 1;
}
}  // namespace

template <Scalar T>
KluSolver<T>::KluSolver(Diagnostics diagnostics, KluFactors<T> factors,
                        std::shared_ptr<const sparse::ValidatedPattern> pattern)
    : diagnostics_(std::move(diagnostics)),
      factors_(std::move(factors)),
      pattern_(std::move(pattern)),
      counter_(std::make_unique<SolveCounter>()) {}

template <Scalar T>
parallel::Threads KluSolver<T>::threads() const noexcept {
    return {parallel::Threads::Fixed, 1};
}

template <Scalar T>
std::size_t KluSolver<T>::heap_bytes() const noexcept {
    const auto& f = factors_;
    std::size_t bytes = sizeof(T) * (f.lx().capacity() + f.ux().capacity() +
                                     f.diag().capacity() + f.fx().capacity());
    bytes += 8 * (f.perm_r().capacity() + f.pinv_r().capacity() + f.row_scale().capacity() +
                  f.lp().capacity() + f.up().capacity() + f.fp().capacity());
    // Read from a held analysis, the block boundaries and the column order are not the factor's.
    if (!f.analysis()) bytes += 8 * (f.block_ptr().capacity() + f.perm_c().capacity());
    bytes += 8 * f.scratch().piece_maxima.capacity();
    bytes += 4 * (f.li().capacity() + f.ui().capacity() + f.fi().capacity() +
                  f.entry_rows().capacity() + f.slots().capacity() +
                  f.scratch().ready.flags.capacity());
    bytes += 56 * f.replay_plan().capacity();
    for (const ReplayRecord& r : f.replay_plan()) {
        if (const auto* lv = r.replay.as_levels())
            bytes += 4 * (lv->level_ptr.capacity() + lv->order.capacity());
        else if (const auto* dep = std::get_if<ReplayDependency>(&r.replay.kind))
            bytes += 4 * dep->order.capacity();
    }
    return bytes;
}

template <Scalar T>
Diagnostics KluSolver<T>::diagnostics() const {
    Diagnostics d = diagnostics_;
    d.solves = counter_->snapshot();
    return d;
}

template <Scalar T>
Result<void> KluSolver<T>::check_usable() const {
    // The values of a failed refactorization are partly new and the multipliers old.
    if (state_ == State::RefactorFailed) {
        return fail(
            TovekError::invalid_input("the last refactorization failed; refactor before solving"));
    }
    return {};
}

template <Scalar T>
Result<void> KluSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose,
                                          std::span<T> out, SolveWork<T>& work) const {
    if (auto usable = check_usable(); !usable) return usable;
    const std::size_t n = factors_.n();
    std::size_t m = 0;
    TOVEK_CHECK(!__builtin_mul_overflow(n, nrhs, &m) && b.size() >= m && out.size() >= m,
                "a KLU solve's blocks hold n·nrhs values");
    if (transpose)
        solve_transposed(b, nrhs, out, work.values);
    else if (nrhs == 1)
        solve_one(b, out, work.values);
    else
        solve_many_columns(b, nrhs, out, work.values, work.scratch);
    return {};
}

// One right-hand side. A column whose working value is zero (both parts, for complex values;
// NaN is not zero) changes nothing and is skipped, so sparse vectors cost only their nonzeros.
template <Scalar T>
void KluSolver<T>::solve_one(std::span<const T> b, std::span<T> out, Vec<T>& wv) const {
    const KluFactors<T>& f = factors_;
    const std::size_t n = f.n();
    wv.clear();
    wv.resize(n);
    T* w = wv.data();
    const std::size_t* perm_r = f.perm_r().data();
    const double* scale = f.row_scale().data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = perm_r[k];
        w[k] = tovek::scale(b[i], scale[i]);
    }

    const std::size_t* lp = f.lp().data();
    const std::uint32_t* li = f.li().data();
    const T* lx = f.lx().data();
    const std::size_t* up = f.up().data();
    const std::uint32_t* ui = f.ui().data();
    const T* ux = f.ux().data();
    const T* diag = f.diag().data();
    const std::size_t* fp = f.fp().data();
    const std::uint32_t* fi = f.fi().data();
    const T* fx = f.fx().data();
    for (std::size_t blk = block_count(f.block_ptr()); blk-- > 0;) {
        const std::size_t s = f.block_ptr()[blk];
        const std::size_t e = f.block_ptr()[blk + 1];
        // w_B = L_B \ w_B: w_i = w_i − l·w_j below each column j.
        for (std::size_t j = s; j < e; ++j) {
            const T g = w[j];
            if (tovek::is_zero(g)) continue;
            for (std::size_t p = lp[j]; p < lp[j + 1]; ++p)
                w[li[p]] = tovek::sub(w[li[p]], tovek::mul(lx[p], g));
        }
        // w_B = U_B \ w_B: w_j = w_j / d_j, then w_i = w_i − u·w_j above it.
        for (std::size_t j = e; j-- > s;) {
            const T g = tovek::div(w[j], diag[j]);
            w[j] = g;
            if (tovek::is_zero(g)) continue;
            for (std::size_t p = up[j]; p < up[j + 1]; ++p)
                w[ui[p]] = tovek::sub(w[ui[p]], tovek::mul(ux[p], g));
        }
        // Earlier blocks lose F(:, j)·w_j; their rows are solved later in the visit.
        for (std::size_t j = s; j < e; ++j) {
            const T g = w[j];
            if (tovek::is_zero(g)) continue;
            for (std::size_t p = fp[j]; p < fp[j + 1]; ++p)
                w[fi[p]] = tovek::sub(w[fi[p]], tovek::mul(fx[p], g));
        }
    }

    const std::size_t* perm_c = f.perm_c().data();
    for (std::size_t k = 0; k < n; ++k) out[perm_c[k]] = w[k];
}

// Several right-hand sides on a row-interleaved copy W (entry (k, t) at k·nrhs + t): each factor
// entry updates the nrhs adjacent values of its row with one multiplier, W_i += (−l)·copy_j,
// where copy_j is row j copied aside. Each column receives the single solve's operations in the
// same order, without the zero test.
template <Scalar T>
void KluSolver<T>::solve_many_columns(std::span<const T> b, std::size_t nrhs, std::span<T> out,
                                      Vec<T>& wv, Vec<T>& rowv) const {
    // An empty factor has nothing to solve, and the row copy must not be sized by a column
    // count that an empty block can carry unbounded.
    if (nrhs == 0 || factors_.n() == 0) return;
    const KluFactors<T>& f = factors_;
    const std::size_t n = f.n();
    wv.clear();
    wv.resize(n * nrhs);
    rowv.clear();
    rowv.resize(nrhs);
    T* w = wv.data();
    T* copy = rowv.data();
    const std::size_t* perm_r = f.perm_r().data();
    const double* scale = f.row_scale().data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = perm_r[k];
        const double s = scale[i];
        T* wk = w + k * nrhs;
        for (std::size_t t = 0; t < nrhs; ++t) wk[t] = tovek::scale(b[t * n + i], s);
    }

    // W_i = W_i + (−x)·copy over the entries (i, x) of one column.
    const auto update = [&](const std::size_t* ptr, const std::uint32_t* rows, const T* vals,
                            std::size_t j) {
        for (std::size_t p = ptr[j]; p < ptr[j + 1]; ++p) {
            const T mx = tovek::neg(vals[p]);
            T* wi = w + std::size_t{rows[p]} * nrhs;
            for (std::size_t t = 0; t < nrhs; ++t)
                wi[t] = tovek::add(wi[t], tovek::mul(mx, copy[t]));
        }
    };
    const auto copy_row = [&](std::size_t j) { std::copy_n(w + j * nrhs, nrhs, copy); };

    for (std::size_t blk = block_count(f.block_ptr()); blk-- > 0;) {
        const std::size_t s = f.block_ptr()[blk];
        const std::size_t e = f.block_ptr()[blk + 1];
        for (std::size_t j = s; j < e; ++j) {
            copy_row(j);
            update(f.lp().data(), f.li().data(), f.lx().data(), j);
        }
        for (std::size_t j = e; j-- > s;) {
            T* wj = w + j * nrhs;
            const T d = f.diag()[j];
            for (std::size_t t = 0; t < nrhs; ++t) wj[t] = tovek::div(wj[t], d);
            copy_row(j);
            update(f.up().data(), f.ui().data(), f.ux().data(), j);
        }
        for (std::size_t j = s; j < e; ++j) {
            copy_row(j);
            update(f.fp().data(), f.fi().data(), f.fx().data(), j);
        }
    }

    const std::size_t* perm_c = f.perm_c().data();
    for (std::size_t k = 0; k < n; ++k) {
        const T* wk = w + k * nrhs;
        const std::size_t c = perm_c[k];
        for (std::size_t t = 0; t < nrhs; ++t) out[t * n + c] = wk[t];
    }
}

// Aᵀ x = b, one right-hand side at a time: Mᵀ = Uᵀ Lᵀ + Fᵀ is block lower triangular, so the
// blocks go first to last, each first taking the coupling of the earlier (final) blocks as dot
// products, then Uᵀ forward and Lᵀ backward. No zero test; products subtracted one at a time in
// stored order.
template <Scalar T>
void KluSolver<T>::solve_transposed(std::span<const T> b, std::size_t nrhs, std::span<T> out,
                                    Vec<T>& wv) const {
    const KluFactors<T>& f = factors_;
    const std::size_t n = f.n();
    wv.clear();
    wv.resize(n);
    T* w = wv.data();
    const std::size_t* perm_r = f.perm_r().data();
    const std::size_t* perm_c = f.perm_c().data();
    const double* scale = f.row_scale().data();
    const std::size_t* lp = f.lp().data();
    const std::uint32_t* li = f.li().data();
    const T* lx = f.lx().data();
    const std::size_t* up = f.up().data();
    const std::uint32_t* ui = f.ui().data();
    const T* ux = f.ux().data();
    const T* diag = f.diag().data();
    const std::size_t* fp = f.fp().data();
    const std::uint32_t* fi = f.fi().data();
    const T* fx = f.fx().data();
    const std::size_t nblocks = block_count(f.block_ptr());

    for (std::size_t t = 0; t < nrhs; ++t) {
        const T* bt = b.data() + t * n;
        T* xt = out.data() + t * n;
        for (std::size_t k = 0; k < n; ++k) w[k] = bt[perm_c[k]];
        for (std::size_t blk = 0; blk < nblocks; ++blk) {
            const std::size_t s = f.block_ptr()[blk];
            const std::size_t e = f.block_ptr()[blk + 1];
            // w_k = w_k − Σ f·w_i over F(:, k), rows of earlier blocks.
            for (std::size_t k = s; k < e; ++k) {
                T g = w[k];
                for (std::size_t p = fp[k]; p < fp[k + 1]; ++p)
                    g = tovek::sub(g, tovek::mul(fx[p], w[fi[p]]));
                w[k] = g;
            }
            // Uᵀ: w_k = (w_k − Σ u·w_i) / d_k, rows above k.
            for (std::size_t k = s; k < e; ++k) {
                T h = w[k];
                for (std::size_t p = up[k]; p < up[k + 1]; ++p)
                    h = tovek::sub(h, tovek::mul(ux[p], w[ui[p]]));
                w[k] = tovek::div(h, diag[k]);
            }
            // Lᵀ: w_k = w_k − Σ l·w_i, rows below k, from the last column back.
            for (std::size_t k = e; k-- > s;) {
                T g = w[k];
                for (std::size_t p = lp[k]; p < lp[k + 1]; ++p)
                    g = tovek::sub(g, tovek::mul(lx[p], w[li[p]]));
                w[k] = g;
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = perm_r[k];
            xt[i] = tovek::scale(w[k], scale[i]);
        }
    }
}

template <Scalar T>
sparse::GeneralCsc<T> KluSolver<T>::l_matrix() const {
    const auto& f = factors_;
    return factor_csc<T>(f.n(), f.lp(), f.li(), f.lx(), ExportDiagonal::Unit, {});
}

template <Scalar T>
sparse::GeneralCsc<T> KluSolver<T>::u_matrix() const {
    const auto& f = factors_;
    return factor_csc<T>(f.n(), f.up(), f.ui(), f.ux(), ExportDiagonal::Stored, f.diag());
}

template <Scalar T>
sparse::GeneralCsc<T> KluSolver<T>::f_matrix() const {
    const auto& f = factors_;
    return factor_csc<T>(f.n(), f.fp(), f.fi(), f.fx(), ExportDiagonal::None, {});
}

TOVEK_INSTANTIATE_SCALARS(class KluSolver)

}  // namespace tovek::numeric::klu
