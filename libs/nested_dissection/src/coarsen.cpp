// Coarsening by heavy-edge and two-hop matching, and the contraction of matched pairs.
//
// A coarse vertex's adjacency is the concatenation of its members' edges (the larger fine
// vertex first, each in adjacency order) renamed to coarse vertices, without itself, with
// duplicates merged in order of first appearance. The members of a coarse vertex lie anywhere
// in the fine graph, so visiting them in coarse order is a chain of cache misses per vertex.
// The contraction therefore first gathers each coarse vertex's renamed edges into one run
// (a pass in fine order that reads everything in sequence and writes each member's run to
// its place), then merges duplicates run by run.
//
// Duplicates are found by scanning the short list built so far while it is short, and beyond
// that with a marker per coarse vertex holding (owner, weight): an entry belongs to the
// coarse vertex in progress exactly when its owner is that vertex, so the marker is never
// cleared, and one marker serves any number of coarse vertices (and chunks) in turn. Both
// give the same entries in the same order with the same (saturating) weight sums.

#include "nested_dissection/coarsen.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

namespace tovek_metis::coarsen {
namespace {

using graph::saturating_add;

struct Marker {
    std::int32_t owner = -1;
    std::int32_t weight = 0;
};

/// The adjacency of a range of coarse vertices: the end offset of each (relative to the
/// range's first entry), the targets and their weights.
struct Adjacency {
    std::vector<std::int32_t> ends;
    std::vector<std::int32_t> targets;
    std::vector<std::int32_t> weights;
};

/// The fine edges of every coarse vertex, renamed to coarse vertices and gathered into one run
/// per coarse vertex: run c is start[c] .. start[c+1]-1 of targets and weights.
struct Gathered {
    std::vector<std::int64_t> start;
    std::vector<std::int32_t> targets;
    std::vector<std::int32_t> weights;
};

/// The short-list length up to which duplicates are found by scanning.
constexpr std::size_t kShortList = 32;

/// The coarse adjacency of the coarse vertices lo .. hi-1, appended to `out`: each run of
/// `gathered` without entries equal to its own vertex, duplicates merged (weights
/// saturating), in order of first appearance.
void contract(const Gathered& gathered, std::int32_t lo, std::int32_t hi, Marker* marker,
              std::vector<std::int32_t>& list, std::vector<std::int32_t>& weights,
              Adjacency& out) {
    for (std::int32_t c = lo; c < hi; ++c) {
        list.clear();
        weights.clear();
        bool marked = false;  // the marker holds this vertex's entries
        for (std::int64_t k = gathered.start[c]; k < gathered.start[c + 1]; ++k) {
            const std::int32_t d = gathered.targets[k];
            if (d == c) continue;
            const std::int32_t w = gathered.weights[k];
            if (!marked) {
                std::size_t i = 0;
                while (i < list.size() && list[i] != d) ++i;
                if (i < list.size()) {
                    weights[i] = saturating_add(weights[i], w);
                    continue;
                }
                if (list.size() < kShortList) {
                    list.push_back(d);
                    weights.push_back(w);
                    continue;
                }
                // The list outgrew the scan: hand its entries to the marker.
                for (std::size_t j = 0; j < list.size(); ++j) marker[list[j]] = {c, weights[j]};
                marked = true;
            }
            Marker& m = marker[d];
            if (m.owner == c) {
                m.weight = saturating_add(m.weight, w);
            } else {
                m = Marker{c, w};
                list.push_back(d);
            }
        }
        out.targets.insert(out.targets.end(), list.begin(), list.end());
        if (marked) {
            for (const std::int32_t d : list) out.weights.push_back(marker[d].weight);
        } else {
            out.weights.insert(out.weights.end(), weights.begin(), weights.end());
        }
        out.ends.push_back(static_cast<std::int32_t>(out.targets.size()));
    }
}

/// Markers handed to the contraction tasks: a task takes one (a fresh one when none is free)
/// and gives it back, so at most one marker per concurrently running task is ever allocated.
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

/// The visit order: 0..n-1 shuffled (n > 1), then sorted stably by ascending degree (a
/// counting sort, which is stable).
std::vector<std::int32_t> visit_order(const Graph& g, rng::Rng& rng) {
    const std::int32_t n = g.n;
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    if (n <= 1) return order;
    rng.shuffle(order);
    std::int32_t max_degree = 0;
    for (std::int32_t v = 0; v < n; ++v) max_degree = std::max(max_degree, g.degree(v));
    std::vector<std::int32_t> start(static_cast<std::size_t>(max_degree) + 2, 0);
    for (std::int32_t v = 0; v < n; ++v) ++start[g.degree(v) + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<std::int32_t> sorted(order.size());
    for (const std::int32_t v : order) sorted[start[g.degree(v)]++] = v;
    return sorted;
}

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

}  // namespace

CoarseGraph coarsen_level(const Graph& g, rng::Rng& rng, std::uint64_t parallel_min_edges,
                          std::uint32_t& two_hop, double two_hop_ratio,
                          const Executor& executor) {
    const std::int32_t n = g.n;
    const auto un = static_cast<std::size_t>(n);

    // 1-2. Heavy-edge matching in visit order; coarse vertices numbered in that order.
    std::vector<std::int32_t> match(un, -1);
    std::vector<std::int32_t> coarse(un, -1);
    std::int32_t nc = 0;
    const std::vector<std::int32_t> order = visit_order(g, rng);
    for (std::size_t i = 0; i < un; ++i) {
        // The visit order jumps across the graph: ask for the data of vertices a few steps
        // ahead (their offsets, then their neighbour lists, then the neighbours' match entries)
        // so that the misses overlap instead of stalling one by one.
        if (i + 16 < un) __builtin_prefetch(&g.offsets[order[i + 16]]);
        if (i + 8 < un) __builtin_prefetch(g.targets.data() + g.offsets[order[i + 8]]);
        if (i + 4 < un) {
            for (const std::int32_t u : g.neighbours(order[i + 4])) __builtin_prefetch(&match[u]);
        }
        const std::int32_t v = order[i];
        if (match[v] != -1) continue;
        std::int32_t best = -1;
        std::int32_t best_weight = 0;
        const auto nbrs = g.neighbours(v);
        const auto wts = g.weights_of(v);
        for (std::size_t k = 0; k < nbrs.size(); ++k) {
            const std::int32_t u = nbrs[k];
            if (match[u] != -1) continue;
            if (best == -1 || wts[k] > best_weight || (wts[k] == best_weight && u < best)) {
                best = u;
                best_weight = wts[k];
            }
        }
        if (best == -1) {
            match[v] = v;
            coarse[v] = nc;
        } else {
            match[v] = best;
            match[best] = v;
            coarse[v] = nc;
            coarse[best] = nc;
        }
        ++nc;
    }

    // 3. Two-hop matching when too many vertices stayed alone; renumbered by smallest member.
    if (n > 3 && static_cast<double>(nc) / static_cast<double>(std::max(n, 1)) > two_hop_ratio) {
        two_hop += 1;
        two_hop_match(g, match);
        std::fill(coarse.begin(), coarse.end(), -1);
        nc = 0;
        for (std::int32_t v = 0; v < n; ++v) {
            if (coarse[v] >= 0) continue;
            coarse[v] = nc;
            if (match[v] != v) coarse[match[v]] = nc;
            ++nc;
        }
    }
    std::vector<std::int32_t>().swap(match);
    const auto unc = static_cast<std::size_t>(nc);

    CoarseGraph level;
    Graph& cg = level.graph;
    cg.n = nc;

    // 4. Coarse vertex weights, saturating.
    cg.vertex_weights.assign(unc, 0);
    for (std::int32_t v = 0; v < n; ++v) {
        cg.vertex_weights[coarse[v]] = saturating_add(cg.vertex_weights[coarse[v]],
                                                      g.vertex_weights[v]);
    }

    // 5. Gather each coarse vertex's renamed edges, its members from the larger fine index to
    // the smaller. The larger member is the last one met in ascending order; its edges open
    // the run and the smaller member's close it, so neither needs the other's degree.
    std::vector<std::int32_t> larger(unc, -1);
    Gathered gathered;
    gathered.start.assign(unc + 1, 0);
    for (std::int32_t v = 0; v < n; ++v) {
        larger[coarse[v]] = v;
        gathered.start[static_cast<std::size_t>(coarse[v]) + 1] += g.degree(v);
    }
    for (std::size_t c = 0; c < unc; ++c) gathered.start[c + 1] += gathered.start[c];
    gathered.targets.resize(g.targets.size());
    gathered.weights.resize(g.targets.size());

    // 7. Parallel gate.
    const std::size_t threads = executor.threads();
    const std::size_t chunks = std::min<std::size_t>(unc, 8 * threads);
    const bool parallel = g.targets.size() >= parallel_min_edges && threads >= 2 && chunks > 1;

    const auto gather = [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t v = lo; v < hi; ++v) {
            const std::int32_t c = coarse[v];
            std::int64_t dest =
                larger[c] == v ? gathered.start[c] : gathered.start[c + 1] - g.degree(v);
            for (std::int32_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k, ++dest) {
                gathered.targets[dest] = coarse[g.targets[k]];
                gathered.weights[dest] = g.edge_weights[k];
            }
        }
    };
    if (parallel) {
        executor.for_each(chunks, [&](std::size_t k) {
            gather(static_cast<std::int32_t>(un * k / chunks),
                   static_cast<std::int32_t>(un * (k + 1) / chunks));
        });
    } else {
        gather(0, n);
    }
    std::vector<std::int32_t>().swap(larger);

