// Fiduccia-Mattheyses passes over an edge bisection.
//
// The move order is: the unmoved vertex of largest present gain, the smaller vertex on equal
// gains. (Kept as a queue of (gain, vertex) entries, one pushed per gain change and stale ones
// skipped when they surface, the valid entries would be exactly the present (gain, vertex) of
// the unmoved vertices, so the order is the same.) It is kept here as an addressable heap of
// the unmoved vertices, updated in place; or, on a small graph whose gains fit 32 bits (the
// coarsest graphs, which every subgraph's trials refine), as a flat array of keys that a pop
// scans. Gains move by twice an edge weight per change, which can pass the 32-bit range: they
// are kept in 64 bits.

#include "nested_dissection/fm_refine.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "nested_dissection/initial_partition.hpp"

namespace tovek_metis::fm_refine {
namespace {

using graph::saturating_add;

/// A max-heap of vertices ordered by (gain, smaller vertex first), with positions so that a
/// vertex's gain can change in place. An entry is one 128-bit key, the gain above the
/// complement of the vertex, so that the order is one comparison, which the sifts take
/// without a jump (which child is larger follows no pattern); the vertex is read back from the
/// key's low bits. A vertex is in the heap exactly while it is unmoved in the pass.
class MoveQueue {
public:
    explicit MoveQueue(std::size_t n) : position_(n, kAbsent) { heap_.reserve(n); }

    /// Every vertex 0..n-1 in the heap with its gain (built bottom-up).
    void fill(const std::vector<std::int64_t>& gain, std::int32_t n) {
        heap_.resize(static_cast<std::size_t>(n));
        for (std::int32_t v = 0; v < n; ++v) place(static_cast<std::size_t>(v), key(gain[v], v));
        for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i, heap_[i]);
    }
    bool empty() const noexcept { return heap_.empty(); }
    bool contains(std::int32_t v) const noexcept { return position_[v] != kAbsent; }
    std::int32_t pop() {
        const std::int32_t top = vertex(heap_[0]);
        position_[top] = kAbsent;
        const Key last = heap_.back();
        heap_.pop_back();
        if (!heap_.empty()) sift_down(0, last);
        return top;
    }
    /// Sets v's gain and restores the order. Precondition: v is in the heap.
    void update(std::int32_t v, std::int64_t gain) {
        const std::size_t i = position_[v];
        const Key k = key(gain, v);
        if (i > 0 && k > heap_[(i - 1) / 2]) {
            sift_up(i, k);
        } else {
            sift_down(i, k);
        }
    }

private:
    using Key = __int128;
    static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint64_t kLow = std::numeric_limits<std::uint32_t>::max();

    static Key key(std::int64_t gain, std::int32_t v) noexcept {
        return static_cast<Key>(static_cast<unsigned __int128>(static_cast<Key>(gain)) << 64 |
                                (kLow - static_cast<std::uint64_t>(v)));
    }
    static std::int32_t vertex(Key k) noexcept {
        return static_cast<std::int32_t>(kLow - static_cast<std::uint64_t>(k));
    }
    void place(std::size_t i, Key k) {
        heap_[i] = k;
        position_[vertex(k)] = static_cast<std::uint32_t>(i);
    }
    /// Puts k at slot i (vacant) or above it.
    void sift_up(std::size_t i, Key k) {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(k > heap_[parent])) break;
            place(i, heap_[parent]);
            i = parent;
        }
        place(i, k);
    }
    /// Puts k at slot i (vacant) or below it.
    void sift_down(std::size_t i, Key k) {
        const std::size_t size = heap_.size();
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= size) break;
            if (child + 1 < size)
                child += static_cast<std::size_t>(heap_[child + 1] > heap_[child]);
            if (!(heap_[child] > k)) break;
            place(i, heap_[child]);
            i = child;
        }
        place(i, k);
    }

    std::vector<Key> heap_;
    std::vector<std::uint32_t> position_;
};

