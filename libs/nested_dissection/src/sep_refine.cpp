// Separator refinement by side passes with an undo log, and separator balancing.
//
// A side pass toward side s takes the separator vertex of largest gain, moves it into s and
// pulls its neighbours on the other side into the separator; the neighbours' and their
// separator neighbours' gains are computed or raised in place. Moves are logged as (vertex,
// old label); the pass keeps the moves up to its lightest separator (the checkpoint) and
// undoes the rest, latest first. Every label change goes through `apply_move` or the undo,
// which keep W0, W1 and W2 in step with the labels.

#include "nested_dissection/sep_refine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "check.hpp"

namespace tovek_metis::sep_refine {
namespace {

using Weights = std::array<std::int64_t, 3>;  // W0, W1, W2

struct Transition {
    std::uint32_t vertex;
    std::uint8_t old_label;
};

/// The bounds of every gain weight(v) - far(v, t) of the graph: between
/// -(largest degree) · (largest vertex weight) and the largest vertex weight.
std::pair<std::int64_t, std::int64_t> gain_bounds(const Graph& g) {
    std::int64_t max_weight = 0;
    std::int64_t max_degree = 0;
    for (std::int32_t v = 0; v < g.n; ++v) {
        max_weight = std::max<std::int64_t>(max_weight, g.vertex_weights[v]);
        max_degree = std::max<std::int64_t>(max_degree, g.degree(v));
    }
    return {-max_degree * max_weight, max_weight};
}

/// The scratch of one refinement or balancing call.
struct Workspace {
    explicit Workspace(const Graph& g) : Workspace(g, gain_bounds(g)) {}
    Workspace(const Graph& g, std::pair<std::int64_t, std::int64_t> bounds)
        : gains(static_cast<std::size_t>(g.n), bounds.first, bounds.second) {}
    GainHeap gains;
    std::vector<Transition> log;
    std::vector<std::int32_t> candidates;
};

Weights label_weights(const Graph& g, const std::vector<std::uint8_t>& labels) {
    Weights w{0, 0, 0};
    for (std::int32_t v = 0; v < g.n; ++v) w[labels[v]] += g.vertex_weights[v];
    return w;
}

/// Moves separator vertex v into side s and returns the change of W2:
/// -weight(v) + the weights of v's neighbours on side t = 1 - s, which enter the separator.
/// A new separator vertex g gets key weight(g) - far(g, t); a separator neighbour o of g
/// already in the heap no longer counts g in far(o, t), so its key grows by weight(g).
std::int64_t apply_move(const Graph& g, std::vector<std::uint8_t>& labels, Weights& w,
                        Workspace& ws, std::int32_t v, std::uint8_t s) {
    const auto t = static_cast<std::uint8_t>(1 - s);
    const std::int32_t wv = g.vertex_weights[v];
    ws.log.push_back({static_cast<std::uint32_t>(v), 2});
    w[2] -= wv;
    w[s] += wv;
    labels[v] = s;
    std::int64_t delta = -std::int64_t{wv};
    for (const std::int32_t x : g.neighbours(v)) {
        if (labels[x] != t) continue;
        const std::int32_t wx = g.vertex_weights[x];
        ws.log.push_back({static_cast<std::uint32_t>(x), t});
        w[t] -= wx;
        labels[x] = 2;
        w[2] += wx;
        delta += wx;
        TOVEK_ND_CHECK(!ws.gains.contains(x), "a side vertex is in the separator heap");
        ws.gains.push(x, wx - far_weight(g, labels, x, t));
        for (const std::int32_t o : g.neighbours(x)) {
            if (o == x || labels[o] != 2) continue;
            if (!ws.gains.contains(o)) {
                ws.gains.push(o, g.vertex_weights[o] - far_weight(g, labels, o, t));
            } else {
                ws.gains.raise(o, wx);
            }
        }
    }
    return delta;
}

/// The heap holds every separator vertex with its gain toward s, pushed in an order shuffled
/// by the generator (ascending order before the shuffle), so that among equal gains the
/// vertex pushed later comes out first.
void seed_heap(const Graph& g, const std::vector<std::uint8_t>& labels, Workspace& ws,
               rng::Rng& rng, std::uint8_t s) {
    ws.gains.clear();
    ws.candidates.clear();
    for (std::int32_t v = 0; v < g.n; ++v) {
        if (labels[v] == 2) ws.candidates.push_back(v);
    }
    if (ws.candidates.size() >= 2) rng.shuffle(ws.candidates);
    const auto t = static_cast<std::uint8_t>(1 - s);
    for (const std::int32_t v : ws.candidates) {
        ws.gains.push_unordered(v, g.vertex_weights[v] - far_weight(g, labels, v, t));
    }
    ws.gains.restore();
}

/// One pass of moves into side s; returns the lightest W2 reached, with the labels in that
/// state. A run starts at each new best: bound = max(best, 1) · overshoot; the pass ends when
/// the heap is empty, after more than `move_limit` moves without a new best, or when the
/// separator exceeds the best by more than the bound.
std::int64_t side_pass(const Graph& g, std::vector<std::uint8_t>& labels, std::uint8_t s,
                       std::int64_t maxside, std::uint64_t move_limit, double overshoot,
                       rng::Rng& rng, Workspace& ws) {
    Weights w = label_weights(g, labels);
    seed_heap(g, labels, ws, rng, s);
    ws.log.clear();
    std::size_t checkpoint = 0;
    std::int64_t current = w[2];
    std::int64_t best = current;
    double bound = static_cast<double>(std::max<std::int64_t>(best, 1)) * overshoot;
    std::uint64_t idle = 0;
    while (!ws.gains.empty()) {
        const std::int32_t v = ws.gains.take_top();
        if (w[s] + g.vertex_weights[v] > maxside) continue;  // would overfill side s
        current += apply_move(g, labels, w, ws, v, s);
        if (current < best) {
            checkpoint = ws.log.size();
            best = current;
            bound = static_cast<double>(std::max<std::int64_t>(best, 1)) * overshoot;
            idle = 0;
            continue;
        }
        ++idle;
        if (idle > move_limit || static_cast<double>(current - best) > bound) break;
    }
    // Undo back to the checkpoint, latest first.
    for (std::size_t i = ws.log.size(); i > checkpoint; --i) {
        const Transition tr = ws.log[i - 1];
        const std::int32_t wv = g.vertex_weights[tr.vertex];
        w[labels[tr.vertex]] -= wv;
        w[tr.old_label] += wv;
        labels[tr.vertex] = tr.old_label;
    }
    return best;
}

}  // namespace

GainHeap::GainHeap(std::size_t n) : position_(n, kAbsent) { heap_.reserve(n); }

GainHeap::GainHeap(std::size_t n, std::int64_t key_min, std::int64_t key_max)
    : position_(n, kAbsent) {
    if (key_max >= key_min && key_max - key_min < kMaxListRange) {
        lists_ = true;
        key_min_ = key_min;
        head_.assign(static_cast<std::size_t>(key_max - key_min) + 1, -1);
        next_.assign(n, -1);
        prev_.assign(n, -1);
        key_.assign(n, 0);
    } else {
        heap_.reserve(n);
    }
}

std::size_t GainHeap::bucket_of(std::int64_t key) const {
    TOVEK_ND_CHECK(key >= key_min_ && key - key_min_ < static_cast<std::int64_t>(head_.size()),
                   "a gain outside the bounds of its queue");
    return static_cast<std::size_t>(key - key_min_);
}

// Puts v at the head of `bucket`: it carries the newest stamp.
void GainHeap::link(std::int32_t v, std::size_t bucket) {
    const std::int32_t old = head_[bucket];
    next_[v] = old;
    prev_[v] = -1;
    if (old != -1) prev_[old] = v;
    head_[bucket] = v;
    if (bucket > top_ || size_ == 0) top_ = bucket;
}

void GainHeap::unlink(std::int32_t v) {
    if (prev_[v] != -1) {
        next_[prev_[v]] = next_[v];
    } else {
        head_[bucket_of(key_[v])] = next_[v];
    }
    if (next_[v] != -1) prev_[next_[v]] = prev_[v];
}

void GainHeap::push(std::int32_t v, std::int64_t key) {
    if (lists_) {
        counter_ += 1;
        key_[v] = key;
        link(v, bucket_of(key));
        position_[v] = 0;
        size_ += 1;
        return;
    }
    push_unordered(v, key);
    sift_up(heap_.size() - 1);
}

void GainHeap::push_unordered(std::int32_t v, std::int64_t key) {
    if (lists_) {
        push(v, key);
        return;
    }
    counter_ += 1;
    position_[v] = static_cast<std::uint32_t>(heap_.size());
    heap_.push_back(Node{key, counter_, v});
    size_ += 1;
}

void GainHeap::restore() {
    for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
}

void GainHeap::raise(std::int32_t v, std::int64_t delta) {
    counter_ += 1;
    if (lists_) {
        unlink(v);
        key_[v] += delta;
        link(v, bucket_of(key_[v]));
        return;
    }
    const std::size_t i = position_[v];
    heap_[i].key += delta;
    heap_[i].stamp = counter_;
    sift_up(i);
}

std::int32_t GainHeap::take_top() {
    size_ -= 1;
    if (lists_) {
        while (head_[top_] == -1) --top_;  // a non-empty bucket exists at or below top_
        const std::int32_t v = head_[top_];
        unlink(v);
        position_[v] = kAbsent;
        return v;
    }
    const std::int32_t top = heap_[0].vertex;
    position_[top] = kAbsent;
    const Node last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
        place(0, last);
        sift_down(0);
    }
    return top;
}

