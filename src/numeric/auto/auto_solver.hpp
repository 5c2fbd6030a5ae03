#pragma once
// The factor of the automatic path: one slot per backend (KLU, L D L^T, supernodal LU), the
// value matrix on the analysis's pattern, and the code of the backend that holds the current
// factorization. Each value set picks its backend from the route and, on the supernodal route,
// from the symmetry of its values; L D L^T falls back to LU, and a KLU replay that fails or
// replays a pivot the factorization would have rejected falls back to a fresh KLU
// factorization. Solves, applications and reports answer with the current backend.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/auto/auto_symbolic.hpp"
#include "numeric/direct.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "numeric/lu/lu_solver.hpp"
#include "numeric/refine.hpp"
#include "parallel/threads.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::numeric::automatic {

/// The backend that holds the current factorization; `None` when there is none.
enum class AutoBackend : std::uint8_t { Klu = 0, Ldlt = 1, Lu = 2, None = 255 };

/// "none", "klu", "ldlt" or "lu".
[[nodiscard]] std::string_view backend_name(AutoBackend b) noexcept;

/// Whether the values `v` (full pattern) are symmetric under `tol` with `mirror` the transposed
/// position of every entry: tol exactly 0.0 asks v[p] == v[mirror[p]] everywhere (a NaN fails);
/// otherwise |v[p] − v[mirror[p]]| <= tol × (largest magnitude, NaN skipped), NaN failing.
/// Complex values are tested for complex symmetry (no conjugation). Stops at the first failure.
template <Scalar T>
[[nodiscard]] bool values_symmetric(std::span<const T> v, std::span<const std::uint64_t> mirror,
                                    double tol);

template <Scalar T>
class AutoSolver {
public:
    using value_type = T;

    /// A factor over `symbolic` (routed or not) with zero values, empty slots and no backend.
    [[nodiscard]] static AutoSolver over(std::shared_ptr<const AutoSymbolic> symbolic);

    /// The one-shot factor of `a` on a fresh analysis no one else shares: the validation error,
    /// the structurally singular error, or the first `refactor` error.
    [[nodiscard]] static Result<AutoSolver> factor(const sparse::GeneralCsc<T>& a,
                                                   const AutoSettings& settings);
    /// `factor` of a matrix checked before: the same, without a second structure check.
    [[nodiscard]] static Result<AutoSolver> factor(const sparse::CheckedGeneral<T>& a,
                                                   const AutoSettings& settings);

    /// Factors the values now in `matrix()`: returns at once when they equal the last
    /// successful value set (numerically: −0.0 equals 0.0, NaN equals nothing); otherwise routes
    /// the analysis if needed and factors on the routed path with its fallbacks. After a
    /// returned error no backend holds a factorization and every solve refuses.
    [[nodiscard]] Result<AutoBackend> refactor(const AutoSettings& settings);
    /// `refactor` of a value set given apart (the count must be the pattern's): an unchanged set
    /// returns at once with nothing written; a changed one goes into the value matrix and the
    /// record of the last set in one pass, then is factored as `refactor` does.
    [[nodiscard]] Result<AutoBackend> refactor(std::span<const T> values,
                                               const AutoSettings& settings);
    /// The same, where the caller keeps a copy of its own: a changed set is also written into
    /// `mirror` (empty, or as long as `values`) in the same pass; an unchanged one leaves it.
    [[nodiscard]] Result<AutoBackend> refactor(std::span<const T> values, std::span<T> mirror,
                                               const AutoSettings& settings);
    /// The reading half of that `refactor`, for values that may be read only for a while (a
    /// buffer another thread may write later): compares the set with the last one and copies a
    /// changed set into the value matrix, the record of the last set and `mirror` in one pass;
    /// `values` is not read afterwards. Returns false for an unchanged set (nothing written, the
    /// factorization stands), true for a taken set, which `factor_taken` must factor next.
    [[nodiscard]] bool take_values(std::span<const T> values, std::span<T> mirror);
    /// The factoring half: routes and factors the set `take_values` took, as `refactor` does.
    [[nodiscard]] Result<AutoBackend> factor_taken(const AutoSettings& settings);

