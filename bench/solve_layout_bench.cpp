// Solve-plan size on chain-shaped supernode trees: the predicted index bytes and ancestor-list
// entries of the plan for the 1-D Laplacian (tridiagonal) of growing order, with whole ancestor
// lists (full) and with lists cut at the farthest reached ancestor, to show how each grows with
// the factor. Usage: solve_layout_bench [n ...] (default 12500 25000 50000 100000).

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/layout_size.hpp"
#include "numeric/supernodal/solve_plan.hpp"
#include "symbolic/supernode/supernodes.hpp"

using namespace tovek;

// For each order n, builds the tridiagonal pattern, analyses it, and sizes the solve plan three
// ways: predicted with whole ancestor lists, predicted with cut lists, and measured on a plan
// really built. Both predictions and the built plan use the same parents and solve settings, so
// the printed columns of a row can be compared. A failed analysis or schedule ends the run with
// status 1, after the rows already printed.
int main(int argc, char** argv) {
    std::vector<std::uint64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {12500, 25000, 50000, 100000};
    std::printf("%10s %10s %12s %16s %16s %16s %16s %16s\n", "n", "supernodes", "factor_nnz",
                "full_plan_bytes", "full_work", "plan_bytes", "work_entries", "built_bytes");
    for (std::uint64_t n : sizes) {
        // Column pointers start at 0 and row indices ascend within each column. For n = 3 the
        // columns hold {0,1}, {0,1,2}, {1,2}, so col_ptr becomes 0, 2, 5, 7.
        std::vector<std::uint64_t> col_ptr{0}, rows;
        for (std::uint64_t j = 0; j < n; ++j) {
            if (j > 0) rows.push_back(j - 1);
            rows.push_back(j);
            if (j + 1 < n) rows.push_back(j + 1);
            col_ptr.push_back(rows.size());
        }
        const numeric::SolverSettings settings;
        auto a = numeric::supernodal::SupernodalAnalysis::analyze_with(n, col_ptr, rows, settings);
        if (!a) return 1;
        const auto& sym = a->body()->symbolic;
        auto sch = a->ll_schedule();
        if (!sch) return 1;
        std::vector<std::uint8_t> keep;
        std::vector<std::uint64_t> ncols, nrows, last;
        for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
            keep.push_back(sym.supernodes[s].ncols != 0);
            ncols.push_back(sym.supernodes[s].ncols);
            // A supernode's row list starts with its own ncols columns, so subtracting them leaves
            // the rows below the diagonal block.
            nrows.push_back((*sch)->sn_ptr[s + 1] - (*sch)->sn_ptr[s] - sym.supernodes[s].ncols);
            // The last listed row is the farthest one reached; all ones marks a supernode with
            // nothing below it.
            last.push_back(nrows.back() == 0 ? ~std::uint64_t{0} : (*sch)->sn_rows[(*sch)->sn_ptr[s + 1] - 1]);
        }
        const auto parents = symbolic::supernode::supernode_parents(sym.supernodes, keep);
        const auto full = numeric::supernodal::layout_size(parents, ncols, nrows, {}, settings.solve, 8);
        const auto ls = numeric::supernodal::layout_size(parents, ncols, nrows, last, settings.solve, 8);
        // The built plan of a factor with this structure (values all one, none dropped).
        auto f = numeric::supernodal::PanelFactor<double>::empty();
        f.n = n;
        for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
            const std::uint64_t nc = ncols[s];
            // Supernodes without columns get no panel, matching the zero they have in keep, from
            // which parents was computed.
            if (nc == 0) continue;
            const std::uint64_t lo = (*sch)->sn_ptr[s] + nc, hi = (*sch)->sn_ptr[s + 1];
            f.rows.insert(f.rows.end(), (*sch)->sn_rows.begin() + lo, (*sch)->sn_rows.begin() + hi);
            f.col_ptr.push_back(f.col_ptr.back() + static_cast<std::uint32_t>(nc));
            f.row_off.push_back(f.rows.size());
            // A panel stores its full square block plus the rows below: 2 columns with 1 row below
            // take (2 + 1) · 2 = 6 values.
            f.val_off.push_back(f.val_off.back() + (nc + nrows[s]) * nc);
        }
        f.values.assign(f.val_off.back(), 1.0);
        const auto plan = numeric::supernodal::SolvePlan<double>::from_panels(
            std::move(f), parents, true, settings.solve);
        // Takes the values and the level_off storage out of the heap total, by capacity rather
        // than size; the loop removes the inner vectors.
        std::uint64_t built = plan.heap_bytes() - 8 * plan.values.capacity() - 24 * plan.level_off.capacity();
        for (const auto& l : plan.level_off) built -= 8 * l.capacity();
        std::printf("%10llu %10zu %12llu %16llu %16llu %16llu %16llu %16llu\n", (unsigned long long)n,
                    sym.supernodes.size(), (unsigned long long)sym.factor_nnz,
                    (unsigned long long)full.plan_bytes, (unsigned long long)full.work_entries,
                    (unsigned long long)ls.plan_bytes, (unsigned long long)ls.work_entries,
                    (unsigned long long)built);
    }
    return 0;
}
