#pragma once
// Refinement and balancing of a vertex separator.
//
// Labels are 0 and 1 for the two sides and 2 for the separator; W0, W1, W2 are the summed
// vertex weights of each label (64 bits). Moving a separator vertex v into side s takes it
// out of the separator and pulls its neighbours on side t = 1 - s into it; its gain is
// weight(v) - far(v, t), far(v, t) the summed weight of v's neighbours labelled t.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "nested_dissection/graph.hpp"
#include "nested_dissection/options.hpp"
#include "nested_dissection/rng.hpp"

namespace tovek_metis::sep_refine {

using graph::Graph;

/// An addressable max-priority queue of vertices keyed by gain. On equal keys the more
/// recently set key comes first (a larger stamp, from a counter that every key setting
/// advances), so among equal gains the last pushed or raised vertex is taken first. Keys and
/// stamps together order the vertices totally, so the sequence of tops does not depend on how
/// the queue is kept. A raised key is fixed in place.
///
/// Kept as a binary heap of (key, stamp) nodes, or, when the caller bounds the keys to a
/// short range, as one list per key value with the most recently set vertex at its head
/// (every setting takes the newest stamp, so each list stays in descending stamp order) and
/// O(1) operations. `reset` reuses the storage for another graph, so that the calls on every
/// level of one subgraph's separator allocate once.
class GainHeap {
public:
    /// A queue for vertices 0..n-1 with keys anywhere in the 64-bit range.
    explicit GainHeap(std::size_t n);
    /// A queue whose keys all lie in key_min .. key_max (a broken bound is an internal fault).
    GainHeap(std::size_t n, std::int64_t key_min, std::int64_t key_max);

    /// Empties the queue and makes it ready for vertices 0..n-1 with keys in key_min ..
    /// key_max (kept as lists when that range is short, else as a heap). Storage grows only;
    /// cost O(n) only where it grows, else O(range).
    void reset(std::size_t n, std::int64_t key_min, std::int64_t key_max);

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    bool contains(std::int32_t v) const noexcept {
        return lists_ ? links_[v].bucket >= 0 : position_[v] != kAbsent;
    }

    /// counter += 1; v enters with this key and stamp = counter. Precondition: v is not in
    /// the queue.
    void push(std::int32_t v, std::int64_t key) {
        if (lists_) {
            counter_ += 1;
            link(v, bucket_of(key));
            size_ += 1;
            return;
        }
        push_unordered(v, key);
        sift_up(heap_.size() - 1);
    }
    /// As `push` for a batch: each call stamps like `push`, and `restore` must follow the
    /// batch before any other operation (one linear pass instead of a sift per vertex).
    void push_unordered(std::int32_t v, std::int64_t key);
    void restore();
    /// v's key += delta (delta >= 0) with a fresh stamp. Precondition: v is in the queue.
    void raise(std::int32_t v, std::int64_t delta) {
        counter_ += 1;
        if (lists_) {
            const std::int32_t bucket = links_[v].bucket;
            unlink(v);
            link(v, bucket_of(key_min_ + bucket + delta));
            return;
        }
        raise_in_heap(v, delta);
    }
    /// Removes and returns the top vertex. Precondition: not empty.
    std::int32_t take_top() {
        size_ -= 1;
        if (lists_) {
            while (head_[top_] == -1) --top_;  // a non-empty bucket exists at or below top_
            const std::int32_t v = head_[top_];
            unlink(v);
            links_[v].bucket = -1;
            return v;
        }
        return take_top_of_heap();
    }
    /// Removes every vertex. The counter keeps running.
    void clear();

    /// The widest key range kept as lists.
    static constexpr std::int64_t kMaxListRange = 4096;

private:
    static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

    struct Node {
        std::int64_t key;
        std::uint64_t stamp;
        std::int32_t vertex;
    };
    /// A vertex of the list form: its neighbours in its bucket's list and its bucket (its key
    /// minus key_min), -1 while it is not in the queue. One record, so an operation on a vertex
    /// touches one cache line.
    struct Link {
        std::int32_t next = -1;
        std::int32_t prev = -1;
        std::int32_t bucket = -1;
    };
    static bool above(const Node& a, const Node& b) noexcept {
        return a.key > b.key || (a.key == b.key && a.stamp > b.stamp);
    }
    void place(std::size_t i, const Node& node) noexcept {
        heap_[i] = node;
        position_[node.vertex] = static_cast<std::uint32_t>(i);
    }
    void sift_up(std::size_t i);
    void sift_down(std::size_t i);
    void raise_in_heap(std::int32_t v, std::int64_t delta);
    std::int32_t take_top_of_heap();
    std::int32_t bucket_of(std::int64_t key) const {
        if (key < key_min_ || key - key_min_ >= static_cast<std::int64_t>(head_.size()))
            broken_bound();
        return static_cast<std::int32_t>(key - key_min_);
    }
    [[noreturn]] static void broken_bound();
    // Whether a bucket is empty, or a vertex heads or ends its list, follows no pattern: the
    // links are written without jumps, a missing neighbour's write landing on v's own record,
    // which is written after it (link) or no longer read (unlink).
    static std::int32_t pick(bool c, std::int32_t a, std::int32_t b) noexcept {
        const std::int32_t mask = -static_cast<std::int32_t>(c);
        return (a & mask) | (b & ~mask);
    }
    // Puts v at the head of its bucket: it carries the newest stamp.
    void link(std::int32_t v, std::int32_t bucket) {
        const std::int32_t old = head_[bucket];
        links_[pick(old != -1, old, v)].prev = v;
        links_[v] = Link{old, -1, bucket};
        head_[bucket] = v;
        const auto b = static_cast<std::size_t>(bucket);
        top_ = (b > top_) | (size_ == 0) ? b : top_;
    }
    void unlink(std::int32_t v) {
        const Link l = links_[v];
        // The predecessor's next link, or the bucket's head when v leads its list.
        std::int32_t* const before =
            l.prev != -1 ? &links_[pick(l.prev != -1, l.prev, v)].next : &head_[l.bucket];
        *before = l.next;
        links_[pick(l.next != -1, l.next, v)].prev = l.prev;
    }

