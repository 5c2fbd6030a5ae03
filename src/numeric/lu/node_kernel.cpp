#include "numeric/lu/node_kernel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>

#include "dense/gemm_backend.hpp"
#include "numeric/ldlt/update_route.hpp"
#include "numeric/lu/lu_gates.hpp"
#include "numeric/supernodal/node.hpp"
#include "parallel/parallel.hpp"

namespace tovek::numeric::lu {

namespace {

using supernodal::Span;

/// A factored source as the updates read it: c_s columns, its L panel (column stride nl) with
/// its rows below rb, its U panel (row stride nu) with its columns right cb.
template <Scalar T>
struct Source {
    std::size_t c = 0;
    const T* l = nullptr;
    std::size_t nl = 0;
    const T* u = nullptr;
    std::size_t nu = 0;
    std::span<const std::uint32_t> rb, cb;

    /// The block Ls[c + p0 .., :] (rows from position p0 of rb), column-major.
    [[nodiscard]] dense::StridedBlock<const T> rows_from(std::size_t p0) const {
        return {l + c + p0, static_cast<std::ptrdiff_t>(nl), 1};
    }
    /// The block Us[:, c + q0 ..] (columns from position q0 of cb), row-major.
    [[nodiscard]] dense::StridedBlock<const T> cols_from(std::size_t q0) const {
        return {u + c + q0, 1, static_cast<std::ptrdiff_t>(nu)};
    }
    /// For p = p0 .. p1 − 1: dst(p) −= dot(p, q), where dot(p, q) is the sum over k of
    /// Ls[c + p, k] · Us[k, c + q], ascending k from zero. The sums of a block of rows are formed
    /// together (k outside, rows inside, so Ls is read down its columns); each is still one sum
    /// in ascending k followed by one subtraction.
    template <class Dst>
    void subtract_dots(std::size_t p0, std::size_t p1, std::size_t q, Dst&& dst) const {
        constexpr std::size_t block = 64;
        T acc[block];
        for (std::size_t pb = p0; pb < p1; pb += block) {
            const std::size_t pe = std::min(pb + block, p1);
            for (std::size_t i = 0; i < pe - pb; ++i) acc[i] = T{};
            for (std::size_t k = 0; k < c; ++k) {
                const T uk = u[k * nu + c + q];
                const T* lk = l + c + k * nl;
                for (std::size_t p = pb; p < pe; ++p)
                    acc[p - pb] = add(acc[p - pb], mul(lk[p], uk));
            }
            for (std::size_t p = pb; p < pe; ++p) {
                T& d = dst(p);
                d = sub(d, acc[p - pb]);
            }
        }
    }
};

/// Gives `buf` room for n entries. A product never reads its destination, so only a buffer
/// that is too short is refilled (with zeros, capacity as `clear` then `resize` gives it); a
/// long enough one keeps its stale contents instead of being zeroed for every product.
template <Scalar T>
T* fit(Vec<T>& buf, std::size_t n) {
    if (buf.size() < n) {
        buf.clear();
        buf.resize(n, T{});
    }
    return buf.data();
}

/// buf (m × n, column-major, leading dimension m) ← lhs · rhs, destination not read.
template <Scalar T>
void product(std::size_t m, std::size_t n, std::size_t k, T* buf, dense::StridedBlock<const T> lhs,
             dense::StridedBlock<const T> rhs, bool parallel, const dense::KernelSettings& ks) {
    const dense::GemmMode mode(parallel, 0, ks);
    const auto run = [&] {
        dense::gemm<T>(m, n, k, dense::StridedBlock<T>{buf, static_cast<std::ptrdiff_t>(m), 1},
                       false, lhs, rhs, T{}, one<T>(), mode);
    };
    if (parallel) parallel::isolated(run);
    else run();
}

/// Subtracts the rows × w product `buf` (column-major) from the target's L panel: product row p
/// goes to panel row map[rb[p]], product column q to the panel column at cols[q]. The panel rows
/// are looked up once per call, on this thread's index buffers (the loop runs no parallel work,
/// so the buffers cannot be reached by another job while in use).
template <Scalar T, class ColumnOf>
void scatter_l(const T* buf, std::size_t rows, std::size_t w, std::span<const std::uint32_t> rb,
               const supernodal::Gloc& map, ColumnOf&& column_of) {
    thread_local Vec<std::uint32_t> at;
    thread_local Vec<std::uint32_t> runs;
    at.resize(rows);
    runs.clear();
    for (std::size_t p = 0; p < rows; ++p) {
        at[p] = map[rb[p]];
        if (p == 0 || at[p] != at[p - 1] + 1) runs.push_back(static_cast<std::uint32_t>(p));
    }
    // Runs of consecutive panel rows averaging four rows or more go run by run, each a plain
    // subtraction of consecutive entries; shorter ones entry by entry. Either way every entry
    // receives one subtraction.
    if (runs.size() * 4 > rows) {
        for (std::size_t q = 0; q < w; ++q) {
            T* col = column_of(q);
            const T* bq = buf + q * rows;
            for (std::size_t p = 0; p < rows; ++p) col[at[p]] = sub(col[at[p]], bq[p]);
        }
        return;
    }
    runs.push_back(static_cast<std::uint32_t>(rows));
    for (std::size_t q = 0; q < w; ++q) {
        T* col = column_of(q);
        const T* bq = buf + q * rows;
        for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
            const std::size_t p0 = runs[r], len = runs[r + 1] - p0;
            T* dst = col + at[p0];
            const T* src = bq + p0;
            for (std::size_t i = 0; i < len; ++i) dst[i] = sub(dst[i], src[i]);
        }
    }
}

/// Rows of a run of consecutive target rows from which the run is updated in place by its own
/// product: below that, the call costs more than the buffer and the scatter it saves.
constexpr std::size_t in_place_rows = 32;

/// The L part of one span on the source's positions p0 .. pe−1 of rb and q0 .. q1−1 of cb: the
/// L panel entry (map[rb[p]], column of cb[q]) decreases by dot(p, q); `column_of(q)` is the
/// panel column of cb[q0 + q], column stride `ld`. When the columns cb[q0 .. q1) are consecutive
/// columns of the panel, every run of at least `in_place_rows` consecutive panel rows is
/// updated in place by one product that reads and writes the panel (panel ← panel − Ls·Us);
/// the rows between such runs go through `buf` and the scatter. Which rows take which road
/// depends on the pattern alone. For an inner size up to the library's block depth each entry
/// receives one subtraction of its whole sum on both roads.
template <Scalar T, class ColumnOf>
void update_l(const Source<T>& src, std::size_t p0, std::size_t pe, std::size_t q0,
              std::size_t q1, const supernodal::Gloc& map, std::size_t ld, ColumnOf&& column_of,
              Vec<T>& buf, bool parallel, const dense::KernelSettings& ks) {
    const std::size_t n = q1 - q0;
    const auto buffered = [&](std::size_t a, std::size_t b) {
        T* out = fit(buf, (b - a) * n);
        product<T>(b - a, n, src.c, out, src.rows_from(a), src.cols_from(q0), parallel, ks);
        scatter_l(out, b - a, n, src.rb.subspan(a), map, column_of);
    };
    if (src.cb[q1 - 1] - src.cb[q0] != n - 1) {
        buffered(p0, pe);
        return;
    }
    T* const col0 = column_of(0);
    std::size_t x = p0;  // the first position not applied yet
    for (std::size_t p = p0; p < pe;) {
        const std::uint32_t row = map[src.rb[p]];
        std::size_t e = p + 1;
        while (e < pe && map[src.rb[e]] == row + (e - p)) ++e;
        if (e - p >= in_place_rows) {
            if (x < p) buffered(x, p);
            const dense::GemmMode mode(parallel, 0, ks);
            const dense::StridedBlock<T> dst{col0 + row, static_cast<std::ptrdiff_t>(ld), 1};
            const auto run = [&] {
                dense::gemm<T>(e - p, n, src.c, dst, true, src.rows_from(p), src.cols_from(q0),
                               one<T>(), neg(one<T>()), mode);
            };
            if (parallel) parallel::isolated(run);
            else run();
            x = e;
        }
        p = e;
    }
    if (x < pe) buffered(x, pe);
}

/// Positions q0 .. q1 of list[lo .. hi) whose entries lie in [from, to).
inline std::pair<std::size_t, std::size_t> within(std::span<const std::uint32_t> list,
                                                  std::size_t lo, std::size_t hi,
                                                  std::uint64_t from, std::uint64_t to) {
    const auto b = list.begin();
    const auto q0 = std::lower_bound(b + lo, b + hi, from);
    const auto q1 = std::lower_bound(q0, b + hi, to);
    return {static_cast<std::size_t>(q0 - b), static_cast<std::size_t>(q1 - b)};
}

/// The node being factored: first column f, c columns, its L panel (L × c, column stride L)
/// and U panel (c × U, row stride U), its U list and the two maps.
template <Scalar T>
struct Target {
    std::uint64_t f = 0;
    std::size_t c = 0, L = 0, U = 0;
    T* lp = nullptr;
    T* up = nullptr;
    std::span<const std::uint32_t> u_list;
    const supernodal::Gloc& map_l;
    const supernodal::Gloc& map_u;

