// The nested-dissection recursion.
//
// A subproblem is a subgraph with local numbering 0..m-1, the map from its local vertices to
// the input's vertices, the first position of its range (offset .. offset+m-1) and a seed.
// Every subproblem writes only the position-table entries of its own vertices, with positions
// inside its own range, so concurrent subproblems share the table without locks. The shared
// counters are atomic; everything else a subproblem touches is its own.

#include "nested_dissection/node_nd.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <numeric>
#include <utility>

#include "chunked.hpp"
#include "nested_dissection/coarsen.hpp"
#include "nested_dissection/fm_refine.hpp"
#include "nested_dissection/initial_partition.hpp"
#include "nested_dissection/rng.hpp"
#include "nested_dissection/sep_refine.hpp"
#include "nested_dissection/separator.hpp"
#include "ordering_core/amd.hpp"

namespace tovek_metis::node_nd {
namespace {

using tovek_ordering_core::OrderingError;

struct Counters {
    std::atomic<std::uint32_t> levels{0};
    std::atomic<std::uint32_t> separator_vertices{0};
    std::atomic<std::uint32_t> refine_passes{0};
    std::atomic<std::uint32_t> two_hop_levels{0};
    std::atomic<std::uint32_t> leaves{0};
};

/// What every subproblem of one run shares.
struct Run {
    const NdOptions& options;
    std::vector<std::int32_t>& position;  // input vertex -> position, -1 until placed
    Counters& counters;
    const Executor& executor;

