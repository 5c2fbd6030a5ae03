// The left-looking L D L^T driver: entry checks, the scatter of A into factor order, and the
// supernode jobs over the assembly tree with their finish steps.
//
// Positions: supernode s owns positions first_position[s] .. + ncols(s) − 1; its local pivot v
// lands at first_position[s] + v. A job writes only its own panel and its own positions, and
// reads the panels and D entries of its sources, all written by jobs that completed before it
// started (the forest's child counters order them). A finish step rewrites the row list of a
// panel once the last reader of that panel has completed (the reader counters order it), so no
// reader ever sees the renumbered, sorted rows.

#include "numeric/ldlt/ldlt_factor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <utility>

#include "numeric/ldlt/emit.hpp"
#include "numeric/ldlt/node_update.hpp"
#include "numeric/ldlt/update_route.hpp"
#include "numeric/supernodal/forest.hpp"
#include "numeric/supernodal/node.hpp"
#include "parallel/frame.hpp"
#include "parallel/pool.hpp"
#include "parallel/threads.hpp"

namespace tovek::numeric::ldlt {

namespace {

using supernodal::InputProgram;
using supernodal::LlSchedule;
using supernodal::SymbolicInner;

[[nodiscard]] TovekError pattern_mismatch() {
    return TovekError::invalid_input("factor_numeric: matrix does not match the analyzed pattern");
}

/// Entry (i, j) of the lower triangle lands in analysis column c = min(pi, pj) at row
/// r = max(pi, pj). With the program built from the analysed pattern, the matrix has that
/// pattern exactly when every entry k's slot dest[k] lies in column c and holds row r: the
/// analysed entry k then maps to the same (c, r), hence is the same (i, j) (both triangles are
/// valid, so no pair repeats). One pass over the entries.
[[nodiscard]] bool matches_program(const InputProgram& p, std::span<const std::uint64_t> perm_inv,
                                   std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx) {
    if (p.dest.size() != row_idx.size()) return false;
    const std::size_t n = perm_inv.size();
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t pj = perm_inv[j];
        for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            const std::uint64_t pi = perm_inv[row_idx[k]];
            const std::uint64_t c = std::min(pi, pj), r = std::max(pi, pj);
            const std::uint64_t d = p.dest[k];
            if (d < p.l_ptr[c] || d >= p.l_ptr[c + 1] || p.l_rows[d] != r) return false;
        }
    }
    return true;
}

/// Before the program exists: every entry (i, j) must be a position of the analysed pattern
/// P (A + Aᵀ) Pᵀ (rows ascending per column, found by bisection). With equal entry counts and
/// no repeated pair on either side, the two lower triangles are then the same set.
[[nodiscard]] bool matches_pattern(const sparse::CscPattern& sym,
                                   std::span<const std::uint64_t> perm_inv,
                                   std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx) {
    const std::size_t n = perm_inv.size();
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t pj = perm_inv[j];
        const auto first = sym.row_idx.begin() + static_cast<std::ptrdiff_t>(sym.col_ptr[pj]);
        const auto last = sym.row_idx.begin() + static_cast<std::ptrdiff_t>(sym.col_ptr[pj + 1]);
        for (std::uint64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k)
            if (!std::binary_search(first, last, perm_inv[row_idx[k]])) return false;
    }
    return true;
}

template <Scalar T>
struct Update;

/// The shared state of one run of the supernode jobs.
template <Scalar T>
struct Run {
    const SymbolicInner& analysis;
    const LlSchedule& schedule;
    const InputProgram& program;
    std::span<const T> values;
    const SolverSettings& settings;
    const KernelContext ctx;
    const std::optional<double> floor;
    BkPools<T>& pools;
    LlEmitLdlt<T> emit;
    std::atomic<std::size_t> perturbed{0};
    /// Span lists of the node jobs, lent and parked like the kernels' buffers.
    supernodal::ScratchPool<Vec<UpdateSpan<T>>> span_pool;
    /// 1 for the supernodes at the top of the tree (`top_of_tree`); they take updates ahead.
    Vec<std::uint8_t> top;
    /// Per supernode: 1 once its front holds its entries of A; the position in its source list
    /// up to which stages ahead applied its updates. Written by one stage or job at a time.
    Vec<std::uint8_t> assembled;
    Vec<std::uint64_t> reached;
    /// The supernodes at the top of the tree, ascending, and per each the stages' running count
    /// of the multiply-adds of its sources at positions [from, to), from its position reached:
    /// a stage adds only the sources that finished since the last one.
    struct Counted {
        std::uint64_t from = 0, to = 0, flops = 0;
    };
    Vec<std::uint32_t> top_ids;
    Vec<Counted> counted;

