// The cost graphs of the maximum-product matching and the scalings from its duals.
//
// Cost of an entry: c(i, j) = g[j] - ln|a(i, j)| with g[j] = max_i ln|a(i, j)|, so every cost of
// an unsymmetric graph is finite and non-negative and 0 marks a largest entry of its column.
// Minimising the sum of costs maximises the product of the matched magnitudes.

#include "scaling/mc64.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging.hpp"
#include "parallel/maps.hpp"

namespace tovek::scaling {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// exp(clamp(x, -709, 709)); a not-a-number exponent stays not-a-number (the caller maps it to 1).
double clamped_exp(double x) {
    if (x < -LOG_CLAMP) x = -LOG_CLAMP;
    if (x > LOG_CLAMP) x = LOG_CLAMP;
    return std::exp(x);
}

// A factor that is zero, infinite or not-a-number cannot scale: 1.0 instead.
double usable_or_one(double s) { return (std::isfinite(s) && s != 0.0) ? s : 1.0; }

// One column of the unsymmetric graph: g = the largest finite logarithm (not-a-number entries
// never win), 0 when there is none; then every logarithm becomes its cost g - L in place.
double column_costs(std::span<double> logs) {
    double g = -std::numeric_limits<double>::infinity();
    for (const double l : logs)
        if (l > g) g = l;
    if (!std::isfinite(g)) g = 0.0;
    for (double& l : logs) l = g - l;
    return g;
}

}  // namespace

ScalePair unsymmetric_scaling(const Mc64Cache& cache) {
    const auto& u = cache.matching.row_dual;
    const auto& v = cache.matching.col_dual;
    const auto& g = cache.col_log_max;
    ScalePair s;
    s.rows.resize(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) s.rows[i] = usable_or_one(clamped_exp(u[i]));
    const std::size_t nc = std::min(v.size(), g.size());
    s.cols.resize(nc);
    for (std::size_t j = 0; j < nc; ++j) s.cols[j] = usable_or_one(clamped_exp(v[j] - g[j]));
    return s;
}

template <Scalar T>
Result<Mc64Cache> compute_matching_general(const sparse::GeneralView<T>& a) {
    Mc64Cache cache;
    const std::size_t n = a.n;
    if (n == 0) return cache;
    const std::span<const std::size_t> col_ptr(a.col_ptr);
    const std::span<const std::size_t> row_idx(a.row_idx);
    const std::span<const T> values(a.values);
    const std::size_t nnz = col_ptr[n];

    // Entry logarithms: L[k] = ln m_k for a finite nonzero magnitude (64-bit, hypot for complex
    // values), not-a-number otherwise. Each piece writes only its own entries.
    Vec<double> logs = parallel::map(nnz, 4096, [values](std::size_t k) {
        const double m = tovek::magnitude(values[k]);
        return (std::isfinite(m) && m != 0.0) ? std::log(m) : NaN;
    });

    // Column maxima and costs, each column on its own slice of the logarithms.
    cache.col_log_max = parallel::map(n, 256, [&logs, col_ptr](std::size_t j) {
        return column_costs(
            std::span<double>(logs).subspan(col_ptr[j], col_ptr[j + 1] - col_ptr[j]));
    });

    // The graph: entries whose cost is not-a-number (zero or non-finite values) are dropped.
    // Without such entries the matrix's own pattern is the graph's, borrowed, not copied.
    CostGraph compacted;
    CostGraphView graph{col_ptr.first(n + 1), row_idx.first(nnz), logs, n};
    const bool any_nan = std::any_of(logs.begin(), logs.end(), [](double c) { return c != c; });
    if (any_nan) {
        compacted.n = n;
        compacted.col_ptr.resize(n + 1);
        compacted.col_ptr[0] = 0;
        compacted.rows.reserve(nnz);
        compacted.costs.reserve(nnz);
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
                if (std::isnan(logs[k])) continue;
                compacted.rows.push_back(row_idx[k]);
                compacted.costs.push_back(logs[k]);
            }
            compacted.col_ptr[j + 1] = compacted.rows.size();
        }
        graph = {compacted.col_ptr, compacted.rows, compacted.costs, n};
    }

    cache.matching = tovek::timed([] { return "mc64: hungarian"; },
                                    [&] { return scaling::hungarian_match(graph); });
    return cache;
}

