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

// Loads each named matrix as a lower triangle, analyzes, factors and solves it with right-hand
// sides from a fixed seed, and holds the backward error to a bound set by the scalar's precision.
// A second, double-only test starts from a known solution of ones and measures the refined solve
// instead. In the loop a file that does not load is passed over, and the test is skipped only when
// none of them loaded.
constexpr const char* files[] = {"494_bus.mtx",  "LUNDA.mtx",    "plat362.mtx", "bcsstk19.mtx",
                                 "bcsstk09.mtx", "bcsstk21.mtx", "bcsstm10.mtx"};

template <class T>
class LdltSolverData : public ::testing::Test {};
TYPED_TEST_SUITE(LdltSolverData, testing::Scalars, testing::ScalarNames);

TYPED_TEST(LdltSolverData, SolvesTheSymmetricCollection) {
    using T = TypeParam;
    // The choice goes by the component type, so complex<float> gets the float bound 1e-5 and
    // complex<double> gets 1e-12.
    const double bound = std::is_same_v<real_t<T>, float> ? 1e-5 : 1e-12;
    std::size_t seen = 0;
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const auto a = testing::ldlt::lower_from_file<T>(file);
        if (!a) continue;
        ++seen;
        auto sym = LdltSymbolic::analyze(*a, SolverSettings{});
        ASSERT_TRUE(sym);
        auto f = sym->factor(*a, SolverSettings{});
        ASSERT_TRUE(f);
        testing::Rng rng(17);
        // Eight columns of length n, one after another. The first n entries also serve as the
        // single right-hand side, so x1 and column 0 of x8 answer the same system.
        std::vector<T> b(8 * a->n);
        for (T& v : b) v = testing::ldlt::random_value<T>(rng);

        const auto x1 = f->solve(std::span<const T>(b).first(a->n));
        const auto x8 = f->solve_many(b, 8);

        ASSERT_TRUE(x1 && x8);
        EXPECT_LE(testing::ldlt::backward_error<T>(*a, *x1, std::span<const T>(b).first(a->n), 1), bound);
        EXPECT_LE(testing::ldlt::backward_error<T>(*a, *x8, b, 8), bound);
    }
    if (seen == 0) GTEST_SKIP() << "the shared test matrices are not present";
}

TEST(LdltSolverDataRefined, RefinesBcsstm10ToMachinePrecision) {
    const auto a = testing::ldlt::lower_from_file<double>("bcsstm10.mtx");
    if (!a) GTEST_SKIP() << "bcsstm10.mtx is not present";
    auto sym = LdltSymbolic::analyze(*a, SolverSettings{});
    ASSERT_TRUE(sym);
    auto f = sym->factor(*a, SolverSettings{});
    ASSERT_TRUE(f);
    std::vector<double> ones(a->n, 1.0), b(a->n);
    // b = A·1, so the exact solution is the vector of ones up to the rounding of this product.
    a->symv(ones, b);
    CscMatrixRefineOperator<double> op(*a);

    const auto refined = f->solve_refined(op, b, RefinePolicy{.steps = 5});

    ASSERT_TRUE(refined);
    EXPECT_LE(refined->second.backward_error, 4 * std::numeric_limits<double>::epsilon());
    // A refined solve counts as one call however many correction steps it takes; the steps go to
    // their own total.
    EXPECT_EQ(f->diagnostics().solves.calls, 1u);
    EXPECT_EQ(f->diagnostics().solves.refine_steps, refined->second.steps);
}

}  // namespace
}  // namespace tovek::numeric::ldlt
