// The automatic path on the real matrices of the shared collection: every backend it takes
// solves A x = b and A^T x = b to a small backward error; a Hermitian matrix is not complex
// symmetric and takes LU. Skips when the collection is absent.

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/auto/auto_solver.hpp"
#include "support/matrix_market.hpp"

namespace tovek::numeric::automatic {
namespace {

using sparse::GeneralCsc;

/// max |b − op(A) x| / (max |A| · max |x| + max |b|), op(A) = A or A^T (no conjugation).
template <Scalar T>
double backward_error(const GeneralCsc<T>& a, std::span<const T> x, std::span<const T> b,
                      bool transpose) {
    std::vector<T> r(b.begin(), b.end());
    double amax = 0.0;
    for (std::size_t j = 0; j < a.n; ++j) {
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            const std::size_t i = a.row_idx[p];
            amax = std::max(amax, static_cast<double>(std::abs(a.values[p])));
            if (transpose) r[j] -= a.values[p] * x[i];
            else r[i] -= a.values[p] * x[j];
        }
    }
    double rmax = 0.0, xmax = 0.0, bmax = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        rmax = std::max(rmax, static_cast<double>(std::abs(r[i])));
        xmax = std::max(xmax, static_cast<double>(std::abs(x[i])));
        bmax = std::max(bmax, static_cast<double>(std::abs(b[i])));
    }
    return rmax / (amax * xmax + bmax);
}

template <Scalar T>
void check_solves(const GeneralCsc<T>& a, const AutoSolver<T>& f) {
    std::vector<T> b(a.n);
    for (std::size_t i = 0; i < a.n; ++i) b[i] = T(1.0 + static_cast<double>(i % 7));
    auto x = f.solve(b);
    auto xt = f.solve_transpose(b);
    ASSERT_TRUE(x) << x.error().display();
    ASSERT_TRUE(xt) << xt.error().display();
    EXPECT_LT(backward_error<T>(a, *x, b, false), 1e-12);
    EXPECT_LT(backward_error<T>(a, *xt, b, true), 1e-12);
    // L D L^T factors a symmetric matrix: the transposed system is the same system.
    if (f.backend() == AutoBackend::Ldlt) EXPECT_EQ(*x, *xt);
}

AutoSettings with_threshold(double f) {
    AutoSettings s;
    s.supernodal_flops_per_entry = f;
    return s;
}

TEST(AutoData, EveryMatrixOnBothRoutes) {
    const auto dir = testing::test_data_dir();
    if (!dir) GTEST_SKIP() << "no shared matrices";
    for (const char* name : testing::shared_real_matrices) {
        auto a = testing::read_matrix_market<double>(*dir / name);
        if (!a) continue;
        for (const double threshold : {0.0, std::numeric_limits<double>::infinity()}) {
            SCOPED_TRACE(fmt::format("{} threshold {}", name, threshold));
            auto f = AutoSolver<double>::factor(*a, with_threshold(threshold));
            if (!f && threshold == 0.0) {
                // A matrix LU refuses under the exact pivot policy: the automatic path reports
                // LU's own error unchanged.
                auto lu = lu::LuSymbolic::analyze(*a, SolverSettings{});
                ASSERT_TRUE(lu);
                auto direct = (*lu)->factor(*a, SolverSettings{});
                ASSERT_FALSE(direct);
                EXPECT_EQ(f.error().display(), direct.error().display());
                std::printf("%s on the supernodal route: %s\n", name, f.error().display().c_str());
                continue;
            }
            ASSERT_TRUE(f) << f.error().display();
            if (threshold == 0.0) EXPECT_NE(f->backend(), AutoBackend::Klu);
            else EXPECT_EQ(f->backend(), AutoBackend::Klu);
            check_solves(*a, *f);
            if (std::string_view(name) == "e05r0000.mtx" && threshold == 0.0) {
                // Symmetric values with zero diagonals: either backend is sound.
                std::printf("e05r0000 on the supernodal route: %s\n",
                            std::string(backend_name(f->backend())).c_str());
            }
        }
    }
}

TEST(AutoData, HermitianMatrixTakesLu) {
    const auto dir = testing::test_data_dir();
    if (!dir) GTEST_SKIP() << "no shared matrices";
    auto a = testing::read_matrix_market<std::complex<double>>(*dir / "mhd1280b.mtx");
    if (!a) GTEST_SKIP() << "mhd1280b.mtx absent";
    auto f = AutoSolver<std::complex<double>>::factor(*a, with_threshold(0.0));
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->backend(), AutoBackend::Lu);
    check_solves(*a, *f);
}

}  // namespace
}  // namespace tovek::numeric::automatic
