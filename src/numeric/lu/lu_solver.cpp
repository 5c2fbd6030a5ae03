// The LU factor handle: the numeric step shared by the first factorization and every
// refactorization (worker count, pinned settings, warnings, report), the two solve plans, and
// the solves through them.

#include "numeric/lu/lu_solver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "logging.hpp"
#include "numeric/lu/lu_factor.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/plan_work.hpp"

namespace tovek::numeric::lu {

namespace {

using Clock = std::chrono::steady_clock;

/// Milliseconds since `start`, as (whole seconds + nanoseconds / 1e9) × 1000.
[[nodiscard]] double elapsed_ms(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) *
           1000.0;
}

/// 4 bytes per 32-bit row index and sizeof(T) per value, over two (rows, values) pairs.
template <class R, class V>
[[nodiscard]] std::uint64_t panel_bytes(const R& l_rows, const V& l_values, const R& u_rows,
                                        const V& u_values) {
    using T = typename V::value_type;
    return 4 * (l_rows.size() + u_rows.size()) + sizeof(T) * (l_values.size() + u_values.size());
}

}  // namespace

template <Scalar T, class M>
Result<LuNumericStep<T>> LuSymbolic::numeric_on(
    const M& a, const SolverSettings& settings,
    std::optional<std::pair<supernodal::PanelStorage<T>, supernodal::PanelStorage<T>>> storage,
    LuPools<T>& pools) const {
    // 1. The cached estimate, first, whatever the budget.
    const MemoryEstimate estimate = estimate_memory<T>();

    // 2.-3. The worker count and the settings pinned to it (ambient stays ambient).
    const std::uint64_t workers = settings.threads.resolve([&](std::uint64_t cap) {
        return supernodal::auto_threads(analysis_, estimate, cap);
    });
    LuNumericStep<T> step;
    step.pinned = settings.pinned(workers);

    // 4. Knobs this path ignores, logged before any numeric work.
    std::vector<std::string> warnings = step.pinned.ignored_on(true);
    for (const std::string& w : warnings) tovek::warn([&] { return "lu settings: " + w; });

    // 5. The numeric factorization, timed.
    const auto start = Clock::now();
    auto factored =
        factor_general_lu_numeric<T>(*this, a, step.pinned, std::move(storage), pools);
    if (!factored) return fail(std::move(factored.error()));
    const double factor_ms = elapsed_ms(start);
    LuNumeric<T>& f = *factored;
    if (f.n_restricted != 0) {
        // Pivoting stays inside each supernode; a pivot the rows below would have displaced
        // is kept, and the growth it allows can cost digits that refinement may not recover.
        warnings.push_back(fmt::format(
            "{} of {} pivots fail the pivot threshold against rows below their supernode; the "
            "factor may be inaccurate",
            f.n_restricted, f.l.n));
        tovek::warn([&] { return "lu factor: " + warnings.back(); });
    }

    // 6.-7. Entry count and pivot record.
    step.factor_nnz = f.factor_nnz();
    step.pivots.n = f.l.n;
    step.pivots.n_perturbed = f.n_perturbed;
    step.pivots.n_zero_pivots = f.n_zero_pivots;
    step.pivots.col_perm = std::move(f.col_perm);
    step.pivots.row_perm = std::move(f.row_perm);
    step.pivots.row_scale = std::move(f.row_scale);
    step.pivots.col_scale = std::move(f.col_scale);
    step.pivots.parents = std::move(f.parents);

    // 8.-11. The report.
    Diagnostics& d = step.report;
    d.decisions = analysis_.decisions(requested_ordering_);
    d.decisions.scaling = row_matching_ ? "Mc64RowMatching" : "TwoSidedRowCol";
    d.decisions.method = "LeftLooking";
    d.estimate = estimate;
    d.perturbed = f.n_perturbed;
    d.warnings = std::move(warnings);
    d.threads = workers;
    d.n = n_;
    d.nnz_a = nnz_;
    d.factor_nnz = step.factor_nnz;
    d.push("analyze", analyze_ms_, 0, 0);
    d.push("factor", factor_ms, estimate.factor_flops,
           panel_bytes(f.l.rows, f.l.values, f.u.rows, f.u.values));

    // 12. The summary, built only when it is logged; it never shows "solve-layout".
    tovek::info([&] { return "lu factor: " + d.summary(); });

    step.l = std::move(f.l);
    step.u = std::move(f.u);
    return step;
}

