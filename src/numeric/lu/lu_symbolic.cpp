// The LU analysis: validation, the matching gate, the row matching and its scalings, the
// symmetrized lower pattern, the shared supernodal analysis and the exact structure.
//
// The row map of the matching is recomputed where it is needed (symmetrization, structure,
// input program) instead of being stored: it is n words and the inverse of `perm`.

#include "numeric/lu/lu_symbolic.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "logging.hpp"
#include "parallel/frame.hpp"
#include "parallel/loops.hpp"
#include "parallel/pool.hpp"
#include "parallel/runner.hpp"
#include "parallel/touch.hpp"
#include "scaling/mc64.hpp"

namespace tovek::numeric::lu {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Workers of the matching and symmetrization pools: the settings' count, which may be as
// large as 2^64 − 1 for an uncapped automatic budget, clamped to [1, all cores]. The results
// do not depend on it.
std::size_t pool_threads(const SolverSettings& settings) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(settings.resolved_threads(), 1, parallel::all_cores()));
}

// Whether column j needs matching: a stored NaN diagonal, or d <= colmax × tol.
template <Scalar T>
bool column_needs_matching(const sparse::GeneralView<T>& a, std::uint64_t j, double tol) {
    const std::uint64_t lo = a.col_ptr[j], hi = a.col_ptr[j + 1];
    double colmax = 0.0;
    for (std::uint64_t k = lo; k < hi; ++k) {
        const double m = tovek::magnitude(a.values[k]);
        if (m > colmax) colmax = m;  // a NaN magnitude never compares greater
    }
    const auto rows = a.row_idx.subspan(lo, hi - lo);
    const auto it = std::lower_bound(rows.begin(), rows.end(), j);
    double d = 0.0;
    if (it != rows.end() && *it == j) {
        d = tovek::magnitude(a.values[lo + static_cast<std::uint64_t>(it - rows.begin())]);
        if (std::isnan(d)) return true;
    }
    return d <= colmax * tol;
}

// Every field of the two ordering records alike (a given ordering by identity; a NaN number
// equals nothing): the orderings of one pattern under them are the same.
bool same_ordering(const symbolic::OrderingSettings& a, const symbolic::OrderingSettings& b) {
    return a.race_candidates == b.race_candidates && a.race_nd_min_n == b.race_nd_min_n &&
           a.race_nd_min_work == b.race_nd_min_work &&
           a.race_assumed_workers == b.race_assumed_workers &&
           a.race_eager_nd_min_nnz == b.race_eager_nd_min_nnz &&
           a.race_ensemble_size == b.race_ensemble_size &&
           a.race_ensemble_min_flops == b.race_ensemble_min_flops &&
           a.nd_ensemble == b.nd_ensemble && a.amd_dense_alpha == b.amd_dense_alpha &&
           a.amd_aggressive == b.amd_aggressive && a.given_ordering == b.given_ordering &&
           a.compress_max_ratio == b.compress_max_ratio && a.nd_seed == b.nd_seed &&
           a.nd_two_hop_ratio == b.nd_two_hop_ratio && a.nd_max_imbalance == b.nd_max_imbalance &&
           a.nd_move_limit == b.nd_move_limit && a.nd_max_overshoot == b.nd_max_overshoot &&
           a.nd_parallel_min_vertices == b.nd_parallel_min_vertices &&
           a.nd_parallel_min_edges == b.nd_parallel_min_edges &&
           a.nd_init_trials == b.nd_init_trials && a.nd_coarsen_floor == b.nd_coarsen_floor &&
           a.nd_leaf_size == b.nd_leaf_size && a.nd_fm_passes == b.nd_fm_passes &&
           a.amf_dense_alpha == b.amf_dense_alpha && a.ordering == b.ordering;
}

bool same_amalgamation(const symbolic::supernode::AmalgamationSettings& a,
                       const symbolic::supernode::AmalgamationSettings& b) {
    return a.relax == b.relax && a.nemin == b.nemin && a.relax_min_n == b.relax_min_n &&
           a.path_like_fraction == b.path_like_fraction && a.root_cap_min_n == b.root_cap_min_n &&
           a.root_cap_fraction == b.root_cap_fraction && a.root_cap_max == b.root_cap_max &&
           a.strategy == b.strategy;
}

