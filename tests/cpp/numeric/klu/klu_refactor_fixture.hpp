#pragma once
// Shared pieces of the KLU refactorization tests: matrices whose blocks are heavy enough to be
// replayed by dependency-driven workers, the settings that force each replay mode, value
// changes, and comparisons of the values of a range of positions.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "numeric/klu/klu_factor_fixture.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_test_matrix.hpp"
#include "support/random_sparse.hpp"

namespace tovek::numeric::klu::testing {

/// `blocks` random diagonal blocks of `size` columns (diagonally dominant, so every block is
/// regular and keeps its diagonal pivots) with a few couplings above the diagonal blocks. Each
/// block fills in almost completely, so its replay work per column passes the dependency-driven
/// threshold.
template <Scalar T>
sparse::GeneralCsc<T> heavy_blocks(std::size_t blocks, std::size_t size,
                                            std::uint64_t seed) {
    std::vector<Entry<T>> entries;
    tovek::testing::SparseOptions opt;
    opt.density = 0.25;
    opt.dominant_diagonal = true;
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto blk = tovek::testing::random_general<T>(size, seed + b, opt);
        for (std::size_t j = 0; j < size; ++j) {
            for (std::size_t p = blk.col_ptr[j]; p < blk.col_ptr[j + 1]; ++p)
                entries.push_back({b * size + blk.row_idx[p], b * size + j, blk.values[p]});
        }
    }
    tovek::testing::Rng rng(seed ^ 0xC0FFEEu);
    std::set<std::pair<std::size_t, std::size_t>> coupled;
    for (std::size_t b = 1; b < blocks; ++b) {
        for (std::size_t e = 0; e < size / 4; ++e) {
            const std::size_t i = rng.below(b * size);
            const std::size_t j = b * size + rng.below(size);
            if (coupled.insert({i, j}).second)
                entries.push_back({i, j, tovek::testing::random_value<T>(rng)});
        }
    }
    return make_matrix<T>(blocks * size, std::move(entries));
}

template <Scalar T>
Analysed<T> analysed_heavy(std::size_t blocks, std::size_t size, std::uint64_t seed) {
    auto a = heavy_blocks<T>(blocks, size, seed);
    auto sym = analysed(a);
    return {std::move(a), std::move(sym)};
}

/// Parallel replay forced on, with blocks side by side (`across`) or one after another.
inline KluSettings forced_replay(bool across) {
    KluSettings s;
    s.parallel = KluParallel::On;
    s.par_min_ratio = across ? 1.0 : 1e300;
    return s;
}

/// The automatic mode with every threshold so small that it always replays in parallel.
inline KluSettings automatic_small_thresholds() {
    KluSettings s;
    s.par_min_nnz = 0;
    s.par_min_work = 0;
    s.par_min_ratio = 1.0;
    return s;
}

/// Whether the factor's plan holds a dependency-driven record.
template <Scalar T>
bool has_dependency_block(const KluFactors<T>& f) {
    for (const auto& r : f.replay_plan())
        if (r.replay.is_dependency()) return true;
    return false;
}

/// The same matrix with every value of column j multiplied by `by(j)`.
template <Scalar T, class F>
sparse::GeneralCsc<T> scaled_columns(sparse::GeneralCsc<T> a, F&& by) {
    for (std::size_t j = 0; j < a.n; ++j) {
        const T s = by(j);
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            a.values[p] = tovek::mul(a.values[p], s);
    }
    return a;
}

/// Every value of column c set to zero: whatever the other values, the pivot of c's position
/// is then zero.
template <Scalar T>
void zero_column(sparse::GeneralCsc<T>& a, std::size_t c) {
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) a.values[p] = T{};
}

template <class V>
bool same_range(const V& x, const V& y, std::size_t lo, std::size_t hi) {
    return hi <= x.size() && hi <= y.size() &&
           (lo >= hi || std::memcmp(x.data() + lo, y.data() + lo, (hi - lo) * sizeof(x[0])) == 0);
}

/// Whether positions [p0, p1) hold the same L, U and F columns and pivots, bit for bit (both
/// factors share the pattern).
template <Scalar T>
bool same_positions(const KluFactors<T>& x, const KluFactors<T>& y, std::size_t p0,
                    std::size_t p1) {
    return same_range(x.lx(), y.lx(), x.lp()[p0], x.lp()[p1]) &&
           same_range(x.ux(), y.ux(), x.up()[p0], x.up()[p1]) &&
           same_range(x.diag(), y.diag(), p0, p1) &&
           same_range(x.fx(), y.fx(), x.fp()[p0], x.fp()[p1]);
}

/// Whether the values of the two factors are equal bit for bit: L, U, pivots, F and multipliers.
template <Scalar T>
bool same_values(const KluFactors<T>& x, const KluFactors<T>& y) {
    return same_bits(x.lx(), y.lx()) && same_bits(x.ux(), y.ux()) &&
           same_bits(x.diag(), y.diag()) && same_bits(x.fx(), y.fx()) &&
           same_bits(x.row_scale(), y.row_scale());
}

}  // namespace tovek::numeric::klu::testing
