#pragma once
// Small weighted graphs for the nested-dissection tests, built directly as `Graph`s.

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "nested_dissection/executor.hpp"
#include "nested_dissection/graph.hpp"

namespace tovek_metis::testing {

using graph::Graph;

/// A graph from undirected weighted edges (a, b, w); each vertex's neighbours ascending.
inline Graph weighted_graph(std::int32_t n, const std::vector<std::tuple<int, int, int>>& edges,
                            std::vector<std::int32_t> vertex_weights = {}) {
    std::vector<std::vector<std::pair<int, int>>> adj(static_cast<std::size_t>(n));
    for (auto [a, b, w] : edges) {
        adj[a].emplace_back(b, w);
        adj[b].emplace_back(a, w);
    }
    Graph g;
    g.n = n;
    for (auto& list : adj) {
        std::sort(list.begin(), list.end());
        for (auto [t, w] : list) {
            g.targets.push_back(t);
            g.edge_weights.push_back(w);
        }
        g.offsets.push_back(static_cast<std::int32_t>(g.targets.size()));
    }
    g.vertex_weights = vertex_weights.empty() ? std::vector<std::int32_t>(n, 1) : vertex_weights;
    return g;
}

/// The same with every edge weight 1.
inline Graph graph_of(std::int32_t n, const std::vector<std::pair<int, int>>& edges) {
    std::vector<std::tuple<int, int, int>> weighted;
    for (auto [a, b] : edges) weighted.emplace_back(a, b, 1);
    return weighted_graph(n, weighted);
}

inline Graph path_graph(std::int32_t n) {
    std::vector<std::pair<int, int>> e;
    for (int v = 0; v + 1 < n; ++v) e.emplace_back(v, v + 1);
    return graph_of(n, e);
}

/// Vertex 0 joined to each of the `leaves` other vertices.
inline Graph star_graph(std::int32_t leaves) {
    std::vector<std::pair<int, int>> e;
    for (int v = 1; v <= leaves; ++v) e.emplace_back(0, v);
    return graph_of(leaves + 1, e);
}

/// An (k x k) 4-neighbour grid.
inline Graph grid_graph(std::int32_t k) {
    std::vector<std::pair<int, int>> e;
    for (int y = 0; y < k; ++y) {
        for (int x = 0; x < k; ++x) {
            if (x + 1 < k) e.emplace_back(y * k + x, y * k + x + 1);
            if (y + 1 < k) e.emplace_back(y * k + x, (y + 1) * k + x);
        }
    }
    return graph_of(k * k, e);
}

/// A random graph of n vertices with about n·degree/2 edges of weights 1 to 4, a few hubs
/// among them (long adjacency lists), and vertex weights 1 to 3.
inline Graph random_weighted_graph(std::int32_t n, double degree, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> pick(0, n - 1), w(1, 4), vw(1, 3);
    std::vector<std::tuple<int, int, int>> unique;
    std::set<std::pair<int, int>> taken;  // one edge per pair
    for (int i = 0; i < static_cast<int>(n * degree / 2); ++i) {
        int a = pick(rng), b = pick(rng);
        if (i % 17 == 0) a = i % 5;  // hubs 0..4
        const int weight = w(rng);
        if (a == b || !taken.emplace(std::min(a, b), std::max(a, b)).second) continue;
        unique.emplace_back(a, b, weight);
    }
    std::vector<std::int32_t> weights(static_cast<std::size_t>(n));
    for (auto& x : weights) x = vw(rng);
    return weighted_graph(n, unique, weights);
}

inline bool same_graph(const Graph& a, const Graph& b) {
    return a.n == b.n && a.offsets == b.offsets && a.targets == b.targets &&
           a.vertex_weights == b.vertex_weights && a.edge_weights == b.edge_weights;
}

/// An executor that claims eight threads but runs everything on the calling thread, the loop
/// indices backwards: results must not depend on the order in which pieces run.
class BackwardsExecutor final : public Executor {
public:
    std::size_t threads() const noexcept override { return 8; }
    void join(FunctionRef<void()> a, FunctionRef<void()> b) const override {
        b();
        a();
    }
    void for_each(std::size_t n, FunctionRef<void(std::size_t)> body) const override {
        for (std::size_t i = n; i-- > 0;) body(i);
    }
};

}  // namespace tovek_metis::testing