    /// Subtracts the h × w product `buf` (column-major) from the U panel: product row p goes to
    /// the node's pivot row rb[p] − f, product column q to U-list position map_u[cb[q]]. The
    /// panel is row-major and the product column-major, so the rows go in blocks of
    /// `scatter_rows`: per product column, the block's consecutive entries of that column go
    /// to the block's panel rows, each row walked left to right. Every entry still receives one
    /// subtraction. The positions are looked up once per call on this thread's index buffer
    /// (no parallel work runs while it is in use).
    void scatter_u(const T* buf, std::size_t h, std::size_t w, const std::uint32_t* rb,
                   const std::uint32_t* cb) const {
        constexpr std::size_t scatter_rows = 8;
        thread_local Vec<std::uint32_t> at;
        at.resize(w);
        for (std::size_t q = 0; q < w; ++q) at[q] = map_u[cb[q]];
        for (std::size_t p0 = 0; p0 < h; p0 += scatter_rows) {
            const std::size_t bh = std::min(scatter_rows, h - p0);
            T* rows[scatter_rows] = {};
            for (std::size_t i = 0; i < bh; ++i) rows[i] = up + (rb[p0 + i] - f) * U;
            const T* col = buf + p0;
            if (bh == scatter_rows) {
                for (std::size_t q = 0; q < w; ++q, col += h) {
                    const std::size_t k = at[q];
                    for (std::size_t i = 0; i < scatter_rows; ++i)
                        rows[i][k] = sub(rows[i][k], col[i]);
                }
            } else {
                for (std::size_t q = 0; q < w; ++q, col += h) {
                    const std::size_t k = at[q];
                    for (std::size_t i = 0; i < bh; ++i) rows[i][k] = sub(rows[i][k], col[i]);
                }
            }
        }
    }
};

template <Scalar T>
Source<T> source_of(const Span& sp, const symbolic::SymbolicFactorization& analysis,
                    const LuStructure& structure, const LlEmit<T>& emit) {
    const std::size_t cs = analysis.supernodes[sp.src].ncols;
    const auto ll = structure.l_list(sp.src);
    const auto ul = structure.u_list(sp.src);
    return {cs,        emit.l_arena.panel(sp.src), ll.size(), emit.u_arena.panel(sp.src),
            ul.size(), ll.subspan(cs),             ul.subspan(cs)};
}

/// Serial route: per span of `spans` (a run of the plan's) in plan order, the L part then the U
/// part, each as plain loops when the span's work is below `scalar_gate`, else as one product
/// into the scratch's buffer.
///
/// The L parts write only the L panel and the U parts only the U panel, and both only read the
/// sources, so the L parts of all spans (in plan order) and the U parts (in plan order) are two
/// streams that share nothing: on a pool of more than one worker, when each stream holds at
/// least `par_gemm` multiply-adds, the two run side by side, each on its own buffer. Every
/// entry receives the same operations in the same order either way. This is what keeps the
/// narrow supernodes near the top of the tree, whose updates are products of a few columns
/// (L side) and a few rows (U side) read from large sources, off a single worker.
/// Returns false, the panels partly updated, when the flag `interrupt` is seen set before a
/// span.
template <Scalar T, class SourceOf>
bool serial_updates(const Target<T>& t, const supernodal::CmodPlan& plan,
                    std::span<const Span> spans, SourceOf&& source, LuScratch<T>& scratch,
                    const dense::KernelSettings& ks, const std::atomic<bool>* interrupt) {
    // The L part of one span.
    const auto l_part = [&](const Span& sp, const Source<T>& src, const LuSpanShape& shape) {
        if (!shape.uses_products(ks)) {
            // The panel rows of the source's rows, looked up once for all the span's columns
            // (no parallel work runs while this thread's buffer is in use).
            if (sp.u_hi == sp.u_lo) return;
            thread_local Vec<std::uint32_t> at;
            at.resize(src.rb.size() - sp.l_lo);
            for (std::size_t p = sp.l_lo; p < src.rb.size(); ++p)
                at[p - sp.l_lo] = t.map_l[src.rb[p]];
            for (std::size_t q = sp.u_lo; q < sp.u_hi; ++q) {
                T* col = t.lp + (src.cb[q] - t.f) * t.L;
                const std::uint32_t* local = at.data();
                const std::size_t l_lo = sp.l_lo;
                src.subtract_dots(sp.l_lo, src.rb.size(), q,
                                  [&](std::size_t p) -> T& { return col[local[p - l_lo]]; });
            }
            return;
        }
        if (shape.has_l_part()) {
            update_l(src, sp.l_lo, src.rb.size(), sp.u_lo, sp.u_hi, t.map_l, t.L,
                     [&](std::size_t q) { return t.lp + (src.cb[sp.u_lo + q] - t.f) * t.L; },
                     scratch.l_update, shape.l_parallel(ks, plan.parallel()), ks);
        }
    };
    // The U part of one span.
    const auto u_part = [&](const Span& sp, const Source<T>& src, const LuSpanShape& shape) {
        if (!shape.uses_products(ks)) {
            for (std::size_t q = sp.u_hi; q < src.cb.size(); ++q) {
                const std::size_t k = t.map_u[src.cb[q]];
                src.subtract_dots(sp.l_lo, sp.l_hi, q, [&](std::size_t p) -> T& {
                    return t.up[(src.rb[p] - t.f) * t.U + k];
                });
            }
            return;
        }
        if (shape.has_u_part()) {
            T* buf = fit(scratch.u_update, shape.h * shape.r);
            product<T>(shape.h, shape.r, src.c, buf, src.rows_from(sp.l_lo),
                       src.cols_from(sp.u_hi), shape.u_parallel(ks, plan.parallel()), ks);
            t.scatter_u(buf, shape.h, shape.r, src.rb.data() + sp.l_lo,
                        src.cb.data() + sp.u_hi);
        }
    };
    // The spans in plan order, each with the parts asked for.
    const auto stream = [&](bool lower, bool upper) {
        for (const Span& sp : spans) {
            if (flag_set(interrupt)) return false;
            const Source<T> src = source(sp);
            const LuSpanShape shape = LuSpanShape::of(sp, src.c, src.rb.size(), src.cb.size());
            if (lower) l_part(sp, src, shape);
            if (upper) u_part(sp, src, shape);
        }
        return true;
    };

    bool apart = parallel::threads() > 1;
    if (apart) {
        std::uint64_t l_work = 0, u_work = 0;
        for (const Span& sp : spans) {
            const Source<T> src = source(sp);
            const LuSpanShape shape = LuSpanShape::of(sp, src.c, src.rb.size(), src.cb.size());
            l_work = add_sat(l_work, mul_sat(shape.l_entries(), src.c));
            u_work = add_sat(u_work, mul_sat(shape.u_entries(), src.c));
            if (std::min(l_work, u_work) >= ks.par_gemm) break;
        }
        apart = std::min(l_work, u_work) >= ks.par_gemm;
    }
    if (!apart) return stream(true, true);
    const auto [lower, upper] = parallel::isolated(
        [&] { return parallel::join([&] { return stream(true, false); },
                                    [&] { return stream(false, true); }); });
    return lower && upper;
}

/// One tile of the split update: the column tile `col` of the L panel (`upper` false) or of
/// the U panel's columns right of the diagonal block (`upper` true).
struct UpdateTile {
    bool upper = false;
    std::size_t col = 0;
};

/// Tiled route: the L panel in column tiles of `tile` (the plan's) columns and the U panel's
/// right columns in column tiles of `cmod_tile(u)`, all run as one parallel loop (the two panels
/// share nothing, so neither waits for the other). Each tile applies every span of `spans` (a
/// run of the plan's) in plan order to its own columns with serial products into a buffer lent
/// from `buffers`. Tiles own
/// disjoint panel columns and their list depends on the sizes alone, so the factor does not
/// depend on the worker count. Returns false, once every tile has ended, when a tile saw the
/// flag `interrupt` set before a span (the panels are then partly updated).
template <Scalar T, class SourceOf>
bool tiled_updates(const Target<T>& t, std::span<const Span> spans, std::size_t tile,
                   SourceOf&& source, LuPools<T>& pools, const dense::KernelSettings& ks,
                   const std::atomic<bool>* interrupt) {
    const std::size_t u = t.U - t.c;
    const std::uint64_t tile_u = u == 0 ? 1 : lu_u_tile_width(ks, u);
    Vec<UpdateTile> tiles;
    for (std::size_t a = 0; a < ceil_div(t.c, tile); ++a) tiles.push_back({false, a});
    for (std::size_t b = 0; b < (u == 0 ? 0 : ceil_div(u, tile_u)); ++b) tiles.push_back({true, b});

    std::atomic<bool> stopped{false};
    const auto stop = [&] {
        if (!flag_set(interrupt)) return false;
        stopped.store(true, std::memory_order_relaxed);
        return true;
    };
    const auto l_tile = [&](const UpdateTile& g, Vec<T>& buf) {
        const auto [lo, hi] = lu_l_tile(t.f, t.c, tile, g.col);
        for (const Span& sp : spans) {
            if (stop()) return;
            const Source<T> src = source(sp);
            const auto [q0, q1] = within(src.cb, sp.u_lo, sp.u_hi, lo, hi);
            if (q0 == q1 || sp.l_lo == src.rb.size()) continue;
            update_l(src, sp.l_lo, src.rb.size(), q0, q1, t.map_l, t.L,
                     [&](std::size_t q) { return t.lp + (src.cb[q0 + q] - t.f) * t.L; }, buf,
                     false, ks);
        }
    };
    const auto u_tile = [&](const UpdateTile& g, Vec<T>& buf) {
        const auto [lo, hi] = lu_u_tile(t.u_list, t.c, tile_u, g.col);
        for (const Span& sp : spans) {
            if (stop()) return;
            const Source<T> src = source(sp);
            const auto [q0, q1] = within(src.cb, sp.u_hi, src.cb.size(), lo, hi);
            const std::size_t h = sp.l_hi - sp.l_lo;
            if (q0 == q1 || h == 0) continue;
            T* out = fit(buf, h * (q1 - q0));
            product<T>(h, q1 - q0, src.c, out, src.rows_from(sp.l_lo), src.cols_from(q0), false,
                       ks);
            t.scatter_u(out, h, q1 - q0, src.rb.data() + sp.l_lo, src.cb.data() + q0);
        }
    };
    parallel::for_each(tiles.size(), 1, [&](std::size_t i) {
        auto buf = pools.buffers.take();
        if (tiles[i].upper) u_tile(tiles[i], *buf);
        else l_tile(tiles[i], *buf);
    });
    return !stopped.load(std::memory_order_relaxed);
}

/// Assembly: each panel position receives at most one input value (a store on the zeroed
/// panels): the L side of column f + j into L panel column j, the U side of row f + j into U
/// panel row j.
template <Scalar T>
void assemble(const Target<T>& t, const supernodal::InputProgram& input,
              std::span<const T> values, std::uint64_t n) {
    const std::uint64_t u_base = input.l_ptr[n];
    for (std::size_t j = 0; j < t.c; ++j) {
        const std::uint64_t g = t.f + j;
        for (std::uint64_t e = input.l_ptr[g]; e < input.l_ptr[g + 1]; ++e) {
            T& dst = t.lp[t.map_l[input.l_rows[e]] + j * t.L];
            dst = add(dst, values[e]);
        }
        for (std::uint64_t e = input.u_ptr[g]; e < input.u_ptr[g + 1]; ++e) {
            T& dst = t.up[j * t.U + t.map_u[input.u_cols[e]]];
            dst = add(dst, values[u_base + e]);
        }
    }
}

/// The plan's spans of the sources at positions [from, to) of target s's source list.
std::span<const Span> spans_between(const supernodal::CmodPlan& plan,
                                    const supernodal::LlSchedule& schedule, std::size_t s,
                                    std::uint64_t from, std::uint64_t to) {
    const std::span<const Span> all = plan.spans();
    const std::uint64_t lo = schedule.upd_ptr[s], len = schedule.upd_ptr[s + 1] - lo;
    const auto at = [&](std::uint64_t pos) -> std::size_t {
        if (pos >= len) return all.size();
        const std::uint32_t src = schedule.upd_src[lo + pos];
        return static_cast<std::size_t>(
            std::partition_point(all.begin(), all.end(),
                                 [src](const Span& sp) { return sp.src < src; }) -
            all.begin());
    };
    const std::size_t a = at(from), b = at(to);
    return all.subspan(a, b - a);
}

}  // namespace

