#pragma once
// The numeric KLU factor: every diagonal block factored by the block kernel and merged into one
// record with the off-block part F, the row permutation, the per-entry slot map of the
// refactorization and the replay plan; and the export of its parts as compressed columns.
//
// Numberings. Column position k holds column perm_c[k] of A; a row's factored position is the
// position at which it became pivot in its block. With R = diag(row_scale) the factored matrix
// M = (R·A)[perm_r][:, perm_c] satisfies M = L·U + F: L unit lower and U upper triangular, both
// block diagonal; F holds the entries of M above the diagonal blocks. Every stored row index is
// a factored position (32 bits; n and nnz stay below 2^31, so bit 31 of a slot is free).

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "error.hpp"
#include "numeric/klu/klu_kernels.hpp"
#include "numeric/klu/klu_replay.hpp"
#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::numeric::klu {

/// Bit 31 of a slot marks an entry of F; the low 31 bits are then its index in `fi`/`fx`.
inline constexpr std::uint32_t f_slot_bit = 0x80000000u;

/// Entries of A per piece of the refactorization's parallel row multipliers: below this a piece
/// costs more to start than its share of the pass.
inline constexpr std::size_t scale_piece_min = std::size_t{1} << 16;

/// The pieces the refactorization takes the row maxima of `nnz` entries in on `workers`: one per
/// worker and at least `scale_piece_min` entries each, at least one.
[[nodiscard]] constexpr std::size_t scale_pieces(std::size_t workers, std::size_t nnz) noexcept {
    const std::size_t by_size = nnz / scale_piece_min;
    return std::max<std::size_t>(workers < by_size ? workers : by_size, 1);
}

/// The scratch of the refactorization: the next multipliers, the serial work vector, one work
/// vector per worker, the done flags, and the row maxima of the parallel row multipliers' pieces
/// after the first (n per piece). Kept beside the factor so that a refactorization allocates
/// nothing after the first; never part of the factor's values. The row maxima are sized when
/// the factor is made, for the pool's workers then; everything else is empty in a new factor.
template <Scalar T>
struct KluRefactorScratch {
    Vec<double> spare_scale;
    Vec<double> piece_maxima;
    Vec<T> work;
    Vec<Vec<T>> worker_work;
    /// One lock word per entry of `worker_work` (0 free, 1 taken), tried without waiting.
    Vec<std::uint32_t> worker_busy;
    Ready ready;
};

/// The arrays of a KLU factor, as the factorization builds them and the refactorization
/// rewrites them. Only those two (through `detail::FactorAccess`) see it writable; everyone
/// else reads a `KluFactors` through its accessors.
template <Scalar T>
struct KluFactorState {
    /// The analysis the factor was made on when the factor holds it; its `block_ptr` and
    /// `perm_c` are then read there and `own_block_ptr`, `own_perm_c` stay empty.
    std::shared_ptr<const KluSymbolic> analysis;
    /// The factor's own copies of the analysis' block boundaries and column order, when it does
    /// not hold the analysis.
    Vec<std::size_t> own_block_ptr;
    Vec<std::size_t> own_perm_c;
    /// perm_r[k]: the row of A at factored position k.
    Vec<std::size_t> perm_r;
    /// pinv_r[i]: the factored position of row i of A.
    Vec<std::size_t> pinv_r;
    /// The multiplier of every row of A (all 1.0 without row scaling).
    Vec<double> row_scale;
    /// Strictly lower part of L by columns (rows below the column, inside its block).
    Vec<std::size_t> lp;
    Vec<std::uint32_t> li;
    Vec<T> lx;
    /// Strictly upper part of U by columns (rows above the column, inside its block).
    Vec<std::size_t> up;
    Vec<std::uint32_t> ui;
    Vec<T> ux;
    /// The pivot of every position (U's diagonal).
    Vec<T> diag;
    /// F by columns: rows in blocks before the column's block, row-scaled values of A.
    Vec<std::size_t> fp;
    Vec<std::uint32_t> fi;
    Vec<T> fx;
    /// The column pointers of the factored matrix (n + 1 entries): the refactorization checks
    /// them, so that no entry can move to another column unnoticed.
    Vec<std::uint32_t> col_ptr;
    /// Per stored entry of A, in A's storage order: the factored position of its row.
    Vec<std::uint32_t> entry_rows;
    /// Per stored entry of A: its factored row position for an in-block entry (bit 31 clear),
    /// or `f_slot_bit | p` for the entry p of F.
    Vec<std::uint32_t> slots;
    /// Blocks replayed in parallel by the refactorization, in increasing block order; empty
    /// when the factor was made with `parallel` off.
    Vec<ReplayRecord> replay_plan;
    /// Refactorization scratch (see `KluRefactorScratch`).
    KluRefactorScratch<T> scratch;
    /// A second reference to the settings' cancellation flag, polled by the refactorization.
    InterruptFlag interrupt;
    std::size_t n = 0;
    std::size_t nnz = 0;
    /// The pivot threshold the factor was made with: the refactorization tests each replayed
    /// pivot against it.
    double pivot_threshold = 0.0;
    /// The row scaling the factor was made with.
    bool row_scaling = true;
    /// Whether the refactorization may replay different blocks at the same time.
    bool across_blocks = false;
    /// The replay's multiply-adds over every block (the plan's work; 0 without a plan).
    std::size_t replay_work = 0;

