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
//
// Layout: the searches are bound by scattered loads, so the state of a row (dual, distance,
// matched column, done flag) and of a column (matched entry, path links) is kept in one record
// each; a relaxation touches one row record instead of five arrays. The entries (row, cost) are
// read in place from the graph, which is only ever scanned column by column: copying them would
// cost more than it saves (for a matrix of 10^6 columns the copies alone page in about 100 MB).

#include "scaling/hungarian.hpp"

#include <cstdint>
#include <utility>

namespace tovek::scaling {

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

struct RowState {
    double u = COST_INF;          // dual
    double d = COST_INF;          // tentative distance of the current search
    std::size_t col = UNMATCHED;  // matched column
    std::uint8_t done = 0;        // distance final in the current search
};

struct ColState {
    std::size_t entry = UNMATCHED;  // matched entry
    std::size_t pred = UNMATCHED;   // previous column on the shortest path
    std::size_t via = UNMATCHED;    // entry of `pred` through which the path reaches this column
};

// The matching being built and the duals, shared by the phases below. Column j holds the
// entries cp[j] .. cp[j + 1] - 1 of the borrowed graph, entry k the row rows[k] and the cost
// cost[k].
struct State {
    std::size_t n;
    const std::size_t* cp;
    const std::size_t* rows;
    const double* cost;
    Vec<RowState> r;
    Vec<ColState> c;
    std::size_t num = 0;  // matched columns

    explicit State(CostGraphView g)
        : n(g.n), cp(g.col_ptr.data()), rows(g.rows.data()), cost(g.costs.data()), r(g.n), c(g.n) {}

