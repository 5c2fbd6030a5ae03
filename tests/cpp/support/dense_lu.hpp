#pragma once
// A small dense LU factor with partial pivoting that meets the whole solver contract
// (`SolveCore`, `Factorization`, `Preconditioner`) for the four scalars, so the solve driver,
// refinement and the mixed-precision wrapper can be tested before the sparse factors exist.
// Test support only: O(n³) factorization, O(n²) solves.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/direct.hpp"
#include "parallel/threads.hpp"
#include "numeric/refine.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::testing {

/// re + im·i for complex scalars, re for real ones (im dropped).
template <Scalar T>
T make_scalar(double re, double im = 0.0) {
    using R = real_t<T>;
    if constexpr (tovek::is_complex_v<T>)
        return T(static_cast<R>(re), static_cast<R>(im));
    else
        return static_cast<T>(re);
}

/// P·A = L·U of a dense column-major matrix, L unit lower triangular.
template <Scalar T>
class DenseLu {
public:
    using value_type = T;

    /// Factors the column-major n × n matrix `a` (entry (i, j) at i + j·n), choosing in each
    /// column the first row of largest magnitude as pivot.
    static DenseLu factor(std::size_t n, std::span<const T> a, std::string name = "dense") {
        DenseLu f(n, std::move(name));
        f.lu_.assign(a.begin(), a.end());
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t p = k;
            for (std::size_t i = k + 1; i < n; ++i)
                if (tovek::magnitude(f.at(i, k)) > tovek::magnitude(f.at(p, k))) p = i;
            if (p != k) {
                for (std::size_t j = 0; j < n; ++j) std::swap(f.at(k, j), f.at(p, j));
                std::swap(f.perm_[k], f.perm_[p]);
            }
            for (std::size_t i = k + 1; i < n; ++i)
                f.at(i, k) = tovek::div(f.at(i, k), f.at(k, k));
            for (std::size_t j = k + 1; j < n; ++j)
                for (std::size_t i = k + 1; i < n; ++i)
                    f.at(i, j) = tovek::sub(f.at(i, j), tovek::mul(f.at(i, k), f.at(k, j)));
        }
        return f;
    }

    /// A factor of order n whose every solve fails with `error`.
    static DenseLu failing(std::size_t n, TovekError error) {
        DenseLu f(n, "dense");
        f.lu_.assign(n * n, tovek::zero<T>());
        f.failure_ = std::move(error);
        return f;
    }

    // SolveCore

    std::size_t n() const noexcept { return n_; }
    SolveCounter& counter() const noexcept { return *counter_; }
    std::string_view log_name() const noexcept { return name_; }

    Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose,
                                std::span<T> out, numeric::SolveWork<T>& work) const {
        raw_calls_->fetch_add(1);
        if (failure_) return fail(*failure_);
        for (std::size_t c = 0; c < nrhs; ++c) {
            work.values.assign(b.begin() + c * n_, b.begin() + (c + 1) * n_);
            auto x = out.subspan(c * n_, n_);
            transpose ? solve_transposed(work.values, x) : solve_plain(work.values, x);
        }
        return {};
    }

    Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs, bool transpose) const {
        return numeric::default_solve_raw(*this, b, nrhs, transpose);
    }

    // Factorization

    Result<Vec<T>> solve(std::span<const T> b) const {
        return numeric::solve(*this, b, 1, false);
    }
    Result<Vec<T>> solve_many(std::span<const T> b, std::size_t nrhs) const {
        return numeric::solve(*this, b, nrhs, false);
    }
    Result<Vec<T>> solve_transpose(std::span<const T> b) const {
        return numeric::solve(*this, b, 1, true);
    }
    Result<numeric::RefinedSolve<T>> solve_refined(const numeric::RefineOperator<T>& op,
                                                  std::span<const T> b,
                                                  const numeric::RefinePolicy& policy) const {
        return numeric::solve_refined(*this, op, b, policy);
    }
    Diagnostics diagnostics() const {
        Diagnostics d;
        d.n = n_;
        d.solves = counter_->snapshot();
        return d;
    }

    // Preconditioner

    Result<void> apply(std::span<const T> r, std::span<T> z) const {
        return numeric::apply(*this, r, z);
    }
    Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs,
                             std::size_t n) const {
        return numeric::apply_block(*this, r, z, nrhs, n);
    }
    parallel::Threads threads() const noexcept {
        return {parallel::Threads::Fixed, 1};
    }

    /// How many times `solve_raw_into` ran, counted or not.
    std::size_t raw_calls() const noexcept { return raw_calls_->load(); }

private:
    DenseLu(std::size_t n, std::string name)
        : n_(n),
          name_(std::move(name)),
          perm_(n),
          counter_(std::make_unique<SolveCounter>()),
          raw_calls_(std::make_unique<std::atomic<std::size_t>>(0)) {
        for (std::size_t i = 0; i < n; ++i) perm_[i] = i;
    }

    T& at(std::size_t i, std::size_t j) { return lu_[i + j * n_]; }
    const T& at(std::size_t i, std::size_t j) const { return lu_[i + j * n_]; }

    // L U x = P b.
    void solve_plain(std::span<const T> b, std::span<T> x) const {
        for (std::size_t k = 0; k < n_; ++k) x[k] = b[perm_[k]];
        for (std::size_t k = 0; k < n_; ++k)
            for (std::size_t i = k + 1; i < n_; ++i)
                x[i] = tovek::sub(x[i], tovek::mul(at(i, k), x[k]));
        for (std::size_t k = n_; k-- > 0;) {
            x[k] = tovek::div(x[k], at(k, k));
            for (std::size_t i = 0; i < k; ++i)
                x[i] = tovek::sub(x[i], tovek::mul(at(i, k), x[k]));
        }
    }

    // Aᵀ = Uᵀ Lᵀ P: Uᵀ w = b, Lᵀ v = w, x[perm[k]] = v[k]. No conjugation.
    void solve_transposed(std::span<const T> b, std::span<T> x) const {
        Vec<T> w(b.begin(), b.end());
        for (std::size_t k = 0; k < n_; ++k) {
            for (std::size_t i = 0; i < k; ++i)
                w[k] = tovek::sub(w[k], tovek::mul(at(i, k), w[i]));
            w[k] = tovek::div(w[k], at(k, k));
        }
        for (std::size_t k = n_; k-- > 0;)
            for (std::size_t i = k + 1; i < n_; ++i)
                w[k] = tovek::sub(w[k], tovek::mul(at(i, k), w[i]));
        for (std::size_t k = 0; k < n_; ++k) x[perm_[k]] = w[k];
    }

    std::size_t n_;
    std::string name_;
    Vec<T> lu_;
    Vec<std::size_t> perm_;
    std::optional<TovekError> failure_;
    std::unique_ptr<SolveCounter> counter_;
    std::unique_ptr<std::atomic<std::size_t>> raw_calls_;
};

/// The general sparse matrix holding every nonzero of the column-major dense n × n matrix `a`.
template <Scalar T>
sparse::GeneralCsc<T> general_from_dense(std::size_t n, std::span<const T> a) {
    sparse::GeneralCsc<T> m;
    m.n = n;
    m.col_ptr.push_back(0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            if (tovek::is_zero(a[i + j * n])) continue;
            m.row_idx.push_back(i);
            m.values.push_back(a[i + j * n]);
        }
        m.col_ptr.push_back(m.row_idx.size());
    }
    return m;
}

}  // namespace tovek::testing
