// Fill-reducing orderings on grid Laplacians and random graphs: wall time of each method and
// the factor it predicts, beside the natural order.
//
// For every pattern and method the factor size is nnz(L), diagonal included, computed here
// from the elimination tree and the column counts of the returned permutation (skeleton-graph
// counts with least common ancestors, near-linear), so all methods are measured alike.
//
// Usage: ordering_bench [--quick]   (--quick skips the patterns of 10^6 vertices)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ordering_core/amd.hpp"
#include "ordering_core/amf.hpp"
#include "ordering_core/csc_pattern.hpp"
#include "ordering_core/rcm.hpp"

namespace {

using Perm = std::vector<std::int32_t>;

// A symmetric pattern in compressed columns, with both triangles and the diagonal stored.
// factor_nnz relies on both triangles: the tree is built from the rows above the diagonal and the
// counts from those below. The initial 0 in col_ptr makes an empty pattern well formed.
struct Pattern {
    std::string name;
    std::size_t n = 0;
    std::vector<std::int32_t> col_ptr{0};
    std::vector<std::int32_t> row_idx;

    tovek_ordering_core::CscPattern view() const {
        return *tovek_ordering_core::CscPattern::create(n, col_ptr, row_idx);
    }
};

// Symmetric pattern with full diagonal from an undirected edge list (self loops and repeats
// dropped), by counting sort.
Pattern from_edges(std::string name, std::size_t n, std::vector<std::pair<int, int>>& edges) {
    Pattern p;
    p.name = std::move(name);
    p.n = n;
    // The size of column j is gathered at index j + 1, so the prefix sum turns count[j] into the
    // start of column j. Sizes 2, 3, 2 become 0, 2, 5, 7.
    std::vector<std::int32_t> count(n + 1, 0);
    for (auto [a, b] : edges) {
        if (a == b) continue;
        ++count[a + 1];
        ++count[b + 1];
    }
    for (std::size_t j = 0; j < n; ++j) ++count[j + 1];  // diagonal
    std::partial_sum(count.begin(), count.end(), count.begin());
    std::vector<std::int32_t> rows(static_cast<std::size_t>(count[n]));
    // fill holds the moving write positions, while count keeps the column bounds for the pass that
    // sorts.
    std::vector<std::int32_t> fill(count.begin(), count.end() - 1);
    for (std::size_t j = 0; j < n; ++j) rows[fill[j]++] = static_cast<std::int32_t>(j);
    for (auto [a, b] : edges) {
        // Has to skip the same edges as the counting loop, or the columns would overrun the slots
        // counted for them.
        if (a == b) continue;
        rows[fill[a]++] = b;
        rows[fill[b]++] = a;
    }
    p.col_ptr.assign(1, 0);
    for (std::size_t j = 0; j < n; ++j) {
        auto first = rows.begin() + count[j];
        auto last = rows.begin() + count[j + 1];
        std::sort(first, last);
        // Repeated edges were given slots of their own, so a column may shrink here. An edge 0-1
        // listed twice gives column 0 the rows 0, 1, 1, which become 0, 1. The column ends are
        // therefore taken from the compacted array and not from count.
        last = std::unique(first, last);
        p.row_idx.insert(p.row_idx.end(), first, last);
        p.col_ptr.push_back(static_cast<std::int32_t>(p.row_idx.size()));
    }
    return p;
}

// Lists each edge once, from the lower vertex to the higher, and leaves the mirrored entry and the
// diagonal to from_edges. The reserve is an upper bound: a 100^2 grid has 19,800 edges against
// 20,000 reserved.
Pattern grid(int k, int dims) {
    const long n = dims == 2 ? long{k} * k : long{k} * k * k;
    std::vector<std::pair<int, int>> edges;
    edges.reserve(static_cast<std::size_t>(n) * dims);
    for (long v = 0; v < n; ++v) {
        const long x = v % k, y = (v / k) % k, z = v / (long{k} * k);
        if (x + 1 < k) edges.emplace_back(v, v + 1);
        if (y + 1 < k) edges.emplace_back(v, v + k);
        if (dims == 3 && z + 1 < k) edges.emplace_back(v, v + long{k} * k);
    }
    const std::string name = dims == 2 ? "grid2d " + std::to_string(k) + "^2"
                                       : "grid3d " + std::to_string(k) + "^3";
    return from_edges(name, static_cast<std::size_t>(n), edges);
}

// Erdos-Renyi graph with n * degree / 2 random edges.
Pattern random_graph(int n, double degree, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> pick(0, n - 1);
    // For n = 2000 and degree 4 this draws 4000 edges. Self loops and repeats are dropped later by
    // from_edges, so the real mean degree can be a little lower.
    std::vector<std::pair<int, int>> edges(static_cast<std::size_t>(n * degree / 2));
    for (auto& e : edges) e = {pick(rng), pick(rng)};
    char name[64];
    std::snprintf(name, sizeof name, "random n=%d deg=%.0f", n, degree);
    return from_edges(name, static_cast<std::size_t>(n), edges);
}

// Random geometric graph in the unit square: points within radius r are joined, r chosen for
// the given mean degree (cell lists keep it linear).
Pattern random_geometric(int n, double degree, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = u(rng);
        y[i] = u(rng);
    }
    // A disc of radius r holds about n * pi * r^2 points, and setting that equal to degree gives
    // r. For n = 100000 and degree 8, r is about 0.00505. Points near the border of the square
    // have fewer neighbours.
    const double r = std::sqrt(degree / (M_PI * n));
    // Rounding down keeps the side of a cell at least r, so all neighbours of a point lie in the 3
    // x 3 block around its cell. With r about 0.00505 there are 198 cells per side.
    const int cells = std::max(1, static_cast<int>(1.0 / r));
    std::vector<std::vector<int>> grid_cells(static_cast<std::size_t>(cells) * cells);
    // The clamp keeps the index in range should c * cells round up to cells.
    auto cell = [&](double c) { return std::min(cells - 1, static_cast<int>(c * cells)); };
    for (int i = 0; i < n; ++i) grid_cells[cell(x[i]) * cells + cell(y[i])].push_back(i);
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < n; ++i) {
        const int cx = cell(x[i]), cy = cell(y[i]);
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                const int gx = cx + dx, gy = cy + dy;
                if (gx < 0 || gy < 0 || gx >= cells || gy >= cells) continue;
                for (int j : grid_cells[gx * cells + gy]) {
                    const double ddx = x[i] - x[j], ddy = y[i] - y[j];
                    // The test j > i records each pair once, although both points find each other.
                    if (j > i && ddx * ddx + ddy * ddy <= r * r) edges.emplace_back(i, j);
                }
            }
        }
    }
    char name[64];
    std::snprintf(name, sizeof name, "geometric n=%d deg=%.0f", n, degree);
    return from_edges(name, static_cast<std::size_t>(n), edges);
}

