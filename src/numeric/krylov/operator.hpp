#pragma once
// What the Krylov methods iterate on and apply: the matrix operator interface and its two
// matrix implementations, the contracts of a factor (`Factorization`) and of a preconditioner
// (`Preconditioner`), and the identity preconditioner.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "diagnostics.hpp"
#include "error.hpp"
#include "parallel/threads.hpp"
#include "numeric/refine.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::numeric::krylov {

/// The matrix a Krylov method iterates on, known only through its order and its products.
/// Objects only read their matrix and keep no state, so one operator may serve several
/// concurrent runs. The public operations check their size preconditions (a short buffer is a
/// caller fault) and call the private implementations; none of them fails and none allocates.
template <Scalar T>
class LinearOperator {
public:
    virtual ~LinearOperator() = default;

    /// The order n of the matrix.
    [[nodiscard]] std::uint64_t n() const noexcept { return do_n(); }

    /// y = A x for one vector; `y` is overwritten, never accumulated into. `x` and `y` hold at
    /// least n entries (a shorter buffer is a caller fault).
    void apply(std::span<const T> x, std::span<T> y) const {
        TOVEK_CHECK(x.size() >= n() && y.size() >= n(), "An operator product takes n-vectors.");
        do_apply(x, y);
    }

    /// Y = A X for a column-major n × nrhs block (entry (i, k) at i + k·n). Every entry of `y`
    /// is zeroed first, also beyond n·nrhs. `x` and `y` hold at least n·nrhs entries (a shorter
    /// buffer is a caller fault). One pass over the stored entries with the right-hand-side
    /// loop innermost.
    void apply_block(std::span<const T> x, std::span<T> y, std::size_t nrhs) const {
        std::size_t m = 0;
        const bool overflow = __builtin_mul_overflow(static_cast<std::size_t>(n()), nrhs, &m);
        TOVEK_CHECK(!overflow && x.size() >= m && y.size() >= m,
                    "A block product takes n·nrhs entries.");
        do_apply_block(x, y, nrhs);
    }

private:
    virtual std::uint64_t do_n() const noexcept = 0;
    virtual void do_apply(std::span<const T> x, std::span<T> y) const = 0;
    virtual void do_apply_block(std::span<const T> x, std::span<T> y, std::size_t nrhs) const = 0;
};

/// A square unsymmetric matrix as a Krylov operator: the plain product over the stored entries.
/// Holds a view: the matrix must be valid and outlive the operator, its arrays staying where
/// they are.
template <Scalar T>
class GeneralCscOperator final : public LinearOperator<T> {
public:
    explicit GeneralCscOperator(const sparse::GeneralCsc<T>& a) noexcept : a_(a.view()) {}
    explicit GeneralCscOperator(const sparse::GeneralView<T>& a) noexcept : a_(a) {}

private:
    std::uint64_t do_n() const noexcept override { return a_.n; }
    /// `GeneralCsc::matvec`.
    void do_apply(std::span<const T> x, std::span<T> y) const override;
    /// y zeroed; then for each column j, stored entry (i, a) and k = 0 … nrhs − 1 in that
    /// order: y[i + k·n] += a·x[j + k·n].
    void do_apply_block(std::span<const T> x, std::span<T> y, std::size_t nrhs) const override;

    sparse::GeneralView<T> a_;
};