// The schedule and exact structure built beside the race for its early-finished cheap best,
// with the time each took.
struct EarlyStages {
    std::optional<Result<supernodal::LlSchedule>> schedule;
    std::optional<LuStructure> structure;
    Clock::duration schedule_elapsed{};
    Clock::duration structure_elapsed{};
};

}  // namespace

Vec<std::uint64_t> LuMatching::row_map() const {
    Vec<std::uint64_t> out(perm.size());
    for (std::size_t j = 0; j < perm.size(); ++j) out[perm[j]] = j;
    return out;
}

template <Scalar T>
bool diagonal_needs_matching(const sparse::GeneralView<T>& a, double tol) {
    return parallel::any(a.n, 1024,
                         [&](std::size_t j) { return column_needs_matching(a, j, tol); });
}

template <Scalar T>
bool diagonal_needs_matching(const sparse::GeneralCsc<T>& a, double tol) {
    return diagonal_needs_matching(a.view(), tol);
}

// Patterns of at least this many entries are counted and scattered on the pool.
constexpr std::uint64_t kPoolScatterEntries = std::uint64_t{1} << 18;

namespace {

// The symmetrized lower pattern without a row map, for columns whose rows strictly ascend
// (nothing when one does not): column j of the result merges two ascending runs, the rows at
// or below the diagonal of input column j, and the columns c > j whose input column holds row
// j, placed in ascending c by one pass over the columns in order. No column is sorted.
std::optional<LowerPattern> merged_lower_pattern(std::span<const std::uint64_t> col_ptr,
                                                 std::span<const std::uint64_t> row_idx) {
    const std::uint64_t n = col_ptr.size() - 1;
    // 1. The mirrored runs: counts, starts, then the columns placed.
    Vec<std::uint64_t> mstart(n + 1, 0);
    for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            if (k > col_ptr[j] && row_idx[k] <= row_idx[k - 1]) return std::nullopt;
            if (row_idx[k] < j) ++mstart[row_idx[k] + 1];
        }
    for (std::uint64_t j = 0; j < n; ++j) mstart[j + 1] += mstart[j];
    Vec<std::uint64_t> mirrored(mstart[n]);
    {
        Vec<std::uint64_t> next(mstart.begin(), mstart.end() - 1);
        for (std::uint64_t j = 0; j < n; ++j)
            for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1] && row_idx[k] < j; ++k)
                mirrored[next[row_idx[k]]++] = j;
    }
    // 2. Each column's two runs merged, a row in both taken once, into a buffer of one place
    // per input entry; then copied into one of the exact size.
    Vec<std::uint64_t> rows(col_ptr[n]);
    Vec<std::uint64_t> ends(n + 1, 0);
    std::uint64_t o = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t* a = row_idx.data() + col_ptr[j];
        const std::uint64_t* const ae = row_idx.data() + col_ptr[j + 1];
        a = std::lower_bound(a, ae, j);
        const std::uint64_t* b = mirrored.data() + mstart[j];
        const std::uint64_t* const be = mirrored.data() + mstart[j + 1];
        while (a != ae && b != be) {
            const std::uint64_t x = *a, y = *b;
            rows[o++] = std::min(x, y);
            a += x <= y;
            b += y <= x;
        }
        while (a != ae) rows[o++] = *a++;
        while (b != be) rows[o++] = *b++;
        ends[j + 1] = o;
    }
    LowerPattern out;
    out.col_ptr = std::move(ends);
    out.row_idx.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(o));
    return out;
}

}  // namespace

