// Coarsening by heavy-edge and two-hop matching, and the contraction of matched pairs.
//
// A coarse vertex's adjacency is the concatenation of its members' edges (the larger fine
// vertex first, each in adjacency order) renamed to coarse vertices, without itself, with
// duplicates merged in order of first appearance. The members of a coarse vertex lie anywhere
// in the fine graph, so visiting them in coarse order is a chain of cache misses per vertex.
// The contraction therefore first gathers each coarse vertex's renamed edges into one run
// (a pass in fine order that reads everything in sequence and writes each member's run to
// its place), then merges duplicates run by run, in place: a run's merged entries never
// outnumber the entries read so far, so they are written over the run's own start. A last
// pass copies the merged runs, one after the other, into the coarse graph.
//
// Duplicates are found by scanning the short list built so far while it is short, and beyond
// that with a marker per coarse vertex holding (owner, weight): an entry belongs to the
// coarse vertex in progress exactly when its owner is that vertex, so the marker is never
// cleared, and one marker serves any number of coarse vertices (and chunks) in turn. A level
// merged whole on one thread takes one record per coarse vertex once and merges every list,
// short or long, through it without a jump (the scan's length and the marker's test follow no
// pattern). All give the same entries in the same order with the same (saturating) weight sums.
//
// Each coarse vertex is known by its first member (the vertex that opened it in the visit
// order, or its smallest member after two-hop matching) and that member's partner, so the
// weights, the run lengths and the gather need no list of members and run in chunks.

#include "nested_dissection/coarsen.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

#include "chunked.hpp"

namespace tovek_metis::coarsen {
namespace {

using detail::chunked;
using graph::saturating_add;

struct Marker {
    std::int32_t owner = -1;
    std::int32_t weight = 0;
};

/// An array of n values left uninitialised: every entry is written before it is read.
template <class T>
std::unique_ptr<T[]> uninitialised(std::size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

/// The fine edges of every coarse vertex, renamed to coarse vertices and gathered into one run
/// per coarse vertex: run c is start[c] .. start[c+1]-1 of targets and weights; after the
/// merge its first count[c] entries are the coarse adjacency of c.
struct Gathered {
    std::vector<std::int64_t> start;
    std::unique_ptr<std::int32_t[]> targets;
    std::unique_ptr<std::int32_t[]> weights;
    std::unique_ptr<std::int32_t[]> count;
};

/// The short-list length up to which duplicates are found by scanning.
constexpr std::int64_t kShortList = 32;

/// Markers handed to the contraction tasks: a task takes one (a fresh one when none is free)
/// when a list first outgrows the scan, and gives it back, so at most one marker per
/// concurrently running task is ever allocated, and none while every list stays short (a
/// fresh marker is nc records to initialise).
class MarkerPool {
public:
    explicit MarkerPool(std::size_t nc) : nc_(nc) {}
    std::unique_ptr<Marker[]> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto m = std::move(free_.back());
                free_.pop_back();
                return m;
            }
        }
        return std::make_unique<Marker[]>(nc_);
    }
    void give_back(std::unique_ptr<Marker[]> m) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(m));
    }

private:
    std::size_t nc_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Marker[]>> free_;
};

