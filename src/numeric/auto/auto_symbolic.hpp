#pragma once
// The routing analysis of the automatic path. One analysis per pattern decides, from the work a
// KLU analysis predicts (flops per predicted factor entry), whether value sets on the pattern
// are factored by KLU or by the supernodal paths; on the supernodal route each value set later
// takes L D L^T when its values are symmetric and LU otherwise.
//
// The route and the LU analysis of the supernodal route are cells filled at most once. A value
// for a cell is computed outside it and then offered: the first value stored wins, later offers
// are dropped, and reads of a filled cell take no lock. So two factorizations that route one
// shared analysis at the same time agree on the route.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "numeric/solver_settings.hpp"
#include "parallel/once_slot.hpp"
#include "scalar.hpp"
#include "scaling/mc64.hpp"
#include "sparse/general.hpp"
#include "sparse/layout.hpp"
#include "vec.hpp"

namespace tovek::numeric::automatic {

/// The settings of the automatic path.
struct AutoSettings {
    /// Analysis and factorization settings of both supernodal paths (L D L^T and LU).
    SolverSettings supernodal{};
    /// Analysis and factorization settings of the KLU path.
    klu::KluSettings klu{};
    /// Predicted KLU flops per predicted factor entry from which the supernodal route is taken
    /// (equality included; a NaN threshold routes every pattern to KLU).
    double supernodal_flops_per_entry = 25.0;
    /// Relative tolerance of the value-symmetry test that picks L D L^T; 0.0 is exact symmetry.
    double symmetry_tol = 0.0;

    /// The record with its supernodal part replaced.
    [[nodiscard]] AutoSettings with_supernodal(SolverSettings s) && {
        supernodal = std::move(s);
        return std::move(*this);
    }
    /// The record with its KLU part replaced (the old part's interrupt flag is released).
    [[nodiscard]] AutoSettings with_klu(klu::KluSettings k) && {
        klu = std::move(k);
        return std::move(*this);
    }
    /// The record with a cancellation flag held by one part only shared with the other part
    /// too, so that it stops the analysis and factorization of whichever route a matrix takes.
    /// Two different flags stay each with its own part.
    [[nodiscard]] AutoSettings with_shared_interrupt() && {
        if (!supernodal.interrupt) supernodal.interrupt = klu.interrupt;
        if (!klu.interrupt) klu.interrupt = supernodal.interrupt;
        return std::move(*this);
    }
};

/// The L D L^T view of a structurally symmetric pattern. Depends on the pattern only and serves
/// every scalar type.
struct LdltCandidate {
    /// For every stored position of the full pattern, the position of its transposed entry.
    Vec<std::uint64_t> mirror;
    /// For every entry of the lower triangle (row >= column), in the lower pattern's order, its
    /// position in the full pattern.
    Vec<std::uint64_t> lower_slots;
    /// n + 1 column pointers of the lower pattern.
    Vec<std::uint64_t> lower_col_ptr;
    /// Rows of the lower pattern, increasing within each column.
    Vec<std::uint64_t> lower_rows;
    /// The L D L^T analysis of the lower pattern.
    ldlt::LdltSymbolic analysis;
    /// The ordering and amalgamation settings the analysis was made under.
    symbolic::OrderingSettings race;
    symbolic::supernode::AmalgamationSettings amalgamation;

    /// The supernodal analysis of the lower pattern, for an LU analysis of the same pattern
    /// under the same settings (a structurally symmetric pattern without row matching).
    [[nodiscard]] lu::ReadyAnalysis ready() const noexcept;

    /// The candidate of `layout`, or nothing when some stored entry has no transposed partner
    /// or the L D L^T analysis of the lower pattern (on unit values, under `settings`) fails;
    /// that failure is dropped, never reported, except `TovekError::Interrupted`: a cancelled
    /// analysis says nothing of the pattern, so it is returned.
    ///
    /// Without `announced`, the analysis's info line is held back (`LdltSymbolic::announce`).
    [[nodiscard]] static Result<std::optional<LdltCandidate>> build(
        const sparse::CscLayout& layout, const SolverSettings& settings, bool announced = true);

    /// Heap bytes of the four index vectors (by capacity) and of the analysis.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;
};

/// The routing decision, made once per analysis.
class Route {
public:
    enum class Kind : std::uint8_t { Klu = 0, Supernodal = 1 };

    /// The KLU route, owning the KLU analysis made while routing.
    [[nodiscard]] static std::unique_ptr<Route> make_klu(klu::KluSymbolic analysis);
    /// The supernodal route with its optional candidate and, when already made, LU analysis.
    [[nodiscard]] static std::unique_ptr<Route> make_supernodal(
        std::optional<LdltCandidate> ldlt, std::shared_ptr<const lu::LuSymbolic> lu);

    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The KLU analysis; requires the KLU route.
    [[nodiscard]] const klu::KluSymbolic& klu() const noexcept { return *klu_; }
    /// The candidate of the supernodal route, or null.
    [[nodiscard]] const LdltCandidate* ldlt() const noexcept {
        return ldlt_ ? &*ldlt_ : nullptr;
    }
    /// The LU analysis of the supernodal route when the cell is filled, else null; never waits.
    [[nodiscard]] const lu::LuSymbolic* lu() const noexcept {
        const auto* p = lu_.peek();
        return p ? p->get() : nullptr;
    }
    /// Offers an LU analysis to the cell; returns the stored one (the first offered wins).
    const lu::LuSymbolic& offer_lu(std::shared_ptr<const lu::LuSymbolic> analysis) const;