LowerPattern symmetrized_lower_pattern(std::span<const std::uint64_t> col_ptr,
                                       std::span<const std::uint64_t> row_idx,
                                       std::optional<std::span<const std::uint64_t>> row_map) {
    const std::uint64_t n = col_ptr.empty() ? 0 : col_ptr.size() - 1;
    const auto mapped = [&](std::uint64_t r) { return row_map ? (*row_map)[r] : r; };
    // 1-2. Entry (r', j) counts in column min(r', j); prefix sums give the column starts.
    // 3. Scatter max(r', j) into column min(r', j). A large pattern counts and scatters on the
    // pool through atomic cursors: a column's rows then stand in any order, which the sort
    // below settles.
    const bool on_pool = row_idx.size() >= kPoolScatterEntries && parallel::threads() > 1;
    if (!row_map && !on_pool && n > 0)
        if (auto merged = merged_lower_pattern(col_ptr, row_idx)) return std::move(*merged);
    Vec<std::uint64_t> start(n + 1, 0);
    if (on_pool) {
        parallel::for_each(n, 4096, [&](std::size_t j) {
            for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k)
                std::atomic_ref<std::uint64_t>(start[std::min(mapped(row_idx[k]), j) + 1])
                    .fetch_add(1, std::memory_order_relaxed);
        });
    } else {
        for (std::uint64_t j = 0; j < n; ++j)
            for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k)
                ++start[std::min(mapped(row_idx[k]), j) + 1];
    }
    for (std::uint64_t j = 0; j < n; ++j) start[j + 1] += start[j];
    Vec<std::uint64_t> rows = parallel::zeroed<std::uint64_t>(start[n]);
    {
        Vec<std::uint64_t> next(start.begin(), start.end() - 1);
        if (on_pool) {
            parallel::for_each(n, 4096, [&](std::size_t j) {
                for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
                    const std::uint64_t r = mapped(row_idx[k]);
                    const std::uint64_t at =
                        std::atomic_ref<std::uint64_t>(next[std::min<std::uint64_t>(r, j)])
                            .fetch_add(1, std::memory_order_relaxed);
                    rows[at] = std::max<std::uint64_t>(r, j);
                }
            });
        } else {
            for (std::uint64_t j = 0; j < n; ++j)
                for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
                    const std::uint64_t r = mapped(row_idx[k]);
                    rows[next[std::min(r, j)]++] = std::max(r, j);
                }
        }
    }
    // 4. Sort and deduplicate each column in place; distinct[j] = its distinct count. Pieces
    // write disjoint columns.
    Vec<std::uint64_t> distinct(n, 0);
    parallel::for_each(n, 256, [&](std::size_t j) {
        const auto b = rows.begin() + static_cast<std::ptrdiff_t>(start[j]);
        const auto e = rows.begin() + static_cast<std::ptrdiff_t>(start[j + 1]);
        std::sort(b, e);
        distinct[j] = static_cast<std::uint64_t>(std::unique(b, e) - b);
    });
    // 5. The distinct rows of each column, copied into a buffer of their exact size; each
    // piece copies its own columns.
    LowerPattern out;
    out.col_ptr.resize(n + 1);
    out.col_ptr[0] = 0;
    for (std::uint64_t j = 0; j < n; ++j) out.col_ptr[j + 1] = out.col_ptr[j] + distinct[j];
    out.row_idx = parallel::zeroed<std::uint64_t>(out.col_ptr[n]);
    parallel::for_each(n, 4096, [&](std::size_t j) {
        std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(start[j]), distinct[j],
                    out.row_idx.begin() + static_cast<std::ptrdiff_t>(out.col_ptr[j]));
    });
    return out;
}

bool ReadyAnalysis::serves(const LowerPattern& pattern, const SolverSettings& settings) const {
    return analysis != nullptr && same_ordering(*race, settings.race) &&
           same_amalgamation(*amalgamation, settings.amalgamation) &&
           std::ranges::equal(col_ptr, pattern.col_ptr) &&
           std::ranges::equal(row_idx, pattern.row_idx);
}

template <Scalar T>
Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(const sparse::GeneralCsc<T>& a,
                                                              const SolverSettings& settings) {
    LuAnalysisTimes times;
    return analyze(a, settings, times);
}

template <Scalar T>
Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(const sparse::GeneralCsc<T>& a,
                                                              const SolverSettings& settings,
                                                              const ReadyAnalysis& ready) {
    auto checked = sparse::CheckedGeneral<T>::check(a);
    if (!checked) return fail(std::move(checked.error()));
    LuAnalysisTimes times;
    return analyze_checked((*checked)->view(), settings, times, &ready);
}

