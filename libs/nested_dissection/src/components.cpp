// Connected components: a depth-first search, or union-find in pieces on the executor.
//
// Both number the components by their smallest vertex. The union-find links the larger of two
// roots below the smaller one, so a component's root ends as its smallest vertex whatever the
// order of the links; the roots, counted in ascending order, give the same labels as the
// search. Parents only ever decrease: a link turns a root into a child of a smaller root, and
// path halving points a vertex at an ancestor, so a concurrent halving never loses a link.

#include "nested_dissection/node_nd.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#include "chunked.hpp"

namespace tovek_metis::node_nd {
namespace {

using Ref = std::atomic_ref<std::int32_t>;

/// The root of v, halving the path on the way (pointing each visited vertex at its
/// grandparent).
std::int32_t find_root(std::vector<std::int32_t>& parent, std::int32_t v) {
    for (;;) {
        const std::int32_t p = Ref(parent[v]).load(std::memory_order_acquire);
        if (p == v) return v;
        const std::int32_t gp = Ref(parent[p]).load(std::memory_order_acquire);
        if (gp != p) Ref(parent[v]).store(gp, std::memory_order_release);
        v = gp;
    }
}

/// Joins the trees of a and b: the larger root goes below the smaller.
void unite(std::vector<std::int32_t>& parent, std::int32_t a, std::int32_t b) {
    for (;;) {
        a = find_root(parent, a);
        b = find_root(parent, b);
        if (a == b) return;
        if (a < b) std::swap(a, b);
        std::int32_t expected = a;  // a is still a root unless another link took it
        if (Ref(parent[a]).compare_exchange_strong(expected, b, std::memory_order_acq_rel))
            return;
    }
}

}  // namespace

Components connected_components(const Graph& g) {
    Components c;
    c.labels.assign(static_cast<std::size_t>(g.n), -1);
    std::int32_t* const label = c.labels.data();
    // Every vertex is pushed once, so the stack never holds more than n. Whether a neighbour
    // is new follows no pattern: it is written to the top slot in any case and kept only when
    // new, and its label is rewritten with itself when it is not.
    std::vector<std::int32_t> stack(static_cast<std::size_t>(g.n));
    std::int32_t* const top = stack.data();
    for (std::int32_t v = 0; v < g.n; ++v) {
        if (label[v] != -1) continue;
        label[v] = c.count;
        std::size_t size = 1;
        top[0] = v;
        while (size > 0) {
            const std::int32_t x = top[--size];
            for (const std::int32_t u : g.neighbours(x)) {
                const bool fresh = label[u] == -1;
                label[u] = fresh ? c.count : label[u];
                top[size] = u;
                size += fresh;
            }
        }
        ++c.count;
    }
    return c;
}

Components connected_components(const Graph& g, const Executor& executor) {
    const auto n = static_cast<std::size_t>(g.n);
    const std::size_t chunks = std::min<std::size_t>(n, 8 * executor.threads());
    if (executor.threads() < 2 || chunks < 2) return connected_components(g);
    const auto piece = [&](std::size_t k, auto&& body) {
        const auto lo = static_cast<std::int32_t>(n * k / chunks);
        const auto hi = static_cast<std::int32_t>(n * (k + 1) / chunks);
        for (std::int32_t v = lo; v < hi; ++v) body(v);
    };

    std::vector<std::int32_t> parent(n);
    executor.for_each(chunks,
                      [&](std::size_t k) { piece(k, [&](std::int32_t v) { parent[v] = v; }); });
    executor.for_each(chunks, [&](std::size_t k) {
        piece(k, [&](std::int32_t v) {
            for (const std::int32_t u : g.neighbours(v)) {
                if (u < v) unite(parent, v, u);
            }
        });
    });

    // The roots of each piece counted, then numbered in ascending order; every other vertex
    // takes its root's label.
    Components c;
    c.labels.resize(n);
    std::vector<std::int32_t> first(chunks + 1, 0);
    executor.for_each(chunks, [&](std::size_t k) {
        std::int32_t roots = 0;
        piece(k, [&](std::int32_t v) { roots += parent[v] == v; });
        first[k + 1] = roots;
    });
    for (std::size_t k = 0; k < chunks; ++k) first[k + 1] += first[k];
    executor.for_each(chunks, [&](std::size_t k) {
        std::int32_t next = first[k];
        piece(k, [&](std::int32_t v) {
            if (parent[v] == v) c.labels[v] = next++;
        });
    });
    executor.for_each(chunks, [&](std::size_t k) {
        piece(k, [&](std::int32_t v) {
            std::int32_t r = v;
            while (parent[r] != r) r = parent[r];
            if (r != v) c.labels[v] = c.labels[r];
        });
    });
    c.count = first[chunks];
    return c;
}

}  // namespace tovek_metis::node_nd
