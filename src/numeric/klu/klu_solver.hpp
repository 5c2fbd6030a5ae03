#pragma once
// The KLU factor handle: the numeric factor with its report and solve totals, its triangular
// solves (plain, transposed without conjugation, one or many right-hand sides), its use as a
// preconditioner, its refactorization on new values, and the export of L, U and F.
//
// Solves run entirely on the calling thread, read the factor only and write only their output
// and the caller's `SolveWork`, so any number of them may run on one factor at once. A
// refactorization holds the factor exclusively.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/direct.hpp"
#include "numeric/klu/klu_factor.hpp"
#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/refine.hpp"
#include "parallel/wake.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

// The worker budget type of `threads()`; its header (and the work-stealing runtime behind it)
// is left to the callers that use the budget, so the serial KLU headers stay light.
namespace tovek::parallel {
struct Threads;
}

namespace tovek::numeric::klu {

/// What a refactorization does with a weak pivot: a replayed pivot that fails the
/// factorization's threshold test against its column, |pivot| < min(pivot_threshold, 1) ×
/// (largest magnitude below it in its column), so that the factorization would have chosen
/// another row. The replayed pivot order no longer fits the values there.
enum class WeakPivot : std::uint8_t {
    /// Keep the replayed factor; warn through the log and the report's `warnings`.
    Warn,
    /// Fail the refactorization with `NumericallySingular` naming the column.
    Fail,
};

/// A finished KLU factor with its `Diagnostics` and `SolveCounter`. Made by `factor`; keeps no
/// reference to the matrix, only a share of the validated pattern when it was factored on one,
/// and a share of the analysis when it was factored on a shared one. Movable, not copyable.
template <Scalar T>
class KluSolver {
public:
    using value_type = T;

    /// Whether the factor may be solved with.
    enum class State : std::uint8_t {
        Usable,          ///< made by a factorization or by a successful refactorization
        RefactorFailed,  ///< the last refactorization failed: the values are partly new
    };

    /// Takes over a complete factor and its report; the solve totals start at zero. `pattern`
    /// is the validated pattern of the factored matrix when it was given on one (else null).
    KluSolver(Diagnostics diagnostics, KluFactors<T> factors,
              std::shared_ptr<const sparse::ValidatedPattern> pattern = nullptr);

    /// The numeric factor, read only.
    [[nodiscard]] const KluFactors<T>& factors() const noexcept { return factors_; }

    /// The validated pattern of the factored matrix, shared with the analysis and the matrix it
    /// was factored from; null when the factor was made from a plain `GeneralCsc`.
    [[nodiscard]] const std::shared_ptr<const sparse::ValidatedPattern>& pattern() const noexcept {
        return pattern_;
    }

    /// Whether the last refactorization failed.
    [[nodiscard]] State state() const noexcept { return state_; }

    /// Nothing when the factor's values are usable; after a failed refactorization the
    /// invalid-input error "the last refactorization failed; refactor before solving", which
    /// every solve returns and which callers exporting the values report too.
    [[nodiscard]] Result<void> check_usable() const;

    /// Gives the factor the values of `a`, a matrix with the factored pattern, keeping every
    /// decision of the factorization: permutations, blocks, pivot order and the patterns of L,
    /// U and F. Recomputes the row multipliers, then replays every block column by column,
    /// left-looking along the stored patterns, overwriting the values in place. With the
    /// factored values it reproduces the factor bit for bit; with any values the result is the
    /// same for every worker count and replay mode.
    ///
    /// Blocks are replayed one after another, or several at once when the factorization allowed
    /// it; a block recorded as dependency-driven is replayed by the current pool's workers, each
    /// column waiting for the columns its U entries name. Nothing runs in parallel on a pool of
    /// one worker.
    ///
    /// Errors, checked in this order: the validation error of `a`; `DimensionMismatch`
    /// (expected the factor's n, got a's); `pattern_mismatch()` for another entry count, then
    /// for any entry whose row or column differs from the factored pattern (all entries are
    /// compared first); `NumericallySingular` with the lowest column of A holding a NaN or
    /// infinite value, wherever it lies (found by the multipliers' pass); the interrupted error
    /// when the factor's cancellation flag is set at a block start, before a block's jobs start
    /// or before a dependency-driven worker claims a column; `NumericallySingular` with the
    /// column of A of a zero or non-finite pivot (the
    /// first failing block, the first failing column of a serial block, the smallest column of
    /// A among the failing columns of a dependency-driven block on a pool of two or more
    /// threads, however many of them the call runs on). After any error the factor refuses to
    /// solve until a refactorization succeeds.
    ///
    /// Weak pivots (see `WeakPivot`) do not fail the call: the replay completes, the warning
    /// "klu refactor: the replayed pivot of column {c} fails the pivot threshold test ({k} such
    /// columns); the factor may be inaccurate, factor afresh" (c the smallest such column of A)
    /// is logged and replaces the report's earlier refactorization warnings; a refactorization
    /// without weak pivots clears them. The test reads each L column once, as the column is
    /// stored, and gives the same outcome for every worker count and replay mode.
    ///
    /// Cost: O(n + nnz) for the checks and multipliers plus the replay work: per column its
    /// entries of A and one multiply-add per L entry of every column its U entries name. No
    /// pivot search and no symbolic work. The scratch stays in the factor, so a call allocates
    /// nothing once a first call has succeeded (a fresh vector only when every per-worker
    /// vector is taken). Holds the solver exclusively for the whole call.
    [[nodiscard]] Result<void> refactor(const sparse::GeneralCsc<T>& a);