/// A symmetric or complex-symmetric (A = Aᵀ, never Hermitian) matrix stored as its lower
/// triangle, as a Krylov operator over the whole matrix. Holds a reference: the matrix must be
/// valid and outlive the operator.
template <Scalar T>
class CscMatrixOperator final : public LinearOperator<T> {
public:
    explicit CscMatrixOperator(const sparse::CscMatrix<T>& a) noexcept : a_(a.view()) {}
    /// Over a view: its arrays must outlive the operator.
    explicit CscMatrixOperator(sparse::LowerView<T> a) noexcept : a_(a) {}

private:
    std::uint64_t do_n() const noexcept override { return a_.n; }
    /// `CscMatrix::symv`.
    void do_apply(std::span<const T> x, std::span<T> y) const override;
    /// y zeroed; then for each column j and stored entry (i, a): a diagonal entry adds
    /// a·x[j + k·n] to y[j + k·n]; an off-diagonal one, for each k in turn, adds a·x[j + k·n] to
    /// y[i + k·n] and then a·x[i + k·n] to y[j + k·n], with the same unconjugated a.
    void do_apply_block(std::span<const T> x, std::span<T> y, std::size_t nrhs) const override;

    sparse::LowerView<T> a_;
};

/// The validated operations of a direct factor of scalar `T` that the Python factor classes
/// call: one, many and transposed solves, the refined solve against the factored matrix, and
/// the factor's report with a snapshot of its solve totals.
template <class F, class T>
concept Factorization =
    Scalar<T> && requires(const F& f, std::span<const T> b, std::size_t nrhs,
                          const RefineOperator<T>& op, const RefinePolicy& p) {
        { f.solve(b) } -> std::same_as<Result<Vec<T>>>;
        { f.solve_many(b, nrhs) } -> std::same_as<Result<Vec<T>>>;
        { f.solve_transpose(b) } -> std::same_as<Result<Vec<T>>>;
        { f.solve_refined(op, b, p) } -> std::same_as<Result<RefinedSolve<T>>>;
        { f.diagnostics() } -> std::same_as<Diagnostics>;
    };

/// What a Krylov method applies from the right, with static dispatch.
///
/// - `apply(r, z)`: z = M⁻¹r, `z` of r's length; on an error `z` is untouched.
/// - `apply_block(r, z, nrhs, n)`: the same for the first n·nrhs entries of column-major
///   blocks; entries of `z` beyond them are left alone.
/// - `threads()`: the worker budget block GMRES uses to choose the pool of its projections.
template <class P, class T>
concept Preconditioner =
    Scalar<T> && requires(const P& p, std::span<const T> r, std::span<T> z, std::size_t k) {
        { p.apply(r, z) } -> std::same_as<Result<void>>;
        { p.apply_block(r, z, k, k) } -> std::same_as<Result<void>>;
        { p.threads() } -> std::same_as<parallel::Threads>;
    };

/// The identity preconditioner of the unpreconditioned Krylov entry points. Never fails and
/// creates no pool of its own.
struct NoPreconditioner {
    /// z = r entry by entry; the lengths must be equal (else a caller fault).
    template <Scalar T>
    [[nodiscard]] Result<void> apply(std::span<const T> r, std::span<T> z) const {
        TOVEK_CHECK(r.size() == z.size(), "A preconditioner output has the input's length.");
        std::copy(r.begin(), r.end(), z.begin());
        return {};
    }

    /// The first n·nrhs entries of `z` take those of `r`, column by column; the rest of `z` is
    /// left alone. Both hold at least n·nrhs entries (else a caller fault).
    template <Scalar T>
    [[nodiscard]] Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs,
                                           std::size_t n) const {
        std::size_t m = 0;
        const bool overflow = __builtin_mul_overflow(n, nrhs, &m);
        TOVEK_CHECK(!overflow && r.size() >= m && z.size() >= m,
                    "A block preconditioner's buffers hold n·nrhs entries.");
        for (std::size_t c = 0; c < nrhs; ++c) std::copy_n(r.begin() + c * n, n, z.begin() + c * n);
        return {};
    }

    /// `Threads::Ambient`: a block solve with this preconditioner runs in the caller's pool.
    [[nodiscard]] parallel::Threads threads() const noexcept {
        return {parallel::Threads::Ambient, 0};
    }
};

TOVEK_EXTERN_SCALARS(class GeneralCscOperator)
TOVEK_EXTERN_SCALARS(class CscMatrixOperator)

}  // namespace tovek::numeric::krylov
