#include "numeric/ldlt/node_update.hpp"

// For a span of source S with k columns and nb below positions, the L·D row of below position c
// is W_c[p] = L_S[c, p]·d_p at a 1x1 pivot p, and at a 2x2 block p, p + 1:
//     W_c[p] = d_p·L_S[c, p] + e_p·L_S[c, p + 1],  W_c[p + 1] = e_p·L_S[c, p] + d_{p+1}·L_S[c, p + 1].
// For lo <= c < hi and c <= r < nb the front entry (map[row_S[r]], row_S[c] − first) decreases
// by Σ_p L_S[r, p]·W_c[p]; rows ascend, so only the front's lower trapezoid is touched.

#include <algorithm>
#include <complex>
#include <limits>
#include <utility>

#include "memory.hpp"
#include "dense/gemm_backend.hpp"
#include "numeric/ldlt/bk_detail.hpp"
#include "numeric/ldlt/lower_tile_gemm.hpp"
#include "numeric/ldlt/narrow_kernel.hpp"
#include "parallel/loops.hpp"
#include "parallel/slices.hpp"

namespace tovek::numeric::ldlt {
namespace {

using tovek::add;
using tovek::mul;
using tovek::sub;

constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

/// The grid route forms the W of its spans once, before the tiles, for the longest run of
/// spans from the first whose W fits in this many bytes or in the front's own size, the larger.
/// The spans past it form their W in every tile again, once per row tile of each column tile.
constexpr std::size_t grid_shared_w_bytes = std::size_t{4} << 20;

/// The fewest spans in one piece of the grid route's parallel W.
constexpr std::size_t grid_w_piece = 16;

/// Grows `v` to at least n entries (new ones zero); contents are rewritten before being read.
template <Scalar T>
void grow(Vec<T>& v, std::size_t n) {
    if (v.size() >= n) return;
    if (v.capacity() < n) v.reserve(tovek::grown(v.capacity(), n));
    v.resize(n);
}

/// L_S[q, p]: below position q, column p.
template <Scalar T>
T l_at(const UpdateSpan<T>& s, std::size_t q, std::size_t p) {
    return s.panel[p * s.nrow + s.k + q];
}

/// Writes W for the below positions [e, e + n) as an n × k matrix with leading dimension n.
template <Scalar T>
void fill_w(const UpdateSpan<T>& s, std::size_t e, std::size_t n, T* w) {
    for (std::size_t p = 0; p < s.k;) {
        if (s.two_by_two[p]) {
            const T d0 = s.diag[p], b = s.offdiag[p], d1 = s.diag[p + 1];
            for (std::size_t t = 0; t < n; ++t) {
                const T x = l_at(s, e + t, p), y = l_at(s, e + t, p + 1);
                w[t + p * n] = add(mul(d0, x), mul(b, y));
                w[t + (p + 1) * n] = add(mul(b, x), mul(d1, y));
            }
            p += 2;
        } else {
            const T d = s.diag[p];
            for (std::size_t t = 0; t < n; ++t) w[t + p * n] = mul(l_at(s, e + t, p), d);
            p += 1;
        }
    }
}

/// Below positions [u, u + len) of a source whose rows are the consecutive local rows
/// [row, row + len) of the target.
struct Run {
    std::size_t u = 0;
    std::size_t row = 0;
    std::size_t len = 0;
};

/// The calling thread's run list, taken out for one product and put back after it.
Vec<Run>& run_slot() {
    thread_local Vec<Run> slot;
    return slot;
}

/// Rows of a run from which it is updated in place by its own product: below that, the call
/// costs more than the buffer and the scatter it saves.
constexpr std::size_t in_place_rows = 32;

/// The below positions [a, b) cut into maximal runs of consecutive local rows, and cut again
/// at position `cut`.
template <Scalar T>
void find_runs(const UpdateSpan<T>& s, std::size_t a, std::size_t b, std::size_t cut,
               std::span<const std::uint32_t> map, Vec<Run>& runs) {
    runs.clear();
    for (std::size_t u = a; u < b; ++u) {
        const std::size_t row = map[s.rows_below[u]];
        if (!runs.empty() && runs.back().row + runs.back().len == row && u != cut)
            ++runs.back().len;
        else runs.push_back(Run{u, row, 1});
    }
}

/// Scatters a product block into the front: for the below positions [a, b) (exactly the
/// positions of `runs`) and the span columns e + t (t < n), the front entry of column
/// row_S[e + t] − col0 and local row map[row_S[u]] decreases by c[(u − a) + t·(b − a)], for
/// u >= e + t only (the lower trapezoid). Each column is a few contiguous subtractions, one per
/// run, instead of one indirect access per entry.
template <Scalar T>
void scatter(const UpdateSpan<T>& s, std::size_t e, std::size_t n, std::span<const Run> runs,
             std::size_t a, std::size_t b, const T* c, T* dst, std::size_t nrow,
             std::size_t col0) {
    const std::size_t mb = b - a;
    std::size_t first = 0;  // runs before it end above the current column's diagonal
    for (std::size_t t = 0; t < n; ++t) {
        T* col = dst + (s.rows_below[e + t] - col0) * nrow;
        const T* src = c + t * mb;
        const std::size_t from = std::max(a, e + t);
        while (first < runs.size() && runs[first].u + runs[first].len <= from) ++first;
        for (std::size_t q = first; q < runs.size(); ++q) {
            const Run& r = runs[q];
            const std::size_t u0 = std::max(r.u, from);
            const std::size_t len = r.u + r.len - u0;
            T* d = col + r.row + (u0 - r.u);
            const T* x = src + (u0 - a);
            for (std::size_t i = 0; i < len; ++i) d[i] = sub(d[i], x[i]);
        }
    }
}

/// The product route for the span columns [e, e + n) and the below positions [a, b), a >= e,
/// into `dst`, whose column j holds global column `col0` + j (leading dimension nrow).
///
/// With W = the L·D rows of the span columns (n × k), every entry (u, t) with u >= e + t
/// receives F −= Σ_p L_S[u, p]·W[t, p]. When the span's columns are consecutive columns of the
/// front, each run of at least `in_place_rows` consecutive rows below the span's diagonal square is
/// updated in place by one product that reads and writes the front (F −= L_S[run, :]·Wᵀ).
/// The rows between such runs go through the product buffer and the scatter: a segment that
/// starts at the span's first row and holds its whole diagonal square through `lower_tile_gemm`
/// (lower trapezoid only, parallel blocks from `threshold`), any other as one rectangular
/// product whose entries above the diagonal are formed and not used. Which rows take which
/// road depends on the pattern alone. W is `w_given` (leading dimension `ldw`) when the caller
/// has formed it, else it is formed here in the triple's second vector.
template <Scalar T>
void product(const UpdateSpan<T>& s, std::size_t e, std::size_t n, std::size_t a, std::size_t b,
             std::uint64_t threshold, const dense::KernelSettings& kernels,
             std::array<Vec<T>, 3>& triple, T* dst, std::size_t nrow, std::size_t col0,
             std::span<const std::uint32_t> map, const T* w_given = nullptr,
             std::size_t ldw = 0) {
    if (w_given == nullptr) {
        grow(triple[1], s.k * n);
        fill_w(s, e, n, triple[1].data());
        w_given = triple[1].data();
        ldw = n;
    }
    const dense::StridedBlock<const T> w{w_given, 1, static_cast<std::ptrdiff_t>(ldw)};
    const std::span<const T> w_span(w_given, s.k == 0 ? 0 : ldw * (s.k - 1) + n);
    const auto lhs = [&](std::size_t x) {
        return dense::StridedBlock<const T>{s.panel.data() + s.k + x,
                                            static_cast<std::ptrdiff_t>(s.nrow), 1};
    };
    Vec<Run> runs = std::exchange(run_slot(), Vec<Run>{});
    // Rows from e + n − 1 on lie below the span's diagonal in every column.
    find_runs(s, a, b, e + n - 1, map, runs);

    const auto buffered = [&](std::size_t x, std::size_t y, std::span<const Run> rs) {
        const std::size_t m = y - x;
        grow(triple[2], m * n);
        if (x == e && m >= n) {
            lower_tile_gemm<T>(triple[2], m, n, s.k, s.panel.subspan(s.k + x), s.nrow, w_span,
                               ldw, threshold, kernels);
        } else {
            // C (m × n) = L_S[x..y, :]·Wᵀ, destination not read.
            dense::gemm<T>(m, n, s.k, {triple[2].data(), static_cast<std::ptrdiff_t>(m), 1},
                           false, lhs(x), w, tovek::zero<T>(), tovek::one<T>(),
                           dense::GemmMode(false, 0, kernels));
        }
        scatter(s, e, n, rs, x, y, triple[2].data(), dst, nrow, col0);
    };

    const bool columns_in_a_row = s.rows_below[e + n - 1] - s.rows_below[e] == n - 1;
    const std::size_t col = s.rows_below[e] - col0;
    std::size_t x = a;      // first position not applied yet
    std::size_t first = 0;  // its run
    for (std::size_t q = 0; q < runs.size(); ++q) {
        const Run& r = runs[q];
        if (!columns_in_a_row || r.u + 1 < e + n || r.len < in_place_rows) continue;
        if (x < r.u) buffered(x, r.u, std::span<const Run>(runs).subspan(first, q - first));
        dense::gemm<T>(r.len, n, s.k,
                       {dst + col * nrow + r.row, static_cast<std::ptrdiff_t>(nrow), 1}, true,
                       lhs(r.u), w, tovek::one<T>(), tovek::neg(tovek::one<T>()),
                       dense::GemmMode(false, 0, kernels));
        x = r.u + r.len;
        first = q + 1;
    }
    if (x < b) buffered(x, b, std::span<const Run>(runs).subspan(first));
    run_slot() = std::move(runs);
}

/// The scalar route of one span: per span column c, W_c = L_S[c, :]·D_S, then each lower row
/// r >= c receives F −= Σ_p L_S[r, p]·W_c[p], the sum from zero in ascending p. The sums of a
/// block of rows are formed together (p outside, rows inside, so L_S is read down its
/// columns); each is still the same sum followed by one subtraction. The local rows are
/// looked up once per span.
template <Scalar T>
void scalar_update(const UpdateSpan<T>& s, const UpdateTarget<T>& target, Vec<T>& w_buffer) {
    constexpr std::size_t block = 64;
    const std::size_t nb = s.rows_below.size();
    thread_local Vec<std::uint32_t> at;
    at.resize(nb - s.lo);
    for (std::size_t r = s.lo; r < nb; ++r) at[r - s.lo] = target.map[s.rows_below[r]];
    grow(w_buffer, s.k);
    T* w = w_buffer.data();
    T acc[block];
    for (std::size_t c = s.lo; c < s.hi; ++c) {
        fill_w(s, c, 1, w);
        T* col = target.front.data() + (s.rows_below[c] - target.first) * target.nrow;
        for (std::size_t r0 = c; r0 < nb; r0 += block) {
            const std::size_t r1 = std::min(r0 + block, nb);
            // Each sum starts from zero with its first term (a source has a column), in the
            // same pass instead of a clearing of the block before it.
            const T w0 = w[0];
            const T* l0 = s.panel.data() + s.k;
            for (std::size_t r = r0; r < r1; ++r) acc[r - r0] = add(T{}, mul(l0[r], w0));
            for (std::size_t p = 1; p < s.k; ++p) {
                const T wp = w[p];
                const T* lp = s.panel.data() + p * s.nrow + s.k;
                for (std::size_t r = r0; r < r1; ++r) acc[r - r0] = add(acc[r - r0], mul(lp[r], wp));
            }
            for (std::size_t r = r0; r < r1; ++r) {
                T& x = col[at[r - s.lo]];
                x = sub(x, acc[r - r0]);
            }
        }
    }
}

/// One tile of the grid route: the front's local columns [c0, c1) and local rows [r0, r1).
struct GridTile {
    std::size_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    std::size_t column_tile = 0;  ///< which column tile of the grid, counted from 0
    std::size_t row_tile = 0;     ///< which row tile of the grid (r0 / row tile), counted from 0
};

/// What the grid route finds once per update for all its tiles; empty when not formed.
/// Columns: span i's entry j (of `col_stride` = column tiles + 1) is the first position in
/// [lo, hi) whose global row is at or past the grid's column j·tile (the last entry: past the
/// front). Rows: span i's front rows by position, from lo to its last position, start at
/// `places + place_offsets[i]`; its entry j (of `row_stride` = row tiles + 1) is the first
/// position from lo whose front row is at or past row j·tile (the last entry: past the front).
struct GridLookups {
    const std::size_t* col_at = nullptr;
    std::size_t col_stride = 0;
    const std::size_t* row_at = nullptr;
    std::size_t row_stride = 0;
    const std::uint32_t* places = nullptr;
    const std::size_t* place_offsets = nullptr;
};

/// The calling thread's list of front rows of a span's positions, taken out for one span.
Vec<std::uint32_t>& place_slot() {
    thread_local Vec<std::uint32_t> slot;
    return slot;
}

/// The calling thread's front-column pointers of a span, taken out for one span.
template <Scalar T>
Vec<T*>& column_slot() {
    thread_local Vec<T*> slot;
    return slot;
}

/// Applies span `s` to its positions [a, b) and its columns [e, e + n) of the front with our own
/// register-blocked loop: each entry (u, t) with u >= e + t decreases by its own sum
/// Σ_p L_S[u, p]·W[t, p] (from the first term, p ascending), whatever block holds it. W is
/// n × k with leading dimension `ldw`. `known_rows`, when given, holds the front rows by
/// position (indexed by position, at least over [a, b)); otherwise they are looked up here.
template <Scalar T>
void narrow_span(const UpdateSpan<T>& s, std::size_t e, std::size_t n, std::size_t a,
                 std::size_t b, const T* w, std::size_t ldw, const UpdateTarget<T>& target,
                 const std::uint32_t* known_rows) {
    // Front rows by position from a, and front columns by span column, looked up once.
    Vec<std::uint32_t> places = std::exchange(place_slot(), Vec<std::uint32_t>{});
    if (known_rows == nullptr) {
        places.resize(b - a);
        for (std::size_t u = a; u < b; ++u) places[u - a] = target.map[s.rows_below[u]];
    }
    Vec<T*> cols = std::exchange(column_slot<T>(), Vec<T*>{});
    cols.resize(n);
    for (std::size_t t = 0; t < n; ++t)
        cols[t] = target.front.data() + (s.rows_below[e + t] - target.first) * target.nrow;
    const std::uint32_t* rows = known_rows != nullptr ? known_rows : places.data() - a;
    const T* l = s.panel.data() + s.k;  // L_S[u, p] at l[u + p·nrow]
    narrow_apply<T>(l, s.nrow, s.k, w, ldw, a, b, n, e, cols.data(), rows);
    column_slot<T>() = std::move(cols);
    place_slot() = std::move(places);
}

/// Where a span meets one tile: its columns [e, end) and its positions [a, b); empty when
/// a == b.
struct TileReach {
    std::size_t e = 0, end = 0, a = 0, b = 0;
};

/// Span `i`'s columns inside the tile's [c0, c1), then its positions from the first of them
/// whose local rows fall in [r0, r1): local rows ascend with the positions, so both are
/// bisections when not found beforehand. Positions from e hold local rows at or past c0, so
/// the first of them at or past r0 is the later of e and the row tile's first position.
template <Scalar T>
TileReach tile_reach(const GridTile& g, const UpdateTarget<T>& target, const UpdateSpan<T>& s,
                     std::size_t i, const GridLookups& look) {
    TileReach r;
    if (s.lo == s.hi) return r;
    const auto rb = s.rows_below.begin();
    const bool known = look.col_at != nullptr;
    if (known) {
        const std::size_t* at = look.col_at + i * look.col_stride + g.column_tile;
        r.e = at[0];
        r.end = at[1];
    } else {
        const auto g0 = static_cast<std::uint32_t>(target.first + g.c0);
        const auto g1 = static_cast<std::uint32_t>(target.first + g.c1);
        r.e = static_cast<std::size_t>(std::lower_bound(rb + s.lo, rb + s.hi, g0) - rb);
        r.end = static_cast<std::size_t>(std::lower_bound(rb + s.lo, rb + s.hi, g1) - rb);
    }
    if (r.end == r.e) return TileReach{};
    if (known) {
        const std::size_t* at = look.row_at + i * look.row_stride + g.row_tile;
        r.a = std::max(r.e, at[0]);
        r.b = std::max(r.a, at[1]);
    } else {
        const auto local_below = [&](std::size_t bound) {
            return [&, bound](std::uint32_t row) { return target.map[row] < bound; };
        };
        const auto re = s.rows_below.end();
        r.a = static_cast<std::size_t>(std::partition_point(rb + r.e, re, local_below(g.r0)) - rb);
        r.b = static_cast<std::size_t>(std::partition_point(rb + r.a, re, local_below(g.r1)) - rb);
    }
    return r;
}

/// Applies every span, in plan order, to the entries of one tile, with serial products; the
/// first `shared` spans take their W from `w_all` (span i's at w_offsets[i], leading dimension
/// its column count), the others form it here. False
/// when `interrupt` was seen set before a span (the tile then holds a partial update). While a
/// narrow span runs, the first rows of L the next one reads are on their way into cache: the
/// kernel's own look-ahead starts only inside a span, and its first blocks otherwise wait on
/// memory for every column of the source.
template <Scalar T>
bool update_grid_tile(const GridTile& g, const UpdateTarget<T>& target,
                      std::span<const UpdateSpan<T>> spans, const dense::KernelSettings& kernels,
                      std::array<Vec<T>, 3>& triple, const T* w_all, std::size_t shared,
                      std::span<const std::size_t> w_offsets, GridLookups look,
                      const std::atomic<bool>* interrupt) {
    const auto g0 = static_cast<std::uint32_t>(target.first + g.c0);
    const bool known = look.col_at != nullptr;
    TileReach next = spans.empty() ? TileReach{} : tile_reach(g, target, spans[0], 0, look);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (flag_set(interrupt)) return false;
        const UpdateSpan<T>& s = spans[i];
        const TileReach here = next;
        if (i + 1 < spans.size()) {
            const UpdateSpan<T>& t = spans[i + 1];
            next = tile_reach(g, target, t, i + 1, look);
            if (next.a != next.b && t.k < narrow_source_k)
                narrow_prefetch<T>(t.panel.data() + t.k, t.nrow, t.k, next.a, next.b);
        }
        if (here.a == here.b) continue;
        const std::size_t e = here.e, end = here.end, a = here.a, b = here.b;
        const std::uint32_t* rows =
            known ? look.places + look.place_offsets[i] - s.lo : nullptr;  // by position
        if (s.k < narrow_source_k) {
            const std::size_t n = end - e;
            if (i >= shared) {
                grow(triple[1], s.k * n);
                fill_w(s, e, n, triple[1].data());
                narrow_span(s, e, n, a, b, triple[1].data(), n, target, rows);
            } else {
                narrow_span(s, e, n, a, b, w_all + w_offsets[i] + (e - s.lo), s.hi - s.lo,
                            target, rows);
            }
            continue;
        }
        T* dst = target.front.data() + g.c0 * target.nrow;
        if (i >= shared) {
            product(s, e, end - e, a, b, never, kernels, triple, dst, target.nrow, g0, target.map);
        } else {
            product(s, e, end - e, a, b, never, kernels, triple, dst, target.nrow, g0, target.map,
                    w_all + w_offsets[i] + (e - s.lo), s.hi - s.lo);
        }
    }
    return true;
}

}  // namespace

