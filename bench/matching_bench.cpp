// Times the maximum-product matching, the structural transversals and the block triangular form
// on generated square patterns of about 10^6 entries. Usage: matching_bench [repeats]
//
// Patterns:
//   circuit  - modified nodal analysis shape: nodes in stages of 1-4 joined by conductances
//              (10^-1..10^-4), one-directional transconductances from each stage into the next
//              few (many small diagonal blocks), voltage-source branches with a zero diagonal, a
//              supply rail reaching 1% of the stages.
//   dominant - random structure (10 entries per column) with a hidden permutation whose entries
//              dominate their columns: one large block, the matching found almost at once.
//   uniform  - the same structure with uniformly random magnitudes: the shortest-path searches
//              must finish a growing share of the rows (the expensive case of the method).
//   chain    - lower bidiagonal: n blocks of one column, a search path of length n.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ordering/btf.hpp"
#include "scaling/mc64.hpp"
#include "sparse/general.hpp"

namespace {

using tovek::sparse::GeneralCsc;

// Values of magnitude exp(U(-3, 3)) with random signs; entries on `dominant` rows (one per column,
// if given) are scaled by 10^3.
GeneralCsc<double> from_columns(std::vector<std::vector<std::uint64_t>>& cols, std::mt19937_64& rng,
                                const std::vector<std::size_t>* dominant = nullptr) {
    std::uniform_real_distribution<double> mag(-3.0, 3.0);
    GeneralCsc<double> a;
    a.n = cols.size();
    a.col_ptr.push_back(0);
    for (std::size_t j = 0; j < cols.size(); ++j) {
        auto& c = cols[j];
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        for (auto r : c) {
            const double boost = dominant && (*dominant)[j] == r ? 1e3 : 1.0;
            a.row_idx.push_back(r);
            a.values.push_back(boost * std::exp(mag(rng)) * ((rng() & 1) ? 1.0 : -1.0));
        }
        a.col_ptr.push_back(a.row_idx.size());
    }
    if (!a.validate()) std::abort();
    return a;
}

GeneralCsc<double> circuit(std::size_t nodes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto conductance = [&] { return std::pow(10.0, -1.0 - 3.0 * u(rng)); };
    const std::size_t branches = nodes / 20;
    const std::size_t n = nodes + branches;
    std::vector<std::map<std::uint64_t, double>> cols(n);
    const auto add = [&](std::size_t i, std::size_t j, double v) { cols[j][i] += v; };
    const auto resistor = [&](std::size_t a, std::size_t b) {
        const double g = conductance();
        add(a, a, g);
        add(b, b, g);
        add(a, b, -g);
        add(b, a, -g);
    };
    std::vector<std::size_t> stage;
    for (std::size_t start = 0; start < nodes;) {
        stage.push_back(start);
        const std::size_t len = std::min<std::size_t>(1 + rng() % 4, nodes - start);
        for (std::size_t k = 1; k < len; ++k) resistor(start + k - 1, start + k);
        start += len;
    }
    for (std::size_t s = 0; s < stage.size(); ++s) {
        for (int t = 0; t < 2; ++t) {
            const std::size_t d = s + 1 + static_cast<std::size_t>(std::pow(u(rng), 4) * 200);
            if (d >= stage.size()) continue;
            add(stage[d], stage[s], std::pow(10.0, -2.0 - 2.0 * u(rng)));  // drain row, gate column
            add(stage[d], stage[d], 1e-3 * u(rng));
        }
        if (s > 0 && u(rng) < 0.05) resistor(stage[s], stage[s - 1]);  // feedback
        add(stage[s], stage[s], 1e-12);
    }
    const std::size_t rail = nodes / 2;
    for (std::size_t s = 0; s < stage.size(); s += 100) resistor(rail, stage[s]);
    for (std::size_t m = 0; m < branches; ++m) {  // voltage sources on distinct nodes
        const std::size_t a = m == 0 ? rail : (m * 7919) % nodes;
        add(a, nodes + m, 1.0);
        add(nodes + m, a, 1.0);
    }
    GeneralCsc<double> a;
    a.n = n;
    a.col_ptr.push_back(0);
    for (const auto& c : cols) {
        for (const auto& [r, v] : c) {
            a.row_idx.push_back(r);
            a.values.push_back(v);
        }
        a.col_ptr.push_back(a.row_idx.size());
    }
    if (!a.validate()) std::abort();
    return a;
}

GeneralCsc<double> random_pattern(std::size_t n, std::size_t per_col, bool dominant,
                                  std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> perm(n);
    for (std::size_t k = 0; k < n; ++k) perm[k] = k;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::vector<std::uint64_t>> cols(n);
    for (std::size_t j = 0; j < n; ++j) {
        cols[j].push_back(perm[j]);
        for (std::size_t k = 0; k < per_col; ++k) cols[j].push_back(rng() % n);
    }
    return from_columns(cols, rng, dominant ? &perm : nullptr);
}

GeneralCsc<double> chain(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<std::uint64_t>> cols(n);
    for (std::size_t j = 0; j < n; ++j) {
        cols[j].push_back(j);
        if (j + 1 < n) cols[j].push_back(j + 1);
    }
    return from_columns(cols, rng);
}

double best_ms(int repeats, const std::function<void()>& f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

void run(const char* name, const GeneralCsc<double>& a, int repeats) {
    using namespace tovek;
    const std::size_t n = a.n;
    std::size_t matched = 0, candidates = 0, blocks = 0, largest = 0;
    const double t_match = best_ms(
        repeats, [&] { matched = scaling::compute_matching_general(a)->matching.matched; });
    const double t_hk = best_ms(
        repeats, [&] { (void)ordering::hk_transversal(n, a.col_ptr, a.row_idx, true); });
    const double t_cand = best_ms(repeats, [&] {
        candidates = ordering::matching_candidates(n, a.col_ptr, a.row_idx)->size();
    });
    const auto m = scaling::compute_matching_general(a)->matching.row_of_col;
    const double t_btf = best_ms(repeats, [&] {
        const auto f = ordering::btf_from_matching(n, a.col_ptr, a.row_idx, m);
        blocks = f.block_ptr.size() - 1;
        largest = 0;
        for (std::size_t b = 0; b < blocks; ++b)
            largest = std::max<std::size_t>(largest, f.block_ptr[b + 1] - f.block_ptr[b]);
    });
    std::printf(
        "%-8s n=%7zu nnz=%8zu | matching %7.1f ms (matched %zu) | hk %6.1f ms | "
        "candidates %6.1f ms (%zu) | btf %6.1f ms (%zu blocks, largest %zu)\n",
        name, n, static_cast<std::size_t>(a.nnz()), t_match, matched, t_hk, t_cand, candidates,
        t_btf, blocks, largest);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
    run("circuit", circuit(336000, 1), repeats);
    run("dominant", random_pattern(100000, 9, true, 2), repeats);
    run("uniform", random_pattern(100000, 9, false, 2), repeats);
    run("chain", chain(500000, 3), repeats);
    return 0;
}