/// Merges the runs of the coarse vertices lo .. hi-1 in place: each run without entries equal
/// to its own vertex, duplicates merged (weights saturating), in order of first appearance.
/// A marker is taken from the pool into `taken` when a list first outgrows the scan (the
/// caller gives it back).
void contract(Gathered& gathered, std::int32_t lo, std::int32_t hi, MarkerPool& markers,
              std::unique_ptr<Marker[]>& taken) {
    Marker* marker = taken.get();
    std::int32_t* const targets = gathered.targets.get();
    std::int32_t* const weights = gathered.weights.get();
    for (std::int32_t c = lo; c < hi; ++c) {
        const std::int64_t first = gathered.start[c];
        const std::int64_t last = gathered.start[c + 1];
        std::int64_t out = first;  // the merged entries are first .. out-1; out <= k below
        bool marked = false;       // the marker holds this vertex's entries
        for (std::int64_t k = first; k < last; ++k) {
            const std::int32_t d = targets[k];
            if (d == c) continue;
            const std::int32_t w = weights[k];
            if (!marked) {
                std::int64_t i = first;
                while (i < out && targets[i] != d) ++i;
                if (i < out) {
                    weights[i] = saturating_add(weights[i], w);
                    continue;
                }
                if (out - first < kShortList) {
                    targets[out] = d;
                    weights[out] = w;
                    ++out;
                    continue;
                }
                // The list outgrew the scan: hand its entries to the marker.
                if (marker == nullptr) {
                    taken = markers.take();
                    marker = taken.get();
                }
                for (std::int64_t j = first; j < out; ++j) marker[targets[j]] = {c, weights[j]};
                marked = true;
            }
            Marker& m = marker[d];
            if (m.owner == c) {
                m.weight = saturating_add(m.weight, w);
            } else {
                m = Marker{c, w};
                targets[out++] = d;
            }
        }
        if (marked) {
            for (std::int64_t j = first; j < out; ++j) weights[j] = marker[targets[j]].weight;
        }
        gathered.count[c] = static_cast<std::int32_t>(out - first);
    }
}

/// A coarse vertex's place in the run in progress: the owner (the coarse vertex whose run holds
/// it) and its index in that run.
struct Slot {
    std::int32_t owner;
    std::int32_t at;
};

/// The merge of `contract` with a slot per coarse vertex for every list, long or short, free
/// of jumps: an entry is added to its earlier occurrence when its slot names the vertex in
/// progress, else appended; an entry equal to the vertex itself is written past the merged
/// entries and not counted, and leaves its slot alone. `slots` holds nc records of owner -1
/// (or of owners below lo). The same entries, order and saturating sums as `contract`.
void contract_slots(Gathered& gathered, std::int32_t lo, std::int32_t hi, Slot* slots) {
    std::int32_t* const targets = gathered.targets.get();
    std::int32_t* const weights = gathered.weights.get();
    for (std::int32_t c = lo; c < hi; ++c) {
        const std::int64_t first = gathered.start[c];
        const std::int64_t last = gathered.start[c + 1];
        std::int64_t out = first;
        for (std::int64_t k = first; k < last; ++k) {
            const std::int32_t d = targets[k];
            const std::int32_t w = weights[k];
            const Slot slot = slots[d];
            const bool seen = slot.owner == c;
            const bool fresh = !seen & (d != c);
            const std::int64_t at = seen ? first + slot.at : out;
            const std::int32_t sum = saturating_add(seen ? weights[at] : 0, w);
            targets[at] = d;
            weights[at] = sum;
            const Slot mine{c, static_cast<std::int32_t>(out - first)};
            slots[d] = fresh ? mine : slot;
            out += fresh;
        }
        gathered.count[c] = static_cast<std::int32_t>(out - first);
    }
}

/// 0..n-1 shuffled by the generator (n > 1; fewer draw nothing): the first half of the visit
/// order, which needs only the vertex count.
std::vector<std::int32_t> shuffled_vertices(std::int32_t n, rng::Rng& rng) {
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    if (n > 1) rng.shuffle(order);
    return order;
}

