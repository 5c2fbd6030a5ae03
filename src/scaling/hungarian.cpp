// Minimum-cost bipartite matching (the Hungarian method in its shortest-augmenting-path form).
//
// Invariants of the search: u[i] is the dual of row i; a matched column j with row i has its
// matched entry at entry_of_col[j] and col_of_row[i] = j; the reduced cost c(i, j) - u[i] is
// non-negative on the entries the searches use, and 0 on matched entries once the column duals
// are derived at the end. Each shortest-path search runs Dijkstra's method on reduced costs from
// one unmatched column, stops as soon as no tentative distance can beat the best augmenting path
// found so far, augments along it and raises the duals of the rows it finished.
//
// Every comparison is written exactly as the method states it (`<=`, `>`, `>=`): with IEEE
// semantics a not-a-number cost fails all of them, which decides deterministically where such
// costs go. Rewriting `!(a >= b)` as `a < b` would change results for graphs holding NaN.

#include "scaling/hungarian.hpp"

#include <utility>

namespace tovek::scaling::hungarian {

void IndexHeap::update(std::size_t row, std::span<const double> dist) {
    std::size_t s = pos[row];
    const double key = dist[row];
    while (s > 1) {
        const std::size_t parent = s / 2;
        const std::size_t above = heap[parent];
        if (key >= dist[above]) break;  // equal keys never overtake
        heap[s] = above;
        pos[above] = s;
        s = parent;
    }
    heap[s] = row;
    pos[row] = s;
}

void IndexHeap::push(std::size_t row, std::span<const double> dist) {
    ++len;
    pos[row] = len;
    update(row, dist);
}

std::size_t IndexHeap::pop(std::span<const double> dist) {
    const std::size_t top = heap[1];
    pos[top] = 0;
    if (len > 1) {
        const std::size_t moving = heap[len];
        --len;
        const double key = dist[moving];
        std::size_t s = 1;
        while (2 * s <= len) {
            std::size_t child = 2 * s;
            if (child + 1 <= len && dist[heap[child]] > dist[heap[child + 1]]) ++child;
            if (dist[heap[child]] >= key) break;
            heap[s] = heap[child];
            pos[heap[s]] = s;
            s = child;
        }
        heap[s] = moving;
        pos[moving] = s;
    } else {
        len = 0;
    }
    return top;
}

Matching build_matching(const CostGraph& graph, std::span<const std::size_t> col_of_row,
                        std::span<const std::size_t> entry_of_col, Vec<double> row_dual,
                        Vec<double> col_dual, std::size_t matched) {
    const std::size_t n = graph.n;
    Matching m;
    m.row_of_col.assign(n, UNMATCHED);
    for (std::size_t j = 0; j < n; ++j)
        if (entry_of_col[j] != UNMATCHED) m.row_of_col[j] = graph.rows[entry_of_col[j]];
    for (std::size_t i = 0; i < n; ++i)
        if (col_of_row[i] == UNMATCHED) row_dual[i] = 0.0;
    m.row_dual = std::move(row_dual);
    m.col_dual = std::move(col_dual);
    m.matched = matched;
    return m;
}

namespace {

// The matching being built and the row duals, shared by the phases below.
struct State {
    const CostGraph& g;
    Vec<std::size_t> col_of_row;    // column matched to each row
    Vec<std::size_t> entry_of_col;  // graph position of the entry matched to each column
    Vec<double> u;                  // row duals
    std::size_t num = 0;            // matched columns

    explicit State(const CostGraph& graph)
        : g(graph),
          col_of_row(graph.n, UNMATCHED),
          entry_of_col(graph.n, UNMATCHED),
          u(graph.n, COST_INF) {}