template <Scalar T>
Result<void> ll_update_serial(const UpdateTarget<T>& target, std::span<const UpdateSpan<T>> spans,
                              bool parallel, const dense::KernelSettings& kernels,
                              std::array<Vec<T>, 3>& triple, const std::atomic<bool>* interrupt) {
    for (const UpdateSpan<T>& s : spans) {
        if (flag_set(interrupt)) return fail(TovekError::interrupted());
        const std::size_t nb = s.rows_below.size();
        const std::size_t n = s.hi - s.lo;
        if (n == 0) continue;
        const std::size_t m = nb - s.lo;
        if (detail::saturating_mul(detail::saturating_mul(m, n), s.k) < kernels.scalar_gate) {
            scalar_update(s, target, triple[0]);
        } else {
            product(s, s.lo, n, s.lo, nb, parallel ? kernels.par_gemm : never, kernels, triple,
                    target.front.data(), target.nrow, target.first, target.map);
        }
    }
    return {};
}

template <Scalar T>
bool ll_update_tile(std::size_t a, std::span<T> chunk, std::size_t tile,
                    const UpdateTarget<T>& target, std::span<const UpdateSpan<T>> spans,
                    const dense::KernelSettings& kernels, BkPools<T>& pools,
                    const std::atomic<bool>* interrupt) {
    TOVEK_ASSERT(chunk.data() == target.front.data() + a * tile * target.nrow,
                 "chunk a holds the front's column tile a");
    (void)chunk;
    auto triple = pools.triple_pool.take();
    const GridTile g{a * tile, std::min((a + 1) * tile, target.ncol), a * tile, target.nrow};
    return update_grid_tile<T>(g, target, spans, kernels, *triple, nullptr, 0, {}, GridLookups{},
                               interrupt);
}