template <Scalar T, class M>
Result<LuSolver<T>> LuSymbolic::factor_on(const M& a, const SolverSettings& settings) const {
    // 1. Pools of this call only: dropped, with every parked buffer, when it returns.
    LuPools<T> pools;
    auto step = numeric_on<T>(a, settings, std::nullopt, pools);
    if (!step) return fail(std::move(step.error()));

    // 2.-3. The two plans, timed as "solve-layout".
    LuSolver<T> h;
    const auto start = Clock::now();
    const std::span<const std::uint64_t> parents(step->pivots.parents);
    h.l_plan_ = supernodal::plan_from_panels(std::move(step->l), parents, true,
                                             step->pinned.solve, layout_cache_);
    h.u_plan_ = supernodal::plan_from_panels(std::move(step->u), parents, false,
                                             step->pinned.solve, layout_cache_);
    step->report.push("solve-layout", elapsed_ms(start), 0,
                      panel_bytes(h.l_plan_.rows, h.l_plan_.values, h.u_plan_.rows,
                                  h.u_plan_.values));

    // 4. The handle.
    h.diagnostics_ = std::move(step->report);
    h.threads_ = step->pinned.threads;
    h.pivots_ = std::move(step->pivots);
    h.factor_nnz_ = step->factor_nnz;
    h.state_ = LuSolver<T>::State::Usable;
    return h;
}

template <Scalar T, class M>
Result<void> LuSymbolic::refactor_on(const M& a, const SolverSettings& settings,
                                     LuSolver<T>& h) const {
    // 1.-2. Unusable from here on until success; the plans give their buffers back and keep
    //       their index arrays, so a failure leaves them without values.
    h.state_ = LuSolver<T>::State::RefactorFailed;
    const auto take = [](supernodal::SolvePlan<T>& plan) {
        supernodal::PanelStorage<T> s{std::move(plan.values), std::move(plan.spare_rows)};
        plan.values = {};
        plan.spare_rows = {};
        return s;
    };
    LuStorage<T> storage{take(h.l_plan_), take(h.u_plan_)};

    // 3. The numeric step on the recycled buffers and the handle's pools.
    auto step = numeric_on<T>(a, settings, std::move(storage), *h.pools_);
    if (!step) return fail(std::move(step.error()));

    // 4.-5. Refill both plans (in place when their structure is unchanged), timed.
    const auto start = Clock::now();
    const std::span<const std::uint64_t> parents(step->pivots.parents);
    h.l_plan_.refill(std::move(step->l), parents, true, step->pinned.solve);
    h.u_plan_.refill(std::move(step->u), parents, false, step->pinned.solve);
    step->report.push("solve-layout", elapsed_ms(start), 0,
                      panel_bytes(h.l_plan_.rows, h.l_plan_.values, h.u_plan_.rows,
                                  h.u_plan_.values));

    // 6.-7. The new record; counter and pools stay.
    h.pivots_ = std::move(step->pivots);
    h.factor_nnz_ = step->factor_nnz;
    h.diagnostics_ = std::move(step->report);
    h.threads_ = step->pinned.threads;
    h.state_ = LuSolver<T>::State::Usable;
    return {};
}

template <Scalar T>
Diagnostics LuSolver<T>::diagnostics() const {
    Diagnostics d = diagnostics_;
    d.solves = counter_->snapshot();
    return d;
}

template <Scalar T>
Result<void> LuSolver<T>::check_usable() const {
    if (state_ == State::RefactorFailed)
        return fail(
            TovekError::invalid_input("the last refactorization failed; refactor before solving"));
    // A pivot accepted although exactly zero leaves an infinite reciprocal in the U plan: every
    // solution would be inf or NaN, so the factor refuses as the L D L^T diagonal solve does.
    if (pivots_.n_zero_pivots != 0) return fail(TovekError::rank_deficient());
    return {};
}

