#include "numeric/dense_eig.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "error.hpp"

namespace tovek::numeric::dense_eig {
namespace {

// Textbook complex arithmetic, each product rounded before the addition (the build forbids
// contraction), so the bits do not depend on the library's complex operators.
inline Complex add(Complex x, Complex y) { return {x.real() + y.real(), x.imag() + y.imag()}; }
inline Complex sub(Complex x, Complex y) { return {x.real() - y.real(), x.imag() - y.imag()}; }
inline Complex mul(Complex x, Complex y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}
inline Complex conj(Complex x) { return {x.real(), -x.imag()}; }
/// x·conj(y) with both parts divided by re² + im² of y, no rescaling.
inline Complex div(Complex x, Complex y) {
    const double den = y.real() * y.real() + y.imag() * y.imag();
    const Complex t = mul(x, conj(y));
    return {t.real() / den, t.imag() / den};
}
inline Complex div_real(Complex x, double r) { return {x.real() / r, x.imag() / r}; }
inline double mag(Complex x) { return std::hypot(x.real(), x.imag()); }
inline double sq(Complex x) { return x.imag() * x.imag() + x.real() * x.real(); }

/// Σ (im² + re²) in index order.
double squared_norm(std::span<const Complex> v) {
    double s = 0.0;
    for (const Complex& e : v) s += sq(e);
    return s;
}

/// v ← v / ‖v‖ when ‖v‖² > 0, both parts multiplied by the one reciprocal.
void normalise(std::span<Complex> v) {
    const double s = squared_norm(v);
    if (!(s > 0.0)) return;
    const double f = 1.0 / std::sqrt(s);
    for (Complex& e : v) e = {e.real() * f, e.imag() * f};
}

/// The principal square root of Δ by the branches the shift is defined with: a real Δ takes
/// the exact real or imaginary root (the sign of a zero imaginary part picks the sign of the
/// imaginary root), a purely imaginary one the closed form, the rest the polar form.
Complex principal_sqrt(double re, double im) {
    if (im == 0.0) {
        if (!std::signbit(re)) return {std::sqrt(re), im};
        return {0.0, std::copysign(std::sqrt(-re), im)};
    }
    if (re == 0.0) {
        const double x = std::sqrt(std::fabs(im) * 0.5);
        return {x, im < 0.0 ? -x : x};
    }
    const double r = std::hypot(re, im);
    const double phi = std::atan2(im, re) * 0.5;
    const double sr = std::sqrt(r);
    return {sr * std::cos(phi), sr * std::sin(phi)};
}

/// The Wilkinson shift of the trailing block [[a, b], [c, d]]: the eigenvalue nearer to d
/// (the root with +ρ on a tie; the other when a distance is NaN).
Complex wilkinson(Complex a, Complex b, Complex c, Complex d) {
    const double dr = a.real() - d.real();
    const double di = a.imag() - d.imag();
    const double delta_re =
        4.0 * (c.real() * b.real() - c.imag() * b.imag()) + (dr * dr - di * di);
    const double delta_im = 4.0 * (c.real() * b.imag() + c.imag() * b.real()) + 2.0 * dr * di;
    const Complex rho = principal_sqrt(delta_re, delta_im);
    const Complex sum = add(a, d);
    const Complex mu1 = {add(sum, rho).real() * 0.5, add(sum, rho).imag() * 0.5};
    const Complex mu2 = {sub(sum, rho).real() * 0.5, sub(sum, rho).imag() * 0.5};
    return mag(sub(mu1, d)) <= mag(sub(mu2, d)) ? mu1 : mu2;
}

}  // namespace

std::optional<Vec<Complex>> lu(std::span<const Complex> a, std::size_t n,
                               std::span<const Complex> b, std::size_t m) {
    if (n == 0) return Vec<Complex>{};
    TOVEK_CHECK(a.size() >= n * n && b.size() >= n * m, "lu takes an n x n matrix and n x m block.");
    Vec<Complex> w(a.begin(), a.begin() + n * n);
    Vec<Complex> x(b.begin(), b.begin() + n * m);

    // tol = 1e-14·max(‖A‖_∞, 1): the row sums of magnitudes, a NaN sum passed over.
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += mag(w[i * n + j]);
        if (s > scale) scale = s;
    }
    const double tol = 1e-14 * (scale > 1.0 ? scale : 1.0);

