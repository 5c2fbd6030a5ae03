// Solve-plan size prediction: the partition of the plan construction replayed on symbolic
// counts, then every list of the plan counted at the capacity the construction gives it.

#include "numeric/supernodal/layout_size.hpp"

#include <algorithm>
#include <queue>
#include <utility>

#include "vec.hpp"

namespace tovek::numeric::supernodal {

LayoutSize layout_size(std::span<const std::uint64_t> parents,
                       std::span<const std::uint64_t> ncols,
                       std::span<const std::uint64_t> nrows,
                       std::span<const std::uint64_t> last_rows,
                       const numeric::SolveSettings& settings, std::uint64_t workers) {
    constexpr std::uint64_t none = ~std::uint64_t{0};
    const std::uint64_t N = parents.size();
    auto c = [&](std::uint64_t s) { return ncols[s]; };
    auto ld = [&](std::uint64_t s) { return ncols[s] + nrows[s]; };

    // 1. Parent rule and children (ascending, by walking s upward).
    Vec<std::uint64_t> p(N, none), nchild(N, 0);
    for (std::uint64_t s = 0; s < N; ++s)
        if (parents[s] < N && parents[s] > s) {
            p[s] = parents[s];
            ++nchild[p[s]];
        }
    Vec<std::uint64_t> child_ptr(N + 1, 0);
    for (std::uint64_t s = 0; s < N; ++s) child_ptr[s + 1] = child_ptr[s] + nchild[s];
    Vec<std::uint64_t> children(child_ptr[N]), fill(child_ptr.begin(), child_ptr.end() - 1);
    for (std::uint64_t s = 0; s < N; ++s)
        if (p[s] != none) children[fill[p[s]]++] = s;

    // 2-3. Subtree work w(s) = sum over the subtree of c × (c + r); target = total / leaves.
    Vec<std::uint64_t> w(N, 0);
    std::uint64_t total = 0;
    for (std::uint64_t s = 0; s < N; ++s) {
        w[s] += c(s) * ld(s);
        if (p[s] != none) w[p[s]] += w[s];
        else total += w[s];
    }
    const std::uint64_t target = total / std::max<std::uint64_t>(settings.solve_leaf_subtrees, 1);

    // 4. Cut: a node is a top node when its work exceeds the target and it has children.
    Vec<std::uint8_t> top(N, 0);
    Vec<std::uint64_t> roots;  // subtree roots
    using Item = std::pair<std::uint64_t, std::uint64_t>;
    auto later = [](const Item& a, const Item& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    };
    std::priority_queue<Item, Vec<Item>, decltype(later)> heap(later);
    for (std::uint64_t s = 0; s < N; ++s)
        if (p[s] == none) heap.push({w[s], s});
    while (!heap.empty()) {
        const std::uint64_t s = heap.top().second;
        heap.pop();
        if (w[s] > target && nchild[s] > 0) {
            top[s] = 1;
            for (std::uint64_t k = child_ptr[s]; k < child_ptr[s + 1]; ++k)
                heap.push({w[children[k]], children[k]});
        } else {
            roots.push_back(s);
        }
    }
    std::sort(roots.begin(), roots.end());

    // 5-6. Ancestor columns and subtree sizes.
    Vec<std::uint64_t> anc(N, 0), size(N, 1);
    for (std::uint64_t s = N; s-- > 0;)
        if (p[s] != none) anc[s] = anc[p[s]] + c(p[s]);
    for (std::uint64_t s = 0; s < N; ++s)
        if (p[s] != none) size[p[s]] += size[s];

    // 7. Depths and level counts of the top nodes.
    Vec<std::uint64_t> depth(N, 0), cnt;
    for (std::uint64_t s = N; s-- > 0;) {
        if (!top[s]) continue;
        depth[s] = p[s] == none ? 0 : depth[p[s]] + 1;
        if (cnt.size() <= depth[s]) cnt.resize(depth[s] + 1, 0);
        ++cnt[depth[s]];
    }
    const std::uint64_t L = cnt.size(), S = roots.size();

    // Buffer length of s (a subtree root or a top node): its ancestor columns up to the owner o
    // of its largest row, anc(s) - anc(o), with depth(p(s)) - depth(o) + 1 ancestors listed;
    // the whole list when o is not a proper ancestor. Owners by the nodes' column ranges.
    Vec<std::uint64_t> first(N + 1, 0);
    for (std::uint64_t s = 0; s < N; ++s) first[s + 1] = first[s] + c(s);
    auto owner_of = [&](std::uint64_t row) {
        const auto it = std::upper_bound(first.begin(), first.end(), row);
        return static_cast<std::uint64_t>(it - first.begin()) - 1;
    };
    Vec<std::uint64_t> buf(N, 0), pairs(N, 0);
    for (std::uint64_t s = 0; s < N; ++s) {
        if (p[s] == none) continue;
        buf[s] = anc[s];
        pairs[s] = depth[p[s]] + 1;
        if (last_rows.empty() || last_rows[s] == none) {
            if (!last_rows.empty()) buf[s] = pairs[s] = 0;
            continue;
        }
        if (last_rows[s] >= first[N]) continue;
        const std::uint64_t o = owner_of(last_rows[s]);
        if (o < N && o > s && top[o] && anc[o] < anc[s]) {
            buf[s] = anc[s] - anc[o];
            pairs[s] = depth[p[s]] - depth[o] + 1;
        }
    }
    std::uint64_t T = 0, sum_anc_top = 0, sum_top_work = 0;
    for (std::uint64_t s = 0; s < N; ++s)
        if (top[s]) {
            ++T;
            sum_anc_top += buf[s];
            sum_top_work += buf[s] + 2 * ld(s);
        }

    // 8. Gather pairs: one per listed ancestor of every subtree root and top node.
    std::uint64_t G = 0;
    for (std::uint64_t s : roots) G += pairs[s];
    for (std::uint64_t s = 0; s < N; ++s)
        if (top[s]) G += pairs[s];

    // 9. Widest panel; the two sums run over the whole lists.
    std::uint64_t maxld = 0;
    for (std::uint64_t s = 0; s < N; ++s) maxld = std::max(maxld, ld(s));
    std::uint64_t C = 0, R = 0;
    for (std::uint64_t x : ncols) C += x;
    for (std::uint64_t x : nrows) R += x;

    // 10. The figures.
    std::uint64_t level_caps = 0;
    for (std::uint64_t k : cnt) level_caps += growth_capacity(k);
    std::uint64_t subtree_lists = 0, sum_anc_roots = 0;
    for (std::uint64_t s : roots) {
        subtree_lists += growth_capacity(size[s]) + buf[s];
        sum_anc_roots += buf[s];
    }
    LayoutSize out;
    out.plan_bytes = (36 * T + 24) + (24 * T + 4 * sum_anc_top) + (24 * L + 4 * level_caps) +
                     (48 * S + 4 * subtree_lists) + 12 * (N + 1) + 4 * N +
                     8 * (G + growth_capacity(N + 1) + R);
    out.build_bytes = 69 * N + 4 * C;
    out.work_entries = sum_anc_roots + (2 * maxld + 128) * std::max<std::uint64_t>(workers, 1) +
                       sum_top_work;
    return out;
}

}  // namespace tovek::numeric::supernodal
