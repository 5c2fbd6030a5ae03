#pragma once
// The pivot step shared by minimum degree and minimum fill, written once and instantiated for
// each ranking (`Rank::Degree`, `Rank::Fill`) in algo.cpp and algo_amf.cpp.
//
// Method: approximate minimum degree on the quotient graph (element absorption, mass
// elimination, indistinguishable variables found by hashing, aggressive absorption). The two
// rankings differ only in the bucket key of a variable (its approximate external degree, or
// its fill score) and in how that key is recomputed (steps B, D, F and G below).
//
// Arithmetic: every sum that can exceed the 32-bit range (degree sums, fill terms) is formed
// in 64 bits; the values stored back are bounded by n.
//
// This header is private to the library; the functions are named in algo.hpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "../branchless.hpp"
#include "../check.hpp"
#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"

namespace tovek_ordering_core::quotient_graph::algo::detail {

enum class Rank { Degree, Fill };

/// a + b, saturating at the largest signed 64-bit value (the fill terms are non-negative).
inline std::int64_t add_sat(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t s;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::int64_t>::max() : s;
}

using tovek_ordering_core::detail::pick;

/// x mod n by two multiplications, exact for every x and n below 2^32 (the hashes of the runs of
/// all but huge graphs): the fraction 2^64 / n rounded up, times x, keeps x mod n / n in its
/// low 64 bits, which times n gives x mod n in the high ones. Larger hashes are divided.
class HashSlots {
public:
    explicit HashSlots(std::size_t n) noexcept
        : n_(n), fraction_(~std::uint64_t{0} / static_cast<std::uint64_t>(n) + 1) {}
    std::uint64_t operator()(std::uint64_t x) const noexcept {
        if (x >> 32 != 0) return x % n_;
        const std::uint64_t low = fraction_ * x;
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(low) * n_) >> 64);
    }

private:
    std::uint64_t n_;
    std::uint64_t fraction_;
};

/// The bucket list a variable is filed in.
template <Rank R>
inline std::size_t bucket_of(const Workspace& ws, std::int32_t i) noexcept {
    if constexpr (R == Rank::Degree) {
        return static_cast<std::size_t>(ws.degree[i]);
    } else {
        return amf_bucket(ws.score[i], ws.n);
    }
}

/// Removes variable i from its bucket list in O(1). For minimum degree without branches on
/// the neighbours (whether i has a successor or a predecessor follows no predictable pattern):
/// with no successor the write lands on i's own predecessor link, which already holds `prev`.
template <Rank R>
inline void unlink(Workspace& ws, std::int32_t i) noexcept {
    const std::int32_t prev = ws.bucket_prev[i];
    const std::int32_t next = ws.bucket_next[i];
    if constexpr (R == Rank::Degree) {
        ws.bucket_prev[pick(next != -1, next, i)] = prev;
        // The predecessor's next link, or the bucket head when i leads its list.
        const bool has_prev = prev != -1;
        const auto array =
            pick(has_prev, reinterpret_cast<std::uintptr_t>(ws.bucket_next.data()),
                 reinterpret_cast<std::uintptr_t>(ws.bucket_head.data()));
        reinterpret_cast<std::int32_t*>(array)[pick(has_prev, prev, ws.degree[i])] = next;
    } else {
        if (next != -1) ws.bucket_prev[next] = prev;
        if (prev != -1) {
            ws.bucket_next[prev] = next;
        } else {
            ws.bucket_head[bucket_of<R>(ws, i)] = next;
        }
    }
}

/// Every nonzero mark becomes 1 and the base 2, so that no mark reaches the limit.
inline void reset_marks(Workspace& ws) noexcept {
    for (std::int32_t& m : ws.mark) {
        if (m != 0) m = 1;
    }
    ws.mark_base = 2;
}

/// Cuts the run of object j to `[pos, pos + len)`; an empty run loses its start.
inline void cut_run(Workspace& ws, std::int32_t j, std::int32_t pos, std::int32_t len) noexcept {
    ws.list_start[j] = len > 0 ? pos : -1;
    ws.list_len[j] = len;
}

