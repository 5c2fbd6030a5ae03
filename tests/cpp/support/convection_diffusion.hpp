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

/// The 7-point upwind convection-diffusion operator on a k × k × k grid (h = 1/(k + 1), unknown
/// x + k·y + k²·z), velocity (c, c/2, c/3) with c = `velocity`, real and multiplied by h²:
/// diagonal 6 + h(|v_x| + |v_y| + |v_z|) + `shift`, each neighbour −1 − h·max(±v_d, 0) upwind.
/// Velocity 0 gives the shifted 3-D Laplacian.
inline sparse::GeneralCsc<double> convection_diffusion_3d(std::size_t k, double velocity,
                                                          double shift = 0.0) {
    const double h = 1.0 / static_cast<double>(k + 1);
    const double v[3] = {velocity, velocity / 2, velocity / 3};
    const auto pos = [](double a) { return a > 0 ? a : 0.0; };
    const double diag = 6 + shift + h * (std::fabs(v[0]) + std::fabs(v[1]) + std::fabs(v[2]));
    std::vector<Triplet<double>> t;
    t.reserve(7 * k * k * k);
    const std::size_t stride[3] = {1, k, k * k};
    for (std::size_t z = 0; z < k; ++z)
        for (std::size_t y = 0; y < k; ++y)
            for (std::size_t x = 0; x < k; ++x) {
                const std::size_t c[3] = {x, y, z};
                const std::size_t p = x + k * y + k * k * z;
                t.push_back({p, p, diag});
                for (int d = 0; d < 3; ++d) {
                    if (c[d] > 0) t.push_back({p, p - stride[d], -1 - h * pos(v[d])});
                    if (c[d] + 1 < k) t.push_back({p, p + stride[d], -1 - h * pos(-v[d])});
                }
            }
    return compress_triplets<double>(k * k * k, std::move(t));
}

}  // namespace tovek::testing
