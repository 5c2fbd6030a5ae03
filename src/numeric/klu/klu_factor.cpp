// Numeric KLU factorization: checks, row multipliers, the block phase (serial, or several blocks
// at once on the current pool), the merge into one factor, the slot map and the replay plan; the
// factor's report; the export of one factor part as compressed columns.
//
// Merge invariants. Blocks are merged in increasing order, so every array of the factor holds
// block 0's share first; a block's L and U rows are already factored positions; its F rows are
// row positions of earlier blocks and go through block_pos, which holds the factored position
// of every row position of the blocks merged so far (in the parallel path, of every block,
// before any F row is mapped). Both paths therefore write the same arrays bit for bit.

#include "numeric/klu/klu_factor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "logging.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "parallel/parallel.hpp"

namespace tovek::numeric::klu {

using sparse::GeneralCsc;
using sparse::GeneralView;

namespace {

// Every index stored in the factor is below 2^31 by the checked limit.
inline std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Appends `src` without its leading 0, each entry plus `offset`.
void append_pointers(Vec<std::size_t>& dst, const Vec<std::size_t>& src, std::size_t offset) {
    for (std::size_t k = 1; k < src.size(); ++k) dst.push_back(src[k] + offset);
}

template <class V>
void append(V& dst, const V& src) {
    dst.insert(dst.end(), src.begin(), src.end());
}

// The slot map of one block whose F entries start at fi[f0]: F entries carry bit 31 and their
// index in F, in-block entries their factored row.
template <class Out, Scalar T>
void record_slots(const Out& out, std::size_t f0, const Vec<std::uint32_t>& fi,
                  KluFactorState<T>& f) {
    for (std::size_t j = 0; j < out.f_slots.size(); ++j) {
        const std::uint32_t e = out.f_slots[j];
        const std::uint32_t p = u32(f0 + j);
        f.entry_rows[e] = fi[p];
        f.slots[e] = p | f_slot_bit;
    }
    for (const SlotPair& sp : out.slot_pairs) {
        f.entry_rows[sp.entry] = sp.row;
        f.slots[sp.entry] = sp.row;
    }
}

template <Scalar T>
void copy_pinv(const BlockOut<T>& out, std::size_t first, Vec<std::uint32_t>& block_pos) {
    std::copy(out.pinv.begin(), out.pinv.end(), block_pos.begin() + first);
}

// Serial path: one scratch and one output record for every block; the flag is polled before
// each block. A single block's arrays become the factor's without a copy.
template <Scalar T>
Result<void> factor_serial(const KluSymbolic& sym, const GeneralView<T>& a,
                           const KluSettings& settings, std::span<const double> row_scale,
                           std::span<const std::uint32_t> row_pos, std::size_t m,
                           KluFactorState<T>& f, Vec<std::uint32_t>& block_pos) {
    const std::size_t nblocks = sym.n_blocks();
    const std::size_t nnz = sym.nnz;
    if (nblocks > 1) {
        // Room for the common case, so that most factorizations never regrow the arrays.
        f.li.reserve(4 * nnz);
        f.lx.reserve(4 * nnz);
        f.ui.reserve(2 * nnz);
        f.ux.reserve(2 * nnz);
        if (nnz / 4 > 0) {
            f.fi.reserve(nnz / 4);
            f.fx.reserve(nnz / 4);
        }
    }
    KluScratch<T> scratch(m);
    BlockOut<T> out;
    for (std::size_t b = 0; b < nblocks; ++b) {
        const std::size_t first = sym.block_ptr[b];
        const std::size_t end = sym.block_ptr[b + 1];
        if (settings.interrupted()) return fail(TovekError::interrupted());
        auto done = factor_block(sym, a, settings, row_scale, row_pos, first, end, scratch, out);
        if (!done) return done;
        TOVEK_CHECK(out.pinv.size() == end - first, "a block output has one row per column");
        copy_pinv(out, first, block_pos);

        if (nblocks == 1) {
            f.li = std::move(out.li);
            f.lx = std::move(out.lx);
            f.ui = std::move(out.ui);
            f.ux = std::move(out.ux);
            f.lp = std::move(out.lp);
            f.up = std::move(out.up);
            f.diag = std::move(out.diag);
        } else {
            const std::size_t l0 = f.li.size();
            const std::size_t u0 = f.ui.size();
            append(f.li, out.li);
            append(f.lx, out.lx);
            append(f.ui, out.ui);
            append(f.ux, out.ux);
            append_pointers(f.lp, out.lp, l0);
            append_pointers(f.up, out.up, u0);
            append(f.diag, out.diag);
        }
        const std::size_t f0 = f.fi.size();
        for (const std::uint32_t r : out.fi) f.fi.push_back(block_pos[r]);
        append(f.fx, out.fx);
        append_pointers(f.fp, out.fp, f0);
        record_slots(out, f0, f.fi, f);
    }
    return {};
}

// The factor of a run of consecutive blocks as one task of the parallel path leaves it: the
// blocks' arrays appended in block order with pointers into the group's own arrays, F rows still
// as row positions (the copy maps them), and the error of the group's lowest failing block.
template <Scalar T>
struct GroupOut {
    Vec<std::size_t> lp{0};
    Vec<std::uint32_t> li;
    Vec<T> lx;
    Vec<std::size_t> up{0};
    Vec<std::uint32_t> ui;
    Vec<T> ux;
    Vec<T> diag;
    Vec<std::size_t> fp{0};
    Vec<std::uint32_t> fi;
    Vec<T> fx;
    Vec<std::uint32_t> f_slots;
    Vec<SlotPair> slot_pairs;
    std::optional<TovekError> error;
};

// The workspace of one task: the kernel's scratch and one output record for all its blocks.
template <Scalar T>
struct TaskScratch {
    KluScratch<T> kernel;
    BlockOut<T> out;
};

// Groups of consecutive blocks holding about total / (8 × threads) entries of A each, so that
// the pool can balance the work while tiny blocks cost no allocation of their own.
Vec<std::size_t> block_groups(const KluSymbolic& sym, std::span<const std::uint64_t> col_ptr) {
    const std::size_t nblocks = sym.n_blocks();
    Vec<std::size_t> work(nblocks, 0);
    std::size_t total = 0;
    for (std::size_t b = 0; b < nblocks; ++b) {
        std::size_t w = sym.block_ptr[b + 1] - sym.block_ptr[b];
        for (std::size_t k = sym.block_ptr[b]; k < sym.block_ptr[b + 1]; ++k)
            w += col_ptr[sym.perm_c[k] + 1] - col_ptr[sym.perm_c[k]];
        work[b] = w;
        total += w;
    }
    const std::size_t target = std::max<std::size_t>(1, total / (8 * parallel::threads()));
    Vec<std::size_t> group_ptr{0};
    std::size_t acc = 0;
    for (std::size_t b = 0; b < nblocks; ++b) {
        acc += work[b];
        if (acc >= target || b + 1 == nblocks) {
            group_ptr.push_back(b + 1);
            acc = 0;
        }
    }
    return group_ptr;
}

// Factors the blocks [b0, b1) one after another into one group record. Every block runs, also
// after a failure, and the flag is polled before each block; only the first error is kept.
template <Scalar T>
GroupOut<T> factor_group(const KluSymbolic& sym, const GeneralView<T>& a,
                         const KluSettings& settings, std::span<const double> row_scale,
                         std::span<const std::uint32_t> row_pos, std::size_t b0, std::size_t b1,
                         TaskScratch<T>& scratch, std::uint32_t* block_pos) {
    GroupOut<T> g;
    BlockOut<T>& out = scratch.out;
    for (std::size_t b = b0; b < b1; ++b) {
        const std::size_t first = sym.block_ptr[b];
        const std::size_t end = sym.block_ptr[b + 1];
        if (settings.interrupted()) {
            if (!g.error) g.error = TovekError::interrupted();
            continue;
        }
        auto done =
            factor_block(sym, a, settings, row_scale, row_pos, first, end, scratch.kernel, out);
        if (!done && !g.error) g.error = std::move(done.error());
        if (g.error) continue;  // nothing after a failure is kept
        TOVEK_CHECK(out.pinv.size() == end - first, "a block output has one row per column");
        // Blocks own disjoint ranges of block_pos.
        std::copy(out.pinv.begin(), out.pinv.end(), block_pos + first);
        append_pointers(g.lp, out.lp, g.li.size());
        append_pointers(g.up, out.up, g.ui.size());
        append_pointers(g.fp, out.fp, g.fi.size());
        append(g.li, out.li);
        append(g.lx, out.lx);
        append(g.ui, out.ui);
        append(g.ux, out.ux);
        append(g.diag, out.diag);
        append(g.fi, out.fi);
        append(g.fx, out.fx);
        append(g.f_slots, out.f_slots);
        append(g.slot_pairs, out.slot_pairs);
    }
    return g;
}

// The destination of one group in the parallel copy: six disjoint sub-ranges of the factor.
template <Scalar T>
struct Chunks {
    std::span<std::uint32_t> li;
    std::span<T> lx;
    std::span<std::uint32_t> ui;
    std::span<T> ux;
    std::span<std::uint32_t> fi;
    std::span<T> fx;
};

// Parallel path: runs of consecutive blocks are factored on the current pool, one scratch per
// task; every block runs (no early stop) and the lowest failing block's error is returned. The
// arrays are then allocated at their final size and filled by a parallel copy that also maps
// the F rows (block_pos is complete by then); pointers, pivots and the slot map are appended on
// the calling thread in block order, so the result equals the serial path's bit for bit.
template <Scalar T>
Result<void> factor_parallel(const KluSymbolic& sym, const GeneralView<T>& a,
                             const KluSettings& settings, std::span<const double> row_scale,
                             std::span<const std::uint32_t> row_pos, std::size_t m,
                             KluFactorState<T>& f, Vec<std::uint32_t>& block_pos) {
    const Vec<std::size_t> group_ptr = block_groups(sym, a.col_ptr);
    const std::size_t ngroups = group_ptr.size() - 1;
    std::uint32_t* bpos = block_pos.data();
    Vec<GroupOut<T>> groups = parallel::map_init(
        ngroups,
        [m] {
            return TaskScratch<T>{KluScratch<T>(m), {}};
        },
        [&](TaskScratch<T>& scratch, std::size_t g) {
            return factor_group(sym, a, settings, row_scale, row_pos, group_ptr[g],
                                group_ptr[g + 1], scratch, bpos);
        });
    // Groups stand in block order, and each keeps its lowest failing block's error.
    for (auto& g : groups)
        if (g.error) return fail(std::move(*g.error));

    Vec<std::size_t> l_off(ngroups + 1, 0);
    Vec<std::size_t> u_off(ngroups + 1, 0);
    Vec<std::size_t> f_off(ngroups + 1, 0);
    for (std::size_t g = 0; g < ngroups; ++g) {
        l_off[g + 1] = l_off[g] + groups[g].li.size();
        u_off[g + 1] = u_off[g] + groups[g].ui.size();
        f_off[g + 1] = f_off[g] + groups[g].fi.size();
    }
    f.li.assign(l_off[ngroups], 0);
    f.lx.assign(l_off[ngroups], T{});
    f.ui.assign(u_off[ngroups], 0);
    f.ux.assign(u_off[ngroups], T{});
    f.fi.assign(f_off[ngroups], 0);
    f.fx.assign(f_off[ngroups], T{});

    using Pair = std::pair<Chunks<T>, const GroupOut<T>*>;
    Vec<Pair> pairs;
    pairs.reserve(ngroups);
    for (std::size_t g = 0; g < ngroups; ++g) {
        const std::size_t nl = l_off[g + 1] - l_off[g];
        const std::size_t nu = u_off[g + 1] - u_off[g];
        const std::size_t nf = f_off[g + 1] - f_off[g];
        Chunks<T> c{
            std::span<std::uint32_t>(f.li).subspan(l_off[g], nl),
            std::span<T>(f.lx).subspan(l_off[g], nl),
            std::span<std::uint32_t>(f.ui).subspan(u_off[g], nu),
            std::span<T>(f.ux).subspan(u_off[g], nu),
            std::span<std::uint32_t>(f.fi).subspan(f_off[g], nf),
            std::span<T>(f.fx).subspan(f_off[g], nf),
        };
        pairs.emplace_back(c, &groups[g]);
    }
    parallel::for_each_owned(std::move(pairs), 1, [bpos](Pair&& p) {
        const auto& [c, out] = p;
        std::copy(out->li.begin(), out->li.end(), c.li.begin());
        std::copy(out->lx.begin(), out->lx.end(), c.lx.begin());
        std::copy(out->ui.begin(), out->ui.end(), c.ui.begin());
        std::copy(out->ux.begin(), out->ux.end(), c.ux.begin());
        std::copy(out->fx.begin(), out->fx.end(), c.fx.begin());
        // F rows lie in earlier blocks, whose factored positions are final.
        for (std::size_t j = 0; j < out->fi.size(); ++j) c.fi[j] = bpos[out->fi[j]];
    });

    for (std::size_t g = 0; g < ngroups; ++g) {
        const GroupOut<T>& out = groups[g];
        append_pointers(f.lp, out.lp, l_off[g]);
        append_pointers(f.up, out.up, u_off[g]);
        append_pointers(f.fp, out.fp, f_off[g]);
        append(f.diag, out.diag);
        record_slots(out, f_off[g], f.fi, f);
    }
    return {};
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    // ms = (whole seconds + nanoseconds part / 1e9) × 1000.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// `factor_impl` on a matrix whose structure is checked.
// With `hold` (the shared `sym`) the factor holds the analysis instead of copying from it.
template <Scalar T>
Result<KluFactors<T>> factor_view(const KluSymbolic& sym, const GeneralView<T>& a,
                                  const KluSettings& settings,
                                  std::shared_ptr<const KluSymbolic> hold = nullptr) {
    if (a.n != sym.n) return fail(TovekError::dimension_mismatch(sym.n, a.n));
    if (a.values.size() != sym.nnz) return fail(pattern_mismatch());
    if (sym.n > max_index || sym.nnz > max_index) {
        return fail(TovekError::invalid_input(
            "klu: dimension/nnz exceeds the 31-bit index range of this path"));
    }
    const std::size_t n = sym.n;
    const std::size_t nnz = sym.nnz;

    KluFactorState<T> f;
    // A NaN or infinite value has no place in a factor: on a pivot's path it fails that column,
    // but in F or below a pivot it would reach every solve.
    if (const auto bad = row_scale_inv_into(a, settings.row_scaling, f.row_scale))
        return fail(TovekError::numerically_singular(*bad));

    Vec<std::uint32_t> row_pos(n, 0);
    for (std::size_t k = 0; k < sym.perm_r.size(); ++k) row_pos[sym.perm_r[k]] = u32(k);

    const bool gate = sym.parallel_blocks(settings);
    const std::size_t m = sym.max_block_size();

    f.lp.reserve(n + 1);
    f.up.reserve(n + 1);
    f.fp.reserve(n + 1);
    f.lp.push_back(0);
    f.up.push_back(0);
    f.fp.push_back(0);
    f.diag.reserve(n);
    f.col_ptr.assign(a.col_ptr.begin(), a.col_ptr.end());  // below 2^31 by the limit
    f.entry_rows.assign(nnz, 0);
    f.slots.assign(nnz, 0);
    Vec<std::uint32_t> block_pos(n, 0);

    auto blocks = gate ? factor_parallel(sym, a, settings, f.row_scale, row_pos, m, f, block_pos)
                       : factor_serial(sym, a, settings, f.row_scale, row_pos, m, f, block_pos);
    if (!blocks) return fail(std::move(blocks.error()));

    f.perm_r.assign(n, 0);
    f.pinv_r.assign(n, 0);
    for (std::size_t k = 0; k < std::min(sym.perm_r.size(), n); ++k) {
        const std::size_t p = block_pos[k];
        const std::size_t i = sym.perm_r[k];
        f.perm_r[p] = i;
        f.pinv_r[i] = p;
    }

    if (settings.parallel != KluParallel::Off) {
        ReplayPlan plan = compute_replay_plan(sym.block_ptr, f.lp, f.up, f.ui,
                                              settings.parallel == KluParallel::On, settings);
        f.replay_plan = std::move(plan.records);
        f.across_blocks = plan.across_blocks;
        f.replay_work = plan.work;
    }
    // A factor that refactors in parallel takes its row maxima in pieces on the pool's workers;
    // their buffers are made here, once, not on every refactorization.
    if (settings.row_scaling && (!f.replay_plan.empty() || f.across_blocks))
        f.scratch.piece_maxima.assign((scale_pieces(parallel::threads(), nnz) - 1) * n, 0.0);
    f.interrupt = settings.interrupt;
    if (hold) {
        TOVEK_ASSERT(hold.get() == &sym, "the held analysis is the one factored on");
        f.analysis = std::move(hold);
    } else {
        f.own_block_ptr.assign(sym.block_ptr.begin(), sym.block_ptr.end());
        f.own_perm_c.assign(sym.perm_c.begin(), sym.perm_c.end());
    }
    f.n = n;
    f.nnz = nnz;
    f.row_scaling = settings.row_scaling;
    f.pivot_threshold = settings.pivot_threshold;
    return detail::FactorAccess::make(std::move(f));
}

// A matrix on a shared pattern meets the structure rules once it has one value per entry; the
// error for another count is the one the structure check gives.
template <Scalar T>
Result<void> shared_values(const sparse::SharedGeneral<T>& a) {
    TOVEK_CHECK(a.pattern != nullptr, "a matrix on a shared pattern has its pattern");
    return a.check();
}

// `factor` on a matrix whose structure is checked; the solver shares `pattern` (null when the
// matrix is not on a shared pattern).
template <Scalar T>
Result<KluSolver<T>> factor_report(const KluSymbolic& sym, const GeneralView<T>& a,
                                   const KluSettings& settings,
                                   std::shared_ptr<const sparse::ValidatedPattern> pattern,
                                   std::shared_ptr<const KluSymbolic> hold = nullptr) {
    // Only a fill that is already there is used: a factorization never pays for it.
    std::optional<MemoryEstimate> estimate;
    if (sym.fill_cached()) estimate = sym.estimate_memory<T>();

    const auto start = std::chrono::steady_clock::now();
    auto factors = factor_view(sym, a, settings, std::move(hold));
    if (!factors) return fail(std::move(factors.error()));
    const double ms = elapsed_ms(start);

    Diagnostics d;
    d.estimate = estimate;
    d.perturbed = 0;
    d.decisions.ordering_requested = "Amd";
    d.decisions.ordering_used = "Amd";
    d.decisions.amalgamation = "";
    d.decisions.scaling = settings.row_scaling ? "RowMaxAbs" : "Identity";
    d.decisions.method = "Klu";
    d.decisions.btf_blocks = settings.btf ? sym.n_blocks() : 0;
    d.threads = 1;
    d.n = a.n;
    d.nnz_a = a.values.size();
    d.factor_nnz = factors->factor_nnz();
    d.push("klu-factor", ms, diagnostics_flops(d), d.factor_nnz * (sizeof(T) + 4));
    tovek::info([&] { return fmt::format("klu factor: {}", d.summary()); });
    return KluSolver<T>(std::move(d), std::move(*factors), std::move(pattern));
}

}  // namespace

template <Scalar T>
Result<KluFactors<T>> factor_impl(const KluSymbolic& sym, const GeneralCsc<T>& a,
                                  const KluSettings& settings) {
    auto checked = sparse::CheckedGeneral<T>::check(a);
    if (!checked) return fail(std::move(checked.error()));
    return factor_impl(sym, *checked, settings);
}

template <Scalar T>
Result<KluFactors<T>> factor_impl(const KluSymbolic& sym, const sparse::CheckedGeneral<T>& checked,
                                  const KluSettings& settings) {
    return factor_view(sym, checked->view(), settings);
}

template <Scalar T>
Result<KluFactors<T>> factor_impl(const KluSymbolic& sym, const sparse::SharedGeneral<T>& a,
                                  const KluSettings& settings) {
    if (auto ok = shared_values(a); !ok) return fail(std::move(ok.error()));
    return factor_view(sym, a.view(), settings);
}

template <Scalar T>
Result<KluSolver<T>> factor(const KluSymbolic& sym, const GeneralCsc<T>& a,
                            const KluSettings& settings) {
    auto checked = sparse::CheckedGeneral<T>::check(a);
    if (!checked) return fail(std::move(checked.error()));
    return factor(sym, *checked, settings);
}

template <Scalar T>
Result<KluSolver<T>> factor(const KluSymbolic& sym, const sparse::CheckedGeneral<T>& checked,
                            const KluSettings& settings) {
    return factor_report(sym, checked->view(), settings, nullptr);
}

template <Scalar T>
Result<KluSolver<T>> factor(const KluSymbolic& sym, const sparse::SharedGeneral<T>& a,
                            const KluSettings& settings) {
    if (auto ok = shared_values(a); !ok) return fail(std::move(ok.error()));
    return factor_report(sym, a.view(), settings, a.pattern);
}

template <Scalar T>
Result<KluFactors<T>> factor_impl(std::shared_ptr<const KluSymbolic> sym,
                                  const sparse::SharedGeneral<T>& a, const KluSettings& settings) {
    TOVEK_CHECK(sym != nullptr, "a shared analysis is given");
    if (auto ok = shared_values(a); !ok) return fail(std::move(ok.error()));
    const KluSymbolic& analysis = *sym;
    return factor_view(analysis, a.view(), settings, std::move(sym));
}

template <Scalar T>
Result<KluSolver<T>> factor(std::shared_ptr<const KluSymbolic> sym,
                            const sparse::SharedGeneral<T>& a, const KluSettings& settings) {
    TOVEK_CHECK(sym != nullptr, "a shared analysis is given");
    if (auto ok = shared_values(a); !ok) return fail(std::move(ok.error()));
    const KluSymbolic& analysis = *sym;
    return factor_report(analysis, a.view(), settings, a.pattern, std::move(sym));
}

template <Scalar T>
sparse::GeneralCsc<T> factor_csc(std::size_t n, std::span<const std::size_t> colptr,
                                     std::span<const std::uint32_t> rows, std::span<const T> values,
                                     ExportDiagonal rule, std::span<const T> diag) {
    TOVEK_CHECK(colptr.size() >= n + 1, "a factor part has n + 1 column pointers");
    TOVEK_CHECK(rule != ExportDiagonal::Stored || diag.size() >= n, "U has n pivots");
    const std::size_t stored = colptr[n];
    TOVEK_CHECK(stored <= rows.size() && stored <= values.size(),
                "a factor part's columns lie inside its arrays");

    sparse::GeneralCsc<T> out;
    out.n = n;
    out.col_ptr.reserve(n + 1);
    out.row_idx.reserve(stored + n);
    out.values.reserve(stored + n);
    out.col_ptr.push_back(0);
    Vec<std::pair<std::uint64_t, T>> column;
    for (std::size_t j = 0; j < n; ++j) {
        column.clear();
        for (std::size_t p = colptr[j]; p < colptr[j + 1]; ++p)
            column.emplace_back(rows[p], values[p]);
        if (rule == ExportDiagonal::Unit) column.emplace_back(j, tovek::one<T>());
        if (rule == ExportDiagonal::Stored) column.emplace_back(j, diag[j]);
        // Rows are distinct within a column, so any sort gives the same result.
        std::sort(column.begin(), column.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& [r, v] : column) {
            out.row_idx.push_back(r);
            out.values.push_back(v);
        }
        out.col_ptr.push_back(out.row_idx.size());
    }
    return out;
}

TOVEK_INSTANTIATE_SCALARS(struct KluFactorState)
TOVEK_INSTANTIATE_SCALARS(class KluFactors)

#define TOVEK_INSTANTIATE(T)                                                               \
    template Result<KluFactors<T>> factor_impl(const KluSymbolic&, const GeneralCsc<T>&,   \
        const KluSettings&);                                                               \
    template Result<KluFactors<T>> factor_impl(const KluSymbolic&,                         \
        const sparse::CheckedGeneral<T>&, const KluSettings&);                             \
    template Result<KluSolver<T>> factor(const KluSymbolic&, const GeneralCsc<T>&,         \
        const KluSettings&);                                                               \
    template Result<KluSolver<T>> factor(const KluSymbolic&, const sparse::CheckedGeneral<T>&, \
        const KluSettings&);                                                               \
    template Result<KluFactors<T>> factor_impl(const KluSymbolic&,                         \
        const sparse::SharedGeneral<T>&, const KluSettings&);                              \
    template Result<KluSolver<T>> factor(const KluSymbolic&, const sparse::SharedGeneral<T>&, \
        const KluSettings&);                                                               \
    template Result<KluFactors<T>> factor_impl(std::shared_ptr<const KluSymbolic>,         \
        const sparse::SharedGeneral<T>&, const KluSettings&);                              \
    template Result<KluSolver<T>> factor(std::shared_ptr<const KluSymbolic>,               \
        const sparse::SharedGeneral<T>&, const KluSettings&);                              \
    template sparse::GeneralCsc<T> factor_csc(std::size_t, std::span<const std::size_t>,   \
        std::span<const std::uint32_t>, std::span<const T>, ExportDiagonal,               \
        std::span<const T>);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::klu
