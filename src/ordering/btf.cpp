// Maximum transversals (Hopcroft-Karp, and a budgeted depth-first search) and the block
// triangular form from the strongly connected components of the matched graph (Tarjan).
//
// All searches keep their own stacks: depth grows with the input (a chain of n columns), and
// these routines run on pool workers whose stacks are fixed.

#include "ordering/btf.hpp"

#include <algorithm>
#include <cstdint>

#include "error.hpp"
#include "ordering/btf_detail.hpp"

namespace tovek::ordering {

namespace {

constexpr std::size_t UNSET = std::numeric_limits<std::size_t>::max();

// The pattern and a transversal under construction, in both directions.
struct Transversal {
    std::size_t n;
    std::span<const std::size_t> col_ptr;
    std::span<const std::size_t> row_idx;
    Vec<std::size_t> row_of_col;
    Vec<std::size_t> col_of_row;
    std::size_t matched = 0;

    Transversal(std::size_t n_, std::span<const std::size_t> cp, std::span<const std::size_t> ri)
        : n(n_), col_ptr(cp), row_idx(ri), row_of_col(n_, UNMATCHED), col_of_row(n_, UNMATCHED) {}

    void match(std::size_t col, std::size_t row) {
        row_of_col[col] = row;
        col_of_row[row] = col;
    }

    // Every column holding its diagonal entry takes it.
    void seed_diagonal() {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
                if (row_idx[p] == j) {
                    match(j, j);
                    ++matched;
                    break;
                }
            }
        }
    }

    // First fit: each unmatched column takes its first free row.
    void cheap_pass() {
        for (std::size_t j = 0; j < n; ++j) {
            if (row_of_col[j] != UNMATCHED) continue;
            for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
                if (col_of_row[row_idx[p]] == UNMATCHED) {
                    match(j, row_idx[p]);
                    ++matched;
                    break;
                }
            }
        }
    }

    // Augments along a search stack: cols[depth] takes `free_row`, and every column below it
    // takes the row through which the search left it (rows[k] for cols[k]).
    void augment(std::span<const std::size_t> cols, std::span<const std::size_t> rows,
                 std::size_t depth, std::size_t free_row) {
        match(cols[depth], free_row);
        for (std::size_t k = depth; k-- > 0;) match(cols[k], rows[k]);
        ++matched;
    }
};

// Hopcroft-Karp phases until no augmenting path is left.
//
// Phase: a breadth-first search from all unmatched columns gives each column a layer `dist`
// (column c -> the column matched to each row of c), cut at the first layer `limit` holding a
// column with a free row; then a depth-first search from each unmatched layer-0 column descends
// only from layer k to layer k + 1, keeps a scan position per column for the whole phase, accepts
// a free row at any depth and unsets the layer of every column it augments through or exhausts,
// so each entry is scanned at most once per phase.
void hopcroft_karp_phases(Transversal& t) {
    const std::size_t n = t.n;
    const auto cp = t.col_ptr;
    const auto ri = t.row_idx;
    Vec<std::size_t> dist(n, UNSET);
    Vec<std::size_t> queue(n);
    Vec<std::size_t> ptr(n);
    Vec<std::size_t> cols(n);
    Vec<std::size_t> rows(n);

    while (true) {
        std::fill(dist.begin(), dist.end(), UNSET);
        std::size_t tail = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (t.row_of_col[j] == UNMATCHED) {
                dist[j] = 0;
                queue[tail++] = j;
            }
        }
        if (tail == 0) return;

        std::size_t limit = UNSET;
        for (std::size_t head = 0; head < tail; ++head) {
            const std::size_t c = queue[head];
            if (limit != UNSET && dist[c] >= limit) break;
            for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
                const std::size_t c2 = t.col_of_row[ri[p]];
                if (c2 == UNMATCHED) {
                    if (limit == UNSET) limit = dist[c];
                } else if (dist[c2] == UNSET) {
                    dist[c2] = dist[c] + 1;
                    queue[tail++] = c2;
                }
            }
        }
        if (limit == UNSET) return;

        std::copy(cp.begin(), cp.begin() + n, ptr.begin());
        for (std::size_t j = 0; j < n; ++j) {
            if (t.row_of_col[j] != UNMATCHED || dist[j] != 0) continue;
            std::size_t depth = 0;
            cols[0] = j;
            while (true) {
                const std::size_t c = cols[depth];
                const std::size_t end = cp[c + 1];
                bool descended = false;
                bool augmented = false;
                while (ptr[c] < end) {
                    const std::size_t row = ri[ptr[c]++];
                    const std::size_t c2 = t.col_of_row[row];
                    if (c2 == UNMATCHED) {
                        t.augment(cols, rows, depth, row);
                        for (std::size_t k = 0; k <= depth; ++k) dist[cols[k]] = UNSET;
                        augmented = true;
                        break;
                    }
                    if (dist[c2] != UNSET && dist[c2] == dist[c] + 1) {
                        rows[depth] = row;
                        cols[++depth] = c2;
                        descended = true;
                        break;
                    }
                }
                if (augmented) break;
                if (descended) continue;
                dist[c] = UNSET;  // exhausted: no path through c in this phase
                if (depth == 0) break;
                --depth;
            }
        }
    }
}

}  // namespace