    void match(std::size_t row, std::size_t col, std::size_t entry) {
        r[row].col = col;
        c[col].entry = entry;
    }
};

// Improvement pass for one unmatched, non-empty column k: match it to its cheapest row when that
// row is free, otherwise try to move the cheapest row's column to another free row within that
// column's slack (a path of length two).
void improve_column(State& st, std::size_t k, Vec<double>& slack, Vec<std::size_t>& scan) {
    const std::size_t* cp = st.cp;
    const std::size_t* rows = st.rows;
    const double* cost = st.cost;
    RowState* r = st.r.data();
    const std::size_t begin = cp[k];
    const std::size_t end = cp[k + 1];

    // Cheapest reduced cost c[p] - u[i]; on a tie a free row replaces a matched best.
    std::size_t best = begin;
    double vk = cost[begin] - r[rows[begin]].u;
    for (std::size_t p = begin + 1; p < end; ++p) {
        const std::size_t i = rows[p];
        const double di = cost[p] - r[i].u;
        if (di > vk) continue;
        if (di == vk) {
            if (r[i].col == UNMATCHED && r[rows[best]].col != UNMATCHED) best = p;
            continue;
        }
        best = p;
        vk = di;
    }
    slack[k] = vk;

    if (r[rows[best]].col == UNMATCHED) {
        st.match(rows[best], k, best);
        scan[k] = best + 1;
        ++st.num;
        return;
    }
    for (std::size_t p = best; p < end; ++p) {
        const std::size_t i = rows[p];
        if (cost[p] - r[i].u > vk || r[i].col == UNMATCHED) continue;
        const std::size_t jj = r[i].col;
        const std::size_t jj_end = cp[jj + 1];
        for (std::size_t q = scan[jj]; q < jj_end; ++q) {
            const std::size_t i2 = rows[q];
            if (r[i2].col == UNMATCHED && cost[q] - r[i2].u <= slack[jj]) {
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
    const std::size_t n = st.n;
    const std::size_t* cp = st.cp;
    const std::size_t* rows = st.rows;
    const double* cost = st.cost;
    RowState* r = st.r.data();

    // Row minima: u[i] = min over the row's entries; ties go to the later column.
    Vec<std::size_t> min_entry(n, UNMATCHED);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = cp[j]; k < cp[j + 1]; ++k) {
            RowState& row = r[rows[k]];
            if (cost[k] <= row.u) {
                row.u = cost[k];
                row.col = j;
                min_entry[rows[k]] = k;
            }
        }
    }

    // Cheap assignment: each row takes its minimum's column if that column is still free and not
    // dense (more than n / 10 entries when n > 50).
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = r[i].col;
        if (j == UNMATCHED) continue;
        r[i].col = UNMATCHED;
        const std::size_t count = cp[j + 1] - cp[j];
        if (st.c[j].entry == UNMATCHED && (n <= 50 || count <= n / 10)) {
            st.match(i, j, min_entry[i]);
            ++st.num;
        }
    }

    if (st.num < n) {
        Vec<double> slack(n, 0.0);
        Vec<std::size_t> scan(n);
        for (std::size_t j = 0; j < n; ++j) scan[j] = cp[j];
        for (std::size_t k = 0; k < n; ++k)
            if (st.c[k].entry == UNMATCHED && cp[k + 1] > cp[k]) improve_column(st, k, slack, scan);
    }
}

// Shortest augmenting paths from every column still unmatched, in ascending order. The per-search
// state is reset through `touched` and `finished`, so a search costs what it reached.
void shortest_augmenting_paths(State& st) {
    const std::size_t n = st.n;
    const std::size_t* cp = st.cp;
    const std::size_t* rows = st.rows;
    const double* cost = st.cost;
    RowState* r = st.r.data();
    ColState* c = st.c.data();

    Vec<std::size_t> touched;
    Vec<std::size_t> finished;
    touched.reserve(n);
    finished.reserve(n);
    IndexHeap heap(n);
    const auto dist = [r](std::size_t i) { return r[i].d; };

    for (std::size_t root = 0; root < n; ++root) {
        if (c[root].entry != UNMATCHED) continue;
        c[root].pred = UNMATCHED;
        double csp = COST_INF;  // length of the best augmenting path found so far
        std::size_t isp = UNMATCHED;
        std::size_t jsp = UNMATCHED;

        // Distances from the root column: d[i] = c(i, root) - u[i].
        for (std::size_t p = cp[root]; p < cp[root + 1]; ++p) {
            const std::size_t i = rows[p];
            RowState& row = r[i];
            const double dnew = cost[p] - row.u;
            if (dnew >= csp) continue;
            if (row.col == UNMATCHED) {
                csp = dnew;
                isp = p;
                jsp = root;
            } else if (row.d > dnew) {
                if (row.d == COST_INF) touched.push_back(i);
                row.d = dnew;
                c[row.col].via = p;
                c[row.col].pred = root;
                if (heap.pos[i] == 0)
                    heap.push_by(i, dist);
                else
                    heap.update_by(i, dist);
            }
        }

        // Dijkstra over matched rows: finishing row t extends the paths through its column jj,
        // where the column's dual makes the matched entry's reduced cost zero:
        // vj = (d[t] - c(t, jj)) + u[t], dnew = (c(i, jj) + vj) - u[i].
        while (heap.len > 0) {
            const std::size_t t = heap.heap[1];
            if (r[t].d >= csp) break;
            (void)heap.pop_by(dist);  // returns t, read above
            r[t].done = 1;
            finished.push_back(t);
            const std::size_t jj = r[t].col;
            const ColState& col = c[jj];
            const double vj = (r[t].d - cost[col.entry]) + r[t].u;
            for (std::size_t p = cp[jj]; p < cp[jj + 1]; ++p) {
                const std::size_t i = rows[p];
                RowState& row = r[i];
                if (row.done) continue;
                const double dnew = (cost[p] + vj) - row.u;
                if (dnew >= csp) continue;
                if (row.col == UNMATCHED) {
                    csp = dnew;
                    isp = p;
                    jsp = jj;
                } else if (!(dnew >= row.d)) {
                    if (row.d == COST_INF) touched.push_back(i);
                    row.d = dnew;
                    if (heap.pos[i] != 0)
                        heap.update_by(i, dist);
                    else
                        heap.push_by(i, dist);
                    c[row.col].via = p;
                    c[row.col].pred = jj;
                }
            }
        }

        if (csp < COST_INF) {
            // Augment: the free row of isp joins jsp, and each row on the path moves one column
            // back towards the root.
            st.match(rows[isp], jsp, isp);
            ++st.num;
            std::size_t j = jsp;
            for (std::size_t step = 0; step < st.num; ++step) {
                if (c[j].pred == UNMATCHED) break;
                const std::size_t jj = c[j].pred;
                const std::size_t k = c[j].via;
                st.match(rows[k], jj, k);
                j = jj;
            }
            // Raise the duals of the finished rows: u[i] = (d[i] - csp) + u[i].
            for (const std::size_t i : finished) r[i].u = (r[i].d - csp) + r[i].u;
        }

        for (const std::size_t i : touched) {
            r[i].d = COST_INF;
            heap.pos[i] = 0;
        }
        for (const std::size_t i : finished) r[i].done = 0;
        touched.clear();
        finished.clear();
        heap.len = 0;
    }
}

}  // namespace

Matching hungarian_match(const CostGraph& graph) {
    return hungarian_match(CostGraphView{graph.col_ptr, graph.rows, graph.costs, graph.n});
}

Matching hungarian_match(CostGraphView graph) {
    const std::size_t n = graph.n;
    if (n == 0) return Matching{};

    State st(graph);
    hungarian_init_heuristic(st);

    // A row without entries keeps COST_INF from the start: its dual is 0.
    for (auto& row : st.r)
        if (row.u >= COST_INF) row.u = 0.0;

    if (st.num < n) shortest_augmenting_paths(st);

    // The result, as `build_matching` forms it, written straight from the records: the row of
    // each matched entry; the column duals v[j] = c(i, j) - u[i] on the matched entry, so its
    // reduced cost is zero (u[i] of a matched row is never zeroed); then the duals of unmatched
    // rows become 0.
    Matching m;
    m.row_of_col.resize(n);
    m.col_dual.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t k = st.c[j].entry;
        if (k == UNMATCHED) {
            m.row_of_col[j] = UNMATCHED;
            m.col_dual[j] = 0.0;
        } else {
            m.row_of_col[j] = st.rows[k];
            m.col_dual[j] = st.cost[k] - st.r[st.rows[k]].u;
        }
    }
    m.row_dual.resize(n);
    for (std::size_t i = 0; i < n; ++i) m.row_dual[i] = st.r[i].col == UNMATCHED ? 0.0 : st.r[i].u;
    m.matched = st.num;
    return m;
}

}  // namespace tovek::scaling
