// GMRES preconditioned by the factor of a nearby matrix: convection-diffusion with the factor at
// 0.9× the velocity, and the unsymmetric matrices of the shared collection with the factor of a
// copy perturbed by 0.1%. The true residual is checked independently in 64 bits.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <utility>
#include <algorithm>
#include <vector>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/mixed_precision.hpp"
#include "support/convection_diffusion.hpp"
#include "support/dense_lu.hpp"
#include "support/matrix_market.hpp"
#include "support/klu_of.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::krylov {
namespace {

using sparse::GeneralCsc;
using testing::make_scalar;

using testing::klu_of;

template <Scalar T>
auto widened(T v) {
    if constexpr (sizeof(real_t<T>) == 4) return tovek::promote(v);
    else return v;
}

/// ‖b − A x‖ / ‖b‖ with every entry widened to 64 bits and the products in 64 bits, and the
/// rounding level of such a residual, 2⁻⁵²·‖|A||x| + |b|‖ / ‖b‖ times the longest column.
template <Scalar T>
std::pair<double, double> true_ratio(const GeneralCsc<T>& a, std::span<const T> b,
                                     std::span<const T> x) {
    using W = decltype(widened(T{}));
    std::vector<W> r(a.n);
    std::vector<double> size(a.n);
    std::size_t longest = 1;
    for (std::size_t i = 0; i < a.n; ++i) {
        r[i] = widened(b[i]);
        size[i] = std::abs(r[i]);
    }
    for (std::size_t j = 0; j < a.n; ++j) {
        longest = std::max<std::size_t>(longest, a.col_ptr[j + 1] - a.col_ptr[j]);
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            const W term = widened(a.values[p]) * widened(x[j]);
            r[a.row_idx[p]] -= term;
            size[a.row_idx[p]] += std::abs(term);
        }
    }
    double rr = 0, bb = 0, ss = 0;
    for (std::size_t i = 0; i < a.n; ++i) {
        rr += std::norm(std::complex<double>(r[i]));
        bb += std::norm(std::complex<double>(widened(b[i])));
        ss += size[i] * size[i];
    }
    return {std::sqrt(rr / bb), 0x1p-52 * static_cast<double>(longest) * std::sqrt(ss / bb)};
}

template <Scalar T>
Vec<T> smooth_rhs(std::size_t n) {
    Vec<T> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = make_scalar<T>(1 + std::sin(0.01 * i), 0.5);
    return b;
}

template <Scalar T>
double target() {
    return sizeof(real_t<T>) == 4 ? 1e-5 : 1e-10;
}

template <class T>
class GmresConvectionDiffusion : public ::testing::Test {};
TYPED_TEST_SUITE(GmresConvectionDiffusion, testing::Scalars, testing::ScalarNames);

TYPED_TEST(GmresConvectionDiffusion, NearbyFactorConverges) {
    using T = TypeParam;
    constexpr std::size_t grid = 100;  // n = 10^4
    constexpr double velocity = 400;   // cell Péclet number about 4
    const GeneralCsc<T> a = testing::convection_diffusion<T>(grid, velocity);
    const klu::KluSolver<T> factor = klu_of(testing::convection_diffusion<T>(grid, 0.9 * velocity));
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = smooth_rhs<T>(a.n);
    const double tol = target<T>();

    const auto r = gmres<T>(op, b, factor, standard_settings(tol, 400));

    ASSERT_TRUE(r);
    EXPECT_TRUE(r->converged);
    EXPECT_LE(r->final_res, tol);
    EXPECT_LE(true_ratio<T>(a, b, r->x).first, tol);
    EXPECT_EQ(factor.counter().snapshot().calls, r->iters);
    std::printf("%s: %zu iterations, true residual %.3g\n", tovek::name<T>().data(), r->iters,
                r->final_res);
}

template <class T>
class GmresMixed : public ::testing::Test {};
using WideScalars = ::testing::Types<double, std::complex<double>>;
TYPED_TEST_SUITE(GmresMixed, WideScalars, testing::ScalarNames);

TYPED_TEST(GmresMixed, ThirtyTwoBitFactorReachesWorkingAccuracy) {
    using T = TypeParam;
    using Low = tovek::demote_t<T>;
    constexpr std::size_t grid = 100;
    constexpr double velocity = 400;
    const GeneralCsc<T> a = testing::convection_diffusion<T>(grid, velocity);
    const MixedPrecision<klu::KluSolver<Low>> mixed(
        klu_of(testing::convection_diffusion<Low>(grid, 0.9 * velocity)));
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = smooth_rhs<T>(a.n);

    const auto r = gmres<T>(op, b, mixed, standard_settings(1e-10, 400));

    ASSERT_TRUE(r);
    EXPECT_TRUE(r->converged);
    EXPECT_LE(true_ratio<T>(a, b, r->x).first, 1e-10);
    EXPECT_EQ(mixed.low().counter().snapshot().calls, r->iters);
    std::printf("%s with a 32-bit factor: %zu iterations, true residual %.3g\n",
                tovek::name<T>().data(), r->iters, r->final_res);
}

// The unsymmetric matrices of the shared collection, each preconditioned by the factor of a copy
// whose values are perturbed by up to 0.1%. Some of them are too ill-conditioned for such a
// factor to reach 1e-10 within the budget; every result must still report its true residual.
TEST(GmresSharedMatrices, PerturbedFactorReportsTheTrueResidual) {
    const auto dir = testing::test_data_dir();
    if (!dir) GTEST_SKIP() << "no shared matrices";
    const char* names[] = {"rajat11.mtx", "qh882.mtx",    "bp_200.mtx", "nnc666.mtx", "fs_183_1.mtx",
                           "e05r0200.mtx", "cage8.mtx",  "fidapex6.mtx", "sherman5.mtx"};
    std::size_t converged = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto a = testing::read_matrix_market<double>(*dir / name);
        if (!a) continue;
        GeneralCsc<double> near = *a;
        for (std::size_t p = 0; p < near.values.size(); ++p)
            near.values[p] *= 1 + 1e-3 * std::sin(1.0 + 7.0 * static_cast<double>(p));
        const klu::KluSettings s;
        auto sym = klu::KluSymbolic::analyze(near, s);
        ASSERT_TRUE(sym);
        auto factor = klu::factor(*sym, near, s);
        if (!factor) continue;  // a perturbed copy may be numerically singular
        const GeneralCscOperator<double> op(*a);
        const Vec<double> b = smooth_rhs<double>(a->n);

        const auto r = gmres<double>(op, b, *factor, standard_settings(1e-10, 400));

        ASSERT_TRUE(r);
        // The reported ratio is the true one up to the rounding of a residual evaluation.
        const auto [check, rounding] = true_ratio<double>(*a, b, r->x);
        EXPECT_NEAR(check, r->final_res, rounding);
        EXPECT_EQ(r->converged, r->final_res <= 1e-10);
        converged += r->converged;
        std::printf("%-14s n=%5zu iters=%3zu true residual %.3g %s\n", name, a->n, r->iters,
                    r->final_res, stop_text(r->stop).data());
    }
    EXPECT_GT(converged, 0u);
}

}  // namespace
}  // namespace tovek::numeric::krylov