    bool lists_ = false;
    std::size_t size_ = 0;
    std::uint64_t counter_ = 0;
    // Heap form: index of each vertex in heap_, kAbsent outside.
    std::vector<std::uint32_t> position_;
    std::vector<Node> heap_;
    // List form: bucket b holds key key_min_ + b; top_ is at or above the highest non-empty.
    std::int64_t key_min_ = 0;
    std::vector<std::int32_t> head_;
    std::vector<Link> links_;
    std::size_t top_ = 0;
};

/// The working storage of separator refinement and balancing: the gain queue, the move log and
/// the seeding list, with room for the vertices of the largest graph it has served. One
/// workspace serves any number of calls one after the other (the levels of one subgraph's
/// separator), each starting from an empty queue and log.
class Workspace {
public:
    Workspace() : gains_(0) {}

    /// Ready for a call on `g`: the queue empty and kept as lists when g's gains span a short
    /// range; notes whether every vertex weighs 1. O(n) for the bounds of the gains.
    void prepare(const Graph& g);

    GainHeap& gains() noexcept { return gains_; }
    bool unit_weights() const noexcept { return unit_; }
    /// Scratch list `i` (0 or 1) with room for the largest degree of the prepared graph.
    std::int32_t* scratch(int i) noexcept { return scratch_[i].data(); }

    /// One label change of the current side pass: the vertex and its label before.
    struct Transition {
        std::uint32_t vertex;
        std::uint8_t old_label;
    };
    std::vector<Transition> log;
    std::vector<std::int32_t> candidates;
    /// When not empty, the index each vertex has in the graph the caller numbers it by (a
    /// renumbered copy's vertices keep the seeding order of the original): the separator
    /// vertices are seeded in ascending order of it instead of their own.
    std::span<const std::int32_t> seed_rank;

private:
    GainHeap gains_;
    std::vector<std::int32_t> scratch_[2];
    bool unit_ = false;
};

/// far(v, t): the summed weight of v's neighbours labelled t.
[[nodiscard]] std::int64_t far_weight(const Graph& g, const std::vector<std::uint8_t>& labels,
                                      std::int32_t v, std::uint8_t t);

/// Improves the separator by passes of moves toward each side, the lighter side first, each
/// pass keeping its moves only up to its lightest separator. A move that would push a side
/// above maxside = ceil((W0 + W1 + W2) · (nd_max_imbalance + 1) / 2) is skipped. A side pass
/// ends when no candidate is left, after more than `nd_move_limit` moves without a lighter
/// separator, or when the separator outgrows its best weight by more than
/// max(best, 1) · `nd_max_overshoot`. Refinement ends after `nd_fm_passes` passes or at the
/// first pass that does not make the separator lighter. The generator only shuffles the order
/// in which the candidates are seeded. Returns the final W2 (0 at once for an empty graph or
/// separator). Never fails.
std::int64_t refine_node_separator(const Graph& g, std::vector<std::uint8_t>& labels,
                                   const NdOptions& options, rng::Rng& rng);
/// The same in a workspace reused from earlier calls.
std::int64_t refine_node_separator(const Graph& g, std::vector<std::uint8_t>& labels,
                                   const NdOptions& options, rng::Rng& rng, Workspace& ws);

/// Moves separator vertices into the lighter side, most favourable gain first, while that side
/// stays no heavier than the other, until |W0 - W1| <= max(1, ceil(imbalance · (W0 + W1) / 2))
/// or no vertex can move. Keeps every move (the separator may grow). Never fails.
void balance_node_separator(const Graph& g, std::vector<std::uint8_t>& labels, rng::Rng& rng,
                            double imbalance);
/// The same in a workspace reused from earlier calls.
void balance_node_separator(const Graph& g, std::vector<std::uint8_t>& labels, rng::Rng& rng,
                            double imbalance, Workspace& ws);

}  // namespace tovek_metis::sep_refine
