#pragma once
// Symmetric test matrices for the L D L^T path (lower triangles) and the check of a finished
// factor against its matrix: P^T S A S P = L D L^T, applied to unit vectors (every entry, for
// small orders) or to random vectors, relative to |L|·|D|·|Lᵀ| applied to the same vectors.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "numeric/ldlt/ldlt_factor.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "support/matrix_market.hpp"
#include "support/rng.hpp"

namespace tovek::testing::ldlt {

template <Scalar T>
struct Entry {
    std::uint64_t i, j;
    T v;
};

/// The lower triangle built from entries (i >= j), repeated positions summed.
template <Scalar T>
sparse::CscMatrix<T> lower_of(std::uint64_t n, const std::vector<Entry<T>>& e) {
    std::vector<std::uint64_t> r, c;
    std::vector<T> v;
    for (const auto& x : e) {
        r.push_back(std::max(x.i, x.j));
        c.push_back(std::min(x.i, x.j));
        v.push_back(x.v);
    }
    return sparse::CscMatrix<T>::from_triplets(n, r, c, v).value();
}

template <Scalar T>
T random_value(Rng& rng) {
    if constexpr (is_complex_v<T>)
        return T(real_t<T>(rng.uniform() * 2 - 1), real_t<T>(rng.uniform() * 2 - 1));
    else
        return static_cast<T>(rng.uniform() * 2 - 1);
}

/// Random sparse symmetric with a dominant positive diagonal (SPD for real scalars).
template <Scalar T>
sparse::CscMatrix<T> random_spd(std::uint64_t n, double density, std::uint64_t seed) {
    Rng rng(seed);
    std::vector<Entry<T>> e;
    std::vector<double> rowsum(n, 0.0);
    for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t i = j + 1; i < n; ++i)
            if (rng.uniform() < density) {
                const T v = random_value<T>(rng);
                e.push_back({i, j, v});
                rowsum[i] += magnitude(v);
                rowsum[j] += magnitude(v);
            }
    for (std::uint64_t j = 0; j < n; ++j) e.push_back({j, j, T(real_t<T>(rowsum[j] + 1.0))});
    return lower_of<T>(n, e);
}

/// The 5-point Laplacian of a p x q grid minus shift·I.
template <Scalar T>
sparse::CscMatrix<T> shifted_laplacian(std::uint64_t p, std::uint64_t q, T shift) {
    std::vector<Entry<T>> e;
    auto id = [&](std::uint64_t a, std::uint64_t b) { return a * q + b; };
    for (std::uint64_t a = 0; a < p; ++a)
        for (std::uint64_t b = 0; b < q; ++b) {
            e.push_back({id(a, b), id(a, b), sub(T(real_t<T>(4)), shift)});
            if (a + 1 < p) e.push_back({id(a + 1, b), id(a, b), T(real_t<T>(-1))});
            if (b + 1 < q) e.push_back({id(a, b + 1), id(a, b), T(real_t<T>(-1))});
        }
    return lower_of<T>(p * q, e);
}

/// Eigenvalues of that Laplacian below `shift` (Dirichlet grid: 4 − 2cos(aπ/(p+1)) −
/// 2cos(bπ/(q+1))), none equal to it.
inline std::uint64_t laplacian_below(std::uint64_t p, std::uint64_t q, double shift) {
    std::uint64_t k = 0;
    const double pi = std::acos(-1.0);
    for (std::uint64_t a = 1; a <= p; ++a)
        for (std::uint64_t b = 1; b <= q; ++b)
            k += 4 - 2 * std::cos(a * pi / (p + 1)) - 2 * std::cos(b * pi / (q + 1)) < shift;
    return k;
}

/// The regularized saddle point [[A, Bᵀ], [B, −εI]]: A (na) SPD-dominant, B (nb x na) sparse
/// with a full-rank diagonal part. Inertia (na, nb, 0) for real scalars.
template <Scalar T>
sparse::CscMatrix<T> kkt(std::uint64_t na, std::uint64_t nb, double eps, std::uint64_t seed) {
    Rng rng(seed);
    const auto a = random_spd<T>(na, 0.05, seed + 1);
    std::vector<Entry<T>> e;
    for (std::uint64_t j = 0; j < na; ++j)
        for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k)
            e.push_back({a.row_idx[k], j, a.values[k]});
    for (std::uint64_t r = 0; r < nb; ++r) {
        e.push_back({na + r, r % na, T(real_t<T>(1))});
        for (int t = 0; t < 2; ++t) e.push_back({na + r, rng.below(na), random_value<T>(rng)});
        e.push_back({na + r, na + r, T(real_t<T>(-eps))});
    }
    return lower_of<T>(na + nb, e);
}