template <Scalar T>
Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze_unannounced(
    const sparse::GeneralCsc<T>& a, const SolverSettings& settings, const ReadyAnalysis& ready) {
    auto checked = sparse::CheckedGeneral<T>::check(a);
    if (!checked) return fail(std::move(checked.error()));
    LuAnalysisTimes times;
    return analyze_checked((*checked)->view(), settings, times, &ready, nullptr, false);
}

template <Scalar T>
Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(const sparse::GeneralCsc<T>& a,
                                                              const SolverSettings& settings,
                                                              LuAnalysisTimes& times) {
    const auto start = Clock::now();
    auto checked = sparse::CheckedGeneral<T>::check(a);
    times.gate += ms_since(start);
    if (!checked) return fail(std::move(checked.error()));
    return analyze(*checked, settings, times);
}

template <Scalar T>
Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(
    const sparse::CheckedGeneral<T>& checked, const SolverSettings& settings) {
    LuAnalysisTimes times;
    return analyze(checked, settings, times);
}

template <Scalar T>
Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(
    const sparse::CheckedGeneral<T>& checked, const SolverSettings& settings,
    LuAnalysisTimes& times) {
    return analyze_checked(checked->view(), settings, times);
}

template <Scalar T>
Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(const sparse::SharedGeneral<T>& a,
                                                              const SolverSettings& settings) {
    // The structure is proven by the pattern; only the value count can still be wrong (the
    // structure check's own text for it).
    if (auto ok = a.check(); !ok) return fail(std::move(ok.error()));
    LuAnalysisTimes times;
    return analyze_checked(a.view(), settings, times, nullptr, a.pattern);
}

