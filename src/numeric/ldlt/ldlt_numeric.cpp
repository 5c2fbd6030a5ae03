// From an analysis and values to a factor handle: the worker count pinned into the settings,
// the warnings for settings this path ignores, the scaling, the numeric driver, the report,
// the solve plan; and the refactorization of an existing handle on its own buffers.
//
// Report of one factorization: stages "analyze" (the analysis' own time, the same for every
// factor of it), "scale", "factor" (flops of the estimate; bytes 4 per stored row index plus
// the scalar's size per stored value of the panels) and "solve-layout" (bytes 4 per row entry
// plus the scalar's size per value of the plan). The entry count of L is
//   factor_nnz = Σ over panels (c(c+1)/2 + c·r) − stored zeros,
// c the panel's columns and r its rows below the diagonal block after the finish step.

#include <chrono>
#include <atomic>
#include <complex>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "numeric/ldlt/ldlt_factor.hpp"
#include "numeric/ldlt/ldlt_solver.hpp"
#include "scaling/compute_scaling.hpp"

namespace tovek::numeric::ldlt {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The scale vector of the strategy, or none for `Identity` (the driver then scales nothing).
template <Scalar T>
Result<std::optional<Vec<double>>> scale_for(const sparse::LowerView<T>& a,
                                             const scaling::ScalingStrategy& strategy) {
    using Kind = scaling::ScalingStrategy::Kind;
    switch (strategy.kind()) {
        case Kind::Identity: return std::optional<Vec<double>>();
        case Kind::OnePassInfNorm: return std::optional<Vec<double>>(onepass_scale(a));
        case Kind::InfNorm:
        case Kind::Mc64Symmetric:
        case Kind::External: break;
    }
    // The other strategies work on the magnitudes, as 64-bit reals, on the same pattern.
    sparse::CscMatrix<double> mag{Vec<std::uint64_t>(a.col_ptr.begin(), a.col_ptr.end()),
                                  Vec<std::uint64_t>(a.row_idx.begin(), a.row_idx.end()),
                                  Vec<double>(a.values.size()), a.n};
    for (std::size_t k = 0; k < a.values.size(); ++k) mag.values[k] = tovek::magnitude(a.values[k]);
    auto s = scaling::compute_scaling(mag, strategy);
    if (!s) return fail(std::move(s.error()));
    return std::optional<Vec<double>>(std::move(*s));
}

template <Scalar T>
std::uint64_t plan_bytes(const supernodal::SolvePlan<T>& plan) {
    return 4 * plan.rows.size() + sizeof(T) * plan.values.size();
}

// Step 1 of `numeric`: the structure of a plain lower triangle, or only the value count of one
// on a validated pattern (the structure check's text for it).
template <Scalar T>
Result<void> check_lower(const sparse::CscMatrix<T>& a) {
    return a.validate();
}
template <Scalar T>
Result<void> check_lower(const sparse::SharedLower<T>& a) {
    return a.check();
}

// The match mark of the analysis' own pattern when the lower triangle lies on it, else null.
template <Scalar T, class Own>
std::atomic<bool>* own_mark(const sparse::CscMatrix<T>&, Own*) {
    return nullptr;
}
template <Scalar T, class Own>
std::atomic<bool>* own_mark(const sparse::SharedLower<T>& a, Own* own) {
    if (own == nullptr) return nullptr;
    const std::shared_ptr<const sparse::ValidatedLower> p = own->pattern.lock();
    return p != nullptr && p == a.pattern ? &own->matched : nullptr;
}

}  // namespace