#define TOVEK_INSTANTIATE(T)                                                            \
    template Result<Mc64Cache> compute_matching_general(const sparse::GeneralView<T>&);
TOVEK_FOR_EACH_SCALAR(TOVEK_INSTANTIATE)
#undef TOVEK_INSTANTIATE

namespace detail {

std::pair<CostGraph, Vec<double>> build_cost_graph(
    const sparse::CscMatrix<double>& a) {
    const std::size_t n = a.n;
    const std::span<const std::size_t> col_ptr(a.col_ptr);
    const std::span<const std::size_t> row_idx(a.row_idx);
    const std::span<const double> values(a.values);
    CostGraph graph;
    graph.n = n;

    // Counts of the full row and column of each index: (i, j) counts in column j and, off the
    // diagonal, in column i.
    graph.col_ptr.assign(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            if (values[k] == 0.0) continue;
            ++graph.col_ptr[j + 1];
            if (row_idx[k] != j) ++graph.col_ptr[row_idx[k] + 1];
        }
    }
    for (std::size_t j = 0; j < n; ++j) graph.col_ptr[j + 1] += graph.col_ptr[j];

    // Fill: each counted entry in its own column and mirrored into its row's column, with its
    // logarithm for now.
    const std::size_t total = graph.col_ptr[n];
    graph.rows.resize(total);
    graph.costs.resize(total);
    Vec<std::size_t> next(graph.col_ptr.begin(), graph.col_ptr.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            if (values[k] == 0.0) continue;
            const std::size_t i = row_idx[k];
            const double l = std::log(std::fabs(values[k]));
            graph.rows[next[j]] = i;
            graph.costs[next[j]++] = l;
            if (i != j) {
                graph.rows[next[i]] = j;
                graph.costs[next[i]++] = l;
            }
        }
    }

    // Rows ascending in every column (stable). A strictly increasing lower triangle already gives
    // this order (mirrored rows below the column come first, then its own rows), so the sort only
    // runs for other input.
    Vec<std::pair<std::size_t, double>> scratch;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t b = graph.col_ptr[j], e = graph.col_ptr[j + 1];
        if (std::is_sorted(graph.rows.begin() + b, graph.rows.begin() + e)) continue;
        scratch.clear();
        for (std::size_t k = b; k < e; ++k) scratch.emplace_back(graph.rows[k], graph.costs[k]);
        std::stable_sort(scratch.begin(), scratch.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t k = b; k < e; ++k) {
            graph.rows[k] = scratch[k - b].first;
            graph.costs[k] = scratch[k - b].second;
        }
    }

    // g[j] starts at the first logarithm and takes each later one that is greater (a not-a-number
    // first value stays, later ones are passed over); costs are g[j] - L.
    Vec<double> g(n, -std::numeric_limits<double>::infinity());
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t b = graph.col_ptr[j], e = graph.col_ptr[j + 1];
        if (b == e) continue;
        double gj = graph.costs[b];
        for (std::size_t k = b + 1; k < e; ++k)
            if (graph.costs[k] > gj) gj = graph.costs[k];
        g[j] = gj;
        for (std::size_t k = b; k < e; ++k) graph.costs[k] = gj - graph.costs[k];
    }
    return {std::move(graph), std::move(g)};
}

}  // namespace detail

Vec<double> compute_symmetric(const sparse::CscMatrix<double>& a) {
    const std::size_t n = a.n;
    if (n == 0) return {};
    auto [graph, g] = detail::build_cost_graph(a);
    const Matching m = scaling::hungarian_match(graph);

    Vec<unsigned char> row_matched(n, 0);
    for (const std::size_t i : m.row_of_col)
        if (i != UNMATCHED) row_matched[i] = 1;

    // s[j] = sqrt(exp(u[j]) exp(v[j] - g[j])) = exp(((u[j] + v[j]) - g[j]) / 2), where derivable.
    Vec<double> s(n, 1.0);
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::isfinite(g[j]) || m.row_of_col[j] == UNMATCHED || !row_matched[j])
            continue;
        const double h = ((m.row_dual[j] + m.col_dual[j]) - g[j]) * 0.5;
        if (!std::isfinite(h)) continue;
        s[j] = usable_or_one(clamped_exp(h));
    }
    return s;
}

}  // namespace tovek::scaling