/// The same order over a small graph whose gains fit 32 bits: one 64-bit key per vertex, the
/// gain above the complement of the vertex, and the least key for a moved vertex. A pop scans
/// all keys for the largest; an update is one store. Over the coarsest graphs (about a hundred
/// vertices) the scan, free of jumps, costs less than the heap's sifts, whose every step is a
/// jump on an order that follows no pattern.
class ScanQueue {
public:
    /// The largest graph kept in this form.
    static constexpr std::int32_t kMaxVertices = 256;

    explicit ScanQueue(std::size_t n) : key_(n) {}

    void fill(const std::vector<std::int64_t>& gain, std::int32_t n) {
        for (std::int32_t v = 0; v < n; ++v) key_[v] = key(gain[v], v);
        left_ = n;
    }
    bool empty() const noexcept { return left_ == 0; }
    std::int32_t pop() {
        // Four running maxima, so that the selections do not wait on one another.
        const std::size_t n = key_.size();
        std::int64_t m[4] = {kMoved, kMoved, kMoved, kMoved};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (std::size_t j = 0; j < 4; ++j) m[j] = std::max(m[j], key_[i + j]);
        }
        for (; i < n; ++i) m[0] = std::max(m[0], key_[i]);
        const std::int64_t top = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
        const std::int32_t v = vertex(top);
        key_[v] = kMoved;
        --left_;
        return v;
    }
    /// Sets v's gain if v is unmoved, by a selection.
    void update_if_unmoved(std::int32_t v, std::int64_t gain) {
        // All ones for a moved vertex: a mask, since a selection here compiles to a jump.
        const std::int64_t moved = -static_cast<std::int64_t>(key_[v] == kMoved);
        key_[v] = (kMoved & moved) | (key(gain, v) & ~moved);
    }

private:
    static constexpr std::int64_t kMoved = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t kLow = std::numeric_limits<std::uint32_t>::max();

    // gain · 2^32 + (2^32 - 1 - v): above kMoved for every gain of 32 bits.
    static std::int64_t key(std::int64_t gain, std::int32_t v) noexcept {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(gain) << 32) | (kLow - v);
    }
    static std::int32_t vertex(std::int64_t k) noexcept {
        return static_cast<std::int32_t>(kLow - (k & kLow));
    }

    std::vector<std::int64_t> key_;
    std::int32_t left_ = 0;
};