template <Scalar T>
std::uint64_t lu_ll_update_ahead(std::size_t s, const symbolic::SymbolicFactorization& analysis,
                                 const supernodal::InputProgram& input, std::span<const T> values,
                                 const supernodal::LlSchedule& schedule,
                                 const LuStructure& structure, LuPools<T>& pools, LlEmit<T>& emit,
                                 const KernelContext& ctx, std::uint64_t from, std::uint64_t to,
                                 AheadMark& mark) {
    const std::size_t c = analysis.supernodes[s].ncols;
    if (c == 0 || ctx.interrupted()) return from;
    const dense::KernelSettings& ks = ctx.kernels;
    const supernodal::CmodPlan plan = lu_cmod_plan(analysis, schedule, structure, s, ks);
    if (!plan.split()) return from;
    const std::span<const Span> spans = spans_between(plan, schedule, s, from, to);
    std::uint64_t flops = 0;
    for (const Span& sp : spans) {
        const std::uint64_t cs = analysis.supernodes[sp.src].ncols;
        const LuSpanShape shape = LuSpanShape::of(sp, cs, structure.l_list(sp.src).size() - cs,
                                                  structure.u_list(sp.src).size() - cs);
        flops = add_sat(flops, mul_sat(add_sat(shape.l_entries(), shape.u_entries()), cs));
    }
    if (flops < ldlt::ahead_min_flops(ks)) return from;
    const std::uint64_t n = analysis.perm.size();
    const std::span<const std::uint32_t> l_list = structure.l_list(s);
    const std::span<const std::uint32_t> u_list = structure.u_list(s);
    const supernodal::Gloc map_l(n, l_list, 0);
    const supernodal::Gloc map_u(n, u_list, 1);
    const Target<T> t{analysis.supernodes[s].first, c, l_list.size(), u_list.size(),
                      emit.l_arena.panel(s), emit.u_arena.panel(s), u_list, map_l, map_u};
    if (!mark.assembled) assemble(t, input, values, n);
    mark.assembled = true;
    const auto source = [&](const Span& sp) { return source_of(sp, analysis, structure, emit); };
    // Interrupted part-way: the node job sees the caller's flag and fails.
    if (!parallel::isolated(
            [&] { return tiled_updates(t, spans, plan.tile(), source, pools, ks, ctx.interrupt); }))
        return from;
    mark.reached = to;
    return to;
}

