// Separator refinement by side passes with an undo log, and separator balancing.
//
// A side pass toward side s takes the separator vertex of largest gain, moves it into s and
// pulls its neighbours on the other side into the separator; the neighbours' and their
// separator neighbours' gains are computed or raised in place. Moves are logged as (vertex,
// old label); the pass keeps the moves up to its lightest separator (the checkpoint) and
// undoes the rest, latest first. Every label change goes through `apply_move` or the undo,
// which keep W0, W1 and W2 in step with the labels.
//
// Cost: a pass sweeps the separator across its side until the side is full or the separator
// has grown too heavy, so the moves dominate the whole dissection. Each move reads the labels
// of the neighbours of the neighbours it pulls in: those reads are kept free of branches and of
// vertex weights when every vertex weighs 1 (the graphs of unweighted patterns at their own
// level), and the raw arrays are read through local pointers, since a store to the byte
// labels could otherwise alias every other array and force it to be reloaded.

#include "nested_dissection/sep_refine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "check.hpp"

namespace tovek_metis::sep_refine {
namespace {

using Weights = std::array<std::int64_t, 3>;  // W0, W1, W2

/// The read-only arrays of a graph, by raw pointer.
struct View {
    explicit View(const Graph& g)
        : offsets(g.offsets.data()), targets(g.targets.data()), weights(g.vertex_weights.data()) {}
    const std::int32_t* offsets;
    const std::int32_t* targets;
    const std::int32_t* weights;
};

template <bool Unit>
std::int32_t weight_of(const View& g, std::int32_t v) noexcept {
    if constexpr (Unit) {
        return 1;
    } else {
        return g.weights[v];
    }
}

/// far(v, t) without branches: every neighbour's label is read, its weight added or not.
template <bool Unit>
std::int64_t far_of(const View& g, const std::uint8_t* labels, std::int32_t v, std::uint8_t t) {
    std::int64_t sum = 0;
    const std::int32_t end = g.offsets[v + 1];
    for (std::int32_t k = g.offsets[v]; k < end; ++k) {
        const std::int32_t u = g.targets[k];
        if constexpr (Unit) {
            sum += labels[u] == t;
        } else {
            // All ones when u is on side t, else zero: a mask, not a branch.
            const std::int32_t mask = -static_cast<std::int32_t>(labels[u] == t);
            sum += g.weights[u] & mask;
        }
    }
    return sum;
}

Weights label_weights(const Graph& g, const std::vector<std::uint8_t>& labels) {
    Weights w{0, 0, 0};
    for (std::int32_t v = 0; v < g.n; ++v) w[labels[v]] += g.vertex_weights[v];
    return w;
}

/// Moves separator vertex v into side s and returns the change of W2:
/// -weight(v) + the weights of v's neighbours on side t = 1 - s, which enter the separator.
/// A new separator vertex x gets key weight(x) - far(x, t); a separator neighbour o of x
/// already in the heap no longer counts x in far(o, t), so its key grows by weight(x).
template <bool Unit>
std::int64_t apply_move(const View& g, std::uint8_t* labels, Weights& w, Workspace& ws,
                        std::int32_t v, std::uint8_t s) {
    const auto t = static_cast<std::uint8_t>(1 - s);
    GainHeap& gains = ws.gains();
    const std::int32_t wv = weight_of<Unit>(g, v);
    ws.log.push_back({static_cast<std::uint32_t>(v), 2});
    w[2] -= wv;
    w[s] += wv;
    labels[v] = s;
    std::int64_t delta = -std::int64_t{wv};
    // The neighbours on side t, gathered without branches (all labels read at once); each is
    // checked again when its turn comes, which keeps a repeated neighbour from counting twice.
    std::int32_t* const pulled = ws.scratch(0);
    std::int32_t n_pulled = 0;
    const std::int32_t v_begin = g.offsets[v];
    const std::int32_t v_end = g.offsets[v + 1];
    for (std::int32_t k = v_begin; k < v_end; ++k) {
        const std::int32_t x = g.targets[k];
        pulled[n_pulled] = x;
        n_pulled += labels[x] == t;
    }
    std::int32_t* const around = ws.scratch(1);
    for (std::int32_t i = 0; i < n_pulled; ++i) {
        const std::int32_t x = pulled[i];
        if (labels[x] != t) continue;
        const std::int32_t wx = weight_of<Unit>(g, x);
        ws.log.push_back({static_cast<std::uint32_t>(x), t});
        w[t] -= wx;
        labels[x] = 2;
        w[2] += wx;
        delta += wx;
        TOVEK_ND_CHECK(!gains.contains(x), "a side vertex is in the separator heap");
        // One pass over x's neighbours gives far(x, t) and x's separator neighbours, in
        // adjacency order (the push and the raises below change no label).
        std::int64_t far = 0;
        std::int32_t n_around = 0;
        const std::int32_t x_end = g.offsets[x + 1];
        for (std::int32_t q = g.offsets[x]; q < x_end; ++q) {
            const std::int32_t o = g.targets[q];
            const std::uint8_t label = labels[o];
            if constexpr (Unit) {
                far += label == t;
            } else {
                far += g.weights[o] & -static_cast<std::int32_t>(label == t);
            }
            around[n_around] = o;
            n_around += (o != x) & (label == 2);
        }
        gains.push(x, wx - far);
        for (std::int32_t j = 0; j < n_around; ++j) {
            const std::int32_t o = around[j];
            if (!gains.contains(o)) {
                gains.push(o, weight_of<Unit>(g, o) - far_of<Unit>(g, labels, o, t));
            } else {
                gains.raise(o, wx);
            }
        }
    }
    return delta;
}

/// Appends the vertices labelled 2 to `out`, ascending. Separator vertices are few: eight
/// labels are tested at once, and a word that holds a 2 gives its separator vertices from the
/// bits of its zero bytes, without a test per label (which of the eight hold a 2 follows no
/// pattern).
void append_separator(const std::uint8_t* labels, std::int32_t n, std::vector<std::int32_t>& out) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    std::int32_t v = 0;
    for (; v + 8 <= n; v += 8) {
        std::uint64_t word;
        std::memcpy(&word, labels + v, sizeof word);
        const std::uint64_t x = word ^ (2 * kOnes);  // a zero byte for each label 2
        // The top bit of exactly the zero bytes (no carry crosses a byte).
        std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        if constexpr (std::endian::native == std::endian::little) {
            for (; zero != 0; zero &= zero - 1) {
                out.push_back(v + std::countr_zero(zero) / 8);
            }
        } else if (zero != 0) {
            for (std::int32_t u = v; u < v + 8; ++u) {
                if (labels[u] == 2) out.push_back(u);
            }
        }
    }
    for (; v < n; ++v) {
        if (labels[v] == 2) out.push_back(v);
    }
}

/// The heap holds every separator vertex with its gain toward s, pushed in an order shuffled
/// by the generator (ascending order before the shuffle), so that among equal gains the
/// vertex pushed later comes out first.
template <bool Unit>
void seed_heap(const Graph& g, const std::vector<std::uint8_t>& labels, Workspace& ws,
               rng::Rng& rng, std::uint8_t s) {
    GainHeap& gains = ws.gains();
    gains.clear();
    ws.candidates.clear();
    append_separator(labels.data(), g.n, ws.candidates);
    if (!ws.seed_rank.empty()) {
        std::sort(ws.candidates.begin(), ws.candidates.end(), [&](std::int32_t a, std::int32_t b) {
            return ws.seed_rank[a] < ws.seed_rank[b];
        });
    }
    if (ws.candidates.size() >= 2) rng.shuffle(ws.candidates);
    const auto t = static_cast<std::uint8_t>(1 - s);
    const View view(g);
    for (const std::int32_t v : ws.candidates) {
        gains.push_unordered(v, weight_of<Unit>(view, v) - far_of<Unit>(view, labels.data(), v, t));
    }
    gains.restore();
}

/// One pass of moves into side s; returns the lightest W2 reached, with the labels in that
/// state and `w` (the weights of the labels on entry) kept in step with them. A run starts at
/// each new best: bound = max(best, 1) · overshoot; the pass ends when the heap is empty,
/// after more than `move_limit` moves without a new best, or when the separator exceeds the
/// best by more than the bound.
template <bool Unit>
std::int64_t side_pass(const Graph& g, std::vector<std::uint8_t>& labels, Weights& w,
                       std::uint8_t s, std::int64_t maxside, std::uint64_t move_limit,
                       double overshoot, rng::Rng& rng, Workspace& ws) {
    seed_heap<Unit>(g, labels, ws, rng, s);
    ws.log.clear();
    const View view(g);
    std::uint8_t* const lab = labels.data();
    GainHeap& gains = ws.gains();
    std::size_t checkpoint = 0;
    std::int64_t current = w[2];
    std::int64_t best = current;
    double bound = static_cast<double>(std::max<std::int64_t>(best, 1)) * overshoot;
    std::uint64_t idle = 0;
    while (!gains.empty()) {
        const std::int32_t v = gains.take_top();
        if (w[s] + weight_of<Unit>(view, v) > maxside) continue;  // would overfill side s
        current += apply_move<Unit>(view, lab, w, ws, v, s);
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
        const Workspace::Transition tr = ws.log[i - 1];
        const std::int32_t wv = weight_of<Unit>(view, static_cast<std::int32_t>(tr.vertex));
        w[lab[tr.vertex]] -= wv;
        w[tr.old_label] += wv;
        lab[tr.vertex] = tr.old_label;
    }
    return best;
}

/// The passes from the labels and their weights `w`, which the moves and undos keep in step,
/// so that no pass rescans the labels for them.
template <bool Unit>
std::int64_t refine_passes(const Graph& g, std::vector<std::uint8_t>& labels,
                           const NdOptions& options, rng::Rng& rng, std::int64_t maxside,
                           Weights w, Workspace& ws) {
    std::int64_t best = w[2];
    for (std::uint32_t pass = 0; pass < options.nd_fm_passes; ++pass) {
        const std::uint8_t first = w[0] > w[1] ? 1 : 0;  // the lighter side, 0 on a tie
        const std::int64_t r1 = side_pass<Unit>(g, labels, w, first, maxside,
                                                options.nd_move_limit, options.nd_max_overshoot,
                                                rng, ws);
        const std::int64_t r2 =
            side_pass<Unit>(g, labels, w, static_cast<std::uint8_t>(1 - first), maxside,
                            options.nd_move_limit, options.nd_max_overshoot, rng, ws);
        const std::int64_t r = std::min(r1, r2);
        if (r >= best) return r;
        best = r;
    }
    return best;
}

template <bool Unit>
void balance(const Graph& g, std::vector<std::uint8_t>& labels, rng::Rng& rng, Weights w,
             std::int64_t tol, Workspace& ws) {
    const std::uint8_t s = w[0] >= w[1] ? 1 : 0;  // the lighter side
    const auto h = static_cast<std::uint8_t>(1 - s);
    seed_heap<Unit>(g, labels, ws, rng, s);
    const View view(g);
    GainHeap& gains = ws.gains();
    while (!gains.empty()) {
        const std::int32_t v = gains.take_top();
        if (w[h] < w[s] + weight_of<Unit>(view, v)) continue;  // would make s the heavier side
        (void)apply_move<Unit>(view, labels.data(), w, ws, v, s);  // balancing keeps every move
        if (std::llabs(w[0] - w[1]) <= tol) return;
    }
}

}  // namespace