    /// Block boundaries: block b holds positions block_ptr[b] .. block_ptr[b + 1] − 1.
    [[nodiscard]] const Vec<std::size_t>& block_ptr() const noexcept {
        return analysis ? analysis->block_ptr : own_block_ptr;
    }
    /// perm_c[k]: the column of A at position k.
    [[nodiscard]] const Vec<std::size_t>& perm_c() const noexcept {
        return analysis ? analysis->perm_c : own_perm_c;
    }
};

namespace detail {
struct FactorAccess;
}

/// The numeric factor of one matrix on a KLU analysis: the factorization fills it completely,
/// the solves and the export only read it, and the refactorization rewrites the values
/// (`row_scale`, `lx`, `ux`, `diag`, `fx`) and its own scratch in place. Movable; read-only
/// to everyone but the factorization and the refactorization (see `KluFactorState`).
template <Scalar T>
class KluFactors {
public:
    KluFactors() = default;

    /// Block boundaries: block b holds positions block_ptr[b] .. block_ptr[b + 1] − 1.
    [[nodiscard]] const Vec<std::size_t>& block_ptr() const noexcept { return s_.block_ptr(); }
    /// perm_r[k]: the row of A at factored position k.
    [[nodiscard]] const Vec<std::size_t>& perm_r() const noexcept { return s_.perm_r; }
    /// pinv_r[i]: the factored position of row i of A.
    [[nodiscard]] const Vec<std::size_t>& pinv_r() const noexcept { return s_.pinv_r; }
    /// perm_c[k]: the column of A at position k.
    [[nodiscard]] const Vec<std::size_t>& perm_c() const noexcept { return s_.perm_c(); }
    /// The multiplier of every row of A (all 1.0 without row scaling).
    [[nodiscard]] const Vec<double>& row_scale() const noexcept { return s_.row_scale; }
    /// Strictly lower part of L by columns.
    [[nodiscard]] const Vec<std::size_t>& lp() const noexcept { return s_.lp; }
    [[nodiscard]] const Vec<std::uint32_t>& li() const noexcept { return s_.li; }
    [[nodiscard]] const Vec<T>& lx() const noexcept { return s_.lx; }
    /// Strictly upper part of U by columns.
    [[nodiscard]] const Vec<std::size_t>& up() const noexcept { return s_.up; }
    [[nodiscard]] const Vec<std::uint32_t>& ui() const noexcept { return s_.ui; }
    [[nodiscard]] const Vec<T>& ux() const noexcept { return s_.ux; }
    /// The pivot of every position (U's diagonal).
    [[nodiscard]] const Vec<T>& diag() const noexcept { return s_.diag; }
    /// F by columns.
    [[nodiscard]] const Vec<std::size_t>& fp() const noexcept { return s_.fp; }
    [[nodiscard]] const Vec<std::uint32_t>& fi() const noexcept { return s_.fi; }
    [[nodiscard]] const Vec<T>& fx() const noexcept { return s_.fx; }
    /// The column pointers of the factored matrix (n + 1 entries).
    [[nodiscard]] const Vec<std::uint32_t>& col_ptr() const noexcept { return s_.col_ptr; }
    /// Per stored entry of A: the factored position of its row.
    [[nodiscard]] const Vec<std::uint32_t>& entry_rows() const noexcept { return s_.entry_rows; }
    /// Per stored entry of A: its in-block row position or `f_slot_bit | p` for F's entry p.
    [[nodiscard]] const Vec<std::uint32_t>& slots() const noexcept { return s_.slots; }
    /// Blocks replayed in parallel by the refactorization (empty with `parallel` off).
    [[nodiscard]] const Vec<ReplayRecord>& replay_plan() const noexcept { return s_.replay_plan; }
    /// The refactorization's scratch (empty until the first refactorization).
    [[nodiscard]] const KluRefactorScratch<T>& scratch() const noexcept { return s_.scratch; }
    /// The cancellation flag the refactorization polls (the settings' flag, shared).
    [[nodiscard]] const InterruptFlag& interrupt() const noexcept { return s_.interrupt; }
    [[nodiscard]] std::size_t n() const noexcept { return s_.n; }
    /// Stored entries of the factored matrix A.
    [[nodiscard]] std::size_t nnz() const noexcept { return s_.nnz; }
    /// The row scaling the factor was made with.
    [[nodiscard]] bool row_scaling() const noexcept { return s_.row_scaling; }
    /// The pivot threshold the factor was made with.
    [[nodiscard]] double pivot_threshold() const noexcept { return s_.pivot_threshold; }
    /// Whether the refactorization may replay different blocks at the same time.
    [[nodiscard]] bool across_blocks() const noexcept { return s_.across_blocks; }

