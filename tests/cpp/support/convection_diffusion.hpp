#pragma once
// The 2-D convection-diffusion operator on the unit square, first-order upwind, the family on
// which the Krylov solvers are tested and benchmarked.
//
// On a g × g grid of interior points (h = 1/(g + 1), unknown k = x + g·y) the equation
//   −Δu + v·∇u + i·σ·u = f   (zero Dirichlet boundary)
// multiplied by h² gives, with the velocity v = (c, c/2) scaled by `velocity`:
//   diagonal 4 + h(|v_x| + |v_y|) + i·σh²,
//   west −1 − h·max(v_x, 0), east −1 − h·max(−v_x, 0),
//   south −1 − h·max(v_y, 0), north −1 − h·max(−v_y, 0).
// The reaction term i·σ is kept for complex scalars only. Large velocities make the matrix
// strongly unsymmetric (cell Péclet number h·|v| above 2), where GMRES without a good
// preconditioner stalls.

#include <cmath>
#include <cstddef>
#include <vector>

#include "scalar.hpp"
#include "sparse/general.hpp"
#include "support/triplets.hpp"

namespace tovek::testing {

/// The upwind convection-diffusion matrix of order g², rows ascending in every column.
template <Scalar T>
sparse::GeneralCsc<T> convection_diffusion(std::size_t g, double velocity,
                                                    double reaction = 1.0) {
    const double h = 1.0 / static_cast<double>(g + 1);
    const double vx = velocity;
    const double vy = velocity / 2;
    const auto pos = [](double a) { return a > 0 ? a : 0.0; };
    const auto value = [](double re, double im) {
        using R = real_t<T>;
        if constexpr (tovek::is_complex_v<T>) return T(static_cast<R>(re), static_cast<R>(im));
        else return static_cast<T>(re);
    };
    const double diag = 4 + h * (std::fabs(vx) + std::fabs(vy));
    const double diag_im = reaction * h * h;
    std::vector<Triplet<T>> t;
    t.reserve(5 * g * g);
    for (std::size_t y = 0; y < g; ++y) {
        for (std::size_t x = 0; x < g; ++x) {
            const std::size_t k = x + g * y;
            t.push_back({k, k, value(diag, diag_im)});
            if (x > 0) t.push_back({k, k - 1, value(-1 - h * pos(vx), 0)});
            if (x + 1 < g) t.push_back({k, k + 1, value(-1 - h * pos(-vx), 0)});
            if (y > 0) t.push_back({k, k - g, value(-1 - h * pos(vy), 0)});
            if (y + 1 < g) t.push_back({k, k + g, value(-1 - h * pos(-vy), 0)});
        }
    }
    return compress_triplets<T>(g * g, std::move(t));
}

}  // namespace tovek::testing