/// y = L·D·Lᵀ·x in positions, and the same with every factor entry by its magnitude applied
/// to |x| (the scale of the rounding error).
template <Scalar T>
void apply_ldlt(const numeric::ldlt::LdltNumeric<T>& f, std::span<const T> x, std::vector<T>& y,
                std::vector<double>& ya) {
    const auto& pf = f.factor;
    const auto& pv = f.pivots;
    const std::size_t n = pv.n;
    std::vector<T> z(x.begin(), x.end());
    std::vector<double> za(n);
    for (std::size_t k = 0; k < n; ++k) za[k] = magnitude(x[k]);
    const std::size_t np = pf.col_ptr.size() - 1;
    auto each = [&](auto&& body) {
        for (std::size_t k = 0; k < np; ++k) {
            const std::size_t c0 = pf.col_ptr[k], nc = pf.col_ptr[k + 1] - c0;
            const std::size_t nb = pf.row_off[k + 1] - pf.row_off[k], ld = nc + nb;
            const T* v = pf.values.data() + pf.val_off[k];
            for (std::size_t c = 0; c < nc; ++c) {
                for (std::size_t r = c + 1; r < nc; ++r)
                    if (!(r == c + 1 && pv.two_by_two[c0 + c])) body(c0 + c, c0 + r, v[c * ld + r]);
                for (std::size_t q = 0; q < nb; ++q)
                    body(c0 + c, pf.rows[pf.row_off[k] + q], v[c * ld + nc + q]);
            }
        }
    };
    // z = Lᵀ x
    std::vector<T> lt(z);
    std::vector<double> lta(za);
    each([&](std::size_t col, std::size_t row, T l) {
        lt[col] = add(lt[col], mul(l, z[row]));
        lta[col] += magnitude(l) * za[row];
    });
    // w = D z
    std::vector<T> w(n);
    std::vector<double> wa(n);
    for (std::size_t k = 0; k < n;) {
        if (pv.two_by_two[k]) {
            const T a = pv.diag[k], b = pv.offdiag[k], c = pv.diag[k + 1];
            w[k] = add(mul(a, lt[k]), mul(b, lt[k + 1]));
            w[k + 1] = add(mul(b, lt[k]), mul(c, lt[k + 1]));
            wa[k] = magnitude(a) * lta[k] + magnitude(b) * lta[k + 1];
            wa[k + 1] = magnitude(b) * lta[k] + magnitude(c) * lta[k + 1];
            k += 2;
        } else {
            w[k] = mul(pv.diag[k], lt[k]);
            wa[k] = magnitude(pv.diag[k]) * lta[k];
            k += 1;
        }
    }
    // y = L w
    y = w;
    ya = wa;
    each([&](std::size_t col, std::size_t row, T l) {
        y[row] = add(y[row], mul(l, w[col]));
        ya[row] += magnitude(l) * wa[col];
    });
}

/// max |L D Lᵀ x − Pᵀ S A S P x| / max |L|·|D|·|Lᵀ|·|x| over the test vectors: every
/// unit vector when n <= 150, else four random ones.
template <Scalar T>
double rebuild_error(const numeric::ldlt::LdltNumeric<T>& f, const sparse::CscMatrix<T>& a,
                     std::optional<std::span<const double>> scale = std::nullopt) {
    const std::size_t n = a.n;
    if (n == 0) return 0;
    const auto& perm = f.pivots.perm;
    Rng rng(77);
    const bool unit = n <= 150;
    const std::size_t count = unit ? n : 4;
    double worst = 0, size = 0;
    std::vector<T> x(n), xa(n), ya(n), y;
    std::vector<double> yabs;
    for (std::size_t t = 0; t < count; ++t) {
        for (std::size_t k = 0; k < n; ++k)
            x[k] = unit ? T(real_t<T>(k == t ? 1 : 0)) : random_value<T>(rng);
        for (std::size_t k = 0; k < n; ++k)
            xa[perm[k]] = scale ? tovek::scale(x[k], (*scale)[perm[k]]) : x[k];
        a.symv(xa, ya);
        apply_ldlt<T>(f, x, y, yabs);
        for (std::size_t k = 0; k < n; ++k) {
            const T ref = scale ? tovek::scale(ya[perm[k]], (*scale)[perm[k]]) : ya[perm[k]];
            const double d = magnitude(sub(y[k], ref));
            worst = std::isnan(d) ? INFINITY : std::max(worst, d);
            size = std::max(size, yabs[k]);
        }
    }
    return worst / std::max(size, 1e-300);
}