/// Compacts `store` in place: the runs of all objects that still own one, in store order,
/// then the partial element `[elem_start, free_pos)`; updates `elem_start` and `free_pos`.
void compact(Workspace& ws, std::int32_t& elem_start);

/// The statistics of a block of f pivots with r entries below it.
inline EliminationStats block_stats(double f, double r) noexcept {
    const double l = f * r + (f - 1.0) * f / 2.0;
    const double s = f * r * r + r * (f - 1.0) * f + (f - 1.0) * f * (2.0 * f - 1.0) / 6.0;
    return {l, s, (s + l) / 2.0};
}

inline void accumulate(EliminationStats& total, const EliminationStats& step) noexcept {
    total.nnz_l += step.nnz_l;
    total.mul_sub_lu += step.mul_sub_lu;
    total.mul_sub_ldl += step.mul_sub_ldl;
}

/// The dense vertices as one final block of f = `dense_count` pivots.
inline void add_dense_block(const Workspace& ws, EliminationStats& total) noexcept {
    const double f = static_cast<double>(ws.dense_count);
    const double l = (f - 1.0) * f / 2.0;
    const double s = (2.0 * f - 1.0) * (f - 1.0) * f / 6.0;
    accumulate(total, {l, s, (s + l) / 2.0});
}

// Element construction. Every variable of the pivot's elements and of its own variable list
// that still has positive weight joins the element once (its weight is negated while it is
// in it, which also deduplicates) and leaves its bucket. The pivot's elements are absorbed.
template <Rank R>
NewElement create_element(Workspace& ws, std::int32_t pivot) {
    std::int32_t* store = ws.store.data();
    std::int32_t* weight = ws.weight.data();
    std::int32_t* list_start = ws.list_start.data();
    std::int32_t* list_len = ws.list_len.data();

    const std::int32_t pivot_weight = weight[pivot];
    ws.eliminated += static_cast<std::size_t>(pivot_weight);
    weight[pivot] = -pivot_weight;
    std::int32_t elem_degree = 0;
    NewElement el;

    const std::int32_t ec = ws.elem_count[pivot];
    if (ec == 0) {
        // The pivot's run holds variables only: build the element over it.
        std::int32_t p = list_start[pivot];
        const std::int32_t end = p + list_len[pivot];
        std::int32_t w = p;
        el.start = p;
        for (; p < end; ++p) {
            const std::int32_t i = store[p];
            const std::int32_t wi = weight[i];
            if (wi <= 0) continue;
            elem_degree += wi;
            weight[i] = -wi;
            store[w++] = i;
            unlink<R>(ws, i);
        }
        el.end = w;
    } else {
        // Append at free_pos: scan the pivot's elements e in turn, then (k == ec) the rest of
        // the pivot's own run. p_pos/p_len is the unvisited part of the pivot's run.
        std::int32_t p_pos = list_start[pivot];
        std::int32_t p_len = list_len[pivot];
        std::int32_t start = static_cast<std::int32_t>(ws.free_pos);
        std::int32_t free = start;
        const auto store_len = static_cast<std::int32_t>(ws.store_len);
        for (std::int32_t k = 0; k <= ec; ++k) {
            std::int32_t e;
            std::int32_t e_pos;
            std::int32_t e_len;
            if (k < ec) {
                e = store[p_pos++];
                --p_len;
                e_pos = list_start[e];
                e_len = list_len[e];
            } else {
                e = pivot;
                e_pos = p_pos;
                e_len = p_len;
            }
            while (e_len > 0) {
                const std::int32_t i = store[e_pos++];
                --e_len;
                const std::int32_t wi = weight[i];
                if (wi <= 0) continue;
                if (free >= store_len) {
                    // Out of room: keep only the unvisited entries of the two runs being
                    // read, compact, and resume both scans at their new starts.
                    if (e == pivot) {
                        p_pos = e_pos;
                        p_len = e_len;
                    }
                    cut_run(ws, pivot, p_pos, p_len);
                    if (e != pivot) cut_run(ws, e, e_pos, e_len);
                    ws.free_pos = static_cast<std::size_t>(free);
                    compact(ws, start);
                    free = static_cast<std::int32_t>(ws.free_pos);
                    TOVEK_ORDERING_CHECK(free < store_len,
                                         "compaction leaves room for the element being built");
                    p_pos = list_start[pivot];
                    e_pos = e == pivot ? p_pos : list_start[e];
                }
                elem_degree += wi;
                weight[i] = -wi;
                store[free++] = i;
                unlink<R>(ws, i);
            }
            if (e != pivot) {
                list_start[e] = flip(pivot);
                ws.mark[e] = 0;
            }
        }
        ws.free_pos = static_cast<std::size_t>(free);
        el.start = start;
        el.end = free;
    }

    ws.degree[pivot] = elem_degree;
    list_start[pivot] = el.start;
    list_len[pivot] = el.end - el.start;
    ws.elem_count[pivot] = flip(pivot_weight + elem_degree);
    if (ws.mark_base < 2 || ws.mark_base >= ws.mark_limit) reset_marks(ws);
    el.pivot_weight = pivot_weight;
    el.elem_degree = elem_degree;
    return el;
}