    [[nodiscard]] std::span<const std::uint32_t> rows_of(std::size_t s) const {
        const std::uint64_t lo = schedule.sn_ptr[s], hi = schedule.sn_ptr[s + 1];
        return std::span<const std::uint32_t>(schedule.sn_rows).subspan(lo, hi - lo);
    }

    void assemble(std::size_t t, std::span<T> front, std::size_t nrow, const supernodal::Gloc& map);
    [[nodiscard]] std::uint64_t part_flops(std::size_t t, std::uint64_t from,
                                           std::uint64_t to) const;
    std::uint64_t ahead(std::size_t t, std::uint64_t from, std::uint64_t to);
    Result<void> node_job(std::size_t t);
    void finish(std::size_t s);
};

/// The update of target t as its node job and its stages ahead run it: the plan over all its
/// sources, their spans and the route, which depend on the whole list and not on how much of it
/// a stage applies.
template <Scalar T>
struct Update {
    std::span<const std::uint32_t> sources;
    supernodal::CmodPlan plan;
    supernodal::Lent<Vec<UpdateSpan<T>>> spans;
    UpdateRoute route;
    std::uint64_t flops = 0;  // Σ k × m × n, the plan's own measure

    Update(Run<T>& run, std::size_t t, std::size_t ncols, std::size_t nrow);

    /// The spans of the sources at positions [from, to) of the source list, and their flops.
    [[nodiscard]] std::pair<std::span<const UpdateSpan<T>>, std::uint64_t> part(
        std::uint64_t from, std::uint64_t to) const {
        const std::span<const supernodal::Span> all = plan.spans();
        const auto at = [&](std::uint64_t pos) -> std::size_t {
            if (pos >= sources.size()) return all.size();
            const std::uint32_t src = sources[pos];
            return static_cast<std::size_t>(
                std::partition_point(all.begin(), all.end(),
                                     [src](const supernodal::Span& sp) { return sp.src < src; }) -
                all.begin());
        };
        const std::size_t a = at(from), b = at(to);
        std::uint64_t f = 0;
        for (std::size_t i = a; i < b; ++i) {
            const UpdateSpan<T>& u = (*spans)[i];
            f += u.k * (u.rows_below.size() - u.lo) * (u.hi - u.lo);
        }
        return {std::span<const UpdateSpan<T>>(*spans).subspan(a, b - a), f};
    }
};

template <Scalar T>
Update<T>::Update(Run<T>& run, std::size_t t, std::size_t ncols, std::size_t nrow)
    : sources(std::span<const std::uint32_t>(run.schedule.upd_src)
                  .subspan(run.schedule.upd_ptr[t],
                           run.schedule.upd_ptr[t + 1] - run.schedule.upd_ptr[t])),
      plan(run.analysis.symbolic, t, sources,
           [&run](std::uint32_t s) {
               const auto r = run.rows_of(s);
               return supernodal::SourceLists(r, r);
           },
           false, run.ctx.kernels),
      spans(run.span_pool.take()) {
    spans->clear();
    const LlEmitLdlt<T>& emit = run.emit;
    for (const supernodal::Span& sp : plan.spans()) {
        const std::size_t s = sp.src;
        const std::size_t c = run.analysis.symbolic.supernodes[s].ncols;
        const std::span<const std::uint32_t> r = run.rows_of(s);
        flops += c * (r.size() - c - sp.l_lo) * (sp.l_hi - sp.l_lo);
        const std::size_t o = emit.first_position[s];
        spans->push_back(UpdateSpan<T>{
            std::span<const T>(emit.arena->panel(s), r.size() * c), r.size(), c, r.subspan(c),
            std::span<const T>(emit.diag).subspan(o, c),
            std::span<const T>(emit.offdiag).subspan(o, c),
            std::span<const std::uint8_t>(emit.two_by_two).subspan(o, c), sp.l_lo, sp.l_hi});
    }
    route = update_route(plan.parallel(), run.top[t] != 0, flops, ncols, nrow, plan.tile(),
                         run.ctx.kernels);
}