    // The caller's flags: a relaxed load each, at subgraph and level boundaries.
    [[nodiscard]] bool stopped() const noexcept {
        const auto set = [](const std::atomic<bool>* flag) {
            return flag != nullptr && flag->load(std::memory_order_relaxed);
        };
        return set(options.stop) || set(options.abandon);
    }
};

struct Subproblem {
    Graph graph;
    std::vector<std::int32_t> map;
    std::size_t offset = 0;
    std::uint64_t seed = 0;
    bool connected = false;  // known to be one component (its split would find just itself)
};

/// The subgraphs of all components at once, in label order, each listing its vertices
/// ascending: the same graphs as `extract_by_label` per label, in one pass over the graph.
/// A neighbour counts only when it carries the same label (which it always does in a
/// symmetric graph).
std::vector<Extracted> split_components(const Graph& g, const Components& comps) {
    const auto count = static_cast<std::size_t>(comps.count);
    std::vector<std::int32_t> start(count + 1, 0);
    for (const std::int32_t c : comps.labels) ++start[static_cast<std::size_t>(c) + 1];
    for (std::size_t c = 0; c < count; ++c) start[c + 1] += start[c];
    std::vector<std::int32_t> local(static_cast<std::size_t>(g.n));
    std::vector<Extracted> parts(count);
    for (std::size_t c = 0; c < count; ++c) {
        parts[c].list.reserve(static_cast<std::size_t>(start[c + 1] - start[c]));
    }
    for (std::int32_t v = 0; v < g.n; ++v) {
        auto& list = parts[comps.labels[v]].list;
        local[v] = static_cast<std::int32_t>(list.size());
        list.push_back(v);
    }
    for (std::size_t c = 0; c < count; ++c) {
        Extracted& part = parts[c];
        Graph& sub = part.graph;
        sub.n = static_cast<std::int32_t>(part.list.size());
        sub.offsets.reserve(part.list.size() + 1);
        sub.vertex_weights.reserve(part.list.size());
        for (const std::int32_t v : part.list) {
            sub.vertex_weights.push_back(g.vertex_weights[v]);
            const auto nbrs = g.neighbours(v);
            const auto wts = g.weights_of(v);
            for (std::size_t k = 0; k < nbrs.size(); ++k) {
                if (comps.labels[nbrs[k]] != static_cast<std::int32_t>(c)) continue;
                sub.targets.push_back(local[nbrs[k]]);
                sub.edge_weights.push_back(wts[k]);
            }
            sub.offsets.push_back(static_cast<std::int32_t>(sub.targets.size()));
        }
    }
    return parts;
}

/// The parent's vertices of a local list, through the parent's map.
std::vector<std::int32_t> mapped(const std::vector<std::int32_t>& list,
                                 const std::vector<std::int32_t>& map) {
    std::vector<std::int32_t> out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out[i] = map[list[i]];
    return out;
}

/// Orders a subgraph by minimum degree (fixed default options) into its range.
OrderingResult<void> amd_leaf(const Graph& g, const std::vector<std::int32_t>& map,
                              std::size_t offset, const Run& run) {
    run.counters.leaves.fetch_add(1, std::memory_order_relaxed);
    if (g.n == 0) return {};
    // The pattern with its diagonal: v goes before its first neighbour greater than v.
    std::vector<std::int32_t> col_ptr;
    std::vector<std::int32_t> rows;
    col_ptr.reserve(static_cast<std::size_t>(g.n) + 1);
    rows.reserve(g.targets.size() + static_cast<std::size_t>(g.n));
    col_ptr.push_back(0);
    for (std::int32_t v = 0; v < g.n; ++v) {
        bool placed = false;
        for (const std::int32_t u : g.neighbours(v)) {
            if (!placed && u > v) {
                rows.push_back(v);
                placed = true;
            }
            rows.push_back(u);
        }
        if (!placed) rows.push_back(v);
        col_ptr.push_back(static_cast<std::int32_t>(rows.size()));
    }
    const auto view =
        tovek_ordering_core::CscPattern::create(static_cast<std::size_t>(g.n), col_ptr, rows);
    if (!view) return std::unexpected(OrderingError::malformed_input());
    auto perm = tovek_amd::amd_order(*view);
    if (!perm) return std::unexpected(perm.error());
    for (std::size_t l = 0; l < perm->size(); ++l) {
        run.position[map[(*perm)[l]]] = static_cast<std::int32_t>(offset + l);
    }
    return {};
}

/// Coarse graphs from this many vertices are refined in a renumbered copy.
constexpr std::int32_t kLocalCopyMin = 20000;

/// The vertices of each coarse level from the first up, as long as the level has at least
/// kLocalCopyMin vertices, in ascending order of the smallest subgraph vertex they stand for.
/// A coarse graph is numbered in its matching's visit order, which scatters neighbours across
/// memory; this order keeps the vertices of one region of the subgraph together. Each level's
/// order comes from the one below in one pass: its vertices in the order in which the finer
/// order first meets them. The levels are added one at a time, finest first, as coarsening
/// hands them over, so that the passes run beside the building of the next level.
class LocalityOrders {
public:
    /// Adds the next level (the first call the level built from the subgraph itself).
    void add(const coarsen::CoarseGraph& level) {
        if (closed_ || level.graph.n < kLocalCopyMin) {
            closed_ = true;  // no later level is copied either
            return;
        }
        const auto& to_coarse = level.fine_to_coarse;
        const auto n_fine = static_cast<std::int32_t>(to_coarse.size());
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(level.graph.n), 0);
        std::vector<std::int32_t> order;
        order.reserve(static_cast<std::size_t>(level.graph.n));
        const std::vector<std::int32_t>* finer = orders_.empty() ? nullptr : &orders_.back();
        for (std::int32_t i = 0; i < n_fine; ++i) {
            const std::int32_t v = finer == nullptr ? i : (*finer)[i];
            const std::int32_t c = to_coarse[v];
            if (seen[c]) continue;
            seen[c] = 1;
            order.push_back(c);
        }
        orders_.push_back(std::move(order));
    }