// The update after element construction, steps A to I, each over the variables of the element
// in their order. While a variable lies in the element its weight is negative; w below is its
// magnitude.

/// How many variables ahead `external_sizes` asks for a variable's counts (and half as many
/// for its run).
constexpr std::int32_t kAhead = 8;

// A. External sizes of the adjacent elements: afterwards mark[e] - mark_base is
//    |e \ new element| = degree[e] - (weights of e's variables inside the element).
template <Rank R>
void external_sizes(Workspace& ws, NewElement el) {
    const std::int32_t* store = ws.store.data();
    std::int32_t* mark = ws.mark.data();
    const std::int32_t mb = ws.mark_base;
    const std::int32_t* list_start = ws.list_start.data();
    const std::int32_t* elem_count = ws.elem_count.data();
    for (std::int32_t p = el.start; p < el.end; ++p) {
        // The variables of the element lie anywhere, and so do their runs: ask for the
        // counts and starts of a variable a few steps ahead, then for its run, so that the
        // misses overlap instead of stalling one by one (this pass is the first to read them
        // in the step; the later passes find them in cache).
        if (p + kAhead < el.end) {
            const std::int32_t j = store[p + kAhead];
            __builtin_prefetch(elem_count + j);
            __builtin_prefetch(list_start + j);
            __builtin_prefetch(ws.weight.data() + j);
        }
        if (p + kAhead / 2 < el.end) {
            __builtin_prefetch(store + std::max(list_start[store[p + kAhead / 2]], 0));
        }
        const std::int32_t i = store[p];
        const std::int32_t ec = elem_count[i];
        if (ec <= 0) continue;
        const std::int32_t wi = -ws.weight[i];
        const std::int32_t s = ws.list_start[i];
        for (std::int32_t q = s; q < s + ec; ++q) {
            const std::int32_t e = store[q];
            const std::int32_t me = mark[e];
            // Without branches: a mark of mark_base or more was set earlier in this step, a
            // mark of 0 (an absorbed element) stays 0, any other starts from degree[e].
            // degree[e] < n and mb < 2^31 - 1 - n: no overflow.
            const std::int32_t base = pick(me >= mb, me, ws.degree[e] + mb);
            mark[e] = pick(me != 0, base - wi, 0);
        }
    }
}

