#pragma once
// The L·D rows of a source's span columns, shared by the update routes of one front and of a
// chain of fronts, so that every route forms the same W.

#include <cstddef>

#include "numeric/ldlt/node_update.hpp"
#include "scalar.hpp"

namespace tovek::numeric::ldlt::detail {

/// L_S[q, p]: below position q, column p.
template <Scalar T>
T l_at(const UpdateSpan<T>& s, std::size_t q, std::size_t p) {
    return s.panel[p * s.nrow + s.k + q];
}

/// Writes W for the below positions [e, e + n) as an n × k matrix with leading dimension n:
/// W[t, p] = L_S[e + t, p]·d_p at a 1x1 pivot p, and at a 2x2 block p, p + 1 with off-diagonal
/// b, W[t, p] = d_p·x + b·y and W[t, p + 1] = b·x + d_{p+1}·y, where x = L_S[e + t, p] and
/// y = L_S[e + t, p + 1].
template <Scalar T>
void fill_w(const UpdateSpan<T>& s, std::size_t e, std::size_t n, T* w) {
    for (std::size_t p = 0; p < s.k;) {
        if (s.two_by_two[p]) {
            const T d0 = s.diag[p], b = s.offdiag[p], d1 = s.diag[p + 1];
            for (std::size_t t = 0; t < n; ++t) {
                const T x = l_at(s, e + t, p), y = l_at(s, e + t, p + 1);
                w[t + p * n] = tovek::add(tovek::mul(d0, x), tovek::mul(b, y));
                w[t + (p + 1) * n] = tovek::add(tovek::mul(b, x), tovek::mul(d1, y));
            }
            p += 2;
        } else {
            const T d = s.diag[p];
            for (std::size_t t = 0; t < n; ++t) w[t + p * n] = tovek::mul(l_at(s, e + t, p), d);
            p += 1;
        }
    }
}

}  // namespace tovek::numeric::ldlt::detail