    /// The orders, level 0 first.
    [[nodiscard]] std::vector<std::vector<std::int32_t>> take() && { return std::move(orders_); }

private:
    std::vector<std::vector<std::int32_t>> orders_;
    bool closed_ = false;
};

/// Whether the passes over a graph of `entries` stored adjacency entries run in pieces on the
/// executor: the gate of the contraction.
bool in_pieces(std::size_t entries, const Run& run) {
    return entries >= run.options.nd_parallel_min_edges && run.executor.threads() >= 2;
}

/// Runs body(lo, hi) over 0 .. n-1, in 8 pieces per thread on the executor when `parallel`.
template <class Body>
void pieces(const Run& run, bool parallel, std::size_t n, Body&& body) {
    const std::size_t chunks = std::min<std::size_t>(n, 8 * run.executor.threads());
    detail::chunked(run.executor, parallel && chunks > 1, chunks, n, body);
}

/// The graph renumbered by `order` (new vertex p is old vertex order[p]): each adjacency list
/// in its own order, renamed; vertex weights carried (edge weights are not needed). Every
/// entry is written once, so the pieces on the executor give the serial copy.
Graph renumbered(const Graph& g, const std::vector<std::int32_t>& order, const Run& run) {
    const auto n = static_cast<std::size_t>(g.n);
    const bool parallel = in_pieces(g.targets.size(), run);
    std::vector<std::int32_t> inv(n);
    Graph out;
    out.n = g.n;
    out.offsets.resize(n + 1);
    out.targets.resize(g.targets.size());
    out.vertex_weights.resize(n);
    // Lengths first (at p + 1), then their running sum: the offsets.
    pieces(run, parallel, n, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t p = lo; p < hi; ++p) {
            const std::int32_t c = order[p];
            inv[c] = p;
            out.vertex_weights[p] = g.vertex_weights[c];
            out.offsets[p + 1] = g.degree(c);
        }
    });
    for (std::size_t p = 0; p < n; ++p) out.offsets[p + 1] += out.offsets[p];
    pieces(run, parallel, n, [&](std::int32_t lo, std::int32_t hi) {
        for (std::int32_t p = lo; p < hi; ++p) {
            std::int32_t at = out.offsets[p];
            for (const std::int32_t u : g.neighbours(order[p])) out.targets[at++] = inv[u];
        }
    });
    return out;
}

/// The bisection of the coarsest graph, made a separator and refined there.
std::vector<std::uint8_t> cut_coarsest(const Graph& coarsest, rng::Rng& rng, const NdOptions& o,
                                       sep_refine::Workspace& ws) {
    const std::int64_t target = coarsest.total_weight() / 2;
    std::int32_t best_cut = 2147483647;
    std::vector<std::uint8_t> labels(static_cast<std::size_t>(coarsest.n), 0);
    for (std::uint32_t t = 0; t < o.nd_init_trials; ++t) {
        auto trial = t % 2 == 0 ? initial_partition::initial_bisect_ggp(coarsest, rng, target)
                                : initial_partition::initial_bisect_bfs(coarsest, rng, target);
        const std::int32_t cut = fm_refine::refine_bisection(coarsest, trial, o.nd_fm_passes,
                                                             o.nd_max_imbalance);
        if (cut < best_cut) {  // the first of equal cuts stays
            best_cut = cut;
            labels = std::move(trial);
        }
    }
    (void)separator::construct_separator(coarsest, labels);  // count unused
    (void)sep_refine::refine_node_separator(coarsest, labels, o, rng, ws);  // weight unused
    return labels;
}