// B-D, per variable i of the element:
//  B. prune i's run (drop absorbed elements, absorb those without external part when
//     aggressive, drop variables inside the element), summing the approximate degree
//     (external sizes of the elements kept plus weights of the variables kept, in 64 bits) and
//     the hash (sum of the indices kept);
//  C. mass-eliminate i when only the new element remains;
//  D. otherwise bound its degree (and, for minimum fill, set its score), put the pivot at the
//     head of its run and file i in the hash chain of slot hash mod n.
// Mass eliminations move i's weight from the element degree to the pivot weight.
template <Rank R>
void prune_and_hash(Workspace& ws, std::int32_t pivot, NewElement& el, bool aggressive) {
    constexpr bool fill = R == Rank::Fill;
    std::int32_t* store = ws.store.data();
    std::int32_t* weight = ws.weight.data();
    std::int32_t* list_start = ws.list_start.data();
    std::int32_t* elem_count = ws.elem_count.data();
    std::int32_t* degree = ws.degree.data();
    std::int32_t* mark = ws.mark.data();
    std::int64_t* score = ws.score.data();
    const std::int32_t mb = ws.mark_base;
    const bool absorb = fill || aggressive;
    const HashSlots slot_of(ws.n);
    for (std::int32_t p = el.start; p < el.end; ++p) {
        const std::int32_t i = store[p];
        const std::int32_t s = list_start[i];
        const std::int32_t ec = elem_count[i];
        const std::int32_t len = ws.list_len[i];
        std::int32_t w = s;
        std::int64_t deg_sum = 0;
        std::int64_t elem_fill = 0;
        std::int64_t var_sum = 0;
        std::uint64_t hash = 0;
        for (std::int32_t q = s; q < s + ec; ++q) {
            const std::int32_t e = store[q];
            const std::int32_t me = mark[e];
            const std::int32_t x = me - mb;
            if constexpr (!fill) {
                // Without branches (the outcome per element is unpredictable): e is dropped
                // when absorbed before (mark 0), absorbed now when its external part is empty,
                // else kept; the store slot is written in every case and kept only for e.
                const bool live = me != 0;
                const bool absorbed = live & absorb & (x <= 0);
                const bool keep = live & !absorbed;
                list_start[e] = pick(absorbed, flip(pivot), list_start[e]);
                mark[e] = pick(absorbed, 0, me);
                store[w] = e;
                w += keep;
                deg_sum += pick<std::int64_t>(keep, x, 0);
                hash += pick<std::uint64_t>(keep, static_cast<std::uint64_t>(e), 0);
            } else {
                if (me == 0) continue;
                if (x <= 0) {
                    list_start[e] = flip(pivot);
                    mark[e] = 0;
                    continue;
                }
                store[w++] = e;
                deg_sum += x;
                hash += static_cast<std::uint64_t>(e);
                // The element's fill term (2 degree[e] - x - 1) x.
                elem_fill = add_sat(elem_fill, (2 * std::int64_t{degree[e]} - x - 1) * x);
            }
        }
        const std::int32_t kept_e = w - s;
        elem_count[i] = kept_e + 1;
        for (std::int32_t q = s + ec; q < s + len; ++q) {
            // Kept when its weight is positive; the slot is written either way (w <= q).
            const std::int32_t j = store[q];
            const std::int32_t wj = weight[j];
            const bool keep = wj > 0;
            store[w] = j;
            w += keep;
            deg_sum += pick<std::int64_t>(keep, wj, 0);
            hash += pick<std::uint64_t>(keep, static_cast<std::uint64_t>(j), 0);
            if constexpr (fill) var_sum += pick<std::int64_t>(keep, wj, 0);
        }
        const std::int32_t kept_v = w - s - kept_e;
        const std::int32_t wi = -weight[i];

        if (kept_e == 0 && kept_v == 0) {
            list_start[i] = flip(pivot);
            ws.eliminated += static_cast<std::size_t>(wi);
            el.elem_degree -= wi;
            el.pivot_weight += wi;
            weight[i] = 0;
            elem_count[i] = -1;
            ws.mass_eliminations += 1;
            continue;
        }

        if constexpr (fill) {
            if (degree[i] >= deg_sum) {
                degree[i] = static_cast<std::int32_t>(deg_sum);
                score[i] = add_sat(elem_fill, 2 * var_sum * wi);
            } else {
                score[i] = 0;
            }
        } else {
            degree[i] = static_cast<std::int32_t>(std::min<std::int64_t>(degree[i], deg_sum));
        }
        // The run had room: the pivot, or an element absorbed into it, was one of its entries.
        const std::int32_t a = s + kept_e;
        const std::int32_t b = a + kept_v;
        store[b] = store[a];
        store[a] = store[s];
        store[s] = pivot;
        ws.list_len[i] = kept_e + kept_v + 1;
        // A slot holding a degree list keeps its chain head in the list head's bucket_prev.
        const auto h = static_cast<std::int32_t>(slot_of(hash));
        const std::int32_t head = ws.bucket_head[h];
        if (head < 0) {
            ws.bucket_next[i] = flip(head);
            ws.bucket_head[h] = flip(i);
        } else {
            ws.bucket_next[i] = ws.bucket_prev[head];
            ws.bucket_prev[head] = i;
        }
        ws.bucket_prev[i] = h;
    }
}