    /// `refactor` with new values on the matrix this factor was made from: `kept` is that
    /// matrix (the caller's kept copy), its index arrays unchanged since the factorization and
    /// only its values new. Its structure was checked when it was factored, so the structural
    /// checks and the pattern comparison, which cannot fail for it, are not repeated (in debug
    /// builds they are asserted). Errors, result and state afterwards are those of `refactor`;
    /// with `WeakPivot::Fail` a weak pivot fails the call, after the whole replay, with
    /// `NumericallySingular` carrying the smallest such column of A.
    [[nodiscard]] Result<void> refactor_values(const sparse::GeneralCsc<T>& kept,
                                               WeakPivot weak = WeakPivot::Warn);

    /// `refactor` with a matrix on a validated pattern, whose structure is not checked again:
    /// its value count against its pattern (the structure check's length error), then as
    /// `refactor` from the dimension on. On the pattern this factor was made on (the same
    /// object) the pattern comparison cannot fail and is skipped; any other pattern is compared
    /// once. Errors, result and state afterwards are those of `refactor`.
    [[nodiscard]] Result<void> refactor(const sparse::SharedGeneral<T>& a);

    /// Wakes the workers the next refactorization would replay on besides the calling thread
    /// (none when it would replay serially), so that their wake-up overlaps what the caller does
    /// before the call, such as copying the new values in: they wait, spinning, until the
    /// call's first parallel loop, the end of the returned request, or `wake_spin_limit`.
    /// Changes nothing of the factor; call it from the thread that will refactor.
    [[nodiscard]] parallel::WakeAhead wake_for_refactor();

    /// Bytes held by the factor's arrays, counted by capacity: a value per entry of `lx`, `ux`,
    /// `diag` and `fx`; 8 per entry of the permutations (`perm_c` and the block boundaries only
    /// when they are the factor's own copies, not read from a held analysis), the multipliers,
    /// the refactorization's row maxima buffers and the column pointers; 4 per entry of the
    /// row arrays, the slot map and the done flags; 56 per record slot of the replay plan plus
    /// 4 per entry of every level list. The refactorization's work vectors, the report, the
    /// totals and a held analysis or pattern are not counted.
    [[nodiscard]] std::size_t heap_bytes() const noexcept;

    // Unchecked solves (the driver's contract).

    /// The order of the factored matrix.
    [[nodiscard]] std::size_t n() const noexcept { return factors_.n(); }

    /// Writes the solution of A X = B (`transpose` clear) or Aᵀ X = B (the plain transpose,
    /// no conjugation) into `out`; `b` and `out` are column-major n × nrhs blocks and must hold
    /// at least n·nrhs values (else an internal fault). One right-hand side skips every column
    /// update whose working value is zero; several are solved together on a row-interleaved
    /// copy; the transposed solve takes one column at a time. nrhs = 0 does nothing. Uses
    /// `work.values` (and `work.scratch` for several right-hand sides), emptied first and grown
    /// as needed: a reused workspace allocates nothing after its first solve of a size. Fails
    /// only after a failed refactorization, with the invalid-input error "the last
    /// refactorization failed; refactor before solving" (nothing written); zero pivots give
    /// infinities or NaN.
    [[nodiscard]] Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs,
                                              bool transpose, std::span<T> out,
                                              SolveWork<T>& work) const;