/// The visit order: the shuffled vertices sorted stably by ascending degree (a counting sort,
/// which is stable). In `chunks` pieces on the executor when `parallel`: each piece counts the
/// degrees of its stretch of the shuffled vertices, and writes them after the same degrees of
/// the pieces before it, which is the serial sort's place for each.
std::vector<std::int32_t> visit_order(const Graph& g, std::vector<std::int32_t> shuffled,
                                      bool parallel, std::size_t chunks,
                                      const Executor& executor) {
    const std::int32_t n = g.n;
    if (n <= 1) return shuffled;
    const std::int32_t* const offsets = g.offsets.data();
    std::int32_t max_degree = 0;
    for (std::int32_t v = 0; v < n; ++v) max_degree = std::max(max_degree, g.degree(v));
    const auto degrees = static_cast<std::size_t>(max_degree) + 1;
    std::vector<std::int32_t> sorted(shuffled.size());
    // A table of counts per piece: only while it stays small beside the vertices.
    if (!parallel || chunks < 2 || degrees * chunks > static_cast<std::size_t>(n)) {
        std::vector<std::int32_t> start(degrees + 1, 0);
        for (std::int32_t v = 0; v < n; ++v) ++start[g.degree(v) + 1];
        std::partial_sum(start.begin(), start.end(), start.begin());
        for (std::size_t i = 0; i < shuffled.size(); ++i) {
            if (i + 16 < shuffled.size()) __builtin_prefetch(offsets + shuffled[i + 16]);
            const std::int32_t v = shuffled[i];
            sorted[start[offsets[v + 1] - offsets[v]]++] = v;
        }
        return sorted;
    }
    // at[k · degrees + d]: piece k's count of degree d, then where its first one goes.
    std::vector<std::int32_t> at(chunks * degrees, 0);
    const auto piece = [&](std::size_t k, auto&& each) {
        const std::size_t lo = shuffled.size() * k / chunks;
        const std::size_t hi = shuffled.size() * (k + 1) / chunks;
        std::int32_t* const mine = at.data() + k * degrees;
        for (std::size_t i = lo; i < hi; ++i) {
            if (i + 16 < hi) __builtin_prefetch(offsets + shuffled[i + 16]);
            const std::int32_t v = shuffled[i];
            each(mine[offsets[v + 1] - offsets[v]], v);
        }
    };
    executor.for_each(chunks, [&](std::size_t k) {
        piece(k, [](std::int32_t& count, std::int32_t) { ++count; });
    });
    std::int32_t next = 0;
    for (std::size_t d = 0; d < degrees; ++d) {
        for (std::size_t k = 0; k < chunks; ++k) {
            const std::int32_t count = at[k * degrees + d];
            at[k * degrees + d] = next;
            next += count;
        }
    }
    executor.for_each(chunks, [&](std::size_t k) {
        piece(k, [&](std::int32_t& slot, std::int32_t v) { sorted[slot++] = v; });
    });
    return sorted;
}

/// Whether coarsening goes on after a level that took n vertices to c: the level keeps at most
/// 95 % of them, and more than the floor (compared as signed 32-bit values) remain.
bool goes_on(std::int32_t n, std::int32_t c, std::int32_t floor) {
    return c != 0 && 0.95 * static_cast<double>(n) >= static_cast<double>(c) && c > floor;
}

/// The next level's shuffle, drawn ahead by a copy of the generator beside the contraction of
/// this level; the caller takes it (and the copy's state) only when it builds that level.
struct Ahead {
    std::int32_t floor = 0;
    rng::Rng rng{0};
    std::vector<std::int32_t> shuffled;
};

/// Two-hop matching of the vertices heavy-edge matching left alone (match[v] = v): each, in
/// ascending order, pairs with the first lone x != v among the neighbours of its neighbours
/// (both in adjacency order). A vertex never becomes lone again, so the entries of a list up
/// to the first lone one stay skipped for good: cursor[u] remembers that point, which keeps
/// the scans linear (a star's centre list is not rescanned per leaf) with the same pairs.
void two_hop_match(const Graph& g, std::vector<std::int32_t>& match) {
    const auto lone = [&](std::int32_t x) { return match[x] == x; };
    std::vector<std::int32_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
    for (std::int32_t v = 0; v < g.n; ++v) {
        if (!lone(v)) continue;
        for (const std::int32_t u : g.neighbours(v)) {
            const std::int32_t end = g.offsets[u + 1];
            std::int32_t p = cursor[u];
            while (p < end && !lone(g.targets[p])) ++p;
            cursor[u] = p;
            while (p < end && (g.targets[p] == v || !lone(g.targets[p]))) ++p;
            if (p < end) {
                const std::int32_t x = g.targets[p];
                match[v] = x;
                match[x] = v;
                break;
            }
        }
    }
}

