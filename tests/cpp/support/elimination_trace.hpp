#pragma once
// Replays a quotient-graph elimination step by step through the public steps, and recovers
// the order in which it eliminated the vertices: pivots in the order chosen, each followed by
// the vertices merged into it or mass-eliminated with it. The statistics of the elimination
// count exactly that order.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "ordering_core/quotient_graph/algo.hpp"
#include "ordering_core/quotient_graph/workspace.hpp"
#include "support/ordering_patterns.hpp"

namespace tovek::testing {

enum class Method { MinDegree, MinDegreePlainAbsorption, MinFill };

struct EliminationTrace {
    std::vector<std::int32_t> pivots;
    /// Isolated vertices, then each pivot followed by the vertices it stands for (increasing
    /// index), then dense vertices.
    std::vector<std::int32_t> performed_order;
    tovek_ordering_core::quotient_graph::algo::EliminationStats stats;
    std::vector<std::int32_t> perm;
    std::uint32_t compactions = 0;
};

inline EliminationTrace trace_elimination(const OwnedPattern& p, Method method,
                                          double dense_alpha = 10.0,
                                          std::size_t extra_room = 0) {
    namespace qg = tovek_ordering_core::quotient_graph;
    namespace algo = qg::algo;
    const std::size_t n = p.n;
    const bool fill = method == Method::MinFill;
    auto ws = *qg::Workspace::new_with_n_buckets(p.view(), dense_alpha, fill ? 2 * n + 2 : n);
    ws.store_len += extra_room;
    ws.store.resize(ws.store_len);
    const std::vector<std::int32_t> initial_weight = ws.weight;

    EliminationTrace t;
    std::vector<std::int64_t> step_of(n, -1);
    while (ws.eliminated < n) {
        std::int32_t pivot;
        if (fill) {
            auto next = algo::select_pivot_amf(ws);
            if (!next) break;
            pivot = *next;
        } else {
            std::size_t b = ws.min_bucket;
            while (b < n && ws.bucket_head[b] == -1) ++b;
            if (b >= n) break;
            ws.min_bucket = b;
            pivot = ws.bucket_head[b];
            ws.bucket_head[b] = ws.bucket_next[pivot];
            if (ws.bucket_next[pivot] != -1) ws.bucket_prev[ws.bucket_next[pivot]] = -1;
        }
        const std::int32_t ec = ws.elem_count[pivot];
        algo::EliminationStats s;
        if (fill) {
            const auto el = algo::create_element_amf(ws, pivot);
            s = algo::finalize_step_amf(ws, pivot, el, ec);
        } else {
            const auto el = algo::create_element(ws, pivot);
            s = algo::finalize_step(ws, pivot, el, ec, method == Method::MinDegree);
        }
        t.stats.nnz_l += s.nnz_l;
        t.stats.mul_sub_lu += s.mul_sub_lu;
        t.stats.mul_sub_ldl += s.mul_sub_ldl;
        step_of[pivot] = static_cast<std::int64_t>(t.pivots.size());
        t.pivots.push_back(pivot);
    }
    const double f = ws.dense_count;
    t.stats.nnz_l += (f - 1) * f / 2;
    t.stats.mul_sub_lu += (2 * f - 1) * (f - 1) * f / 6;
    t.stats.mul_sub_ldl += ((2 * f - 1) * (f - 1) * f / 6 + (f - 1) * f / 2) / 2;

    // Key of a vertex: (block, 0 for the pivot, index). Isolated vertices are blocks -1, dense
    // vertices (weight 0 at the start) come last.
    std::vector<std::pair<std::pair<std::int64_t, int>, std::int32_t>> keys;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(n); ++i) {
        if (initial_weight[i] == 0) {
            keys.push_back({{INT64_MAX, 0}, i});
            continue;
        }
        std::int32_t v = i;
        while (v >= 0 && step_of[v] == -1) v = qg::flip(ws.list_start[v]);
        if (v < 0) {
            keys.push_back({{-1, 0}, i});
        } else {
            keys.push_back({{step_of[v], v == i ? 0 : 1}, i});
        }
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) t.performed_order.push_back(k.second);
    t.compactions = ws.compactions;
    t.perm = algo::finalize_permutation(ws);
    return t;
}

}  // namespace tovek::testing