/// Structural checks of a finished factor: `perm` a permutation; no 2x2 block on a panel's
/// last column nor on two consecutive positions; the inertia counts sum to n. Returns an
/// empty text when all hold, else what failed.
template <Scalar T>
std::string structure_fault(const numeric::ldlt::LdltNumeric<T>& f) {
    const auto& p = f.pivots;
    std::vector<char> seen(p.n, 0);
    for (std::size_t k = 0; k < p.n; ++k) {
        if (p.perm[k] >= p.n || seen[p.perm[k]]) return "perm is not a permutation";
        seen[p.perm[k]] = 1;
    }
    for (std::size_t k = 0; k + 1 < f.factor.col_ptr.size(); ++k) {
        const std::size_t last = f.factor.col_ptr[k + 1] - 1;
        if (p.two_by_two[last]) return "a 2x2 block starts on a supernode's last position";
    }
    for (std::size_t k = 0; k + 1 < p.n; ++k)
        if (p.two_by_two[k] && p.two_by_two[k + 1]) return "two 2x2 flags in a row";
    if (p.n_pos + p.n_neg + p.n_zero != p.n) return "inertia does not sum to n";
    return {};
}

/// The lower triangle of a symmetric file in scalar T (real values; complex ones with a zero
/// imaginary part, so the complex path is exercised on the same systems).
template <Scalar T>
std::optional<sparse::CscMatrix<T>> lower_from_file(const char* name) {
    const auto dir = test_data_dir();
    if (!dir) return std::nullopt;
    const auto full = read_matrix_market<double>(*dir / name);
    if (!full) return std::nullopt;
    sparse::CscMatrix<T> a;
    a.n = full->n;
    a.col_ptr.push_back(0);
    for (std::uint64_t j = 0; j < full->n; ++j) {
        for (std::uint64_t k = full->col_ptr[j]; k < full->col_ptr[j + 1]; ++k)
            if (full->row_idx[k] >= j) {
                a.row_idx.push_back(full->row_idx[k]);
                a.values.push_back(T(static_cast<real_t<T>>(full->values[k])));
            }
        a.col_ptr.push_back(a.row_idx.size());
    }
    return a;
}

/// The normwise backward error max |A x − b| / (‖A‖∞ max |x| + max |b|) of each column.
template <Scalar T>
double backward_error(const sparse::CscMatrix<T>& a, std::span<const T> x, std::span<const T> b,
                      std::size_t nrhs) {
    const std::size_t n = a.n;
    std::vector<double> row_sum(n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::uint64_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
            row_sum[a.row_idx[k]] += tovek::magnitude(a.values[k]);
            if (a.row_idx[k] != j) row_sum[j] += tovek::magnitude(a.values[k]);
        }
    double norm = 0.0;
    for (double v : row_sum) norm = std::fmax(norm, v);
    double worst = 0.0;
    std::vector<T> y(n);
    for (std::size_t c = 0; c < nrhs; ++c) {
        a.symv(x.subspan(c * n, n), y);
        double r = 0.0, xm = 0.0, bm = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            r = std::fmax(r, tovek::magnitude(tovek::sub(y[i], b[c * n + i])));
            xm = std::fmax(xm, tovek::magnitude(x[c * n + i]));
            bm = std::fmax(bm, tovek::magnitude(b[c * n + i]));
        }
        worst = std::fmax(worst, r / (norm * xm + bm));
    }
    return worst;
}

}  // namespace tovek::testing::ldlt