void GainHeap::clear() {
    if (lists_) {
        for (std::int32_t& h : head_) {
            for (std::int32_t v = h; v != -1; v = next_[v]) position_[v] = kAbsent;
            h = -1;
        }
    } else {
        for (const Node& node : heap_) position_[node.vertex] = kAbsent;
        heap_.clear();
    }
    size_ = 0;
    top_ = 0;
}

void GainHeap::sift_up(std::size_t i) {
    const Node node = heap_[i];
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!above(node, heap_[parent])) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, node);
}

void GainHeap::sift_down(std::size_t i) {
    const std::size_t size = heap_.size();
    const Node node = heap_[i];
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= size) break;
        if (child + 1 < size && above(heap_[child + 1], heap_[child])) ++child;
        if (!above(heap_[child], node)) break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, node);
}

std::int64_t far_weight(const Graph& g, const std::vector<std::uint8_t>& labels, std::int32_t v,
                        std::uint8_t t) {
    std::int64_t sum = 0;
    for (const std::int32_t u : g.neighbours(v)) {
        if (labels[u] == t) sum += g.vertex_weights[u];
    }
    return sum;
}

std::int64_t refine_node_separator(const Graph& g, std::vector<std::uint8_t>& labels,
                                   const NdOptions& options, rng::Rng& rng) {
    Weights w = label_weights(g, labels);
    if (g.n == 0 || w[2] == 0) return 0;
    const std::int64_t maxside = graph::saturating_i64(std::ceil(
        static_cast<double>(w[0] + w[1] + w[2]) * (options.nd_max_imbalance + 1.0) * 0.5));
    Workspace ws(g);
    if (options.nd_fm_passes == 0) return w[2];
    std::int64_t best = w[2];
    for (std::uint32_t pass = 0; pass < options.nd_fm_passes; ++pass) {
        w = label_weights(g, labels);
        const std::uint8_t first = w[0] > w[1] ? 1 : 0;  // the lighter side, 0 on a tie
        const std::int64_t r1 = side_pass(g, labels, first, maxside, options.nd_move_limit,
                                          options.nd_max_overshoot, rng, ws);
        const std::int64_t r2 =
            side_pass(g, labels, static_cast<std::uint8_t>(1 - first), maxside,
                      options.nd_move_limit, options.nd_max_overshoot, rng, ws);
        const std::int64_t r = std::min(r1, r2);
        if (r >= best) return r;
        best = r;
    }
    return best;
}

void balance_node_separator(const Graph& g, std::vector<std::uint8_t>& labels, rng::Rng& rng,
                            double imbalance) {
    Weights w = label_weights(g, labels);
    const std::int64_t tol = std::max<std::int64_t>(
        1, graph::saturating_i64(std::ceil(imbalance * static_cast<double>(w[0] + w[1]) * 0.5)));
    if (std::llabs(w[0] - w[1]) <= tol) return;
    Workspace ws(g);
    const std::uint8_t s = w[0] >= w[1] ? 1 : 0;  // the lighter side
    const auto h = static_cast<std::uint8_t>(1 - s);
    seed_heap(g, labels, ws, rng, s);
    while (!ws.gains.empty()) {
        const std::int32_t v = ws.gains.take_top();
        if (w[h] < w[s] + g.vertex_weights[v]) continue;  // would make s the heavier side
        (void)apply_move(g, labels, w, ws, v, s);  // balancing keeps every move
        if (std::llabs(w[0] - w[1]) <= tol) return;
    }
}

}  // namespace tovek_metis::sep_refine