// nnz(L), diagonal included, of the pattern ordered by perm: elimination tree (with path
// compression), its postorder, then column counts by the skeleton-graph method: for each row
// i, the leaves of its row subtree add 1 and their consecutive least common ancestors
// subtract 1; a column count is the sum over its subtree.
std::uint64_t factor_nnz(const Pattern& p, const Perm& perm) {
    const auto n = static_cast<std::int32_t>(p.n);
    std::vector<std::int32_t> inv(p.n);
    // inv gives the position of a vertex in the order, so perm has to be a permutation of 0 to n -
    // 1. The tree and count arrays below are indexed by position, and only p's arrays by vertex.
    for (std::int32_t k = 0; k < n; ++k) inv[perm[k]] = k;

    std::vector<std::int32_t> parent(p.n, -1), ancestor(p.n, -1);
    // Builds the elimination tree: from each neighbour i eliminated before k, climb to the root of
    // its current subtree and make k the parent of that root.
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t col = perm[k];
        for (std::int32_t q = p.col_ptr[col]; q < p.col_ptr[col + 1]; ++q) {
            for (std::int32_t i = inv[p.row_idx[q]]; i != -1 && i < k;) {
                const std::int32_t next = ancestor[i];
                // Path compression: each node visited now points straight at k, so later climbs
                // skip the nodes between. parent keeps the true tree edge and is set only at a
                // former root, where next is -1.
                ancestor[i] = k;
                if (next == -1) parent[i] = k;
                i = next;
            }
        }
    }

    // Postorder (iterative) and first descendants.
    std::vector<std::int32_t> head(p.n, -1), next(p.n, -1), post;
    post.reserve(p.n);
    // Children are pushed at the front of their parent's list, so going downwards leaves each list
    // in ascending order.
    for (std::int32_t j = n - 1; j >= 0; --j) {
        if (parent[j] != -1) {
            next[j] = head[parent[j]];
            head[parent[j]] = j;
        }
    }
    std::vector<std::int32_t> stack;
    // A disconnected pattern has several roots, and each starts its own traversal. The explicit
    // stack matters for depth: the natural order of a path graph gives a chain of n nodes.
    for (std::int32_t r = 0; r < n; ++r) {
        if (parent[r] != -1) continue;
        stack.push_back(r);
        while (!stack.empty()) {
            const std::int32_t v = stack.back();
            if (head[v] != -1) {
                const std::int32_t c = head[v];
                // Takes c off the child list of v, so head is used up by the traversal. Once the
                // list is empty, v itself is emitted, after all its children.
                head[v] = next[c];
                stack.push_back(c);
            } else {
                stack.pop_back();
                post.push_back(v);
            }
        }
    }
    std::vector<std::int32_t> first(p.n, -1);
    std::vector<std::int64_t> delta(p.n, 0);
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t j = post[k];
        // Descendants come earlier in postorder and mark their ancestors, so a node still unmarked
        // here is a leaf of the tree and starts with 1.
        delta[j] = first[j] == -1 ? 1 : 0;
        // first[j] becomes the postorder number of the earliest descendant of j. The climb stops
        // at the first marked ancestor, so each node is marked once and the whole loop is linear.
        for (; j != -1 && first[j] == -1; j = parent[j]) first[j] = k;
    }

    // For row i, maxfirst is the first[] value of the latest leaf found and prevleaf is that leaf.
    // set is a disjoint-set forest in which finished nodes are merged into their parents.
    std::vector<std::int32_t> maxfirst(p.n, -1), prevleaf(p.n, -1), set(p.n);
    std::iota(set.begin(), set.end(), 0);
    auto find = [&](std::int32_t v) {
        std::int32_t r = v;
        while (set[r] != r) r = set[r];
        // Second pass of find: points each node on the path directly at the root, which keeps
        // later searches short.
        while (set[v] != r) {
            const std::int32_t up = set[v];
            set[v] = r;
            v = up;
        }
        return r;
    };
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t j = post[k];
        // The count of child j includes its own diagonal entry, which its parent's column does not
        // have, so 1 is taken off before the subtree sums are formed.
        if (parent[j] != -1) delta[parent[j]] -= 1;
        const std::int32_t col = perm[j];
        for (std::int32_t q = p.col_ptr[col]; q < p.col_ptr[col + 1]; ++q) {
            const std::int32_t i = inv[p.row_idx[q]];
            // Nodes come in postorder, so first[j] <= maxfirst[i] means that the subtree of j
            // already holds a leaf of row i. The entry then lies on a path that has been counted.
            if (i <= j || first[j] <= maxfirst[i]) continue;  // not a leaf of row subtree i
            maxfirst[i] = first[j];
            const std::int32_t prev = prevleaf[i];
            prevleaf[i] = j;
            delta[j] += 1;
            // The paths from prev and from j towards i share all nodes from their lowest common
            // ancestor upwards. Subtracting 1 there keeps row i from being counted twice in those
            // columns.
            if (prev != -1) delta[find(prev)] -= 1;
        }
        // Merging comes after j has been handled, so find(prev) stops at the lowest ancestor whose
        // subtree is still unfinished, which is the common ancestor needed above.
        if (parent[j] != -1) set[j] = parent[j];
    }
    std::uint64_t total = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t j = post[k];
        // Postorder puts children before parents, so delta[j] is final when it is passed up. For a
        // path of three in natural order delta is 2, 0, -1 before this loop and 2, 2, 1 after it,
        // in all 5.
        if (parent[j] != -1) delta[parent[j]] += delta[j];
        total += static_cast<std::uint64_t>(delta[j]);
    }
    return total;
}

