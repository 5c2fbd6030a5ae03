#pragma once
// The KLU analysis: block upper triangular form with a fill-reducing order inside each block.

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/klu/klu_fill.hpp"
#include "numeric/klu/klu_settings.hpp"
#include "ordering/btf.hpp"
#include "parallel/once_slot.hpp"
#include "scalar.hpp"
#include "scaling/mc64.hpp"
#include "sparse/general.hpp"
#include "vec.hpp"

namespace tovek::numeric::klu {


/// "None" for every 32-bit row, step, position and entry index of the KLU path.
inline constexpr std::uint32_t none = 0xFFFFFFFFu;

/// Largest order and entry count the KLU path admits (2^31 − 1): every row, position, step and
/// entry index fits a 32-bit unsigned integer with bit 31 free.
inline constexpr std::size_t max_index = 2147483647u;

/// The error every KLU numeric phase returns when a matrix does not fit the analysed or stored
/// pattern: invalid input "klu: matrix pattern does not match the symbolic analysis / stored
/// factorization".
[[nodiscard]] TovekError pattern_mismatch();

/// A block triangular form with every block of three or more columns reordered by minimum
/// degree, and its predictions.
struct OrderedForm {
    /// Row k of the permuted matrix is row `perm_r[k]` of A.
    Vec<std::size_t> perm_r;
    /// Column k of the permuted matrix is column `perm_c[k]` of A.
    Vec<std::size_t> perm_c;
    /// Block boundaries, unchanged by the ordering.
    Vec<std::size_t> block_ptr;
    /// Entries of the Cholesky-shaped factors of the blocks of three or more columns (their
    /// ordered symmetrized patterns, diagonal included): the key that ranks transversals.
    std::size_t chol_nnz = 0;
    /// Predicted entries of L and U over the diagonal blocks, diagonal once.
    std::size_t predicted_nnz = 0;
    /// Predicted flops of the block factorizations.
    std::size_t predicted_flops = 0;
};

/// Orders every block of `form` of three or more columns by approximate minimum degree on its
/// symmetrized pattern (rows and columns together, so a transversal on the diagonal stays
/// there) and predicts the factor: blocks of one or two columns count as dense. Reads only the
/// pattern (`col_ptr`, `row_idx` of a validated matrix) and takes the form's arrays over.
///
/// Errors: invalid input "klu: malformed block pattern" when the ordering refuses a block
/// pattern, "klu: AMD ordering failed: {}" with the ordering error's debug name;
/// `TovekError::Interrupted` when the orderings saw `interrupt` (none, or the caller's flag)
/// set. Cost: per large block, work proportional to its entries plus the ordering.
[[nodiscard]] Result<OrderedForm> order_blocks(std::span<const std::size_t> col_ptr,
                                               std::span<const std::size_t> row_idx,
                                               ordering::BtfForm form,
                                               const std::atomic<bool>* interrupt = nullptr);

/// Wall-clock milliseconds of the stages of one analysis, for benchmarks and profiles. Stages
/// that do not run stay 0; with several structural transversals their times add up.
struct KluAnalysisTimes {
    double validate = 0.0;  ///< validation and the index-range limits
    double matching = 0.0;  ///< the maximum-product matching on the values
    double btf = 0.0;       ///< structural transversals and the block triangular forms
    double order = 0.0;     ///< minimum-degree orders and column counts of the blocks
    double permute = 0.0;   ///< the permuted pattern and the off-block entries
};

/// The symbolic analysis of one square unsymmetric pattern: the row and column permutations to
/// block upper triangular form, the block boundaries, the permuted pattern and the predicted
/// factor entries and flops. Immutable after the analysis except for its symbolic fill, which is
/// computed once on first use and cached; any number of threads may read it at once. Movable,
/// not copyable; a moved-from analysis may only be destroyed or assigned.
class KluSymbolic {
public:
    /// Analyses a square unsymmetric matrix: validation (its error unchanged), the 31-bit limit
    /// on n and nnz, then with `btf` a transversal (the maximum-product matching on the values
    /// when `matching` is on and it is complete, else the structural candidate whose blocks
    /// predict the smallest factor) and the block triangular form; without `btf` one block.
    /// Every block of three or more columns is ordered by minimum degree. Reads only `btf` and
    /// `matching` of the settings; runs on the calling thread (the matching may use the pool).
    ///
    /// Errors: the validation's invalid input; "klu: dimension/nnz exceeds the 31-bit index
    /// range of this path"; the matching's error; structurally singular when `btf` is on and no
    /// complete transversal exists; the errors of `order_blocks`.
    template <Scalar T>
    [[nodiscard]] static Result<KluSymbolic> analyze(const sparse::GeneralCsc<T>& a,
                                                     const KluSettings& settings);