template <Scalar T>
Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze_checked(
    const sparse::GeneralView<T>& a, const SolverSettings& settings, LuAnalysisTimes& times,
    const ReadyAnalysis* ready, std::shared_ptr<const sparse::ValidatedPattern> pattern,
    bool announced) {
    const std::uint64_t n = a.n;
    std::shared_ptr<LuSymbolic> out(new LuSymbolic());
    out->analysed_pattern_ = pattern;
    out->n_ = n;
    out->nnz_ = a.nnz();
    out->requested_ordering_ = settings.race.ordering;
    if (n == 0) {
        const std::uint64_t empty_ptr[1] = {0};
        auto analysis = supernodal::SupernodalAnalysis::analyze_with(0, empty_ptr, {}, settings);
        if (!analysis) return fail(std::move(analysis.error()));
        out->analysis_ = std::move(*analysis);
        return std::shared_ptr<const LuSymbolic>(std::move(out));
    }
    const auto clock = Clock::now();
    const std::size_t workers = pool_threads(settings);

    // Matching gate, then the matching itself only when it fires.
    auto lap = Clock::now();
    const bool gate = settings.matching.enabled &&
                      diagonal_needs_matching(a, settings.matching.negligible_diagonal);
    times.gate += ms_since(lap);
    if (gate) {
        lap = Clock::now();
        // The matching of this very matrix, when it was made earlier, is taken as it is.
        const scaling::Mc64Cache* prior = ready != nullptr ? ready->matching : nullptr;
        auto matching = tovek::timed([] { return std::string("lu analyze: matching"); }, [&] {
            if (prior != nullptr) return Result<scaling::Mc64Cache>(*prior);
            return parallel::in_scoped_pool(workers, 0,
                                            [&] { return scaling::compute_matching_general(a); });
        });
        if (!matching) return fail(std::move(matching.error()));
        const std::uint64_t matched = matching->matching.matched;
        if (matched == n) {
            scaling::ScalePair scales = scaling::unsymmetric_scaling(*matching);
            LuMatching m;
            m.perm.assign(matching->matching.row_of_col.begin(),
                          matching->matching.row_of_col.end());
            m.row_scale = std::move(scales.rows);
            m.col_scale = std::move(scales.cols);
            out->row_matching_ = std::move(m);
        } else {
            tovek::warn(fmt::format(
                "lu analyze: structurally rank-deficient ({} of {} columns matched); row "
                "matching skipped",
                matched, n));
        }
        times.matching += ms_since(lap);
    }

    // The symmetrized lower pattern of P A + (P A)^T.
    lap = Clock::now();
    LowerPattern sym = tovek::timed(
        [] { return std::string("lu analyze: symmetrized pattern"); }, [&] {
            return parallel::in_scoped_pool(workers, 0, [&] {
                if (!out->row_matching_) return symmetrized_lower_pattern(a.col_ptr, a.row_idx, {});
                const Vec<std::uint64_t> map = out->row_matching_->row_map();
                return symmetrized_lower_pattern(a.col_ptr, a.row_idx,
                                                 std::span<const std::uint64_t>(map));
            });
        });
    times.symmetrize += ms_since(lap);

    const auto build_structure = [&](const symbolic::SymbolicFactorization& symbolic,
                                     const supernodal::LlSchedule& schedule) {
        if (!out->row_matching_)
            return LuStructure::build(a.col_ptr, a.row_idx, {}, symbolic, schedule);
        const Vec<std::uint64_t> map = out->row_matching_->row_map();
        return LuStructure::build(a.col_ptr, a.row_idx, std::span<const std::uint64_t>(map),
                                  symbolic, schedule);
    };
    // A cheap ordering finished while nested dissection still runs gets its schedule and exact
    // structure on the race's thread too; they are kept only when that ordering wins, and
    // their phase lines are logged below, where the stages would otherwise run.
    EarlyStages early;
    symbolic::BesideFinish beside;
    beside.work = [&](const symbolic::SymbolicFactorization& symbolic,
                      const std::function<bool()>& runs_left) {
        auto start = Clock::now();
        early.schedule = supernodal::LlSchedule::build(symbolic);
        early.schedule_elapsed = Clock::now() - start;
        if (!*early.schedule || !runs_left()) return;
        start = Clock::now();
        early.structure = build_structure(symbolic, **early.schedule);
        early.structure_elapsed = Clock::now() - start;
    };

    lap = Clock::now();
    auto analysis = ready != nullptr && ready->serves(sym, settings)
                        ? Result<supernodal::SupernodalAnalysis>(*ready->analysis)
                        : supernodal::SupernodalAnalysis::analyze_with(n, sym.col_ptr, sym.row_idx,
                                                                       settings, &beside);
    times.supernodal += ms_since(lap);
    if (!analysis) return fail(std::move(analysis.error()));
    out->analysis_ = std::move(*analysis);
    sym = LowerPattern();
    if (!beside.kept) early = EarlyStages();

    // The exact structure on the schedule's source lists.
    lap = Clock::now();
    if (early.schedule) {
        out->analysis_.body()->adopt_schedule(std::move(*early.schedule));
        tovek::detail::log_phase("analysis: schedule", early.schedule_elapsed);
    }
    auto schedule = out->analysis_.ll_schedule();
    times.schedule += ms_since(lap);
    if (!schedule) return fail(std::move(schedule.error()));
    lap = Clock::now();
    if (early.structure) {
        out->structure_ = std::move(*early.structure);
        tovek::detail::log_phase("lu analyze: exact structure", early.structure_elapsed);
    } else {
        out->structure_ =
            tovek::timed([] { return std::string("lu analyze: exact structure"); }, [&] {
                return build_structure(out->analysis_.body()->symbolic, **schedule);
            });
    }
    times.structure += ms_since(lap);

    const auto elapsed = Clock::now() - clock;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    out->analyze_ms_ = (static_cast<double>(secs.count()) +
                        static_cast<double>(nanos.count()) / 1e9) * 1000.0;

    if (announced) out->announce();
    return std::shared_ptr<const LuSymbolic>(std::move(out));
}

void LuSymbolic::announce() const {
    if (n_ == 0) return;  // the empty analysis logs nothing
    tovek::info([&] {
        const Decisions d = analysis_.decisions(requested_ordering_);
        const std::string suffix = d.ordering_requested != d.ordering_used
                                       ? fmt::format(" (requested {})", d.ordering_requested)
                                       : std::string();
        return fmt::format(
            "lu analyze: n={} nnz(A)={} ordering={}{} supernodes={} max_front={} levels={} "
            "{:.1f} ms",
            n_, nnz_, d.ordering_used, suffix, d.n_supernodes, d.max_front, d.tree_levels,
            analyze_ms_);
    });
}

