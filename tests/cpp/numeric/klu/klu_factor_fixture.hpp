#pragma once
// Shared pieces of the KLU factor and solve tests: pools of 1, 2 and 8 workers, bitwise
// comparison of factors, analysed circuit matrices and residual measures.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "numeric/klu/klu_factor.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "support/circuit_gen.hpp"

namespace tovek::numeric::klu::testing {

inline constexpr std::array<std::size_t, 3> worker_counts = {1, 2, 8};

/// A pool of `threads` workers shared by the tests of one binary.
inline parallel::ScopedPool& worker_pool(std::size_t threads) {
    static const std::array<parallel::PoolHandle, 3> pools = {
        parallel::ScopedPool::build(1, 0),
        parallel::ScopedPool::build(2, 0),
        parallel::ScopedPool::build(8, 0),
    };
    for (const auto& p : pools)
        if (p && p->threads() == threads) return *p;
    throw std::logic_error("no test pool of that size");
}

/// Runs `f` inside the pool of `threads` workers.
template <class F>
decltype(auto) on_workers(std::size_t threads, F&& f) {
    return parallel::enter(worker_pool(threads), std::forward<F>(f));
}

/// True when both sequences hold the same bits.
template <class V>
bool same_bits(const V& x, const V& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
}

/// Every field that must not depend on the path or the worker count, compared bit for bit.
template <Scalar T>
void expect_same_factor(const KluFactors<T>& x, const KluFactors<T>& y) {
    EXPECT_TRUE(same_bits(x.block_ptr(), y.block_ptr()));
    EXPECT_TRUE(same_bits(x.perm_r(), y.perm_r()));
    EXPECT_TRUE(same_bits(x.pinv_r(), y.pinv_r()));
    EXPECT_TRUE(same_bits(x.perm_c(), y.perm_c()));
    EXPECT_TRUE(same_bits(x.row_scale(), y.row_scale()));
    EXPECT_TRUE(same_bits(x.lp(), y.lp()));
    EXPECT_TRUE(same_bits(x.li(), y.li()));
    EXPECT_TRUE(same_bits(x.lx(), y.lx()));
    EXPECT_TRUE(same_bits(x.up(), y.up()));
    EXPECT_TRUE(same_bits(x.ui(), y.ui()));
    EXPECT_TRUE(same_bits(x.ux(), y.ux()));
    EXPECT_TRUE(same_bits(x.diag(), y.diag()));
    EXPECT_TRUE(same_bits(x.fp(), y.fp()));
    EXPECT_TRUE(same_bits(x.fi(), y.fi()));
    EXPECT_TRUE(same_bits(x.fx(), y.fx()));
    EXPECT_TRUE(same_bits(x.entry_rows(), y.entry_rows()));
    EXPECT_TRUE(same_bits(x.slots(), y.slots()));
    EXPECT_EQ(x.n(), y.n());
    EXPECT_EQ(x.nnz(), y.nnz());
}

/// The analysis of `a` under default settings; a failure is a test fault.
template <Scalar T>
KluSymbolic analysed(const sparse::GeneralCsc<T>& a) {
    auto sym = KluSymbolic::analyze(a, KluSettings{});
    if (!sym) throw std::logic_error(sym.error().display());
    return std::move(*sym);
}

/// A generated circuit with its analysis.
template <Scalar T>
struct Analysed {
    sparse::GeneralCsc<T> a;
    KluSymbolic sym;
};

template <Scalar T>
Analysed<T> analysed_circuit(std::size_t nodes, std::uint64_t seed, bool btf = true) {
    tovek::testing::CircuitOptions opt;
    opt.nodes = nodes;
    opt.seed = seed;
    auto a = tovek::testing::circuit_matrix<T>(opt);
    KluSettings s;
    s.btf = btf;
    auto sym = KluSymbolic::analyze(a, s);
    if (!sym) throw std::logic_error(sym.error().display());
    return {std::move(a), std::move(*sym)};
}

/// An analysis with identity permutations and the given block boundaries; the matrix must be
/// block upper triangular in its own numbering.
inline KluSymbolic identity_analysis(std::size_t n, std::size_t nnz,
                                     std::vector<std::size_t> block_ptr) {
    KluSymbolic sym;
    sym.n = n;
    sym.nnz = nnz;
    for (std::size_t k = 0; k < n; ++k) {
        sym.perm_r.push_back(k);
        sym.perm_c.push_back(k);
    }
    sym.block_ptr.assign(block_ptr.begin(), block_ptr.end());
    return sym;
}

template <Scalar T>
using Wide = std::conditional_t<tovek::is_complex_v<T>, std::complex<double>, double>;

template <Scalar T>
Wide<T> widen(T v) {
    if constexpr (tovek::is_complex_v<T>)
        return {double(v.real()), double(v.imag())};
    else
        return double(v);
}

/// The normwise backward error |b − op(A)x|∞ / (|A|∞ |x|∞ + |b|∞), in 64-bit arithmetic;
/// op(A) is Aᵀ (unconjugated) when `transpose`.
template <Scalar T>
double backward_error(const sparse::GeneralCsc<T>& a, std::span<const T> x,
                      std::span<const T> b, bool transpose) {
    const std::size_t n = a.n;
    std::vector<Wide<T>> r(n);
    std::vector<double> row_abs(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) r[i] = widen(b[i]);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            const std::size_t i = a.row_idx[p];
            const Wide<T> v = widen(a.values[p]);
            if (transpose) {
                r[j] -= v * widen(x[i]);
                row_abs[j] += std::abs(v);
            } else {
                r[i] -= v * widen(x[j]);
                row_abs[i] += std::abs(v);
            }
        }
    }
    double rn = 0.0, an = 0.0, xn = 0.0, bn = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        rn = std::max(rn, std::abs(r[i]));
        an = std::max(an, row_abs[i]);
        xn = std::max(xn, std::abs(widen(x[i])));
        bn = std::max(bn, std::abs(widen(b[i])));
    }
    const double den = an * xn + bn;
    return den > 0.0 ? rn / den : rn;
}

}  // namespace tovek::numeric::klu::testing