    /// The values to factor, one per stored position in the pattern's compressed-column order:
    /// write a new value set here before `refactor`. Only the values are writable, so the
    /// pattern and the value count stay those of the analysis.
    [[nodiscard]] std::span<T> values() noexcept { return matrix_.values; }
    /// The value matrix on the analysis's pattern.
    [[nodiscard]] const sparse::GeneralCsc<T>& matrix() const noexcept { return matrix_; }
    [[nodiscard]] const std::shared_ptr<const AutoSymbolic>& symbolic() const noexcept {
        return symbolic_;
    }
    [[nodiscard]] AutoBackend backend() const noexcept { return backend_; }
    /// The worker budget of the backend that made the current factorization (`Ambient` before
    /// the first success).
    [[nodiscard]] parallel::Threads threads() const noexcept { return threads_; }
    [[nodiscard]] const klu::KluSolver<T>* klu() const noexcept { return klu_ ? &*klu_ : nullptr; }
    [[nodiscard]] const ldlt::LdltSolver<T>* ldlt() const noexcept {
        return ldlt_ ? &*ldlt_ : nullptr;
    }
    [[nodiscard]] const lu::LuSolver<T>* lu() const noexcept { return lu_ ? &*lu_ : nullptr; }
    [[nodiscard]] const sparse::CscMatrix<T>* lower() const noexcept {
        return lower_ ? &*lower_ : nullptr;
    }
    /// The values of the last successful factorization (empty after a failed one).
    [[nodiscard]] const Vec<T>& last_values() const noexcept { return last_values_; }

    // The driver's contract.
    [[nodiscard]] std::size_t n() const noexcept { return matrix_.n; }
    /// Hands the solve to the current backend (L D L^T ignores `transpose`: A^T = A); without
    /// one, invalid input "auto: no successful factorization to solve with".
    [[nodiscard]] Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs,
                                              bool transpose, std::span<T> out,
                                              SolveWork<T>& work) const;
    [[nodiscard]] Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs,
                                           bool transpose) const {
        return numeric::default_solve_raw(*this, b, nrhs, transpose);
    }
    [[nodiscard]] SolveCounter& counter() const noexcept { return *solves_; }
    [[nodiscard]] std::string_view log_name() const noexcept { return "auto"; }

    // Validated, counted solves.
    [[nodiscard]] Result<Vec<T>> solve(std::span<const T> b) const {
        return numeric::solve(*this, b, 1, false);
    }
    [[nodiscard]] Result<Vec<T>> solve_many(std::span<const T> b, std::size_t nrhs) const {
        return numeric::solve(*this, b, nrhs, false);
    }
    [[nodiscard]] Result<Vec<T>> solve_transpose(std::span<const T> b) const {
        return numeric::solve(*this, b, 1, true);
    }
    [[nodiscard]] Result<RefinedSolve<T>> solve_refined(const RefineOperator<T>& op,
                                                        std::span<const T> b,
                                                        const RefinePolicy& policy) const {
        return numeric::solve_refined(*this, op, b, policy);
    }
    [[nodiscard]] Result<void> apply(std::span<const T> r, std::span<T> z) const {
        return numeric::apply(*this, r, z);
    }
    [[nodiscard]] Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs,
                                           std::size_t n) const {
        return numeric::apply_block(*this, r, z, nrhs, n);
    }

    /// The report of the current backend (empty without one) with this factor's own solve
    /// totals, which survive refactorizations and backend changes.
    [[nodiscard]] Diagnostics diagnostics() const;

private:
    AutoSolver() = default;

    /// `refactor` of a value set that differs from the last one: routing, backend, fallbacks.
    [[nodiscard]] Result<AutoBackend> factor_changed(const AutoSettings& settings);
    /// The backend choice and its fallbacks on `route`; `matching`: the routing's matching of
    /// the values now in the matrix, or null.
    [[nodiscard]] Result<AutoBackend> factor_routed(const Route& route,
                                                    const AutoSettings& settings,
                                                    const scaling::Mc64Cache* matching);
    [[nodiscard]] Result<AutoBackend> factor_klu(const Route& route, const AutoSettings& settings);
    [[nodiscard]] Result<void> factor_ldlt(const LdltCandidate& c, const AutoSettings& settings);
    /// `matching`: the routing's matching of the values now in the matrix, or null.
    [[nodiscard]] Result<AutoBackend> factor_lu(const Route& route, const AutoSettings& settings,
                                                const scaling::Mc64Cache* matching);
    void succeed(AutoBackend b, parallel::Threads t);

    std::shared_ptr<const AutoSymbolic> symbolic_;
    std::optional<klu::KluSolver<T>> klu_;
    std::optional<ldlt::LdltSolver<T>> ldlt_;
    std::optional<lu::LuSolver<T>> lu_;
    parallel::Threads threads_{parallel::Threads::Ambient, 0};
    sparse::GeneralCsc<T> matrix_;
    Vec<T> last_values_;
    std::optional<sparse::CscMatrix<T>> lower_;
    std::unique_ptr<SolveCounter> solves_ = std::make_unique<SolveCounter>();
    AutoBackend backend_ = AutoBackend::None;
};

TOVEK_EXTERN_SCALARS(class AutoSolver)

#define TOVEK_EXTERN(T)                                                                    \
    extern template bool values_symmetric<T>(std::span<const T>,                           \
                                             std::span<const std::uint64_t>, double);
TOVEK_FOR_EACH_SCALAR(TOVEK_EXTERN)
#undef TOVEK_EXTERN

}  // namespace tovek::numeric::automatic