    /// `solve_raw_into` on a zero-filled output of b's length and a fresh workspace.
    [[nodiscard]] Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs,
                                           bool transpose) const {
        return numeric::default_solve_raw(*this, b, nrhs, transpose);
    }

    /// The solve totals, updated under their own mutex.
    [[nodiscard]] SolveCounter& counter() const noexcept { return *counter_; }

    /// The name of this path in the solve log line.
    [[nodiscard]] std::string_view log_name() const noexcept { return "klu"; }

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
    [[nodiscard]] Result<RefinedSolve<T>> solve_refined(
        const RefineOperator<T>& op, std::span<const T> b,
        const RefinePolicy& policy) const {
        return numeric::solve_refined(*this, op, b, policy);
    }

    /// A copy of the factor's report whose solve totals are a snapshot of the counter.
    [[nodiscard]] Diagnostics diagnostics() const;

    // Preconditioner.

    /// z = A⁻¹r as one counted solve; `z` must have r's length. On an error (r not of length
    /// n) `z` is untouched.
    [[nodiscard]] Result<void> apply(std::span<const T> r, std::span<T> z) const {
        return numeric::apply(*this, r, z);
    }
    /// The same for the first n·nrhs values of column-major blocks (n given by the caller and
    /// checked against the factor's through the length); the rest of `z` is left alone.
    [[nodiscard]] Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs,
                                           std::size_t n) const {
        return numeric::apply_block(*this, r, z, nrhs, n);
    }
    /// One worker: the solves never use a pool.
    [[nodiscard]] parallel::Threads threads() const noexcept;

    // Export in factored positions: (R·A)[perm_r][:, perm_c] = L·U + F.

    /// L with its unit diagonal.
    [[nodiscard]] sparse::GeneralCsc<T> l_matrix() const;
    /// U with the pivots on its diagonal.
    [[nodiscard]] sparse::GeneralCsc<T> u_matrix() const;
    /// F, the row-scaled entries above the diagonal blocks.
    [[nodiscard]] sparse::GeneralCsc<T> f_matrix() const;

private:
    void solve_one(std::span<const T> b, std::span<T> out, Vec<T>& w) const;
    void solve_many_columns(std::span<const T> b, std::size_t nrhs, std::span<T> out, Vec<T>& w,
                            Vec<T>& row) const;
    void solve_transposed(std::span<const T> b, std::size_t nrhs, std::span<T> out,
                          Vec<T>& w) const;

    Diagnostics diagnostics_;
    KluFactors<T> factors_;
    std::shared_ptr<const sparse::ValidatedPattern> pattern_;
    std::unique_ptr<SolveCounter> counter_;
    State state_ = State::Usable;
};

/// Factors `a` on the analysis `sym` (see `factor_impl`) and wraps the result with its report:
/// ordering "Amd", scaling "RowMaxAbs" or "Identity", method "Klu", the block count when the
/// `btf` setting is on, one thread, the factor's entry count (L and U without L's unit
/// diagonal, the pivots, F) and one stage "klu-factor" with the elapsed milliseconds, the
/// estimate's flops and factor_nnz × (value bytes + 4) bytes. The memory estimate is attached
/// only when the analysis's fill is already computed; it is never computed here. At info level
/// the line "klu factor: {summary}" is logged. Errors of `factor_impl` are returned unchanged,
/// with no report and no log line.
template <Scalar T>
[[nodiscard]] Result<KluSolver<T>> factor(const KluSymbolic& sym,
                                          const sparse::GeneralCsc<T>& a,
                                          const KluSettings& settings);

/// `factor` on a matrix whose structure is already checked: the same factor, report and
/// errors without the validation.
template <Scalar T>
[[nodiscard]] Result<KluSolver<T>> factor(const KluSymbolic& sym,
                                          const sparse::CheckedGeneral<T>& a,
                                          const KluSettings& settings);

/// `factor` on a matrix on a validated pattern: the same factor, report and errors without the
/// validation (a value count other than the pattern's is the validation's length error). The
/// solver shares the pattern (`KluSolver::pattern`).
template <Scalar T>
[[nodiscard]] Result<KluSolver<T>> factor(const KluSymbolic& sym,
                                          const sparse::SharedGeneral<T>& a,
                                          const KluSettings& settings);

/// `factor` on a shared analysis and a matrix on a validated pattern: the same factor, report
/// and errors; the solver holds the analysis (`factors().analysis()`) and reads its block
/// boundaries and column order there instead of copying them.
template <Scalar T>
[[nodiscard]] Result<KluSolver<T>> factor(std::shared_ptr<const KluSymbolic> sym,
                                          const sparse::SharedGeneral<T>& a,
                                          const KluSettings& settings);

TOVEK_EXTERN_SCALARS(class KluSolver)

#define TOVEK_EXTERN(T)                                              \
    extern template Result<KluSolver<T>> factor(const KluSymbolic&,  \
        const sparse::GeneralCsc<T>&, const KluSettings&);           \
    extern template Result<KluSolver<T>> factor(const KluSymbolic&,  \
        const sparse::CheckedGeneral<T>&, const KluSettings&);       \
    extern template Result<KluSolver<T>> factor(const KluSymbolic&,  \
        const sparse::SharedGeneral<T>&, const KluSettings&);        \
    extern template Result<KluSolver<T>> factor(                     \
        std::shared_ptr<const KluSymbolic>,                          \
        const sparse::SharedGeneral<T>&, const KluSettings&);
TOVEK_FOR_EACH_SCALAR(TOVEK_EXTERN)
#undef TOVEK_EXTERN

}  // namespace tovek::numeric::klu