template <Scalar T, class M>
Result<LdltFactorParts<T>> LdltSymbolic::numeric_on(
    const M& matrix, const SolverSettings& settings,
    std::optional<supernodal::PanelStorage<T>> recycled, BkPools<T>& pools) const {
    // 1.-2. Validation, then the cached estimate.
    if (auto valid = check_lower(matrix); !valid) return fail(valid.error());
    const sparse::LowerView<T> a = matrix.view();
    const MemoryEstimate estimate = estimate_memory<T>();

    // 3.-4. The worker count, pinned: the driver runs with exactly t workers (or on the
    //       caller's pool under an ambient budget).
    const std::uint64_t t = settings.threads.resolve([&](std::uint64_t cap) {
        return supernodal::auto_threads(analysis_, estimate, cap);
    });
    SolverSettings pinned = settings.pinned(t);

    // 5. Settings this path does not read.
    std::vector<std::string> warnings = pinned.ignored_on(false);
    for (const std::string& w : warnings)
        tovek::warn([&] { return fmt::format("ldlt settings: {}", w); });

    // 6. Scaling.
    const Clock::time_point scale_start = Clock::now();
    auto scale = scale_for(a, pinned.scaling);
    if (!scale) return fail(std::move(scale.error()));
    const double scale_ms = ms_since(scale_start);

    // 7.-9. The driver, the identity scale, the entry count of L.
    const Clock::time_point factor_start = Clock::now();
    std::optional<std::span<const double>> s;
    if (*scale) s = std::span<const double>(**scale);
    auto num = factor_numeric_checked<T>(analysis_, a, s, pinned, std::move(recycled), pools,
                                         own_mark(matrix, own_pattern_.get()));
    if (!num) return fail(std::move(num.error()));
    Vec<double> sv = *scale ? std::move(**scale) : Vec<double>(a.n, 1.0);
    const supernodal::PanelFactor<T>& f = num->factor;
    std::uint64_t entries = 0;
    for (std::size_t k = 0; k + 1 < f.col_ptr.size(); ++k) {
        const std::uint64_t c = f.col_ptr[k + 1] - f.col_ptr[k];
        const std::uint64_t r = f.row_off[k + 1] - f.row_off[k];
        entries += c * (c + 1) / 2 + c * r;
    }
    const double factor_ms = ms_since(factor_start);
    if (num->pivots.n_restricted != 0) {
        // Pivoting stays inside each supernode; a pivot the rows below would have displaced
        // is kept, and the growth it allows can cost digits that refinement may not recover.
        warnings.push_back(fmt::format(
            "{} of {} pivots fail the pivot threshold against rows below their supernode; the "
            "factor may be inaccurate",
            num->pivots.n_restricted, a.n));
        tovek::warn([&] { return fmt::format("ldlt factor: {}", warnings.back()); });
    }

    // 10. The report.
    const LdltPivots<T>& p = num->pivots;
    Diagnostics d;
    d.n = a.n;
    d.nnz_a = nnz_;
    d.factor_nnz = entries - num->stored_zeros;
    d.threads = t;
    d.decisions = analysis_.decisions(requested_ordering_);
    d.decisions.btf_blocks = 0;
    d.decisions.scaling = pinned.scaling.debug_text();
    d.decisions.method = "LeftLooking";
    d.perturbed = p.n_perturbed;
    std::uint64_t blocks = 0;
    for (std::uint8_t flag : p.two_by_two) blocks += flag != 0 ? 1 : 0;
    d.two_by_two = blocks;
    d.inertia = tovek::Inertia{p.n_pos, p.n_neg, p.n_zero};
    d.warnings = std::move(warnings);
    d.estimate = estimate;
    d.push("analyze", analyze_ms_, 0, 0);
    d.push("scale", scale_ms, 0, 0);
    d.push("factor", factor_ms, estimate.factor_flops,
           4 * f.rows.size() + sizeof(T) * f.values.size());

    // 11. The summary line, built only when it will be shown.
    tovek::info([&] { return fmt::format("ldlt factor: {}", d.summary()); });

    return LdltFactorParts<T>{std::move(d), std::move(num->factor), std::move(num->pivots),
                              std::move(sv), std::move(pinned)};
}

template <Scalar T, class M>
Result<LdltSolver<T>> LdltSymbolic::factor_on(const M& a, const SolverSettings& settings) const {
    // The first factorization's pools are dropped with this call: the handle starts empty.
    BkPools<T> pools;
    auto parts = numeric_on<T>(a, settings, std::nullopt, pools);
    if (!parts) return fail(std::move(parts.error()));

    const Clock::time_point start = Clock::now();
    LdltSolver<T> solver;
    solver.plan_ = supernodal::plan_from_panels(std::move(parts->panels), parts->pivots.parents,
                                                true, parts->settings.solve, *layout_cache_);
    parts->diagnostics.push("solve-layout", ms_since(start), 0, plan_bytes(solver.plan_));

    solver.diagnostics_ = std::move(parts->diagnostics);
    solver.threads_ = parts->settings.threads;
    solver.pivots_ = std::move(parts->pivots);
    solver.scale_ = std::move(parts->scale);
    solver.valid_ = true;
    return solver;
}