    // 6. Contraction, in chunks on the pool for large graphs.
    if (!parallel) {
        std::vector<Marker> marker(unc);
        std::vector<std::int32_t> list;
        std::vector<std::int32_t> weights;
        Adjacency out;
        out.ends.reserve(unc);
        out.targets.reserve(g.targets.size());
        out.weights.reserve(g.targets.size());
        contract(gathered, 0, nc, marker.data(), list, weights, out);
        cg.offsets.reserve(unc + 1);
        cg.offsets.insert(cg.offsets.end(), out.ends.begin(), out.ends.end());
        cg.targets = std::move(out.targets);
        cg.edge_weights = std::move(out.weights);
    } else {
        // Chunk k covers the coarse vertices floor(nc·k/chunks) .. floor(nc·(k+1)/chunks)-1.
        const auto bound = [&](std::size_t k) {
            return static_cast<std::int32_t>(unc * k / chunks);
        };
        std::vector<Adjacency> parts(chunks);
        MarkerPool markers(unc);
        executor.for_each(chunks, [&](std::size_t k) {
            auto marker = markers.take();
            std::vector<std::int32_t> list;
            std::vector<std::int32_t> weights;
            contract(gathered, bound(k), bound(k + 1), marker.get(), list, weights, parts[k]);
            markers.give_back(std::move(marker));
        });
        gathered = Gathered{};
        // Concatenated in chunk order, each chunk's offsets rebased by the entries before it.
        std::vector<std::size_t> base(chunks + 1, 0);
        for (std::size_t k = 0; k < chunks; ++k) base[k + 1] = base[k] + parts[k].targets.size();
        cg.offsets.resize(unc + 1);
        cg.targets.resize(base[chunks]);
        cg.edge_weights.resize(base[chunks]);
        executor.for_each(chunks, [&](std::size_t k) {
            const Adjacency& part = parts[k];
            const auto b = static_cast<std::int32_t>(base[k]);
            const std::int32_t lo = bound(k);
            for (std::size_t i = 0; i < part.ends.size(); ++i) {
                cg.offsets[static_cast<std::size_t>(lo) + i + 1] = part.ends[i] + b;
            }
            std::copy(part.targets.begin(), part.targets.end(), cg.targets.begin() + base[k]);
            std::copy(part.weights.begin(), part.weights.end(),
                      cg.edge_weights.begin() + base[k]);
        });
    }

    level.fine_to_coarse = std::move(coarse);
    return level;
}

std::vector<CoarseGraph> coarsen(const Graph& g, const NdOptions& options, rng::Rng& rng,
                                 std::uint32_t& two_hop, const Executor& executor) {
    std::vector<CoarseGraph> levels;
    const auto floor = static_cast<std::int32_t>(options.nd_coarsen_floor);
    const Graph* current = &g;
    while (current->n > floor) {
        CoarseGraph level = coarsen_level(*current, rng, options.nd_parallel_min_edges, two_hop,
                                          options.nd_two_hop_ratio, executor);
        const std::int32_t c = level.graph.n;
        if (c != 0 && 0.95 * static_cast<double>(current->n) >= static_cast<double>(c)) {
            levels.push_back(std::move(level));
            current = &levels.back().graph;
            continue;
        }
        if (c > 0 && c < current->n) levels.push_back(std::move(level));
        break;
    }
    return levels;
}

}  // namespace tovek_metis::coarsen