// F. Indistinguishable variables: detach each hash chain met; within it, a later variable j
//    whose run equals that of c (same lengths, every entry after the pivot marked from c's
//    run) is merged into c. Cost: quadratic in a chain only, and chains hold variables of
//    equal hash.
template <Rank R>
void merge_indistinguishable(Workspace& ws, NewElement el) {
    const std::int32_t* store = ws.store.data();
    std::int32_t* weight = ws.weight.data();
    std::int32_t* mark = ws.mark.data();
    std::int32_t* bucket_next = ws.bucket_next.data();
    for (std::int32_t p = el.start; p < el.end; ++p) {
        const std::int32_t i = store[p];
        if (weight[i] >= 0) continue;
        const std::int32_t h = ws.bucket_prev[i];
        const std::int32_t head = ws.bucket_head[h];
        if (head == -1) continue;
        std::int32_t c;
        if (head < -1) {
            c = flip(head);
            ws.bucket_head[h] = -1;
        } else {
            c = ws.bucket_prev[head];
            ws.bucket_prev[head] = -1;
        }
        while (c != -1 && bucket_next[c] != -1) {
            const std::int32_t ln = ws.list_len[c];
            const std::int32_t ecc = ws.elem_count[c];
            const std::int32_t sc = ws.list_start[c];
            const std::int32_t mb = ws.mark_base;
            for (std::int32_t q = sc + 1; q < sc + ln; ++q) mark[store[q]] = mb;
            std::int32_t prev = c;
            std::int32_t j = bucket_next[c];
            while (j != -1) {
                bool same = ws.list_len[j] == ln && ws.elem_count[j] == ecc;
                if (same) {
                    const std::int32_t sj = ws.list_start[j];
                    for (std::int32_t q = sj + 1; q < sj + ln; ++q) {
                        if (mark[store[q]] != mb) {
                            same = false;
                            break;
                        }
                    }
                }
                if (same) {
                    ws.list_start[j] = flip(c);
                    if constexpr (R == Rank::Fill) ws.score[c] = std::max(ws.score[c], ws.score[j]);
                    weight[c] += weight[j];
                    weight[j] = 0;
                    ws.elem_count[j] = -1;
                    ws.merges += 1;
                    j = bucket_next[j];
                    bucket_next[prev] = j;
                } else {
                    prev = j;
                    j = bucket_next[j];
                }
            }
            ws.mark_base += 1;  // stays below 2^31 - 1: at most n - 1 steps past E's base
            c = bucket_next[c];
        }
    }
}