template <Scalar T>
void Run<T>::assemble(std::size_t t, std::span<T> front, std::size_t nrow,
                      const supernodal::Gloc& map) {
    if (assembled[t] != 0) return;
    assembled[t] = 1;
    const auto& sn = analysis.symbolic.supernodes[t];
    for (std::size_t j = 0; j < sn.ncols; ++j) {
        const std::uint64_t c = sn.first + j;
        T* col = front.data() + j * nrow;
        for (std::uint64_t q = program.l_ptr[c]; q < program.l_ptr[c + 1]; ++q) {
            T& x = col[map[program.l_rows[q]]];
            x = tovek::add(x, values[q]);
        }
    }
}

/// The multiply-adds of the sources at positions [from, to) of t's source list, as
/// `Update::part` counts them: a source of c columns whose rows below (ascending) hold rows
/// [lo, hi) inside t's columns gives c × (rows below − lo) × (hi − lo). Costs the sources of
/// the range only, where the plan and its spans cost every source of t.
template <Scalar T>
std::uint64_t Run<T>::part_flops(std::size_t t, std::uint64_t from, std::uint64_t to) const {
    const auto& sns = analysis.symbolic.supernodes;
    const std::uint64_t first = sns[t].first, last = first + sns[t].ncols;
    const std::uint64_t lo = schedule.upd_ptr[t];
    std::uint64_t f = 0;
    for (std::uint64_t q = from; q < to; ++q) {
        const std::uint32_t s = schedule.upd_src[lo + q];
        const std::size_t c = sns[s].ncols;
        const std::span<const std::uint32_t> below = rows_of(s).subspan(c);
        const auto a = std::lower_bound(below.begin(), below.end(), first);
        auto b = a;
        while (b != below.end() && *b < last) ++b;
        f += c * static_cast<std::uint64_t>(below.end() - a) * static_cast<std::uint64_t>(b - a);
    }
    return f;
}

/// A stage ahead of t's node job: the assembly when not done yet, then the updates of the
/// sources at positions [from, to) through the grid, when the route is the grid and they
/// reach `ahead_min_flops`; otherwise nothing, left to a later stage or to the node job.
template <Scalar T>
std::uint64_t Run<T>::ahead(std::size_t t, std::uint64_t from, std::uint64_t to) {
    const auto& sn = analysis.symbolic.supernodes[t];
    const std::size_t ncols = sn.ncols;
    if (ncols == 0 || ctx.interrupted()) return from;
    // Most stages of a front with thousands of narrow sources find too little work in the
    // sources that finished since the last one: they stop here, before the plan over every
    // source.
    const auto at = std::lower_bound(top_ids.begin(), top_ids.end(), t);
    TOVEK_ASSERT(at != top_ids.end() && *at == t, "stages run ahead of top-of-tree fronts only");
    Counted& c = counted[static_cast<std::size_t>(at - top_ids.begin())];
    if (c.from != from || c.to > to) c = Counted{from, from, 0};
    c.flops += part_flops(t, c.to, to);
    c.to = to;
    if (c.flops < ahead_min_flops(ctx.kernels)) return from;
    const std::span<const std::uint32_t> rows = rows_of(t);
    const std::size_t nrow = rows.size();
    const std::span<T> front(emit.arena->panel(t), nrow * ncols);
    const supernodal::Gloc map(analysis.symbolic.n, rows);
    const Update<T> u(*this, t, ncols, nrow);
    const auto [part, flops] = u.part(from, to);
    if (!u.route.grid || flops < ahead_min_flops(ctx.kernels)) return from;
    assemble(t, front, nrow, map);
    const UpdateTarget<T> target{front, nrow, ncols, sn.first, map.map()};
    const bool done = parallel::isolated([&] {
        return ll_update_grid<T>(target, part, u.route.tile, grid_row_tile, ctx.kernels, pools,
                                 ctx.interrupt)
            .has_value();
    });
    // Interrupted part-way: the node job sees the caller's flag and fails.
    if (!done) return from;
    reached[t] = to;
    return to;
}

