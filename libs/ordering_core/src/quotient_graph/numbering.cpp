// Numbering of a finished quotient-graph elimination by a postorder of its assembly tree.
//
// After the elimination, the flipped list_start of every object names the object that
// absorbed it (its parent) or is -1 (a root), and the flipped elem_count of an element is its
// front size. Principal objects (positive weight) form the tree; each non-principal vertex
// (merged or mass-eliminated, weight 0) is numbered just before the principal element it
// ended in. Within each family the child with the largest front goes last, which keeps the
// stack of pending fronts small. Everything is iterative: depth never grows the call stack.

#include <cstddef>
#include <vector>

#include "../branchless.hpp"
#include "../check.hpp"
#include "ordering_core/quotient_graph/algo.hpp"

namespace tovek_ordering_core::quotient_graph::algo {

using tovek_ordering_core::detail::pick;

std::vector<std::int32_t> finalize_permutation(Workspace& ws) {
    NumberingScratch scratch;
    std::vector<std::int32_t> perm;
    finalize_permutation(ws, scratch, perm);
    return perm;
}

void finalize_permutation(Workspace& ws, NumberingScratch& scratch,
                          std::vector<std::int32_t>& perm) {
    const auto n = static_cast<std::int32_t>(ws.n);
    std::int32_t* parent = ws.list_start.data();
    std::int32_t* front = ws.elem_count.data();
    const std::int32_t* weight = ws.weight.data();

    // 1. Parents and front sizes.
    for (std::int32_t j = 0; j < n; ++j) {
        parent[j] = flip(parent[j]);
        front[j] = flip(front[j]);
    }

    // 2. Path compression: a non-principal vertex points at the first principal object on
    //    its way up.
    for (std::int32_t i = 0; i < n; ++i) {
        if ((weight[i] != 0) | (parent[i] == -1)) continue;
        std::int32_t e = parent[i];
        while (e != -1 && weight[e] == 0) e = parent[e];
        std::int32_t v = i;
        while (v != -1 && weight[v] == 0) {
            const std::int32_t up = parent[v];
            parent[v] = e;
            v = up;
        }
    }

    // 3. Child lists in increasing index order: children are put at the front in decreasing
    //    index order. On the way each list notes its tail (the first child put), its child of
    //    largest front, the last of equals in list order (a later child replaces it only with
    //    a strictly larger front), and that child's predecessor (the child put right after
    //    it). Without branches on the data: a vertex that is no child goes to the spare list
    //    n, which nothing reads.
    std::vector<std::int32_t>& head = scratch.head;
    std::vector<std::int32_t>& next = scratch.next;
    std::vector<std::int32_t>& tail = scratch.tail;
    std::vector<std::int32_t>& best = scratch.best;
    std::vector<std::int32_t>& best_prev = scratch.best_prev;
    head.assign(ws.n + 1, -1);
    next.resize(ws.n);
    tail.assign(ws.n + 1, -1);
    best.assign(ws.n + 1, -1);
    best_prev.assign(ws.n + 1, -1);
    for (std::int32_t j = n - 1; j >= 0; --j) {
        const std::int32_t p = parent[j];
        const std::int32_t t = pick((weight[j] > 0) & (p >= 0) & (p < n), p, n);
        const std::int32_t h = head[t];
        tail[t] = pick(h == -1, j, tail[t]);
        next[j] = h;
        head[t] = j;
        const std::int32_t b = best[t];
        const bool larger = (b == -1) | (front[j] > front[pick(b == -1, j, b)]);
        best_prev[t] = pick(larger, -1, pick((h == b) & (b != -1), j, best_prev[t]));
        best[t] = pick(larger, j, b);
    }

    // 4. The child of largest front moves to the end of its list.
    for (std::int32_t v = 0; v < n; ++v) {
        const std::int32_t b = best[v];
        if ((weight[v] <= 0) | (b == tail[v])) continue;  // no children: both are -1
        if (best_prev[v] == -1) {
            head[v] = next[b];
        } else {
            next[best_prev[v]] = next[b];
        }
        next[tail[v]] = b;
        next[b] = -1;
    }

    // 5. Postorder from each root in increasing index order; children in list order.
    std::vector<std::int32_t>& order = scratch.order;
    order.clear();
    order.reserve(ws.n);
    std::vector<std::int32_t>& stack = scratch.stack;
    stack.clear();
    for (std::int32_t r = 0; r < n; ++r) {
        if (parent[r] != -1 || weight[r] <= 0) continue;
        stack.push_back(r);
        while (!stack.empty()) {
            const std::int32_t v = stack.back();
            const std::int32_t c = head[v];
            if (c != -1) {
                head[v] = next[c];
                stack.push_back(c);
            } else {
                stack.pop_back();
                order.push_back(v);
            }
        }
    }

    // 6-7. Positions: each principal object owns a block of weight[e] positions; the
    //      vertices it stands for take them in increasing index order and it takes the last.
    //      Dense vertices (no parent) come after every block.
    std::vector<std::int32_t>& start = scratch.start;
    start.assign(ws.n, 0);
    std::int32_t total = 0;
    for (std::int32_t e : order) {
        start[e] = total;
        total += weight[e];
    }
    perm.assign(ws.n, -1);
    std::int32_t placed = 0;
    auto place = [&](std::int32_t pos, std::int32_t v) {
        TOVEK_ORDERING_CHECK(pos >= 0 && pos < n && perm[pos] == -1,
                             "every vertex takes its own position");
        perm[pos] = v;
        ++placed;
    };
    for (std::int32_t i = 0; i < n; ++i) {
        if (weight[i] != 0) continue;
        const std::int32_t e = parent[i];
        if (e >= 0 && e < n && weight[e] > 0) {
            place(start[e]++, i);
        } else {
            place(total++, i);
        }
    }
    for (std::int32_t e : order) place(start[e], e);
    TOVEK_ORDERING_CHECK(placed == n, "the assembly tree reaches every vertex");
}

}  // namespace tovek_ordering_core::quotient_graph::algo