// G. Degree lists: every variable left in the element gets its weight back and its new degree
//    d = min(degree + elem_degree - w, nleft - w); for minimum fill also its score (the fill
//    estimate over w + 1, in 64-bit floating point). It goes to the head of its bucket.
//    Merged and mass-eliminated variables drop out of the element. Returns the element's end.
template <Rank R>
std::int32_t refile_variables(Workspace& ws, NewElement el) {
    std::int32_t* store = ws.store.data();
    std::int32_t* weight = ws.weight.data();
    std::int32_t* degree = ws.degree.data();
    const std::size_t n = ws.n;
    const auto nleft = static_cast<std::int64_t>(n - ws.eliminated);
    std::int32_t w = el.start;
    for (std::int32_t p = el.start; p < el.end; ++p) {
        const std::int32_t i = store[p];
        if (weight[i] >= 0) continue;
        const std::int32_t wi = -weight[i];
        weight[i] = wi;
        std::size_t bucket;
        if constexpr (R == Rank::Fill) {
            const std::int64_t d = degree[i];
            const std::int64_t m = el.elem_degree;
            const double df = static_cast<double>(d);
            const double mf = static_cast<double>(m);
            const double wf = static_cast<double>(wi);
            // (d - 1 + 2m) d - score, capped through the new degree when d + m exceeds the
            // variables left.
            double fill_estimate = (df - 1.0 + 2.0 * mf) * df - static_cast<double>(ws.score[i]);
            std::int64_t new_degree;
            if (d + m > nleft) {
                new_degree = nleft - wi;
                const double nd = static_cast<double>(new_degree);
                const double cap = (nd - 1.0) * nd - (mf - wf - 1.0) * (mf - wf);
                fill_estimate = std::min(fill_estimate, cap);
            } else {
                new_degree = m - wi + d;
            }
            degree[i] = static_cast<std::int32_t>(new_degree);
            ws.score[i] = amf_score(fill_estimate / (wf + 1.0), n);
            bucket = amf_bucket(ws.score[i], n);
        } else {
            const std::int64_t d = std::min<std::int64_t>(
                std::int64_t{degree[i]} + el.elem_degree - wi, nleft - wi);
            degree[i] = static_cast<std::int32_t>(d);
            bucket = static_cast<std::size_t>(d);
        }
        // i heads its bucket; the old head, if any, gets i as predecessor (without a branch:
        // with no old head the write lands on i's own link, set to -1 right after).
        const std::int32_t old_head = ws.bucket_head[bucket];
        ws.bucket_next[i] = old_head;
        ws.bucket_prev[pick(old_head != -1, old_head, i)] = i;
        ws.bucket_prev[i] = -1;
        ws.bucket_head[bucket] = i;
        ws.min_bucket = std::min(ws.min_bucket, bucket);
        store[w++] = i;
    }
    return w;
}

template <Rank R>
EliminationStats finalize_step(Workspace& ws, std::int32_t pivot, NewElement el,
                               std::int32_t elem_count_before, bool aggressive) {
    external_sizes<R>(ws, el);
    prune_and_hash<R>(ws, pivot, el, aggressive);

    // E. The pivot's degree, and a mark base beyond every mark set in this step.
    ws.degree[pivot] = el.elem_degree;
    ws.max_degree = std::max(ws.max_degree, el.elem_degree);
    ws.mark_base += ws.max_degree;  // < 2^31 - 1 - n + n
    if (ws.mark_base < 2 || ws.mark_base >= ws.mark_limit) reset_marks(ws);

    merge_indistinguishable<R>(ws, el);
    const std::int32_t end = refile_variables<R>(ws, el);

    // H. Finish the element; an empty one is a root of the assembly tree.
    ws.weight[pivot] = el.pivot_weight;
    ws.list_len[pivot] = end - el.start;
    if (end == el.start) {
        ws.list_start[pivot] = -1;
        ws.mark[pivot] = 0;
    }
    if (elem_count_before != 0) ws.free_pos = static_cast<std::size_t>(end);

    // I. Statistics of the pivot block (dense vertices counted as adjacent).
    return block_stats(static_cast<double>(el.pivot_weight),
                       static_cast<double>(el.elem_degree) + static_cast<double>(ws.dense_count));
}

}  // namespace tovek_ordering_core::quotient_graph::algo::detail