/// The bisection of the coarsest graph, made a separator and carried up to the subgraph's own
/// level, refined on every level; returns the subgraph's labels (0, 1, 2), or none when the
/// caller's flag was seen set between two levels. `levels` is emptied on the way up.
///
/// Large coarse levels are balanced and refined in a copy renumbered for locality (see
/// `LocalityOrders`), with the separator seeded in the coarse graph's own vertex order: the
/// refinement reads vertex numbers only through that order, so the labels come out the same,
/// and its moves, which follow the separator through the graph, touch far fewer cache lines.
///
/// The refinement is one chain of moves; what it does not read runs beside it on a large
/// subgraph: the copy of the next finer level beside the refinement of the current one.
/// Labels are carried between levels in pieces. `orders` are the levels' locality orders.
std::vector<std::uint8_t> find_separator(const Graph& g, std::vector<coarsen::CoarseGraph>& levels,
                                         const std::vector<std::vector<std::int32_t>>& orders,
                                         rng::Rng& rng, const Run& run) {
    const NdOptions& o = run.options;
    const bool parallel = in_pieces(g.targets.size(), run);
    sep_refine::Workspace ws;  // shared by every level
    std::vector<std::uint8_t> labels =
        cut_coarsest(levels.empty() ? g : levels.back().graph, rng, o, ws);
    // The copy of level k (the graph levels[k - 1], or g for k = 0) in the order orders[k - 1]
    // when it has one; `next` holds the copy of the level refined next.
    const auto copied = [&](std::size_t k) { return k >= 1 && k - 1 < orders.size(); };
    const auto copy_of = [&](std::size_t k) {
        return renumbered(levels[k - 1].graph, orders[k - 1], run);
    };
    Graph next;
    if (!levels.empty() && copied(levels.size() - 1)) next = copy_of(levels.size() - 1);
    while (!levels.empty()) {
        if (run.stopped()) return {};  // the caller reports the stop
        const std::size_t li = levels.size() - 1;
        const Graph& finer = li == 0 ? g : levels[li - 1].graph;
        const auto& to_coarse = levels[li].fine_to_coarse;
        std::vector<std::uint8_t> fine(static_cast<std::size_t>(finer.n));
        const bool level_parallel = parallel && in_pieces(finer.targets.size(), run);
        pieces(run, level_parallel, fine.size(), [&](std::int32_t lo, std::int32_t hi) {
            for (std::int32_t v = lo; v < hi; ++v) fine[v] = labels[to_coarse[v]];
        });
        labels = std::move(fine);
        Graph local = std::move(next);
        next = Graph{};
        // The level after this one reads levels[li - 2], which stays until then.
        const auto prepare_next = [&] {
            if (li >= 1 && copied(li - 1)) next = copy_of(li - 1);
        };
        if (!copied(li)) {
            const auto refine = [&] {
                sep_refine::balance_node_separator(finer, labels, rng, o.nd_max_imbalance, ws);
                (void)sep_refine::refine_node_separator(finer, labels, o, rng, ws);
            };
            if (parallel) {
                run.executor.join(refine, prepare_next);
            } else {
                refine();
                prepare_next();
            }
            levels.pop_back();  // the coarser level is no longer needed
            continue;
        }
        const std::vector<std::int32_t>& order = orders[li - 1];
        std::vector<std::uint8_t> local_labels(labels.size());
        pieces(run, level_parallel, order.size(), [&](std::int32_t lo, std::int32_t hi) {
            for (std::int32_t p = lo; p < hi; ++p) local_labels[p] = labels[order[p]];
        });
        const auto refine = [&] {
            ws.seed_rank = order;
            sep_refine::balance_node_separator(local, local_labels, rng, o.nd_max_imbalance, ws);
            (void)sep_refine::refine_node_separator(local, local_labels, o, rng, ws);
            ws.seed_rank = {};
        };
        if (parallel) {
            run.executor.join(refine, prepare_next);
        } else {
            refine();
            prepare_next();
        }
        pieces(run, level_parallel, order.size(), [&](std::int32_t lo, std::int32_t hi) {
            for (std::int32_t p = lo; p < hi; ++p) labels[order[p]] = local_labels[p];
        });
        levels.pop_back();  // the coarser level is no longer needed
    }
    return labels;
}