/// The node job of target t: cancellation poll, assembly, updates from the sources (those a
/// stage ahead did not apply), column division.
template <Scalar T>
Result<void> Run<T>::node_job(std::size_t t) {
    // 1. Poll of the caller's flag; the updates poll it again before each span and the column
    //    division before each panel, so a large front stops part-way.
    if (ctx.interrupted()) return fail(TovekError::interrupted());
    const auto& sn = analysis.symbolic.supernodes[t];
    const std::size_t ncols = sn.ncols;
    if (ncols == 0) return {};
    const std::span<const std::uint32_t> rows = rows_of(t);
    const std::size_t nrow = rows.size();
    const std::span<T> front(emit.arena->panel(t), nrow * ncols);

    // 2.-3. Row map of t, then F[map[row(q)], j] += values[q] over the program slots of t's
    //       columns, unless a stage ahead did it.
    const supernodal::Gloc map(analysis.symbolic.n, rows);
    assemble(t, front, nrow, map);

    // 4. The update plan: per source s' (ascending) the range [lo, hi) of its off-diagonal rows
    //    inside t's columns. Symmetric: the "U list" of a source is its row list again. The
    //    spans of the sources before `reached[t]` were applied ahead.
    const Update<T> u(*this, t, ncols, nrow);
    const UpdateRoute& route = u.route;
    const std::span<const UpdateSpan<T>> spans = u.part(reached[t], u.sources.size()).first;
    const UpdateTarget<T> target{front, nrow, ncols, sn.first, map.map()};

    // 5.-8. Updates (column tiles in parallel, or the spans in plan order), then the column
    //       division. Nested parallel work stays isolated so a waiting thread never picks up
    //       another supernode job onto this one's stack.
    return parallel::isolated([&]() -> Result<void> {
        // The grid route (column tiles when it splits, the whole width otherwise, cut into row
        // tiles) lets a narrow front of many rows still fill the pool; the tiles lend their own
        // triples. The job holds one from here to its end.
        if (route.grid) {
            auto done = ll_update_grid<T>(target, spans, route.tile, grid_row_tile,
                                          ctx.kernels, pools, ctx.interrupt);
            if (!done) return fail(done.error());
        }
        auto triple = pools.triple_pool.take();
        if (!route.grid) {
            auto done = ll_update_serial<T>(target, spans, false, ctx.kernels, *triple,
                                            ctx.interrupt);
            if (!done) return fail(done.error());
        }
        // A top-of-tree front forks its column division from a lower size, as its update.
        KernelContext cdiv_ctx = ctx;
        cdiv_ctx.kernels = cdiv_kernels(top[t] != 0, ctx.kernels);
        return ll_cdiv_emit<T>(t, ncols, rows, analysis.symbolic.perm, pools, emit, floor,
                               perturbed, cdiv_ctx, front);
    });
}

/// The finish step of s, after its last reader: off-diagonal rows renumbered to positions,
/// then sorted, cleared, dropped and counted by the arena.
template <Scalar T>
void Run<T>::finish(std::size_t s) {
    const std::size_t ncols = analysis.symbolic.supernodes[s].ncols;
    if (ncols == 0) return;
    const std::span<const std::uint32_t> rows = rows_of(s);
    std::uint32_t* out = emit.arena->rows(s);
    for (std::size_t i = ncols; i < rows.size(); ++i) {
        const std::size_t pos = emit.position_of[rows[i]];
        TOVEK_ASSERT(pos != LlEmitLdlt<T>::unset, "every reader of a panel has run");
        out[i - ncols] = static_cast<std::uint32_t>(pos);
    }
    const std::span<const std::uint8_t> flags =
        std::span<const std::uint8_t>(emit.two_by_two).subspan(emit.first_position[s], ncols);
    emit.slots[s] = emit.arena->finish_slot(s, ncols, flags, settings.drop_tol);
}

}  // namespace

template <Scalar T>
std::optional<double> pivot_floor(const PivotPolicy& policy, std::span<const T> values) noexcept {
    switch (policy.kind) {
        case PivotPolicy::Exact: return std::nullopt;
        case PivotPolicy::Static: return policy.floor > 0 ? policy.floor : 0.0;
        case PivotPolicy::ForceAccept: break;
    }
    // fmax skips NaN: a NaN entry never raises the floor.
    double m = 0.0;
    for (const T& v : values) m = std::fmax(m, tovek::magnitude(v));
    return std::fmax(m, 1.0) * 0x1p-52;
}