    /// Stored factor entries: the strict parts of L and U, the n pivots and F.
    [[nodiscard]] std::uint64_t factor_nnz() const noexcept {
        return s_.lx.size() + s_.ux.size() + s_.diag.size() + s_.fx.size();
    }

    /// Diagonal blocks of the block triangular form (0 for an empty factor).
    [[nodiscard]] std::size_t n_blocks() const noexcept {
        return s_.block_ptr().empty() ? 0 : s_.block_ptr().size() - 1;
    }

    /// The analysis the factor holds (its block boundaries and column order are read there),
    /// or null when the factor keeps its own copies of them.
    [[nodiscard]] const std::shared_ptr<const KluSymbolic>& analysis() const noexcept {
        return s_.analysis;
    }

private:
    friend struct detail::FactorAccess;
    explicit KluFactors(KluFactorState<T> s) noexcept : s_(std::move(s)) {}
    KluFactorState<T> s_;
};

namespace detail {
/// The writable state of a factor, for the factorization and the refactorization only.
struct FactorAccess {
    template <Scalar T>
    [[nodiscard]] static KluFactors<T> make(KluFactorState<T> s) noexcept {
        return KluFactors<T>(std::move(s));
    }
    template <Scalar T>
    [[nodiscard]] static KluFactorState<T>& state(KluFactors<T>& f) noexcept { return f.s_; }
};
}  // namespace detail

/// Factors `a` on the analysis `sym`: checks `a` (its structure; n against the analysis, as a
/// dimension mismatch; its entry count against the analysis, as `pattern_mismatch()`; the
/// 31-bit index range), computes the row multipliers and factors every diagonal block with
/// `factor_block`. When the structural gate `sym.parallel_blocks(settings)` holds, the blocks
/// are factored several at a time on the current pool and merged by a parallel copy; otherwise
/// one after another. Both paths give the same factor bit for bit, for every worker count
/// (only reserved capacities differ).
///
/// Errors, in this order: the validation error of `a`; the dimension mismatch; the pattern
/// mismatch; the 31-bit limit; `NumericallySingular` with the lowest column of A holding a NaN
/// or infinite value (found by the multipliers' pass, wherever the value lies: on a pivot's
/// path, below a pivot or in F); then the error of the lowest-numbered failing block: the
/// interrupted error when the settings' flag is set as the block starts or is seen at one of
/// the polls every 256 columns inside a large block, or the kernel's error
/// (a numerically singular column of A, or an entry below its column's block). The serial path
/// stops at that block; the parallel path runs every block first.
///
/// Cost: the block kernels plus O(n + nnz + |L| + |U| + |F|) for the merge; the parallel path
/// holds every block's output until the copy is done. Reads `sym` and `a` only.
template <Scalar T>
[[nodiscard]] Result<KluFactors<T>> factor_impl(const KluSymbolic& sym,
                                                const sparse::GeneralCsc<T>& a,
                                                const KluSettings& settings);

