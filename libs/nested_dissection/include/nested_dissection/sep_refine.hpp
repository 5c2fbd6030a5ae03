#pragma once
// Refinement and balancing of a vertex separator.
//
// Labels are 0 and 1 for the two sides and 2 for the separator; W0, W1, W2 are the summed
// vertex weights of each label (64 bits). Moving a separator vertex v into side s takes it
// out of the separator and pulls its neighbours on side t = 1 - s into it; its gain is
// weight(v) - far(v, t), far(v, t) the summed weight of v's neighbours labelled t.

#include <cstdint>
#include <limits>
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
/// O(1) operations.
class GainHeap {
public:
    /// A queue for vertices 0..n-1 with keys anywhere in the 64-bit range.
    explicit GainHeap(std::size_t n);
    /// A queue whose keys all lie in key_min .. key_max (a broken bound is an internal fault).
    GainHeap(std::size_t n, std::int64_t key_min, std::int64_t key_max);

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    bool contains(std::int32_t v) const noexcept { return position_[v] != kAbsent; }

    /// counter += 1; v enters with this key and stamp = counter. Precondition: v is not in
    /// the queue.
    void push(std::int32_t v, std::int64_t key);
    /// As `push` for a batch: each call stamps like `push`, and `restore` must follow the
    /// batch before any other operation (one linear pass instead of a sift per vertex).
    void push_unordered(std::int32_t v, std::int64_t key);
    void restore();
    /// v's key += delta (delta >= 0) with a fresh stamp. Precondition: v is in the queue.
    void raise(std::int32_t v, std::int64_t delta);
    /// Removes and returns the top vertex. Precondition: not empty.
    std::int32_t take_top();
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
    static bool above(const Node& a, const Node& b) noexcept {
        return a.key > b.key || (a.key == b.key && a.stamp > b.stamp);
    }
    void place(std::size_t i, const Node& node) noexcept {
        heap_[i] = node;
        position_[node.vertex] = static_cast<std::uint32_t>(i);
    }
    void sift_up(std::size_t i);
    void sift_down(std::size_t i);
    std::size_t bucket_of(std::int64_t key) const;
    void link(std::int32_t v, std::size_t bucket);
    void unlink(std::int32_t v);

    bool lists_ = false;
    std::size_t size_ = 0;
    std::uint64_t counter_ = 0;
    std::vector<std::uint32_t> position_;  // heap: index in heap_; lists: 0; kAbsent outside
    // Heap form.
    std::vector<Node> heap_;
    // List form: bucket b holds key key_min_ + b; top_ is at or above the highest non-empty.
    std::int64_t key_min_ = 0;
    std::vector<std::int32_t> head_;
    std::vector<std::int32_t> next_;
    std::vector<std::int32_t> prev_;
    std::vector<std::int64_t> key_;
    std::size_t top_ = 0;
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

/// Moves separator vertices into the lighter side, most favourable gain first, while that side
/// stays no heavier than the other, until |W0 - W1| <= max(1, ceil(imbalance · (W0 + W1) / 2))
/// or no vertex can move. Keeps every move (the separator may grow). Never fails.
void balance_node_separator(const Graph& g, std::vector<std::uint8_t>& labels, rng::Rng& rng,
                            double imbalance);

}  // namespace tovek_metis::sep_refine