template <Scalar T>
Result<LdltNumeric<T>> factor_left_looking(const SymbolicInner& analysis,
                                           const LlSchedule& schedule,
                                           const InputProgram& program, std::span<const T> values,
                                           const SolverSettings& settings,
                                           std::optional<supernodal::PanelStorage<T>> recycled,
                                           BkPools<T>& pools) {
    const auto& sns = analysis.symbolic.supernodes;
    const std::size_t n = analysis.symbolic.n, n_sn = sns.size();

    // 1.-2. Floor, reader counts and first positions.
    Run<T> run{analysis, schedule, program, values, settings, settings.kernel(),
               pivot_floor<T>(settings.pivoting.policy, values), pools, {}, {}, {}, {}, {}, {},
               {}, {}};
    LlEmitLdlt<T>& e = run.emit;
    supernodal::RefcountOffsets ro = supernodal::emit_refcount_offsets(sns, schedule);
    e.readers = Vec<std::atomic<std::uint64_t>>(n_sn);
    for (std::size_t s = 0; s < n_sn; ++s) e.readers[s].store(ro.refcount[s]);
    e.first_position.assign(ro.offsets.begin(), ro.offsets.end());

    run.top = top_of_tree(sns, schedule);
    run.assembled.assign(n_sn, 0);
    run.reached.assign(n_sn, 0);
    for (std::size_t s = 0; s < n_sn; ++s)
        if (run.top[s] != 0) run.top_ids.push_back(static_cast<std::uint32_t>(s));
    run.counted.assign(run.top_ids.size(), typename Run<T>::Counted{});

    // 3. The arena: shapes (ncols, rows below), zero-filled; on recycled storage it keeps its
    //    capacity.
    Vec<std::pair<std::uint64_t, std::uint64_t>> shapes(n_sn);
    for (std::size_t s = 0; s < n_sn; ++s) {
        const std::uint64_t nrow = schedule.sn_ptr[s + 1] - schedule.sn_ptr[s];
        shapes[s] = {sns[s].ncols, sns[s].ncols == 0 ? 0 : nrow - sns[s].ncols};
    }
    const bool keep = recycled.has_value();
    e.arena.emplace(supernodal::PanelArena<T>::new_in(
        recycled ? std::move(*recycled) : supernodal::PanelStorage<T>{}, shapes, keep));
    recycled.reset();

    // 4. The rest of the record.
    e.slots.assign(n_sn, supernodal::SlotCounts{});
    e.position_of.assign(n, LlEmitLdlt<T>::unset);
    e.perm.assign(n, 0);
    e.diag.assign(n, T{});
    e.offdiag.assign(n, T{});
    e.two_by_two.assign(n, 0);

    // 5.-7. The jobs; on failure everything (the recycled buffers with the arena) is dropped.
    Result<void> ran = supernodal::ll_forest_ahead(
        sns, schedule, std::span<std::atomic<std::uint64_t>>(e.readers),
        [&run](std::size_t t) { return run.node_job(t); },
        [&run](std::size_t s) { run.finish(s); }, std::span<const std::uint8_t>(run.top),
        [&run](std::size_t t, std::uint64_t from, std::uint64_t to) {
            return run.ahead(t, from, to);
        });
    if (!ran) return fail(std::move(ran.error()));

    // 8. Collect.
    LdltNumeric<T> out;
    Vec<std::uint8_t> keep_sn(n_sn);
    for (std::size_t s = 0; s < n_sn; ++s) keep_sn[s] = sns[s].ncols != 0 ? 1 : 0;
    const Vec<std::uint64_t> parents = symbolic::supernode::supernode_parents(sns, keep_sn);
    auto [factor, zeros] = std::move(*e.arena).finish(n, sns, e.slots);
    out.factor = std::move(factor);
    out.stored_zeros = zeros;
    LdltPivots<T>& p = out.pivots;
    p.diag = std::move(e.diag);
    p.offdiag = std::move(e.offdiag);
    p.two_by_two = std::move(e.two_by_two);
    p.perm = std::move(e.perm);
    p.parents.assign(parents.begin(), parents.end());
    p.n = n;
    p.n_perturbed = run.perturbed.load();
    p.n_pos = e.n_pos.load();
    p.n_neg = e.n_neg.load();
    p.n_zero = e.n_zero.load();
    p.n_restricted = e.n_restricted.load();
    return out;
}

template <Scalar T>
Result<LdltNumeric<T>> factor_numeric(const supernodal::SupernodalAnalysis& analysis,
                                      const sparse::CscMatrix<T>& a,
                                      std::optional<std::span<const double>> scale,
                                      const SolverSettings& settings,
                                      std::optional<supernodal::PanelStorage<T>> recycled,
                                      BkPools<T>& pools) {
    // 1. Validation.
    if (auto valid = a.validate(); !valid) return fail(valid.error());
    return factor_numeric_checked<T>(analysis, a.view(), scale, settings, std::move(recycled),
                                     pools);
}