/// One level from the shuffled vertices of `g` (see `coarsen_level`); with `ahead`, the next
/// level's shuffle is drawn beside the contraction when coarsening goes on after this level.
CoarseGraph level_from(const Graph& g, std::vector<std::int32_t> shuffled,
                       std::uint64_t parallel_min_edges, std::uint32_t& two_hop,
                       double two_hop_ratio, const Executor& executor, Ahead* ahead) {
    const std::int32_t n = g.n;
    const auto un = static_cast<std::size_t>(n);

    // 1-2. Heavy-edge matching in visit order; coarse vertices numbered in that order.
    // first[c]: the member that opened coarse vertex c. The loop writes only the matching and
    // the first members; the coarse numbers of the members follow from them in the pass over
    // the coarse vertices below, in pieces, so that the loop, which jumps across the graph,
    // has no scattered stores of its own beyond the matching.
    std::vector<std::int32_t> match(un, -1);
    std::vector<std::int32_t> coarse(un);
    const auto first = uninitialised<std::int32_t>(un);
    std::int32_t nc = 0;

    // The visit order in pieces through the same gate as the contraction (step 7).
    const std::size_t threads = executor.threads();
    const bool in_pieces = g.targets.size() >= parallel_min_edges && threads >= 2;
    const std::vector<std::int32_t> order = visit_order(
        g, std::move(shuffled), in_pieces, std::min<std::size_t>(un, 8 * threads), executor);
    const std::int32_t* const offsets = g.offsets.data();
    const std::int32_t* const targets = g.targets.data();
    const std::int32_t* const edge_weights = g.edge_weights.data();
    std::int32_t* const matched = match.data();
    for (std::size_t i = 0; i < un; ++i) {
        // The visit order jumps across the graph: ask for the data of vertices a few steps
        // ahead (their offsets and match entries, then their neighbour and weight lists, then
        // the neighbours' match entries) so that the misses overlap instead of stalling one
        // by one.
        if (i + 16 < un) {
            __builtin_prefetch(offsets + order[i + 16]);
            __builtin_prefetch(matched + order[i + 16]);
        }
        if (i + 8 < un) {
            const std::int32_t at = offsets[order[i + 8]];
            __builtin_prefetch(targets + at);
            __builtin_prefetch(edge_weights + at);
        }
        if (i + 4 < un) {
            const std::int32_t w = order[i + 4];
            for (std::int32_t k = offsets[w]; k < offsets[w + 1]; ++k) {
                __builtin_prefetch(matched + targets[k]);
            }
        }
        const std::int32_t v = order[i];
        if (matched[v] != -1) continue;
        std::int32_t best = -1;
        std::int32_t best_weight = 0;
        const std::int32_t end = offsets[v + 1];
        // Which neighbour is free and heavier follows no pattern: selections, not jumps.
        for (std::int32_t k = offsets[v]; k < end; ++k) {
            const std::int32_t u = targets[k];
            const std::int32_t wk = edge_weights[k];
            const bool better = (matched[u] == -1) &
                                ((best == -1) | (wk > best_weight) |
                                 ((wk == best_weight) & (u < best)));
            const std::int32_t mask = -static_cast<std::int32_t>(better);
            best = (u & mask) | (best & ~mask);
            best_weight = (wk & mask) | (best_weight & ~mask);
        }
        if (best == -1) {
            matched[v] = v;
        } else {
            matched[v] = best;
            matched[best] = v;
        }
        first[nc] = v;
        ++nc;
    }

    // 3. Two-hop matching when too many vertices stayed alone; renumbered by smallest member.
    const bool renumbered =
        n > 3 && static_cast<double>(nc) / static_cast<double>(std::max(n, 1)) > two_hop_ratio;
    if (renumbered) {
        two_hop += 1;
        two_hop_match(g, match);
        std::fill(coarse.begin(), coarse.end(), -1);
        nc = 0;
        for (std::int32_t v = 0; v < n; ++v) {
            if (coarse[v] >= 0) continue;
            coarse[v] = nc;
            if (match[v] != v) coarse[match[v]] = nc;
            first[nc] = v;
            ++nc;
        }
    }
    const auto unc = static_cast<std::size_t>(nc);

    CoarseGraph level;
    Graph& cg = level.graph;
    cg.n = nc;

    // 7. Parallel gate (for the weights, the gather and the merge alike).
    const std::size_t chunks = std::min<std::size_t>(unc, 8 * threads);
    const bool parallel = in_pieces && chunks > 1;

    // The contraction, and beside it the next level's shuffle, which needs only the count of
    // coarse vertices.
    const auto contraction = [&] {
        // 4-5. Coarse vertex weights (the smaller member's first, saturating), run lengths and,
        // unless two-hop matching numbered them already, the members' coarse numbers.
        cg.vertex_weights.resize(unc);
        Gathered gathered;
        gathered.start.resize(unc + 1);
        gathered.start[0] = 0;
        chunked(executor, parallel, chunks, unc, [&](std::int32_t lo, std::int32_t hi) {
            for (std::int32_t c = lo; c < hi; ++c) {
                const std::int32_t a = first[c];
                const std::int32_t b = match[a];
                if (!renumbered) {
                    coarse[a] = c;
                    coarse[b] = c;
                }
                std::int32_t w = g.vertex_weights[std::min(a, b)];
                std::int64_t length = g.degree(a);
                if (b != a) {
                    w = saturating_add(w, g.vertex_weights[std::max(a, b)]);
                    length += g.degree(b);
                }
                cg.vertex_weights[c] = w;
                gathered.start[static_cast<std::size_t>(c) + 1] = length;
            }
        });
        for (std::size_t c = 0; c < unc; ++c) gathered.start[c + 1] += gathered.start[c];
        const std::size_t entries = g.targets.size();
        gathered.targets = uninitialised<std::int32_t>(entries);
        gathered.weights = uninitialised<std::int32_t>(entries);
        gathered.count = uninitialised<std::int32_t>(unc);

        // Each fine vertex's renamed edges go to its coarse vertex's run: the larger member's (or
        // the only member's) open it, the smaller member's close it. Coarse vertices are
        // numbered in visit order, so the runs written lie anywhere: the run starts of the
        // vertices a few steps ahead, then the runs themselves, are asked for in advance.
        chunked(executor, parallel, chunks, un, [&](std::int32_t lo, std::int32_t hi) {
            const std::int64_t* const run_start = gathered.start.data();
            for (std::int32_t v = lo; v < hi; ++v) {
                if (v + 16 < hi) __builtin_prefetch(run_start + coarse[v + 16]);
                if (v + 8 < hi) {
                    const std::int64_t ahead = run_start[coarse[v + 8]];
                    __builtin_prefetch(gathered.targets.get() + ahead, 1);
                    __builtin_prefetch(gathered.weights.get() + ahead, 1);
                }
                const std::int32_t c = coarse[v];
                std::int64_t dest =
                    v >= match[v] ? gathered.start[c] : gathered.start[c + 1] - g.degree(v);
                for (std::int32_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k, ++dest) {
                    gathered.targets[dest] = coarse[g.targets[k]];
                    gathered.weights[dest] = g.edge_weights[k];
                }
            }
        });
        std::vector<std::int32_t>().swap(match);

        // 6. The merge, in chunks on the pool for large graphs; chunk k covers the coarse vertices
        // floor(nc·k/chunks) .. floor(nc·(k+1)/chunks)-1.
        if (!parallel) {
            const auto slots = uninitialised<Slot>(unc);
            std::fill_n(slots.get(), unc, Slot{-1, 0});
            contract_slots(gathered, 0, nc, slots.get());
        } else {
            MarkerPool markers(unc);
            chunked(executor, parallel, chunks, unc, [&](std::int32_t lo, std::int32_t hi) {
                std::unique_ptr<Marker[]> marker;
                contract(gathered, lo, hi, markers, marker);
                if (marker) markers.give_back(std::move(marker));
            });
        }

        // The merged runs, one after the other.
        cg.offsets.resize(unc + 1);
        cg.offsets[0] = 0;
        for (std::size_t c = 0; c < unc; ++c) cg.offsets[c + 1] = cg.offsets[c] + gathered.count[c];
        cg.targets.resize(static_cast<std::size_t>(cg.offsets[unc]));
        cg.edge_weights.resize(cg.targets.size());
        chunked(executor, parallel, chunks, unc, [&](std::int32_t lo, std::int32_t hi) {
            for (std::int32_t c = lo; c < hi; ++c) {
                const std::int64_t from = gathered.start[c];
                std::copy_n(gathered.targets.get() + from, gathered.count[c],
                            cg.targets.begin() + cg.offsets[c]);
                std::copy_n(gathered.weights.get() + from, gathered.count[c],
                            cg.edge_weights.begin() + cg.offsets[c]);
            }
        });
    };
    const bool draw_ahead = ahead != nullptr && goes_on(n, nc, ahead->floor);
    const auto draw = [&] { ahead->shuffled = shuffled_vertices(nc, ahead->rng); };
    if (draw_ahead && parallel) {
        executor.join(contraction, draw);
    } else {
        contraction();
        if (draw_ahead) draw();
    }

    level.fine_to_coarse = std::move(coarse);
    return level;
}

}  // namespace