/// The vertices of each label 0, 1, 2, ascending; in pieces on the executor when `parallel`
/// (each piece counts its labels, then writes its vertices after those of the pieces before).
void split_by_label(const std::vector<std::uint8_t>& labels, std::vector<std::int32_t> (&lists)[3],
                    const Run& run, bool parallel) {
    const std::size_t m = labels.size();
    const std::size_t chunks = std::min<std::size_t>(m, 8 * run.executor.threads());
    if (!parallel || chunks < 2) {
        for (std::size_t v = 0; v < m; ++v) lists[labels[v]].push_back(static_cast<std::int32_t>(v));
        return;
    }
    // at[3 k + l]: piece k's count of label l, then where its first one goes.
    std::vector<std::size_t> at(3 * chunks, 0);
    // Piece k covers m·k/chunks .. m·(k+1)/chunks - 1.
    run.executor.for_each(chunks, [&](std::size_t k) {
        const std::size_t lo = m * k / chunks;
        const std::size_t hi = m * (k + 1) / chunks;
        std::size_t counts[3] = {0, 0, 0};
        for (std::size_t v = lo; v < hi; ++v) ++counts[labels[v]];
        for (int l = 0; l < 3; ++l) at[3 * k + l] = counts[l];
    });
    for (int l = 0; l < 3; ++l) {
        std::size_t next = 0;
        for (std::size_t k = 0; k < chunks; ++k) {
            const std::size_t count = at[3 * k + l];
            at[3 * k + l] = next;
            next += count;
        }
        lists[l].resize(next);
    }
    run.executor.for_each(chunks, [&](std::size_t k) {
        const std::size_t lo = m * k / chunks;
        const std::size_t hi = m * (k + 1) / chunks;
        std::size_t next[3] = {at[3 * k], at[3 * k + 1], at[3 * k + 2]};
        for (std::size_t v = lo; v < hi; ++v) {
            const std::uint8_t l = labels[v];
            lists[l][next[l]++] = static_cast<std::int32_t>(v);
        }
    });
}

/// The halves of a large separated subgraph, side by side and each in pieces on the executor:
/// half h is the subgraph induced by lists[h] (its vertices labelled h, ascending) with its
/// map through `map`, the same graph as `extract_by_list` gives. Each list is read twice
/// (the kept degrees, then the entries at their offsets), so that the pieces write disjoint
/// ranges.
void extract_sides(const Graph& g, const std::vector<std::uint8_t>& labels,
                   const std::vector<std::int32_t>& map,
                   const std::vector<std::int32_t> (&lists)[3], Subproblem (&halves)[2],
                   const Run& run) {
    // Every side vertex's index in its own list (separator entries are never read).
    std::vector<std::int32_t> local(static_cast<std::size_t>(g.n));
    for (int h = 0; h < 2; ++h) {
        const std::vector<std::int32_t>& list = lists[h];
        pieces(run, true, list.size(), [&](std::int32_t lo, std::int32_t hi) {
            for (std::int32_t i = lo; i < hi; ++i) local[list[i]] = i;
        });
    }
    const auto side = [&](int h) {
        const std::vector<std::int32_t>& list = lists[h];
        const auto label = static_cast<std::uint8_t>(h);
        const std::size_t size = list.size();
        Graph& sub = halves[h].graph;
        halves[h].map.resize(size);
        sub.n = static_cast<std::int32_t>(size);
        sub.offsets.resize(size + 1);
        sub.vertex_weights.resize(size);
        pieces(run, true, size, [&](std::int32_t lo, std::int32_t hi) {
            for (std::int32_t i = lo; i < hi; ++i) {
                const std::int32_t v = list[i];
                halves[h].map[i] = map[v];
                sub.vertex_weights[i] = g.vertex_weights[v];
                std::int32_t kept = 0;
                for (const std::int32_t u : g.neighbours(v)) kept += labels[u] == label;
                sub.offsets[i + 1] = kept;
            }
        });
        for (std::size_t i = 0; i < size; ++i) sub.offsets[i + 1] += sub.offsets[i];
        sub.targets.resize(static_cast<std::size_t>(sub.offsets[size]));
        sub.edge_weights.resize(sub.targets.size());
        pieces(run, true, size, [&](std::int32_t lo, std::int32_t hi) {
            for (std::int32_t i = lo; i < hi; ++i) {
                const std::int32_t v = list[i];
                const auto nbrs = g.neighbours(v);
                const auto wts = g.weights_of(v);
                std::int32_t at = sub.offsets[i];
                for (std::size_t k = 0; k < nbrs.size(); ++k) {
                    if (labels[nbrs[k]] != label) continue;
                    sub.targets[at] = local[nbrs[k]];
                    sub.edge_weights[at] = wts[k];
                    ++at;
                }
            }
        });
    };
    run.executor.join([&] { side(0); }, [&] { side(1); });
}