    /// As `analyze`, and records the time of every stage in `times` (the stages that ran,
    /// also when the analysis fails).
    template <Scalar T>
    [[nodiscard]] static Result<KluSymbolic> analyze(const sparse::GeneralCsc<T>& a,
                                                     const KluSettings& settings,
                                                     KluAnalysisTimes& times);

    /// As `analyze` with the stage times, and keeps in `matching` a copy of the maximum-product
    /// matching the analysis made (when `btf` and `matching` are on), complete or not; without
    /// one, `matching` is left as it is. The automatic path hands it to the LU analysis of the
    /// same matrix, whose gate would run the same matching again. A `matching` that already
    /// holds one, `compute_matching_general` of this very matrix, is taken (and kept) instead
    /// of matching again; the analysis is the same. `on_blocks`, when given, is called once
    /// with the block pointers of the form made from a complete matching, before its blocks
    /// are ordered (never on the structural transversals).
    template <Scalar T>
    [[nodiscard]] static Result<KluSymbolic> analyze(
        const sparse::GeneralCsc<T>& a, const KluSettings& settings, KluAnalysisTimes& times,
        std::optional<scaling::Mc64Cache>& matching,
        const std::function<void(std::span<const std::size_t>)>& on_blocks = {});

    /// `analyze` on a matrix whose structure is already checked: the same analysis and errors
    /// without the validation (with and without the stage times).
    template <Scalar T>
    [[nodiscard]] static Result<KluSymbolic> analyze(const sparse::CheckedGeneral<T>& a,
                                                     const KluSettings& settings);
    template <Scalar T>
    [[nodiscard]] static Result<KluSymbolic> analyze(const sparse::CheckedGeneral<T>& a,
                                                     const KluSettings& settings,
                                                     KluAnalysisTimes& times);

    /// `analyze` on a matrix on a validated pattern: the same analysis and errors without the
    /// validation (a value count other than the pattern's is the validation's length error).
    /// The analysis keeps a share of the pattern (`pattern`).
    template <Scalar T>
    [[nodiscard]] static Result<KluSymbolic> analyze(const sparse::SharedGeneral<T>& a,
                                                     const KluSettings& settings);

    /// The validated pattern this analysis was made on, shared with the factors made on it
    /// from the same pattern; null when it was made from a plain or checked `GeneralCsc`.
    [[nodiscard]] const std::shared_ptr<const sparse::ValidatedPattern>& pattern() const noexcept {
        return pattern_;
    }

    /// Row k of the permuted matrix is row `perm_r[k]` of A.
    Vec<std::size_t> perm_r;
    /// Column k of the permuted matrix is column `perm_c[k]` of A.
    Vec<std::size_t> perm_c;
    /// Block boundaries, one more than the number of blocks: block b holds the positions
    /// `block_ptr[b]` to `block_ptr[b + 1] - 1`. A single 0 when n = 0.
    Vec<std::size_t> block_ptr;
    /// n + 1 column offsets of the permuted pattern.
    Vec<std::size_t> col_ptr;
    /// Permuted row of every entry, column by column in A's stored order (not re-sorted).
    Vec<std::size_t> row_idx;
    /// Order of A.
    std::size_t n = 0;
    /// Stored entries of A.
    std::size_t nnz = 0;
    /// Predicted entries of L and U over the diagonal blocks (diagonal once) plus the off-block
    /// entries.
    std::size_t predicted_nnz = 0;
    /// Predicted flops of the block factorizations.
    std::size_t predicted_flops = 0;

    /// Largest block size, 0 without blocks. Sizes the per-worker scratch of the factorization.
    [[nodiscard]] std::size_t max_block_size() const noexcept;