template <Scalar T, class M>
Result<void> LdltSymbolic::refactor_on(const M& a, const SolverSettings& settings,
                                       LdltSolver<T>& solver) const {
    // 1.-2. Invalid from here until success; the plan's value and spare row buffers become the
    //       driver's storage, so the plan keeps only its structure.
    solver.valid_ = false;
    supernodal::PanelStorage<T> storage{std::move(solver.plan_.values),
                                        std::move(solver.plan_.spare_rows)};
    solver.plan_.values = {};
    solver.plan_.spare_rows = {};

    // 3. The numeric work on the handle's own pools; an error leaves the old report, pivots,
    //    scale and budget in place.
    auto parts = numeric_on<T>(a, settings, std::move(storage), *solver.pools_);
    if (!parts) return fail(std::move(parts.error()));

    // 4.-5. Refill in place when the structure is unchanged, else rebuild.
    const Clock::time_point start = Clock::now();
    solver.plan_.refill(std::move(parts->panels), parts->pivots.parents, true,
                        parts->settings.solve);
    parts->diagnostics.push("solve-layout", ms_since(start), 0, plan_bytes(solver.plan_));

    // 6.-7. The new factorization replaces the old one.
    solver.diagnostics_ = std::move(parts->diagnostics);
    solver.threads_ = parts->settings.threads;
    solver.pivots_ = std::move(parts->pivots);
    solver.scale_ = std::move(parts->scale);
    solver.valid_ = true;
    return {};
}

template <Scalar T>
Result<LdltFactorParts<T>> LdltSymbolic::numeric(
    const sparse::CscMatrix<T>& a, const SolverSettings& settings,
    std::optional<supernodal::PanelStorage<T>> recycled, BkPools<T>& pools) const {
    return numeric_on<T>(a, settings, std::move(recycled), pools);
}

template <Scalar T>
Result<LdltSolver<T>> LdltSymbolic::factor(const sparse::CscMatrix<T>& a,
                                           const SolverSettings& settings) const {
    return factor_on<T>(a, settings);
}

template <Scalar T>
Result<LdltSolver<T>> LdltSymbolic::factor(const sparse::SharedLower<T>& a,
                                           const SolverSettings& settings) const {
    return factor_on<T>(a, settings);
}

template <Scalar T>
Result<void> LdltSymbolic::refactor(const sparse::CscMatrix<T>& a, const SolverSettings& settings,
                                    LdltSolver<T>& solver) const {
    return refactor_on<T>(a, settings, solver);
}

template <Scalar T>
Result<void> LdltSymbolic::refactor(const sparse::SharedLower<T>& a,
                                    const SolverSettings& settings, LdltSolver<T>& solver) const {
    return refactor_on<T>(a, settings, solver);
}

#define TOVEK_INSTANTIATE(T)                                                                 \
    template Result<LdltSolver<T>> LdltSymbolic::factor<T>(const sparse::SharedLower<T>&,    \
                                                           const SolverSettings&) const;     \
    template Result<void> LdltSymbolic::refactor<T>(const sparse::SharedLower<T>&,           \
                                                    const SolverSettings&, LdltSolver<T>&) const; \
    template Result<LdltFactorParts<T>> LdltSymbolic::numeric<T>(                            \
        const sparse::CscMatrix<T>&, const SolverSettings&,                                  \
        std::optional<supernodal::PanelStorage<T>>, BkPools<T>&) const;                      \
    template Result<LdltSolver<T>> LdltSymbolic::factor<T>(const sparse::CscMatrix<T>&,       \
                                                           const SolverSettings&) const;     \
    template Result<void> LdltSymbolic::refactor<T>(const sparse::CscMatrix<T>&,             \
                                                    const SolverSettings&, LdltSolver<T>&) const;
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