OrderingResult<void> solve(Subproblem sub, const Run& run);

/// Solves the halves one after the other, or side by side for a large subgraph on a pool of
/// two or more threads; half 0's error wins.
OrderingResult<void> solve_halves(Subproblem half0, Subproblem half1, bool parallel,
                                  const Run& run) {
    if (!parallel) {
        auto r0 = solve(std::move(half0), run);
        if (!r0) return r0;
        return solve(std::move(half1), run);
    }
    OrderingResult<void> r0;
    OrderingResult<void> r1;
    run.executor.join([&] { r0 = solve(std::move(half0), run); },
                      [&] { r1 = solve(std::move(half1), run); });
    if (!r0) return r0;
    return r1;
}

OrderingResult<void> solve(Subproblem sub, const Run& run) {
    const NdOptions& o = run.options;
    const std::int32_t m = sub.graph.n;
    if (run.stopped()) return std::unexpected(OrderingError::cancelled());
    if (m == 0) return {};
    if (m == 1) {
        run.position[sub.map[0]] = static_cast<std::int32_t>(sub.offset);
        return {};
    }

    // Components, one after the other in label order.
    if (!sub.connected) {
        const Components comps = in_pieces(sub.graph.targets.size(), run)
                                     ? connected_components(sub.graph, run.executor)
                                     : connected_components(sub.graph);
        if (comps.count >= 2) {
            std::vector<Extracted> parts = split_components(sub.graph, comps);
            sub.graph = Graph{};
            std::vector<Subproblem> children(parts.size());
            std::size_t offset = sub.offset;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                children[i].map = mapped(parts[i].list, sub.map);
                children[i].graph = std::move(parts[i].graph);
                children[i].offset = offset;
                children[i].seed = rng::derive_seed(sub.seed, 7 + i);
                children[i].connected = true;
                offset += children[i].map.size();
            }
            parts.clear();
            sub.map = {};
            for (auto& child : children) {
                auto r = solve(std::move(child), run);
                if (!r) return r;
            }
            return {};
        }
    }

    // Leaf rule.
    if (static_cast<std::uint64_t>(m) <= o.nd_leaf_size) {
        return amd_leaf(sub.graph, sub.map, sub.offset, run);
    }

    // Dissection, every random choice from this subgraph's own generator.
    rng::Rng rng(sub.seed);
    std::uint32_t two_hop = 0;
    // The locality orders of the levels are found as coarsening goes, beside it on a large
    // subgraph: they draw nothing from the generator.
    LocalityOrders orders;
    std::vector<coarsen::CoarseGraph> levels = coarsen::coarsen(
        sub.graph, o, rng, two_hop, run.executor,
        [&](const coarsen::CoarseGraph& level) { orders.add(level); });
    const auto n_levels = static_cast<std::uint32_t>(levels.size());
    if (run.stopped()) return std::unexpected(OrderingError::cancelled());
    const std::vector<std::uint8_t> labels =
        find_separator(sub.graph, levels, std::move(orders).take(), rng, run);
    if (labels.empty()) return std::unexpected(OrderingError::cancelled());  // stopped part-way

    std::vector<std::int32_t> lists[3];
    split_by_label(labels, lists, run, in_pieces(sub.graph.targets.size(), run));
    const std::size_t n0 = lists[0].size();
    const std::size_t n1 = lists[1].size();
    const auto pass_budget = static_cast<std::uint32_t>(
        std::uint64_t{o.nd_fm_passes} * (std::uint64_t{o.nd_init_trials} + n_levels + 1));
    run.counters.levels.fetch_add(n_levels, std::memory_order_relaxed);
    run.counters.refine_passes.fetch_add(pass_budget, std::memory_order_relaxed);
    run.counters.two_hop_levels.fetch_add(two_hop, std::memory_order_relaxed);

    // Acceptance: both halves non-empty and neither 90 % of the subgraph or more.
    const double larger = static_cast<double>(std::max(n0, n1));
    if (n0 == 0 || n1 == 0 || !(0.9 * static_cast<double>(m) > larger)) {
        return amd_leaf(sub.graph, sub.map, sub.offset, run);
    }

    // The separator takes the last positions of the range, in ascending local order.
    const std::vector<std::int32_t>& sep = lists[2];
    for (std::size_t j = 0; j < sep.size(); ++j) {
        run.position[sub.map[sep[j]]] = static_cast<std::int32_t>(sub.offset + n0 + n1 + j);
    }
    run.counters.separator_vertices.fetch_add(static_cast<std::uint32_t>(sep.size()),
                                              std::memory_order_relaxed);

    const bool parallel = static_cast<std::uint64_t>(m) >= o.nd_parallel_min_vertices &&
                          run.executor.threads() >= 2;
    Subproblem halves[2];
    if (parallel && in_pieces(sub.graph.targets.size(), run)) {
        extract_sides(sub.graph, labels, sub.map, lists, halves, run);
    } else {
        const auto extract = [&](int h) {
            halves[h].map = mapped(lists[h], sub.map);
            halves[h].graph = extract_by_list(sub.graph, std::move(lists[h])).graph;
        };
        if (parallel) {
            run.executor.join([&] { extract(0); }, [&] { extract(1); });
        } else {
            extract(0);
            extract(1);
        }
    }
    halves[0].offset = sub.offset;
    halves[1].offset = sub.offset + n0;
    halves[0].seed = rng::derive_seed(sub.seed, 1);
    halves[1].seed = rng::derive_seed(sub.seed, 2);
    sub = Subproblem{};  // the subgraph and its map are not needed by the halves

    return solve_halves(std::move(halves[0]), std::move(halves[1]), parallel, run);
}

}  // namespace