/// `factor_impl` on a matrix whose structure is already checked: the same factor and errors
/// without the validation.
template <Scalar T>
[[nodiscard]] Result<KluFactors<T>> factor_impl(const KluSymbolic& sym,
                                                const sparse::CheckedGeneral<T>& a,
                                                const KluSettings& settings);

/// `factor_impl` on a matrix on a shared validated pattern: the same factor and errors without
/// the validation (a value count other than the pattern's is the validation's length error).
template <Scalar T>
[[nodiscard]] Result<KluFactors<T>> factor_impl(const KluSymbolic& sym,
                                                const sparse::SharedGeneral<T>& a,
                                                const KluSettings& settings);

/// `factor_impl` on a shared analysis, which the factor then holds instead of copying its block
/// boundaries and column order: the same factor values and errors.
template <Scalar T>
[[nodiscard]] Result<KluFactors<T>> factor_impl(std::shared_ptr<const KluSymbolic> sym,
                                                const sparse::SharedGeneral<T>& a,
                                                const KluSettings& settings);

/// The diagonal of one exported factor part.
enum class ExportDiagonal : std::uint8_t {
    None,    ///< no diagonal entry (F)
    Unit,    ///< the entry (j, 1) in every column (L)
    Stored,  ///< the entry (j, diag[j]) in every column (U)
};

/// One part of a KLU factor as a general n × n compressed-column matrix with rows strictly
/// increasing in every column: the stored entries of column j (`colptr[j]` .. `colptr[j + 1]`,
/// exact zeros included) plus the diagonal entry of `rule`. No value is converted, conjugated
/// or rescaled. `diag` is read only for `ExportDiagonal::Stored` and must then hold n values.
/// Cost: one pass over the part with one reused per-column list; the output is reserved once
/// for (stored entries + n) entries. Never fails; inconsistent arrays are an internal fault.
template <Scalar T>
[[nodiscard]] sparse::GeneralCsc<T> factor_csc(std::size_t n,
                                                   std::span<const std::size_t> colptr,
                                                   std::span<const std::uint32_t> rows,
                                                   std::span<const T> values, ExportDiagonal rule,
                                                   std::span<const T> diag);

TOVEK_EXTERN_SCALARS(struct KluFactorState)
TOVEK_EXTERN_SCALARS(class KluFactors)

#define TOVEK_EXTERN(T)                                                                         \
    extern template Result<KluFactors<T>> factor_impl(const KluSymbolic&,                       \
        const sparse::GeneralCsc<T>&, const KluSettings&);                                      \
    extern template Result<KluFactors<T>> factor_impl(const KluSymbolic&,                       \
        const sparse::CheckedGeneral<T>&, const KluSettings&);                                  \
    extern template Result<KluFactors<T>> factor_impl(const KluSymbolic&,                       \
        const sparse::SharedGeneral<T>&, const KluSettings&);                                   \
    extern template Result<KluFactors<T>> factor_impl(std::shared_ptr<const KluSymbolic>,       \
        const sparse::SharedGeneral<T>&, const KluSettings&);                                   \
    extern template sparse::GeneralCsc<T> factor_csc(std::size_t, std::span<const std::size_t>,  \
        std::span<const std::uint32_t>, std::span<const T>, ExportDiagonal,                     \
        std::span<const T>);
TOVEK_FOR_EACH_SCALAR(TOVEK_EXTERN)
#undef TOVEK_EXTERN

}  // namespace tovek::numeric::klu