    void match(std::size_t row, std::size_t col, std::size_t entry) {
        col_of_row[row] = col;
        entry_of_col[col] = entry;
    }
};

// Improvement pass for one unmatched, non-empty column k: match it to its cheapest row when that
// row is free, otherwise try to move the cheapest row's column to another free row within that
// column's slack (a path of length two).
void improve_column(State& st, std::size_t k, Vec<double>& slack, Vec<std::size_t>& scan) {
    const auto& cp = st.g.col_ptr;
    const auto& rows = st.g.rows;
    const auto& c = st.g.costs;
    const std::size_t begin = cp[k];
    const std::size_t end = cp[k + 1];

    // Cheapest reduced cost c[p] - u[i]; on a tie a free row replaces a matched best.
    std::size_t best = begin;
    double vk = c[begin] - st.u[rows[begin]];
    for (std::size_t p = begin + 1; p < end; ++p) {
        const std::size_t i = rows[p];
        const double di = c[p] - st.u[i];
        if (di > vk) continue;
        if (di == vk) {
            if (st.col_of_row[i] == UNMATCHED && st.col_of_row[rows[best]] != UNMATCHED) best = p;
            continue;
        }
        best = p;
        vk = di;
    }
    slack[k] = vk;

    if (st.col_of_row[rows[best]] == UNMATCHED) {
        st.match(rows[best], k, best);
        scan[k] = best + 1;
        ++st.num;
        return;
    }
    for (std::size_t p = best; p < end; ++p) {
        const std::size_t i = rows[p];
        if (c[p] - st.u[i] > vk || st.col_of_row[i] == UNMATCHED) continue;
        const std::size_t jj = st.col_of_row[i];
        const std::size_t jj_end = cp[jj + 1];
        for (std::size_t q = scan[jj]; q < jj_end; ++q) {
            const std::size_t i2 = rows[q];
            if (st.col_of_row[i2] == UNMATCHED && c[q] - st.u[i2] <= slack[jj]) {
                st.match(i2, jj, q);
                scan[jj] = q + 1;
                st.match(i, k, p);
                scan[k] = p + 1;
                ++st.num;
                return;
            }
        }
        scan[jj] = jj_end;  // nothing left to find in that column, ever
    }
}

// The initial assignment: row minima, the cheap assignment and the improvement pass.
void hungarian_init_heuristic(State& st) {
    const std::size_t n = st.g.n;
    const auto& cp = st.g.col_ptr;
    const auto& rows = st.g.rows;
    const auto& c = st.g.costs;

    // Row minima: u[i] = min over the row's entries; ties go to the later column.
    Vec<std::size_t> min_entry(n, UNMATCHED);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = cp[j]; k < cp[j + 1]; ++k) {
            const std::size_t i = rows[k];
            if (c[k] <= st.u[i]) {
                st.u[i] = c[k];
                st.col_of_row[i] = j;
                min_entry[i] = k;
            }
        }
    }

    // Cheap assignment: each row takes its minimum's column if that column is still free and not
    // dense (more than n / 10 entries when n > 50).
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = st.col_of_row[i];
        if (j == UNMATCHED) continue;
        st.col_of_row[i] = UNMATCHED;
        const std::size_t count = cp[j + 1] - cp[j];
        if (st.entry_of_col[j] == UNMATCHED && (n <= 50 || count <= n / 10)) {
            st.match(i, j, min_entry[i]);
            ++st.num;
        }
    }

    if (st.num < n) {
        Vec<double> slack(n, 0.0);
        Vec<std::size_t> scan(cp.begin(), cp.end() - 1);
        for (std::size_t k = 0; k < n; ++k)
            if (st.entry_of_col[k] == UNMATCHED && cp[k + 1] > cp[k]) improve_column(st, k, slack, scan);
    }
}