GainHeap::GainHeap(std::size_t n) : position_(n, kAbsent) { heap_.reserve(n); }

GainHeap::GainHeap(std::size_t n, std::int64_t key_min, std::int64_t key_max) {
    reset(n, key_min, key_max);
}

void GainHeap::reset(std::size_t n, std::int64_t key_min, std::int64_t key_max) {
    clear();
    lists_ = key_max >= key_min && key_max - key_min < kMaxListRange;
    if (lists_) {
        key_min_ = key_min;
        head_.assign(static_cast<std::size_t>(key_max - key_min) + 1, -1);
        if (links_.size() < n) links_.resize(n);  // new records are absent
    } else {
        if (position_.size() < n) position_.resize(n, kAbsent);
        heap_.reserve(n);
    }
}

void GainHeap::broken_bound() { detail::broken_invariant("a gain outside the bounds of its queue"); }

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

void GainHeap::raise_in_heap(std::int32_t v, std::int64_t delta) {
    const std::size_t i = position_[v];
    heap_[i].key += delta;
    heap_[i].stamp = counter_;
    sift_up(i);
}

std::int32_t GainHeap::take_top_of_heap() {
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
            for (std::int32_t v = h; v != -1;) {
                const std::int32_t next = links_[v].next;
                links_[v] = Link{};
                v = next;
            }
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

// The bounds of every gain weight(v) - far(v, t) of the graph: between
// -(largest degree) · (largest vertex weight) and the largest vertex weight.
void Workspace::prepare(const Graph& g) {
    std::int64_t max_weight = 0;
    std::int64_t min_weight = 0;
    std::int64_t max_degree = 0;
    if (g.n > 0) min_weight = g.vertex_weights[0];
    for (std::int32_t v = 0; v < g.n; ++v) {
        max_weight = std::max<std::int64_t>(max_weight, g.vertex_weights[v]);
        min_weight = std::min<std::int64_t>(min_weight, g.vertex_weights[v]);
        max_degree = std::max<std::int64_t>(max_degree, g.degree(v));
    }
    unit_ = min_weight == 1 && max_weight == 1;
    for (auto& buffer : scratch_) {
        if (buffer.size() < static_cast<std::size_t>(max_degree)) buffer.resize(static_cast<std::size_t>(max_degree));
    }
    gains_.reset(static_cast<std::size_t>(g.n), -max_degree * max_weight, max_weight);
    log.clear();
    candidates.clear();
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
    Workspace ws;
    return refine_node_separator(g, labels, options, rng, ws);
}

std::int64_t refine_node_separator(const Graph& g, std::vector<std::uint8_t>& labels,
                                   const NdOptions& options, rng::Rng& rng, Workspace& ws) {
    const Weights w = label_weights(g, labels);
    if (g.n == 0 || w[2] == 0) return 0;
    const std::int64_t maxside = graph::saturating_i64(std::ceil(
        static_cast<double>(w[0] + w[1] + w[2]) * (options.nd_max_imbalance + 1.0) * 0.5));
    if (options.nd_fm_passes == 0) return w[2];
    ws.prepare(g);
    const std::int64_t best =
        ws.unit_weights() ? refine_passes<true>(g, labels, options, rng, maxside, w, ws)
                          : refine_passes<false>(g, labels, options, rng, maxside, w, ws);
    ws.gains().clear();
    return best;
}

void balance_node_separator(const Graph& g, std::vector<std::uint8_t>& labels, rng::Rng& rng,
                            double imbalance) {
    Workspace ws;
    balance_node_separator(g, labels, rng, imbalance, ws);
}

void balance_node_separator(const Graph& g, std::vector<std::uint8_t>& labels, rng::Rng& rng,
                            double imbalance, Workspace& ws) {
    const Weights w = label_weights(g, labels);
    const std::int64_t tol = std::max<std::int64_t>(
        1, graph::saturating_i64(std::ceil(imbalance * static_cast<double>(w[0] + w[1]) * 0.5)));
    if (std::llabs(w[0] - w[1]) <= tol) return;
    ws.prepare(g);
    if (ws.unit_weights()) {
        balance<true>(g, labels, rng, w, tol, ws);
    } else {
        balance<false>(g, labels, rng, w, tol, ws);
    }
    ws.gains().clear();
}

}  // namespace tovek_metis::sep_refine