const supernodal::LlSchedule* LuSymbolic::schedule() const noexcept {
    const supernodal::SymbolicInner* body = analysis_.body();
    return body != nullptr ? body->schedule_if_built() : nullptr;
}

Vec<std::pair<std::uint64_t, std::uint64_t>> LuSymbolic::front_dims() const {
    Vec<std::pair<std::uint64_t, std::uint64_t>> out;
    if (const auto* body = analysis_.body())
        for (const auto& sn : body->symbolic.supernodes) out.emplace_back(sn.ncols, sn.nrows);
    return out;
}

Vec<std::uint64_t> LuSymbolic::level_widths() const {
    Vec<std::uint64_t> out;
    if (const auto* body = analysis_.body())
        for (const auto& level : body->levels) out.push_back(level.size());
    return out;
}

std::uint64_t LuSymbolic::n_levels() const noexcept {
    const auto* body = analysis_.body();
    return body != nullptr ? body->levels.size() : 0;
}

std::uint64_t LuSymbolic::symbolic_factor_nnz() const noexcept {
    const supernodal::LlSchedule* sched = schedule();
    if (sched == nullptr) return 0;
    const auto& sns = analysis_.body()->symbolic.supernodes;
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < sns.size(); ++s) {
        const std::uint64_t c = sns[s].ncols;
        const std::uint64_t r = sched->sn_ptr[s + 1] - sched->sn_ptr[s];
        const std::uint64_t b = r > c ? r - c : 0;
        total = add_sat(total, mul_sat(c, add_sat(c + 1, mul_sat(2, b))));
    }
    return total;
}

std::uint64_t LuSymbolic::heap_bytes() const noexcept {
    if (n_ == 0) return 0;  // the empty analysis reports nothing, like every other accessor
    std::uint64_t bytes = analysis_.heap_bytes() + structure_.heap_bytes();
    if (const supernodal::InputProgram* p = input_program_.peek()) bytes += p->heap_bytes();
    bytes += layout_cache_.heap_bytes();
    if (row_matching_)
        bytes += 8 * (row_matching_->perm.capacity() + row_matching_->row_scale.capacity() +
                      row_matching_->col_scale.capacity());
    return bytes;
}

const supernodal::InputProgram& LuSymbolic::input_program(
    std::span<const std::uint64_t> col_ptr, std::span<const std::uint64_t> row_idx) const {
    return input_program_.get_or_init([&] {
        return tovek::timed([] { return std::string("lu: input program"); }, [&] {
            TOVEK_CHECK(analysis_.body() != nullptr, "an input program needs a non-empty analysis");
            const auto& symbolic = analysis_.body()->symbolic;
            if (!row_matching_)
                return supernodal::InputProgram::general(col_ptr, row_idx, std::nullopt, symbolic);
            const Vec<std::uint64_t> map = row_matching_->row_map();
            return supernodal::InputProgram::general(
                col_ptr, row_idx, std::span<const std::uint64_t>(map), symbolic);
        });
    });
}

std::size_t LuSymbolic::cached_estimates() const {
    std::lock_guard lock(estimates_mutex_);
    return estimates_.size();
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template bool diagonal_needs_matching(const sparse::GeneralCsc<T>&, double);             \
    template bool diagonal_needs_matching(const sparse::GeneralView<T>&, double);            \
    template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(                   \
        const sparse::GeneralCsc<T>&, const SolverSettings&, const ReadyAnalysis&);           \
    template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze_unannounced(       \
        const sparse::GeneralCsc<T>&, const SolverSettings&, const ReadyAnalysis&);           \
    template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(                   \
        const sparse::SharedGeneral<T>&, const SolverSettings&);                              \
    template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(                   \
        const sparse::GeneralCsc<T>&, const SolverSettings&);                                 \
    template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(                   \
        const sparse::GeneralCsc<T>&, const SolverSettings&, LuAnalysisTimes&);               \
    template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(                   \
        const sparse::CheckedGeneral<T>&, const SolverSettings&);                             \
    template Result<std::shared_ptr<const LuSymbolic>> LuSymbolic::analyze(                   \
        const sparse::CheckedGeneral<T>&, const SolverSettings&, LuAnalysisTimes&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::lu