    /// Heap bytes of the route's analyses (index vectors by capacity).
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;

private:
    Route() = default;

    Kind kind_ = Kind::Klu;
    std::optional<klu::KluSymbolic> klu_;
    std::optional<LdltCandidate> ldlt_;
    mutable parallel::OnceSlot<std::shared_ptr<const lu::LuSymbolic>> lu_;
};

/// The analysis of the automatic path: the pattern and its once-made route. Shared by reference
/// counting between the analysis object and every factor made from it.
class AutoSymbolic {
public:
    /// An unrouted analysis of `layout` after the maximum transversal check (diagonal seeding):
    /// an incomplete transversal is `StructurallySingular`.
    [[nodiscard]] static Result<std::shared_ptr<AutoSymbolic>> create(sparse::CscLayout layout);

    /// `create`, then routes at once (eagerly: a supernodal route holds its LU analysis) on
    /// `values`, given in the layout's compressed-column order, one per stored position.
    template <Scalar T>
    [[nodiscard]] static Result<std::shared_ptr<AutoSymbolic>> analyze(
        sparse::CscLayout layout, std::span<const T> values, const AutoSettings& settings);

    /// Computes (does not store) the route for `matrix`, the pattern with a value set: the KLU
    /// analysis (its error unchanged), f = predicted flops / max(predicted entries, 1), the info
    /// line "auto: n={} nnz={} flops/entry={:.1} -> {route}", supernodal when f >= threshold.
    /// The candidate is built beside the KLU analysis, before the route is known, under a flag
    /// of its own that stops it as soon as the KLU route is taken (and that the caller's flag
    /// raises); its info line follows the routing line. On a pattern of 100,000 entries or
    /// more whose row and column counts differ (no candidate), with a second thread in the
    /// pool, the LU analysis is made there instead, the same way, once the KLU analysis's block
    /// form has one block of at least half of the columns, and where it would warn of nothing
    /// (a fired gate takes the routing's matching, made first and complete); its info line
    /// follows the routing line.
    /// The supernodal route drops the KLU analysis, keeps the candidate and, when `eager`,
    /// runs the LU analysis (its error unchanged), which takes the candidate's supernodal
    /// analysis when its symmetrized pattern is the candidate's lower pattern, and the KLU
    /// analysis's matching of the same matrix when its gate fires. When `matching` is given, a
    /// supernodal route that made no LU analysis leaves that matching there (or nothing), for
    /// the LU analysis of the same values that the caller may make next.
    template <Scalar T>
    [[nodiscard]] Result<std::unique_ptr<Route>> route(
        const sparse::GeneralCsc<T>& matrix, const AutoSettings& settings, bool eager,
        std::optional<scaling::Mc64Cache>* matching = nullptr) const;

    AutoSymbolic(const AutoSymbolic&) = delete;
    AutoSymbolic& operator=(const AutoSymbolic&) = delete;

    /// The stored route, or null while unrouted; never waits.
    [[nodiscard]] const Route* routing() const noexcept {
        const auto* p = routing_.peek();
        return p ? p->get() : nullptr;
    }
    /// Offers a route to the cell; returns the stored one (the first offered wins).
    const Route& offer_route(std::unique_ptr<Route> route) const;

    [[nodiscard]] const sparse::CscLayout& layout() const noexcept { return layout_; }

    /// Nothing while unrouted, else whether the route is supernodal.
    [[nodiscard]] std::optional<bool> is_supernodal() const noexcept;

    /// Heap bytes of the layout (column pointers, rows, slots) and, once routed, of the route.
    [[nodiscard]] std::uint64_t heap_bytes() const noexcept;

    /// The memory plan of a factorization in T with `settings` and solves of `nrhs` right-hand
    /// sides, by the state of the analysis: nothing while unrouted; the KLU plan; the L D L^T
    /// plan alone while the LU analysis is not made; L D L^T combined with LU (held sizes add,
    /// peaks and solve workspace take the larger) once it is; the LU plan alone without a
    /// candidate, nothing before its LU analysis exists. Never fails.
    template <Scalar T>
    [[nodiscard]] std::optional<MemoryPlan> memory_plan(const AutoSettings& settings,
                                                        std::uint64_t nrhs) const;

private:
    explicit AutoSymbolic(sparse::CscLayout layout) : layout_(std::move(layout)) {}

    sparse::CscLayout layout_;
    mutable parallel::OnceSlot<std::unique_ptr<Route>> routing_;
};

/// The combined plan of two analyses held together: held sizes add, the peak of one
/// factorization and the solve workspace take the larger, threads the larger, `nrhs` as asked.
[[nodiscard]] MemoryPlan combine_plans(const MemoryPlan& a, const MemoryPlan& b,
                                       std::uint64_t nrhs) noexcept;

#define TOVEK_EXTERN(T)                                                                        \
    extern template Result<std::shared_ptr<AutoSymbolic>> AutoSymbolic::analyze<T>(            \
        sparse::CscLayout, std::span<const T>, const AutoSettings&);                           \
    extern template Result<std::unique_ptr<Route>> AutoSymbolic::route<T>(                     \
        const sparse::GeneralCsc<T>&, const AutoSettings&, bool,                               \
        std::optional<scaling::Mc64Cache>*) const;                                             \
    extern template std::optional<MemoryPlan> AutoSymbolic::memory_plan<T>(const AutoSettings&, \
                                                                           std::uint64_t) const;
TOVEK_FOR_EACH_SCALAR(TOVEK_EXTERN)
#undef TOVEK_EXTERN

}  // namespace tovek::numeric::automatic