namespace detail {

std::size_t transversal_budget(std::size_t n, std::size_t nnz) {
    return std::min<std::size_t>(128 * (nnz + n), 50'000'000);
}

// The depth-first transversal under a work budget. Returns it when it matches every column
// within the budget, otherwise nothing.
//
// Each search from an unmatched column j stamps the columns it enters with j, so none is entered
// twice in one search. At each column it first looks ahead for a free row from a position kept
// across all searches (a matched row never becomes free again), then descends through the next
// row whose column is not stamped yet. `work` counts the rows taken by the look-ahead and the
// descent, not by the first-fit pass; it is checked only when a free row is found and when a
// search fails at depth 0.
std::optional<Vec<std::size_t>> budgeted_transversal(std::size_t n, std::span<const std::size_t> cp,
                                                     std::span<const std::size_t> ri,
                                                     std::size_t budget) {
    Transversal t(n, cp, ri);
    t.cheap_pass();
    if (t.matched < n) {
        Vec<std::size_t> stamp(n, UNSET);
        Vec<std::size_t> look(cp.begin(), cp.begin() + n);
        Vec<std::size_t> cols(n);
        Vec<std::size_t> scan(n);
        Vec<std::size_t> rows(n);
        std::size_t work = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (t.row_of_col[j] != UNMATCHED) continue;
            stamp[j] = j;
            std::size_t depth = 0;
            cols[0] = j;
            scan[0] = cp[j];
            while (true) {
                const std::size_t c = cols[depth];
                const std::size_t end = cp[c + 1];

                std::size_t taken = 0;
                std::size_t free_row = UNMATCHED;
                while (look[c] < end) {
                    const std::size_t row = ri[look[c]++];
                    ++taken;
                    if (t.col_of_row[row] == UNMATCHED) {
                        free_row = row;
                        break;
                    }
                }
                work += taken;
                if (free_row != UNMATCHED) {
                    if (work > budget) return std::nullopt;
                    t.augment(cols, rows, depth, free_row);
                    break;
                }

                taken = 0;
                bool descended = false;
                while (scan[depth] < end) {
                    const std::size_t row = ri[scan[depth]++];
                    ++taken;
                    const std::size_t c2 = t.col_of_row[row];
                    if (stamp[c2] != j) {
                        stamp[c2] = j;
                        rows[depth] = row;
                        ++depth;
                        cols[depth] = c2;
                        scan[depth] = cp[c2];
                        descended = true;
                        break;
                    }
                }
                work += taken;
                if (descended) continue;

                if (depth == 0) {
                    if (work > budget) return std::nullopt;
                    break;
                }
                --depth;
            }
        }
    }
    if (t.matched < n) return std::nullopt;
    return std::move(t.row_of_col);
}

}  // namespace detail

std::pair<Vec<std::size_t>, std::size_t> hk_transversal(std::size_t n,
                                                        std::span<const std::size_t> col_ptr,
                                                        std::span<const std::size_t> row_idx,
                                                        bool seed_diagonal) {
    Transversal t(n, col_ptr, row_idx);
    if (seed_diagonal) t.seed_diagonal();
    t.cheap_pass();
    if (t.matched < n) hopcroft_karp_phases(t);
    return {std::move(t.row_of_col), t.matched};
}