template <Scalar T>
Result<void> ll_update_tiles(const UpdateTarget<T>& target, std::span<const UpdateSpan<T>> spans,
                             std::size_t tile, const dense::KernelSettings& kernels,
                             BkPools<T>& pools, const std::atomic<bool>* interrupt) {
    const std::size_t t = std::max<std::size_t>(tile, 1);
    std::atomic<bool> stopped{false};
    parallel::chunks_mut(target.front.first(target.nrow * target.ncol), t * target.nrow,
                         [&](std::size_t a, std::span<T> chunk) {
                             if (!ll_update_tile<T>(a, chunk, t, target, spans, kernels, pools,
                                                    interrupt))
                                 stopped.store(true, std::memory_order_relaxed);
                         });
    if (stopped.load(std::memory_order_relaxed)) return fail(TovekError::interrupted());
    return {};
}

template <Scalar T>
Result<void> ll_update_grid(const UpdateTarget<T>& target, std::span<const UpdateSpan<T>> spans,
                            std::size_t col_tile, std::size_t row_tile,
                            const dense::KernelSettings& kernels, BkPools<T>& pools,
                            const std::atomic<bool>* interrupt) {
    if (target.ncol == 0 || spans.empty()) return {};
    const std::size_t ct = std::max<std::size_t>(col_tile, 1);
    const std::size_t rt = std::max<std::size_t>(row_tile, 1);
    // Row tiles sit on multiples of rt; a column tile starts at the first of them that holds a
    // row of its lower trapezoid. The list depends on the sizes alone.
    Vec<GridTile> tiles;
    std::size_t column_tiles = 0;
    for (std::size_t c0 = 0; c0 < target.ncol; c0 += ct) {
        const std::size_t c1 = std::min(c0 + ct, target.ncol);
        for (std::size_t r = c0 / rt * rt; r < target.nrow; r += rt)
            tiles.push_back(GridTile{c0, c1, std::max(r, c0), std::min(r + rt, target.nrow),
                                     column_tiles, r / rt});
        ++column_tiles;
        if (target.ncol - c0 <= ct) break;  // the last column tile; keeps c0 + ct from wrapping
    }
    // W of the first `shared` spans, formed once for all the tiles: each tile would otherwise
    // form its part again from source rows that are cold in its worker's cache, and every row
    // tile of a column tile forms the same part. The count depends on the sizes alone.
    Vec<std::size_t> offsets(spans.size() + 1, 0);
    for (std::size_t i = 0; i < spans.size(); ++i)
        offsets[i + 1] = offsets[i] + (spans[i].hi - spans[i].lo) * spans[i].k;
    const std::size_t budget =
        std::max(grid_shared_w_bytes, target.nrow * target.ncol * sizeof(T)) / sizeof(T);
    const std::size_t shared = static_cast<std::size_t>(
        std::upper_bound(offsets.begin() + 1, offsets.end(), budget) - (offsets.begin() + 1));
    auto w_all = pools.vec_pool.take();
    if (shared != 0) grow(*w_all, offsets[shared]);
    // Where each span's columns meet the column tiles, and its rows the row tiles, with the
    // front row of each of its positions, found once for all the tiles instead of by searches
    // and lookups in cold index lists in every tile.
    const std::size_t stride = column_tiles + 1;
    Vec<std::size_t> bounds(spans.size() * stride, 0);
    const std::size_t row_stride = target.nrow / rt + (target.nrow % rt != 0 ? 1 : 0) + 1;
    Vec<std::size_t> row_bounds(spans.size() * row_stride, 0);
    Vec<std::size_t> place_offsets(spans.size() + 1, 0);
    for (std::size_t i = 0; i < spans.size(); ++i)
        place_offsets[i + 1] = place_offsets[i] + (spans[i].rows_below.size() - spans[i].lo);
    Vec<std::uint32_t> places(place_offsets.back());
    // On the pool too: a node of hundreds of sources forms megabytes of W, which one thread
    // would write while the others wait for the tiles.
    parallel::for_each(spans.size(), grid_w_piece, [&](std::size_t i) {
        const UpdateSpan<T>& s = spans[i];
        if (s.lo == s.hi) return;  // no tile reads this span
        if (i < shared) fill_w(s, s.lo, s.hi - s.lo, w_all->data() + offsets[i]);
        std::size_t q = s.lo;
        for (std::size_t j = 0; j < stride; ++j) {
            const std::size_t start = j == column_tiles ? target.ncol : j * ct;
            while (q < s.hi && s.rows_below[q] < target.first + start) ++q;
            bounds[i * stride + j] = q;
        }
        const std::size_t nb = s.rows_below.size();
        std::uint32_t* at = places.data() + place_offsets[i] - s.lo;  // by position
        for (std::size_t u = s.lo; u < nb; ++u) at[u] = target.map[s.rows_below[u]];
        q = s.lo;
        for (std::size_t j = 0; j < row_stride; ++j) {
            const std::size_t start = std::min(j * rt, target.nrow);
            while (q < nb && at[q] < start) ++q;
            row_bounds[i * row_stride + j] = q;
        }
    });
    std::atomic<bool> stopped{false};
    parallel::for_each(tiles.size(), 1, [&](std::size_t i) {
        auto triple = pools.triple_pool.take();
        if (!update_grid_tile<T>(tiles[i], target, spans, kernels, *triple,
                                 w_all->data(), shared, offsets,
                                 GridLookups{bounds.data(), stride, row_bounds.data(), row_stride,
                                             places.data(), place_offsets.data()},
                                 interrupt))
            stopped.store(true, std::memory_order_relaxed);
    });
    // A W past the fixed size goes back to the pool empty: the pools outlive the factor in a
    // refactorable handle, which would otherwise keep a top front's worth of it.
    if (w_all->capacity() * sizeof(T) > grid_shared_w_bytes) *w_all = Vec<T>();
    if (stopped.load(std::memory_order_relaxed)) return fail(TovekError::interrupted());
    return {};
}

#define TOVEK_INSTANTIATE(T)                                                                   \
    template Result<void> ll_update_serial<T>(const UpdateTarget<T>&,                         \
        std::span<const UpdateSpan<T>>, bool, const dense::KernelSettings&,                  \
        std::array<Vec<T>, 3>&, const std::atomic<bool>*);                                   \
    template Result<void> ll_update_tiles<T>(const UpdateTarget<T>&,                          \
        std::span<const UpdateSpan<T>>, std::size_t, const dense::KernelSettings&,           \
        BkPools<T>&, const std::atomic<bool>*);                                   \
    template Result<void> ll_update_grid<T>(const UpdateTarget<T>&,                           \
        std::span<const UpdateSpan<T>>, std::size_t, std::size_t, const dense::KernelSettings&, \
        BkPools<T>&, const std::atomic<bool>*);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

}  // namespace tovek::numeric::ldlt