Graph build_induced(const Graph& g, std::span<const std::int32_t> list,
                    std::span<const std::int32_t> local) {
    Graph sub;
    sub.n = static_cast<std::int32_t>(list.size());
    sub.offsets.reserve(list.size() + 1);
    sub.vertex_weights.reserve(list.size());
    // Room for every listed vertex's whole list, so that the adjacency is never copied to grow.
    std::size_t room = 0;
    for (const std::int32_t v : list) room += static_cast<std::size_t>(g.degree(v));
    sub.targets.reserve(room);
    sub.edge_weights.reserve(room);
    for (const std::int32_t v : list) {
        sub.vertex_weights.push_back(g.vertex_weights[v]);
        const auto nbrs = g.neighbours(v);
        const auto wts = g.weights_of(v);
        for (std::size_t k = 0; k < nbrs.size(); ++k) {
            const std::int32_t l = local[nbrs[k]];
            if (l == -1) continue;
            sub.targets.push_back(l);
            sub.edge_weights.push_back(wts[k]);
        }
        sub.offsets.push_back(static_cast<std::int32_t>(sub.targets.size()));
    }
    return sub;
}

Extracted extract_by_list(const Graph& g, std::vector<std::int32_t> list) {
    std::vector<std::int32_t> local(static_cast<std::size_t>(g.n), -1);
    for (std::size_t i = 0; i < list.size(); ++i) local[list[i]] = static_cast<std::int32_t>(i);
    Extracted out;
    out.graph = build_induced(g, list, local);
    out.list = std::move(list);
    return out;
}

