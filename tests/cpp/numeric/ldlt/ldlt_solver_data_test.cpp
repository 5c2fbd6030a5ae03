// The L D L^T handle on the symmetric matrices of the shared collection: residuals of one and
// eight right-hand sides for the four scalars, and a refined solve of the indefinite bcsstm10
// down to a backward error near machine precision. Skips cleanly without the collection.

#include "numeric/ldlt/ldlt_solver.hpp"

#include <cmath>
#include <complex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/ldlt_check.hpp"
#include "support/matrix_market.hpp"
#include "support/rng.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::ldlt {
namespace {

constexpr const char* files[] = {"494_bus.mtx",  "LUNDA.mtx",    "plat362.mtx", "bcsstk19.mtx",
                                 "bcsstk09.mtx", "bcsstk21.mtx", "bcsstm10.mtx"};

/// The lower triangle of a symmetric file in scalar T (real values; complex ones with a zero
/// imaginary part, so the complex path is exercised on the same systems).
template <Scalar T>
std::optional<sparse::CscMatrix<T>> lower_from_file(const char* name) {
    const auto dir = testing::test_data_dir();
    if (!dir) return std::nullopt;
    const auto full = testing::read_matrix_market<double>(*dir / name);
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

template <class T>
class LdltSolverData : public ::testing::Test {};
TYPED_TEST_SUITE(LdltSolverData, testing::Scalars, testing::ScalarNames);

TYPED_TEST(LdltSolverData, SolvesTheSymmetricCollection) {
    using T = TypeParam;
    const double bound = std::is_same_v<real_t<T>, float> ? 1e-5 : 1e-12;
    std::size_t seen = 0;
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const auto a = lower_from_file<T>(file);
        if (!a) continue;
        ++seen;
        auto sym = LdltSymbolic::analyze(*a, SolverSettings{});
        ASSERT_TRUE(sym);
        auto f = sym->factor(*a, SolverSettings{});
        ASSERT_TRUE(f);
        testing::Rng rng(17);
        std::vector<T> b(8 * a->n);
        for (T& v : b) v = testing::ldlt::random_value<T>(rng);

        const auto x1 = f->solve(std::span<const T>(b).first(a->n));
        const auto x8 = f->solve_many(b, 8);

        ASSERT_TRUE(x1 && x8);
        EXPECT_LE(backward_error<T>(*a, *x1, std::span<const T>(b).first(a->n), 1), bound);
        EXPECT_LE(backward_error<T>(*a, *x8, b, 8), bound);
    }
    if (seen == 0) GTEST_SKIP() << "the shared test matrices are not present";
}

TEST(LdltSolverDataRefined, RefinesBcsstm10ToMachinePrecision) {
    const auto a = lower_from_file<double>("bcsstm10.mtx");
    if (!a) GTEST_SKIP() << "bcsstm10.mtx is not present";
    auto sym = LdltSymbolic::analyze(*a, SolverSettings{});
    ASSERT_TRUE(sym);
    auto f = sym->factor(*a, SolverSettings{});
    ASSERT_TRUE(f);
    std::vector<double> ones(a->n, 1.0), b(a->n);
    a->symv(ones, b);
    CscMatrixRefineOperator<double> op(*a);

    const auto refined = f->solve_refined(op, b, RefinePolicy{.steps = 5});

    ASSERT_TRUE(refined);
    EXPECT_LE(refined->second.backward_error, 4 * std::numeric_limits<double>::epsilon());
    EXPECT_EQ(f->diagnostics().solves.calls, 1u);
    EXPECT_EQ(f->diagnostics().solves.refine_steps, refined->second.steps);
}

}  // namespace
}  // namespace tovek::numeric::ldlt