template <Scalar T>
Result<void> LuSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose,
                                         std::span<T> out, SolveWork<T>& work) const {
    if (auto usable = check_usable(); !usable) return usable;
    const std::size_t n = pivots_.n;
    std::size_t m = 0;
    TOVEK_CHECK(!__builtin_mul_overflow(n, nrhs, &m) && b.size() >= m && out.size() >= m,
                "an LU solve's blocks hold n·nrhs values");
    if (m == 0) return {};

    // Plain: gather by rows (row_perm, row_scale), L then U, scatter by columns. Transposed:
    // gather by columns, Uᵀ then Lᵀ, scatter by rows.
    const Vec<std::uint64_t>& p = transpose ? pivots_.col_perm : pivots_.row_perm;
    const Vec<double>& s = transpose ? pivots_.col_scale : pivots_.row_scale;
    const Vec<std::uint64_t>& q = transpose ? pivots_.row_perm : pivots_.col_perm;
    const Vec<double>& t = transpose ? pivots_.row_scale : pivots_.col_scale;
    const supernodal::SolvePlan<T>& first = transpose ? u_plan_ : l_plan_;
    const supernodal::SolvePlan<T>& second = transpose ? l_plan_ : u_plan_;

    // Gather: w[k·nrhs + j] = b[p[k] + j·n] × s[p[k]] (the scale rounded to T's precision).
    Vec<T>& w = work.values;
    w.clear();
    w.resize(m);
    T* wp = w.data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t i = p[k];
        const double si = s[i];
        T* wk = wp + k * nrhs;
        for (std::size_t j = 0; j < nrhs; ++j) wk[j] = tovek::scale(b[i + j * n], si);
    }

    supernodal::PlanWork<T>& pw = work.plan.get_or_create();
    first.forward(nrhs, std::span<T>(w), pw, threads_);
    second.backward(nrhs, std::span<T>(w), pw, threads_);

    // Scatter: out[q[k] + j·n] = w[k·nrhs + j] × t[q[k]]; q covers every row.
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t c = q[k];
        const double tc = t[c];
        const T* wk = wp + k * nrhs;
        for (std::size_t j = 0; j < nrhs; ++j) out[c + j * n] = tovek::scale(wk[j], tc);
    }
    return {};
}

template <Scalar T>
Result<LuNumericStep<T>> LuSymbolic::numeric(
    const sparse::GeneralCsc<T>& a, const SolverSettings& settings,
    std::optional<std::pair<supernodal::PanelStorage<T>, supernodal::PanelStorage<T>>> storage,
    LuPools<T>& pools) const {
    return numeric_on<T>(a, settings, std::move(storage), pools);
}

template <Scalar T>
Result<LuSolver<T>> LuSymbolic::factor(const sparse::GeneralCsc<T>& a,
                                       const SolverSettings& settings) const {
    return factor_on<T>(a, settings);
}

template <Scalar T>
Result<LuSolver<T>> LuSymbolic::factor(const sparse::SharedGeneral<T>& a,
                                       const SolverSettings& settings) const {
    return factor_on<T>(a, settings);
}

template <Scalar T>
Result<void> LuSymbolic::refactor(const sparse::GeneralCsc<T>& a, const SolverSettings& settings,
                                  LuSolver<T>& h) const {
    return refactor_on<T>(a, settings, h);
}

template <Scalar T>
Result<void> LuSymbolic::refactor(const sparse::SharedGeneral<T>& a,
                                  const SolverSettings& settings, LuSolver<T>& h) const {
    return refactor_on<T>(a, settings, h);
}

TOVEK_INSTANTIATE_SCALARS(class LuSolver)

#define TOVEK_LU_SOLVER_INSTANTIATE(T)                                                      \
    template Result<LuNumericStep<T>> LuSymbolic::numeric<T>(                              \
        const sparse::GeneralCsc<T>&, const SolverSettings&,                               \
        std::optional<std::pair<supernodal::PanelStorage<T>, supernodal::PanelStorage<T>>>, \
        LuPools<T>&) const;                                                                \
    template Result<LuSolver<T>> LuSymbolic::factor<T>(const sparse::GeneralCsc<T>&,       \
                                                       const SolverSettings&) const;       \
    template Result<void> LuSymbolic::refactor<T>(const sparse::GeneralCsc<T>&,            \
                                                  const SolverSettings&, LuSolver<T>&) const; \
    template Result<LuSolver<T>> LuSymbolic::factor<T>(const sparse::SharedGeneral<T>&,    \
                                                       const SolverSettings&) const;       \
    template Result<void> LuSymbolic::refactor<T>(const sparse::SharedGeneral<T>&,         \
                                                  const SolverSettings&, LuSolver<T>&) const;
TOVEK_FOR_EACH_SCALAR(TOVEK_LU_SOLVER_INSTANTIATE)
#undef TOVEK_LU_SOLVER_INSTANTIATE

}  // namespace tovek::numeric::lu