CoarseGraph coarsen_level(const Graph& g, rng::Rng& rng, std::uint64_t parallel_min_edges,
                          std::uint32_t& two_hop, double two_hop_ratio,
                          const Executor& executor) {
    return level_from(g, shuffled_vertices(g.n, rng), parallel_min_edges, two_hop,
                      two_hop_ratio, executor, nullptr);
}

std::vector<CoarseGraph> coarsen(const Graph& g, const NdOptions& options, rng::Rng& rng,
                                 std::uint32_t& two_hop, const Executor& executor) {
    return coarsen(g, options, rng, two_hop, executor, [](const CoarseGraph&) {});
}

std::vector<CoarseGraph> coarsen(const Graph& g, const NdOptions& options, rng::Rng& rng,
                                 std::uint32_t& two_hop, const Executor& executor,
                                 FunctionRef<void(const CoarseGraph&)> each_level) {
    std::vector<CoarseGraph> levels;
    const auto floor = static_cast<std::int32_t>(options.nd_coarsen_floor);
    const Graph* current = &g;
    if (current->n <= floor) return levels;
    // Each level's shuffle is drawn by the level before it, beside its contraction, with a copy
    // of the generator that the loop takes over when it builds that level: the same draws in
    // the same order as drawing each at the start of its own level.
    std::vector<std::int32_t> shuffled = shuffled_vertices(current->n, rng);
    while (current->n > floor) {
        Ahead ahead{.floor = floor, .rng = rng, .shuffled = {}};
        CoarseGraph level;
        const auto build = [&] {
            level = level_from(*current, std::move(shuffled), options.nd_parallel_min_edges,
                               two_hop, options.nd_two_hop_ratio, executor, &ahead);
        };
        // The level before this one (the graph it is built from) is handed over beside it.
        if (levels.empty()) {
            build();
        } else if (current->targets.size() >= options.nd_parallel_min_edges &&
                   executor.threads() >= 2) {
            executor.join(build, [&] { each_level(levels.back()); });
        } else {
            build();
            each_level(levels.back());
        }
        const std::int32_t c = level.graph.n;
        if (c != 0 && 0.95 * static_cast<double>(current->n) >= static_cast<double>(c)) {
            if (goes_on(current->n, c, floor)) {
                rng = ahead.rng;
                shuffled = std::move(ahead.shuffled);
            }
            levels.push_back(std::move(level));
            current = &levels.back().graph;
            continue;
        }
        if (c > 0 && c < current->n) {
            levels.push_back(std::move(level));
            each_level(levels.back());
        }
        return levels;
    }
    // The loop ended on the floor after appending a level it has not handed over yet.
    if (!levels.empty()) each_level(levels.back());
    return levels;
}

}  // namespace tovek_metis::coarsen