template <Scalar T>
Result<LdltNumeric<T>> factor_numeric_checked(const supernodal::SupernodalAnalysis& analysis,
                                              const sparse::LowerView<T>& a,
                                              std::optional<std::span<const double>> scale,
                                              const SolverSettings& settings,
                                              std::optional<supernodal::PanelStorage<T>> recycled,
                                              BkPools<T>& pools,
                                              std::atomic<bool>* own_matched) {
    // 2. The analysed order and entry count.
    if (a.n != analysis.n() || a.nnz() != analysis.nnz()) return fail(pattern_mismatch());

    // 3. Order 0: the empty factor, no pool, no program.
    const SymbolicInner* body = analysis.body();
    if (body == nullptr) {
        LdltNumeric<T> out;
        out.factor = supernodal::PanelFactor<T>::empty();
        return out;
    }

    // The pattern itself, not only its two counts: another pattern of the same size would
    // otherwise be scattered into the analysed slots and factored as a different matrix.
    const std::span<const std::uint64_t> perm_inv = body->symbolic.perm_inv;
    const InputProgram* built = body->input_if_built();
    // The analysis' own pattern, once it has matched the program, is not compared again.
    const bool known = own_matched != nullptr && built != nullptr &&
                       own_matched->load(std::memory_order_acquire);
    if (!known) {
        const bool same =
            built != nullptr
                ? matches_program(*built, perm_inv, a.col_ptr, a.row_idx)
                : matches_pattern(body->symbolic.pattern, perm_inv, a.col_ptr, a.row_idx);
        if (!same) return fail(pattern_mismatch());
        if (own_matched != nullptr && built != nullptr)
            own_matched->store(true, std::memory_order_release);
    }

    // 4. The worker stack for the tree's depth.
    const std::size_t depth = parallel::supernode_tree_depth(
        body->symbolic.supernodes, [](const auto& sn) -> const auto& { return sn.children; });
    const std::size_t stack = parallel::stack_for_depth(depth);

    // 5.-7. Program (once per analysis), scatter with s_i·s_j, schedule.
    const InputProgram& program = body->symmetric_input(a.col_ptr, a.row_idx);
    Vec<T> values;
    if (scale) {
        TOVEK_CHECK(scale->size() == a.n, "one scale factor per row");
        const std::span<const double> s = *scale;
        values = program.values<T>(a.col_ptr, a.row_idx, a.values,
                                   [s](std::uint64_t i, std::uint64_t j) { return s[i] * s[j]; });
    } else {
        values = program.values<T>(a.values);
    }
    // A NaN or infinite value (given, or a finite one the scaling took out of range) would
    // poison every solve: refused at its column, as KLU refuses it.
    if (const auto bad = program.first_non_finite_column(a.col_ptr, std::span<const T>(values)))
        return fail(TovekError::numerically_singular(*bad));
    auto schedule = body->schedule();
    if (!schedule) return fail(schedule.error());

    // 8. The jobs on the pool of the thread budget (one worker for a small forest, which runs
    //    on the calling thread).
    return supernodal::run_forest(
        body->symbolic.supernodes, settings.threads, stack,
        [&analysis](std::uint64_t cap) {
            return supernodal::recommend_threads_for_sym(analysis, cap);
        },
        [&]() -> Result<LdltNumeric<T>> {
            return factor_left_looking<T>(*body, **schedule, program, values, settings,
                                          std::move(recycled), pools);
        });
}

TOVEK_INSTANTIATE_SCALARS(struct LdltNumeric)

#define TOVEK_INSTANTIATE(T)                                                                   \
    template std::optional<double> pivot_floor<T>(const PivotPolicy&,                         \
                                                  std::span<const T>) noexcept;              \
    template Result<LdltNumeric<T>> factor_left_looking<T>(                                    \
        const SymbolicInner&, const LlSchedule&, const InputProgram&, std::span<const T>,      \
        const SolverSettings&, std::optional<supernodal::PanelStorage<T>>, BkPools<T>&);       \
    template Result<LdltNumeric<T>> factor_numeric<T>(                                         \
        const supernodal::SupernodalAnalysis&, const sparse::CscMatrix<T>&,                    \
        std::optional<std::span<const double>>, const SolverSettings&,                         \
        std::optional<supernodal::PanelStorage<T>>, BkPools<T>&);                              \
    template Result<LdltNumeric<T>> factor_numeric_checked<T>(                                 \
        const supernodal::SupernodalAnalysis&, const sparse::LowerView<T>&,                    \
        std::optional<std::span<const double>>, const SolverSettings&,                         \
        std::optional<supernodal::PanelStorage<T>>, BkPools<T>&, std::atomic<bool>*);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