    /// Number of diagonal blocks.
    [[nodiscard]] std::size_t n_blocks() const noexcept {
        return block_ptr.empty() ? 0 : block_ptr.size() - 1;
    }

    /// The structural gate: whether the blocks of this analysis are factored in parallel under
    /// `settings` (forced on needs two blocks; automatic also needs `par_min_nnz` entries and a
    /// largest block of at most half the order). Pure; never fails.
    [[nodiscard]] bool parallel_blocks(const KluSettings& settings) const noexcept;

    /// Computes the symbolic fill afresh: a symbolic left-looking LU of every block with diagonal
    /// pivots and no pruning, one reach per column over the symbolic L built so far. Reads only
    /// the analysis; O(n) working arrays plus the symbolic L. Requires a consistent analysis.
    [[nodiscard]] KluFill symbolic_fill_uncached() const;

    /// The symbolic fill, computed on the first call and cached for the life of the analysis.
    /// Concurrent first callers compute it once; the others wait and read the same figures.
    [[nodiscard]] const KluFill& symbolic_fill() const;

    /// Whether the symbolic fill has already been computed (by any caller). Never computes it.
    [[nodiscard]] bool fill_cached() const noexcept {
        return fill_->ready.load(std::memory_order_acquire);
    }

    /// Stored factor entries predicted by the fill, diagonal once: n + |L| + |U| + |F|.
    /// Computes the fill if needed.
    [[nodiscard]] std::size_t symbolic_factor_nnz() const;

    /// The memory plan of a factorization in scalar type T with `settings` followed by solves
    /// of `nrhs` right-hand sides. With the structural gate on it assumes the current pool's
    /// thread count and the parallel path's buffers, else one thread and the serial path's.
    /// Computes the fill if needed; the plan itself is recomputed on every call. Figures
    /// saturate instead of wrapping.
    template <Scalar T>
    [[nodiscard]] MemoryPlan memory_plan(const KluSettings& settings,
                                                 std::size_t nrhs) const;

    /// The memory estimate under default settings and one right-hand side. Computes the fill if
    /// needed.
    template <Scalar T>
    [[nodiscard]] MemoryEstimate estimate_memory() const;

private:
    template <Scalar T>
    [[nodiscard]] static Result<KluSymbolic> analyze_view(const sparse::GeneralView<T>& a,
                                                          const KluSettings& settings,
                                                          KluAnalysisTimes& times,
                                                          std::optional<scaling::Mc64Cache>* keep,
                                                          const std::function<void(
                                                              std::span<const std::size_t>)>*
                                                              on_blocks = nullptr);

    std::shared_ptr<const sparse::ValidatedPattern> pattern_;
    struct FillSlot {
        parallel::OnceSlot<KluFill> slot;
        std::atomic<bool> ready{false};
    };
    // Behind a pointer so that the analysis stays movable; the slot itself never moves.
    std::unique_ptr<FillSlot> fill_ = std::make_unique<FillSlot>();
};

#define TOVEK_EXTERN(T)                                                                     \
    extern template Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>&,  \
        const KluSettings&);                                                                \
    extern template Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>&,  \
        const KluSettings&, KluAnalysisTimes&);                                             \
    extern template Result<KluSymbolic> KluSymbolic::analyze(const sparse::GeneralCsc<T>&,  \
        const KluSettings&, KluAnalysisTimes&, std::optional<scaling::Mc64Cache>&,          \
        const std::function<void(std::span<const std::size_t>)>&);                          \
    extern template Result<KluSymbolic> KluSymbolic::analyze(                               \
        const sparse::CheckedGeneral<T>&, const KluSettings&);                              \
    extern template Result<KluSymbolic> KluSymbolic::analyze(                               \
        const sparse::CheckedGeneral<T>&, const KluSettings&, KluAnalysisTimes&);           \
    extern template Result<KluSymbolic> KluSymbolic::analyze(                               \
        const sparse::SharedGeneral<T>&, const KluSettings&);                               \
    extern template MemoryPlan KluSymbolic::memory_plan<T>(const KluSettings&,              \
        std::size_t) const;                                                                 \
    extern template MemoryEstimate KluSymbolic::estimate_memory<T>() const;
TOVEK_FOR_EACH_SCALAR(TOVEK_EXTERN)
#undef TOVEK_EXTERN

}  // namespace tovek::numeric::klu