    for (std::size_t k = 0; k < n; ++k) {
        std::size_t q = k;
        double best = mag(w[k * n + k]);
        for (std::size_t r = k + 1; r < n; ++r) {
            const double v = mag(w[r * n + k]);
            if (v > best) {  // strictly larger: the upper of equal rows wins
                best = v;
                q = r;
            }
        }
        if (best <= tol) return std::nullopt;  // a NaN pivot passes
        if (q != k) {
            std::swap_ranges(w.begin() + k * n, w.begin() + (k + 1) * n, w.begin() + q * n);
            std::swap_ranges(x.begin() + k * m, x.begin() + (k + 1) * m, x.begin() + q * m);
        }
        const Complex pivot = w[k * n + k];
        for (std::size_t r = k + 1; r < n; ++r) {
            const Complex f = div(w[r * n + k], pivot);
            w[r * n + k] = f;
            for (std::size_t j = k + 1; j < n; ++j)
                w[r * n + j] = sub(w[r * n + j], mul(f, w[k * n + j]));
            for (std::size_t c = 0; c < m; ++c)
                x[r * m + c] = sub(x[r * m + c], mul(f, x[k * m + c]));
        }
    }
    for (std::size_t c = 0; c < m; ++c) {
        for (std::size_t i = n; i-- > 0;) {
            Complex s = x[i * m + c];
            for (std::size_t j = i + 1; j < n; ++j) s = sub(s, mul(w[i * n + j], x[j * m + c]));
            x[i * m + c] = div(s, w[i * n + i]);
        }
    }
    return x;
}

void reflect_right(std::span<Complex> m, std::size_t n, std::span<const Complex> v,
                   std::size_t first, double tau) {
    if (first >= n) return;
    TOVEK_CHECK(m.size() >= n * n && v.size() >= n, "reflect_right takes an order-n matrix.");
    for (std::size_t r = 0; r < n; ++r) {
        Complex g{0.0, 0.0};
        for (std::size_t j = first; j < n; ++j) g = add(g, mul(m[r * n + j], v[j]));
        const Complex h = div_real(add(g, g), tau);
        for (std::size_t j = first; j < n; ++j) m[r * n + j] = sub(m[r * n + j], mul(h, conj(v[j])));
    }
}

void to_hessenberg(std::span<Complex> h, std::size_t n) {
    if (n <= 2) return;
    TOVEK_CHECK(h.size() >= n * n, "to_hessenberg takes an order-n matrix.");
    Vec<Complex> v(n);
    for (std::size_t i = 0; i + 2 < n; ++i) {
        // The reflector maps x = H(i+1.., i) to α e_1, α = −(x0/|x0|)·‖x‖, so v = x − α e_1
        // never cancels.
        double sigma = 0.0;
        for (std::size_t j = i + 1; j < n; ++j) sigma += sq(h[j * n + i]);
        if (sigma == 0.0) continue;
        const Complex x0 = h[(i + 1) * n + i];
        const double ax0 = mag(x0);
        const Complex omega = ax0 == 0.0 ? Complex{-1.0, 0.0}
                                         : Complex{-(x0.real() / ax0), -(x0.imag() / ax0)};
        const double root = std::sqrt(sigma);
        const Complex alpha = {omega.real() * root, omega.imag() * root};
        std::fill(v.begin(), v.end(), Complex{0.0, 0.0});
        for (std::size_t j = i + 1; j < n; ++j) v[j] = h[j * n + i];
        v[i + 1] = sub(v[i + 1], alpha);
        double tau = 0.0;
        for (std::size_t j = i + 1; j < n; ++j) tau += sq(v[j]);
        if (tau == 0.0) continue;
        // From the left: H ← (I − 2 v vᴴ/τ) H, column by column.
        for (std::size_t l = 0; l < n; ++l) {
            Complex g{0.0, 0.0};
            for (std::size_t j = i + 1; j < n; ++j) g = add(g, mul(conj(v[j]), h[j * n + l]));
            g = div_real(add(g, g), tau);
            for (std::size_t j = i + 1; j < n; ++j) h[j * n + l] = sub(h[j * n + l], mul(v[j], g));
        }
        reflect_right(h, n, v, i + 1, tau);
    }
}