template <Scalar T>
Result<void> lu_ll_factor_node(std::size_t s, const symbolic::SymbolicFactorization& analysis,
                               const supernodal::InputProgram& input, std::span<const T> values,
                               const supernodal::LlSchedule& schedule, const LuStructure& structure,
                               PivotFloor floor, LuPools<T>& pools, LlEmit<T>& emit,
                               PivotCounters& counters, KernelContext ctx, AheadMark ahead) {
    if (ctx.interrupted()) return fail(TovekError::interrupted());
    const dense::KernelSettings& ks = ctx.kernels;
    const std::uint64_t n = analysis.perm.size();
    const std::uint64_t f = analysis.supernodes[s].first;
    const std::size_t c = analysis.supernodes[s].ncols;
    const std::span<const std::uint32_t> l_list = structure.l_list(s);
    const std::span<const std::uint32_t> u_list = structure.u_list(s);

    // The maps stay with this job for its whole run; tile tasks read them through `t`.
    const supernodal::Gloc map_l(n, l_list, 0);
    const supernodal::Gloc map_u(n, u_list, 1);
    const Target<T> t{f,     c,   l_list.size(),  u_list.size(), emit.l_arena.panel(s),
                      emit.u_arena.panel(s), u_list, map_l, map_u};
    if (!ahead.assembled) assemble(t, input, values, n);

    // The spans of the sources a stage ahead did not apply.
    const supernodal::CmodPlan plan = lu_cmod_plan(analysis, schedule, structure, s, ks);
    const std::span<const Span> spans =
        spans_between(plan, schedule, s, ahead.reached,
                      schedule.upd_ptr[s + 1] - schedule.upd_ptr[s]);
    const auto source = [&](const Span& sp) { return source_of(sp, analysis, structure, emit); };
    // The updates poll the flag before each span, the panels before each column panel.
    if (plan.split() && !parallel::isolated([&] {
            return tiled_updates(t, spans, plan.tile(), source, pools, ks, ctx.interrupt);
        })) {
        return fail(TovekError::interrupted());
    }
    auto scratch = pools.scratch.take();
    if (!plan.split() && !serial_updates(t, plan, spans, source, *scratch, ks, ctx.interrupt))
        return fail(TovekError::interrupted());

    const auto counts =
        lu_factor_panels<T>(NodePanels<T>{t.lp, t.L, t.up, t.U, c}, *scratch, floor, ctx);
    if (!counts) {
        // The kernel names the node's column; the report names the column of A.
        const TovekError& e = counts.error();
        if (e.kind() == ErrorKind::NumericallySingular)
            return fail(TovekError::numerically_singular(analysis.perm[f + e.first()]));
        return fail(counts.error());
    }
    if (counts->lifted != 0) counters.lifted.fetch_add(counts->lifted);
    if (counts->zero != 0) counters.zero.fetch_add(counts->zero);
    if (counts->restricted != 0) counters.restricted.fetch_add(counts->restricted);
    record_pivot_order<T>(s, f, c, l_list, scratch->row_order, analysis.perm, emit);
    return {};
}

#define TOVEK_INSTANTIATE(T)                                                                  \
    template Result<void> lu_ll_factor_node<T>(                                               \
        std::size_t, const symbolic::SymbolicFactorization&, const supernodal::InputProgram&, \
        std::span<const T>, const supernodal::LlSchedule&, const LuStructure&, PivotFloor,        \
        LuPools<T>&, LlEmit<T>&, PivotCounters&, KernelContext, AheadMark);                   \
    template std::uint64_t lu_ll_update_ahead<T>(                                             \
        std::size_t, const symbolic::SymbolicFactorization&, const supernodal::InputProgram&, \
        std::span<const T>, const supernodal::LlSchedule&, const LuStructure&, LuPools<T>&,   \
        LlEmit<T>&, const KernelContext&, std::uint64_t, std::uint64_t, AheadMark&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::lu