// Shortest augmenting paths from every column still unmatched, in ascending order. The per-search
// state is reset through `touched` and `finished`, so a search costs what it reached.
void shortest_augmenting_paths(State& st) {
    const std::size_t n = st.g.n;
    const auto& cp = st.g.col_ptr;
    const auto& rows = st.g.rows;
    const auto& c = st.g.costs;
    auto& u = st.u;

    Vec<double> d(n, COST_INF);
    Vec<std::size_t> pred(n, UNMATCHED);
    Vec<std::size_t> via(n, UNMATCHED);
    Vec<unsigned char> done(n, 0);
    Vec<std::size_t> touched;
    Vec<std::size_t> finished;
    touched.reserve(n);
    finished.reserve(n);
    IndexHeap heap(n);
    const std::span<const double> dist(d);

    for (std::size_t r = 0; r < n; ++r) {
        if (st.entry_of_col[r] != UNMATCHED) continue;
        pred[r] = UNMATCHED;
        double csp = COST_INF;  // length of the best augmenting path found so far
        std::size_t isp = UNMATCHED;
        std::size_t jsp = UNMATCHED;

        // Distances from column r: d[i] = c(i, r) - u[i].
        for (std::size_t p = cp[r]; p < cp[r + 1]; ++p) {
            const std::size_t i = rows[p];
            const double dnew = c[p] - u[i];
            if (dnew >= csp) continue;
            if (st.col_of_row[i] == UNMATCHED) {
                csp = dnew;
                isp = p;
                jsp = r;
            } else if (d[i] > dnew) {
                if (d[i] == COST_INF) touched.push_back(i);
                d[i] = dnew;
                via[st.col_of_row[i]] = p;
                pred[st.col_of_row[i]] = r;
                if (heap.pos[i] == 0) heap.push(i, dist);
                else heap.update(i, dist);
            }
        }

        // Dijkstra over matched rows: finishing row t extends the paths through its column jj,
        // where the column's dual makes the matched entry's reduced cost zero:
        // vj = (d[t] - c(t, jj)) + u[t], dnew = (c(i, jj) + vj) - u[i].
        while (heap.len > 0) {
            const std::size_t t = heap.heap[1];
            if (d[t] >= csp) break;
            (void)heap.pop(dist);  // returns t, read above
            done[t] = 1;
            finished.push_back(t);
            const std::size_t jj = st.col_of_row[t];
            const double vj = (d[t] - c[st.entry_of_col[jj]]) + u[t];
            for (std::size_t p = cp[jj]; p < cp[jj + 1]; ++p) {
                const std::size_t i = rows[p];
                if (done[i]) continue;
                const double dnew = (c[p] + vj) - u[i];
                if (dnew >= csp) continue;
                if (st.col_of_row[i] == UNMATCHED) {
                    csp = dnew;
                    isp = p;
                    jsp = jj;
                } else if (!(dnew >= d[i])) {
                    if (d[i] == COST_INF) touched.push_back(i);
                    d[i] = dnew;
                    if (heap.pos[i] != 0) heap.update(i, dist);
                    else heap.push(i, dist);
                    via[st.col_of_row[i]] = p;
                    pred[st.col_of_row[i]] = jj;
                }
            }
        }

        if (csp < COST_INF) {
            // Augment: the free row of isp joins jsp, and each row on the path moves one column
            // back towards r.
            st.match(rows[isp], jsp, isp);
            ++st.num;
            std::size_t j = jsp;
            for (std::size_t step = 0; step < st.num; ++step) {
                if (pred[j] == UNMATCHED) break;
                const std::size_t jj = pred[j];
                const std::size_t k = via[j];
                st.match(rows[k], jj, k);
                j = jj;
            }
            // Raise the duals of the finished rows: u[i] = (d[i] - csp) + u[i].
            for (const std::size_t i : finished) u[i] = (d[i] - csp) + u[i];
        }

        for (const std::size_t i : touched) {
            d[i] = COST_INF;
            heap.pos[i] = 0;
        }
        for (const std::size_t i : finished) done[i] = 0;
        touched.clear();
        finished.clear();
        heap.len = 0;
    }
}

}  // namespace

Matching hungarian_match(const CostGraph& graph) {
    const std::size_t n = graph.n;
    if (n == 0) return Matching{};

    State st(graph);
    hungarian_init_heuristic(st);

    // A row without entries keeps COST_INF from the start: its dual is 0.
    for (std::size_t i = 0; i < n; ++i)
        if (st.u[i] >= COST_INF) st.u[i] = 0.0;

    if (st.num < n) shortest_augmenting_paths(st);

    // Column duals: v[j] = c(i, j) - u[i] on the matched entry, so its reduced cost is zero.
    Vec<double> v(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t e = st.entry_of_col[j];
        if (e != UNMATCHED) v[j] = graph.costs[e] - st.u[graph.rows[e]];
    }
    return build_matching(graph, st.col_of_row, st.entry_of_col, std::move(st.u), std::move(v),
                          st.num);
}

}  // namespace tovek::scaling::hungarian