std::size_t qr_iterate(std::span<Complex> h, std::size_t n, std::size_t budget) {
    if (n < 2) return 0;
    TOVEK_CHECK(h.size() >= n * n, "qr_iterate takes an order-n matrix.");
    const auto at = [&](std::size_t i, std::size_t j) -> Complex& { return h[i * n + j]; };
    std::size_t p = n;
    std::size_t t = 0;
    for (;;) {
        // Deflation at the bottom of the active block only; a NaN subdiagonal never deflates,
        // a NaN diagonal sum leaves the floor 1e-300.
        const double diag = mag(at(p - 2, p - 2)) + mag(at(p - 1, p - 1));
        const double bound = 0x1p-52 * (diag > 1e-300 ? diag : 1e-300);
        if (mag(at(p - 1, p - 2)) <= bound) {
            if (p == 2) return 0;
            --p;
            t = 0;
            continue;
        }
        if (budget == 0) return p;
        --budget;
        ++t;

        Complex mu;
        if (t % 10 != 0) {
            mu = wilkinson(at(p - 2, p - 2), at(p - 2, p - 1), at(p - 1, p - 2), at(p - 1, p - 1));
        } else if ((t / 10) % 2 == 1) {
            // Exceptional shifts break the cycles a Wilkinson shift can fall into.
            mu = at(0, 0);
            mu = {mu.real() + 0.75 * std::fabs(at(1, 0).real()), mu.imag()};
        } else {
            mu = at(p - 1, p - 1);
            mu = {mu.real() + 0.75 * std::fabs(at(p - 1, p - 2).real()), mu.imag()};
        }
        for (std::size_t j = 0; j < p; ++j) at(j, j) = sub(at(j, j), mu);

        // H − μI = QR by rotations from the left, then H ← RQ from the right.
        std::vector<Complex> cs(p), sn(p);
        for (std::size_t k = 0; k + 1 < p; ++k) {
            const Complex x = at(k, k);
            const Complex y = at(k + 1, k);
            const double r2 = (y.imag() * y.imag() + y.real() * y.real()) +
                              (x.imag() * x.imag() + x.real() * x.real());
            if (r2 == 0.0) {
                cs[k] = {1.0, 0.0};
                sn[k] = {0.0, 0.0};
                continue;
            }
            const double r = std::sqrt(r2);
            const Complex c = div_real(x, r);
            const Complex s = div_real(y, r);
            cs[k] = c;
            sn[k] = s;
            for (std::size_t j = k; j < p; ++j) {
                const Complex tj = at(k, j);
                const Complex uj = at(k + 1, j);
                at(k, j) = add(mul(conj(c), tj), mul(conj(s), uj));
                at(k + 1, j) = sub(mul(c, uj), mul(s, tj));
            }
        }
        for (std::size_t m = 0; m + 1 < p; ++m) {
            const Complex c = cs[m];
            const Complex s = sn[m];
            const std::size_t rows = std::min(p, m + 2);
            for (std::size_t i = 0; i < rows; ++i) {
                const Complex a = at(i, m);
                const Complex b = at(i, m + 1);
                at(i, m) = add(mul(c, a), mul(s, b));
                at(i, m + 1) = sub(mul(conj(c), b), mul(conj(s), a));
            }
        }
        for (std::size_t j = 0; j < p; ++j) at(j, j) = add(at(j, j), mu);
    }
}

Vec<Complex> eigenvalues(std::span<const Complex> m, std::size_t n) {
    TOVEK_CHECK(m.size() >= n * n, "eigenvalues takes an order-n matrix.");
    Vec<Complex> h(m.begin(), m.begin() + n * n);
    to_hessenberg(h, n);
    (void)qr_iterate(h, n, 30 * (n + 1));  // an exhausted budget leaves usable estimates
    Vec<Complex> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = h[i * n + i];
    return d;
}

Vec<RitzPair> harmonic_ritz_smallest(std::span<const Complex> a, std::span<const Complex> b,
                                     std::size_t p, std::size_t k) {
    Vec<RitzPair> out;
    if (p == 0 || k == 0) return out;
    TOVEK_CHECK(a.size() >= p * p && b.size() >= p * p, "The pencil has two order-p matrices.");
    auto mm = lu(b, p, a, p);  // M = B⁻¹A
    if (!mm) return out;
    const Vec<Complex>& m = *mm;
    const Vec<Complex> lambda = eigenvalues(m, p);

    // Ascending |λ|, stable; NaN magnitudes (no order) after the rest in diagonal order.
    std::vector<std::size_t> order, nan_tail;
    std::vector<double> key(p);
    for (std::size_t i = 0; i < p; ++i) {
        key[i] = mag(lambda[i]);
        (std::isnan(key[i]) ? nan_tail : order).push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return key[x] < key[y]; });
    order.insert(order.end(), nan_tail.begin(), nan_tail.end());

    double largest = 0.0;
    for (const Complex& e : m) {
        const double v = mag(e);
        if (v > largest) largest = v;  // NaN passed over
    }
    const double delta = 1e-10 * (largest > 1.0 ? largest : 1.0);

    const std::size_t wanted = std::min(k, p);
    out.reserve(wanted);
    Vec<Complex> s(p * p);
    for (std::size_t c = 0; c < wanted; ++c) {
        const Complex theta = lambda[order[c]];
        // Shifted off θ by δ(1 + i) so the solves stay regular at an exact eigenvalue.
        std::copy(m.begin(), m.end(), s.begin());
        for (std::size_t j = 0; j < p; ++j) {
            const Complex d = s[j * p + j];
            s[j * p + j] = {d.real() - (theta.real() + delta), d.imag() - (theta.imag() + delta)};
        }
        Vec<Complex> w(p, Complex{1.0, 0.0});
        normalise(w);
        bool ok = true;
        for (int step = 0; step < 2 && ok; ++step) {
            auto next = lu(s, p, w, 1);
            if (!next) ok = false;
            else {
                w = std::move(*next);
                normalise(w);
            }
        }
        if (!ok) continue;
        const bool finite = std::all_of(w.begin(), w.end(), [](Complex e) {
            return std::isfinite(e.real()) && std::isfinite(e.imag());
        });
        if (!finite) continue;
        out.push_back(RitzPair{theta, std::move(w)});
    }
    return out;
}

}  // namespace tovek::numeric::dense_eig