std::optional<Vec<Vec<std::size_t>>> matching_candidates(std::size_t n,
                                                         std::span<const std::size_t> col_ptr,
                                                         std::span<const std::size_t> row_idx) {
    auto [first, matched] = hk_transversal(n, col_ptr, row_idx, true);
    if (matched < n) return std::nullopt;

    Vec<Vec<std::size_t>> list;
    bool identity = true;
    for (std::size_t j = 0; j < n && identity; ++j) identity = first[j] == j;
    list.push_back(std::move(first));
    if (identity) return list;

    auto [second, matched2] = hk_transversal(n, col_ptr, row_idx, false);
    if (matched2 == n && second != list[0]) list.push_back(std::move(second));

    auto third = detail::budgeted_transversal(n, col_ptr, row_idx,
                                              detail::transversal_budget(n, col_ptr[n]));
    if (third && std::find(list.begin(), list.end(), *third) == list.end())
        list.push_back(std::move(*third));
    return list;
}

BtfForm btf_from_matching(std::size_t n, std::span<const std::size_t> col_ptr,
                          std::span<const std::size_t> row_idx, Vec<std::size_t> m) {
    BtfForm form;
    form.block_ptr.push_back(0);
    if (n == 0) return form;
    TOVEK_CHECK(n < std::numeric_limits<std::uint32_t>::max(),
                "the block triangular form keeps column numbers in 32 bits");

    using u32 = std::uint32_t;
    constexpr u32 NONE = std::numeric_limits<u32>::max();
    Vec<u32> col_of_row(n);
    for (std::size_t j = 0; j < n; ++j) col_of_row[m[j]] = static_cast<u32>(j);

    // Tarjan's method on the matched graph: edge u -> col_of_row[r] for every row r of column u.
    // disc and low are discovery numbers; `stack` holds the columns of unfinished components in
    // discovery order; `dfs` holds the search path with a scan position per depth.
    Vec<u32> disc(n, NONE);
    Vec<u32> low(n);
    Vec<unsigned char> on_stack(n, 0);
    Vec<u32> stack;
    stack.reserve(n);
    Vec<u32> dfs(n);
    Vec<std::size_t> dfs_pos(n);
    u32 counter = 0;

    Vec<std::size_t> order;
    order.reserve(n);

    const auto visit = [&](u32 v, std::size_t depth) {
        disc[v] = low[v] = counter++;
        stack.push_back(v);
        on_stack[v] = 1;
        dfs[depth] = v;
        dfs_pos[depth] = col_ptr[v];
    };

    for (std::size_t root = 0; root < n; ++root) {
        if (disc[root] != NONE) continue;
        std::size_t depth = 0;
        visit(static_cast<u32>(root), 0);
        while (true) {
            const u32 u = dfs[depth];
            const std::size_t end = col_ptr[u + 1];
            bool descended = false;
            while (dfs_pos[depth] < end) {
                const u32 w = col_of_row[row_idx[dfs_pos[depth]++]];
                if (disc[w] == NONE) {
                    visit(w, ++depth);
                    descended = true;
                    break;
                }
                if (on_stack[w] && disc[w] < low[u]) low[u] = disc[w];
            }
            if (descended) continue;

            if (low[u] == disc[u]) {
                // The component is the stack from u upward, already in discovery order.
                std::size_t s = stack.size();
                while (stack[--s] != u) {
                }
                for (std::size_t k = s; k < stack.size(); ++k) {
                    on_stack[stack[k]] = 0;
                    order.push_back(stack[k]);
                }
                stack.resize(s);
                form.block_ptr.push_back(order.size());
            }
            if (depth == 0) break;
            --depth;
            const u32 parent = dfs[depth];
            if (low[u] < low[parent]) low[parent] = low[u];
        }
    }

    form.perm_r.resize(n);
    for (std::size_t k = 0; k < n; ++k) form.perm_r[k] = m[order[k]];
    form.perm_c = std::move(order);
    return form;
}

}  // namespace tovek::ordering