/// The passes from cut `cut0` with the queue form `Queue`; returns the final cut.
template <class Queue>
std::int64_t run_passes(const Graph& g, std::vector<std::uint8_t>& labels, std::uint32_t passes,
                        std::int64_t maxside, std::int64_t total, bool narrow,
                        std::int64_t cut0) {
    const auto n = static_cast<std::size_t>(g.n);
    const auto balanced = [&](std::int64_t w0, std::int64_t w1) {
        return w0 <= maxside && w1 <= maxside;
    };
    std::vector<std::int64_t> gain(n);
    std::vector<std::int32_t> moved_list;
    moved_list.reserve(n);
    Queue queue(n);
    std::int64_t cut = cut0;
    std::int64_t result = cut;
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        // 1. Fresh gains; every vertex queued.
        std::int64_t w0 = 0;
        for (std::int32_t v = 0; v < g.n; ++v) {
            const auto nbrs = g.neighbours(v);
            const auto wts = g.weights_of(v);
            if (narrow) {
                // No partial sum can leave the 32-bit range: plain sums, without branches.
                std::int64_t external = 0;
                std::int64_t all = 0;
                for (std::size_t k = 0; k < nbrs.size(); ++k) {
                    const std::int64_t mask =
                        -static_cast<std::int64_t>(labels[nbrs[k]] != labels[v]);
                    external += wts[k] & mask;
                    all += wts[k];
                }
                gain[v] = 2 * external - all;
            } else {
                std::int32_t external = 0;
                std::int32_t internal = 0;
                for (std::size_t k = 0; k < nbrs.size(); ++k) {
                    if (labels[nbrs[k]] != labels[v]) {
                        external = saturating_add(external, wts[k]);
                    } else {
                        internal = saturating_add(internal, wts[k]);
                    }
                }
                gain[v] = std::int64_t{external} - internal;
            }
            // Side 0's weight under a mask: the labels of the coarsest graph follow no order.
            w0 += g.vertex_weights[v] & -static_cast<std::int32_t>(labels[v] == 0);
        }
        queue.fill(gain, g.n);
        moved_list.clear();

        // 2. The pass starts from the current cut.
        std::int64_t w1 = total - w0;
        std::int64_t current = cut;
        std::int64_t best = cut;
        bool have_best = balanced(w0, w1);
        std::size_t best_length = 0;
        std::uint32_t idle = 0;

        // 3. Move loop.
        while (!queue.empty()) {
            const std::int32_t v = queue.pop();

            const std::uint8_t left = labels[v];
            const std::int32_t wv = g.vertex_weights[v];
            // v's weight leaves side `left` for the other, without a jump on the side.
            const std::int64_t to_w0 = left == 0 ? -std::int64_t{wv} : std::int64_t{wv};
            w0 += to_w0;
            w1 -= to_w0;
            labels[v] = static_cast<std::uint8_t>(1 - left);
            moved_list.push_back(v);

            // An edge to the side v left was internal for u and is now external: u's gain
            // grows by twice its weight; an edge to v's new side does the opposite.
            const auto nbrs = g.neighbours(v);
            const auto wts = g.weights_of(v);
            const std::int64_t gain_v = gain[v];
            for (std::size_t k = 0; k < nbrs.size(); ++k) {
                const std::int32_t u = nbrs[k];
                const std::int64_t twice = 2 * std::int64_t{wts[k]};
                if constexpr (std::is_same_v<Queue, ScanQueue>) {
                    // Without a jump: a moved vertex's gain is no longer read in this pass, and
                    // its key stays the least. The sign is a mask (all ones when u is on v's
                    // new side): which side u is on follows no pattern.
                    const std::int64_t other = -static_cast<std::int64_t>(labels[u] != left);
                    gain[u] += (twice ^ other) - other;
                    queue.update_if_unmoved(u, gain[u]);
                } else {
                    if (!queue.contains(u)) continue;  // moved in this pass
                    gain[u] += labels[u] == left ? twice : -twice;
                    queue.update(u, gain[u]);
                }
            }
            current -= gain_v;

            if (balanced(w0, w1) && (!have_best || current < best)) {
                best = current;
                best_length = moved_list.size();
                have_best = true;
                idle = 0;
            } else if (++idle > 49) {
                break;
            }
        }

        // 4. Undo the moves after the best balanced state; without one, all moves stay.
        std::int64_t pass_result = current;
        if (have_best) {
            for (std::size_t i = best_length; i < moved_list.size(); ++i) {
                labels[moved_list[i]] ^= 1;
            }
            pass_result = best;
        }
        result = pass_result;
        // 5. A pass that ends where it began ends the refinement.
        if (pass_result == cut) break;
        cut = pass_result;
    }
    return result;
}

}  // namespace

std::int32_t refine_bisection(const Graph& g, std::vector<std::uint8_t>& labels,
                              std::uint32_t passes, double imbalance) {
    const std::int32_t cut0 = initial_partition::cut_size(g, labels);
    if (g.n < 2 || passes == 0) return cut0;
    const std::int64_t total = g.total_weight();
    const std::int64_t maxside =
        graph::saturating_i64(std::ceil(static_cast<double>(total) * (imbalance + 1.0) * 0.5));

    // Whether every vertex's summed edge weight magnitude fits in 32 bits: then the saturating
    // sums of the gains never saturate and are plain sums.
    bool narrow = true;
    for (std::int32_t v = 0; v < g.n && narrow; ++v) {
        std::int64_t sum = 0;
        for (const std::int32_t w : g.weights_of(v)) sum += w < 0 ? -std::int64_t{w} : w;
        narrow = sum <= std::numeric_limits<std::int32_t>::max();
    }
    const std::int64_t result =
        narrow && g.n <= ScanQueue::kMaxVertices
            ? run_passes<ScanQueue>(g, labels, passes, maxside, total, narrow, cut0)
            : run_passes<MoveQueue>(g, labels, passes, maxside, total, narrow, cut0);
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::clamp(result, kMin, kMax));
}

}  // namespace tovek_metis::fm_refine