Extracted extract_by_label(const Graph& g, const std::vector<std::int32_t>& labels,
                           std::int32_t label) {
    std::vector<std::int32_t> list;
    for (std::int32_t v = 0; v < g.n; ++v) {
        if (labels[v] == label) list.push_back(v);
    }
    return extract_by_list(g, std::move(list));
}

OrderingResult<std::vector<std::int32_t>> nd_order(
    const CscPattern& pattern, std::optional<std::span<const std::int32_t>> weights,
    const NdOptions& options, NdStats& stats, const Executor& executor) {
    // Read in pieces with the gate of the contraction, the stored entries counting the
    // diagonal.
    const bool wide = pattern.row_idx().size() >= options.nd_parallel_min_edges &&
                      executor.threads() >= 2;
    auto built =
        wide ? Graph::from_csc_pattern(pattern, executor) : Graph::from_csc_pattern(pattern);
    if (!built) return std::unexpected(built.error());
    Graph g = std::move(*built);
    const auto n = static_cast<std::size_t>(g.n);
    if (weights) {
        if (weights->size() != n) return std::unexpected(OrderingError::malformed_input());
        for (const std::int32_t w : *weights) {
            if (w < 1) return std::unexpected(OrderingError::malformed_input());
        }
        g.vertex_weights.assign(weights->begin(), weights->end());
    }

    std::vector<std::int32_t> position(n, -1);
    Counters counters;
    const Run run{options, position, counters, executor};

    // Components laid out one after the other in label order.
    const Components comps = in_pieces(g.targets.size(), run) ? connected_components(g, executor)
                                                              : connected_components(g);
    stats.components += static_cast<std::uint32_t>(comps.count);
    std::vector<Subproblem> subs(static_cast<std::size_t>(comps.count));
    if (comps.count == 1) {
        // One component: its subgraph is the graph itself, in the same numbering.
        subs[0].graph = std::move(g);
        subs[0].map.resize(n);
        std::iota(subs[0].map.begin(), subs[0].map.end(), 0);
        subs[0].seed = rng::derive_seed(options.seed, 0);
    } else {
        std::vector<Extracted> parts = split_components(g, comps);
        g = Graph{};
        std::size_t offset = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            subs[i].graph = std::move(parts[i].graph);
            subs[i].map = std::move(parts[i].list);
            subs[i].offset = offset;
            subs[i].seed = rng::derive_seed(options.seed, i);
            offset += subs[i].map.size();
        }
    }
    for (auto& sub : subs) sub.connected = true;
    std::vector<OrderingResult<void>> results(subs.size());
    executor.for_each(subs.size(), [&](std::size_t i) {
        results[i] = solve(std::move(subs[i]), run);
    });
    subs.clear();
    for (const auto& r : results) {
        if (!r) return std::unexpected(r.error());
    }

    stats.levels += counters.levels.load();
    stats.separator_vertices += counters.separator_vertices.load();
    stats.refine_passes += counters.refine_passes.load();
    stats.two_hop_levels += counters.two_hop_levels.load();
    stats.leaves += counters.leaves.load();

    // Invert the position table, checking that it is a permutation.
    std::vector<std::int32_t> perm(n, -1);
    for (std::size_t v = 0; v < n; ++v) {
        const std::int32_t p = position[v];
        if (p < 0 || static_cast<std::size_t>(p) >= n) {
            return std::unexpected(
                OrderingError::internal("metis nd produced invalid permutation"));
        }
        if (perm[p] != -1) {
            return std::unexpected(OrderingError::internal("metis nd produced duplicate position"));
        }
        perm[p] = static_cast<std::int32_t>(v);
    }
    return perm;
}

}  // namespace tovek_metis::node_nd