struct Result {
    double seconds = 0.0;
    std::uint64_t nnz = 0;
};

Result run(const Pattern& p, const std::function<Perm()>& order) {
    // Repeat small cases so the time is above timer noise; report the fastest run.
    const int reps = p.row_idx.size() < 200000 ? 5 : 1;
    double best = 1e300;
    Perm perm;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        perm = order();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    // The factor is counted once, outside the clock, from the permutation of the last run, while
    // the time may come from an earlier one.
    return {best, factor_nnz(p, perm)};
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is looked at, and anything other than --quick is ignored.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    std::vector<std::function<Pattern()>> makers = {
        [] { return grid(100, 2); },          [] { return grid(300, 2); },
        [] { return grid(500, 2); },          [] { return grid(1000, 2); },
        [] { return grid(20, 3); },           [] { return grid(40, 3); },
        [] { return grid(64, 3); },           [] { return grid(100, 3); },
        [] { return random_graph(2000, 4, 1); }, [] { return random_graph(10000, 3, 2); },
        [] { return random_geometric(100000, 8, 3); },
        [] { return random_geometric(1000000, 8, 4); },
    };

    std::printf("%-24s %9s %10s | %8s %12s | %8s %12s | %8s %12s | %12s | %7s %7s\n", "pattern",
                "n", "nnz(A)", "amd s", "nnz(L)", "amf s", "nnz(L)", "rcm s", "nnz(L)",
                "natural", "rcm/amd", "amf/amd");
    for (const auto& make : makers) {
        const Pattern p = make();
        // The size is known only after the pattern is built, so --quick saves the orderings of the
        // large inputs but not their construction.
        if (quick && p.n >= 1000000) continue;
        const auto view = p.view();
        const Result amd = run(p, [&] { return tovek_amd::amd_order(view).value(); });
        const Result amf = run(p, [&] {
            return tovek_amf::amf_order_opts(view, tovek_amf::AmfOptions{}).value().perm;
        });
        const Result rcm =
            run(p, [&] { return tovek_ordering_core::rcm::rcm_order(view).value(); });
        Perm natural(p.n);
        // The identity permutation, counted by the same factor_nnz, shows the fill without any
        // reordering.
        std::iota(natural.begin(), natural.end(), 0);
        const std::uint64_t nat = factor_nnz(p, natural);
        // Both ratios are relative to amd, so a value above 1 means more predicted entries than
        // amd.
        std::printf("%-24s %9zu %10zu | %8.3f %12llu | %8.3f %12llu | %8.3f %12llu | %12llu | "
                    "%7.2f %7.3f\n",
                    p.name.c_str(), p.n, p.row_idx.size(), amd.seconds,
                    static_cast<unsigned long long>(amd.nnz), amf.seconds,
                    static_cast<unsigned long long>(amf.nnz), rcm.seconds,
                    static_cast<unsigned long long>(rcm.nnz), static_cast<unsigned long long>(nat),
                    static_cast<double>(rcm.nnz) / static_cast<double>(amd.nnz),
                    static_cast<double>(amf.nnz) / static_cast<double>(amd.nnz));
        std::fflush(stdout);
    }
    return 0;
}
