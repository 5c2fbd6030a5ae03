// COCG and COCR preconditioned by KLU factors: convergence on the damped 2-D Helmholtz operator
// with the shifted-Laplacian factor and on the shared SPD matrices with the factor of a nearby
// matrix, the errors a factor passes through, the solve counts, and bitwise reproducibility
// across runs and concurrent threads.

#include "numeric/krylov/cg.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "support/helmholtz.hpp"
#include "support/matrix_market.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::krylov {
namespace {

using klu::KluSettings;
using klu::KluSolver;
using klu::KluSymbolic;
using sparse::GeneralCsc;

template <Scalar T>
KluSolver<T> klu_factor(const GeneralCsc<T>& a) {
    auto sym = KluSymbolic::analyze(a, KluSettings{});
    EXPECT_TRUE(sym.has_value());
    auto f = klu::factor(*sym, a, KluSettings{});
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
}

/// A with 0.01·a_jj added to every stored diagonal entry.
template <Scalar T>
GeneralCsc<T> nudged_diagonal(GeneralCsc<T> a) {
    for (std::size_t j = 0; j < a.n; ++j)
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            if (a.row_idx[p] == j)
                a.values[p] = tovek::add(a.values[p],
                                          tovek::mul(tovek::from_real<T>(real_t<T>(0.01)),
                                                      a.values[p]));
    return a;
}

/// Both methods under one name, for tables.
enum class Method { Cocg, Cocr };
constexpr Method kMethods[] = {Method::Cocg, Method::Cocr};
constexpr const char* name(Method m) { return m == Method::Cocg ? "cocg" : "cocr"; }

template <Scalar T, class P>
Result<KrylovResult<T>> run(Method m, const LinearOperator<T>& a, std::span<const T> b,
                            const P& pre, const KrylovSettings& s) {
    return m == Method::Cocg ? cocg<T>(a, b, pre, s) : cocr<T>(a, b, pre, s);
}

std::size_t calls(const SolveCounter& c) { return c.snapshot().calls; }

template <class T>
class CgKlu : public ::testing::Test {};
TYPED_TEST_SUITE(CgKlu, testing::Scalars, testing::ScalarNames);

// Complex scalars iterate on the damped Helmholtz operator, real ones on the Laplacian with
// a negative shift (indefinite); the factor of the operator itself solves it in one step.
TYPED_TEST(CgKlu, ExactFactorConvergesInOneStep) {
    using T = TypeParam;
    const GeneralCsc<T> a = testing::helmholtz_2d<T>(12, 0.01);
    const GeneralCscOperator<T> op(a);
    const KluSolver<T> exact = klu_factor(a);
    const Vec<T> b = testing::helmholtz_rhs<T>(12);
    const KrylovSettings s = standard_settings(100 * testing::tol<T>(), 50);

    for (const Method m : kMethods) {
        SCOPED_TRACE(name(m));

        const auto r = run<T>(m, op, b, exact, s);

        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->iters, 1u);
        EXPECT_TRUE(r->converged);
        EXPECT_LE(testing::true_residual<T>(a, b, r->x), 100 * testing::tol<T>());
    }
}

TYPED_TEST(CgKlu, FactorErrorsPassThroughUnchanged) {
    using T = TypeParam;
    const GeneralCsc<T> a4 = testing::helmholtz_2d<T>(2, 0.01);  // 2 × 2 grid: order 4
    // An order-5 operator: the same grid plus one decoupled unknown.
    GeneralCsc<T> a5 = a4;
    a5.n = 5;
    a5.col_ptr.push_back(a5.col_ptr.back() + 1);
    a5.row_idx.push_back(4);
    a5.values.push_back(tovek::one<T>());
    const GeneralCscOperator<T> op4(a4);
    const GeneralCscOperator<T> op5(a5);
    const KluSolver<T> small = klu_factor(a4);
    KluSolver<T> failed = klu_factor(a4);
    GeneralCsc<T> zeros = a4;
    for (T& v : zeros.values) v = tovek::zero<T>();
    ASSERT_FALSE(failed.refactor(zeros).has_value());
    const Vec<T> b5(5, tovek::one<T>());
    const Vec<T> b4(4, tovek::one<T>());
    const Vec<T> zero4(4, tovek::zero<T>());

    for (const Method m : kMethods) {
        SCOPED_TRACE(name(m));
        for (const std::size_t maxit : {std::size_t{0}, std::size_t{10}}) {
            SCOPED_TRACE(maxit);
            const KrylovSettings s = standard_settings(1e-6, maxit);

            const auto mismatch = run<T>(m, op5, b5, small, s);
            const auto refused = run<T>(m, op4, b4, failed, s);
            const auto zero = run<T>(m, op4, zero4, failed, s);

            ASSERT_FALSE(mismatch.has_value());
            EXPECT_EQ(mismatch.error(), TovekError::dimension_mismatch(4, 5));
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), failed.check_usable().error());
            ASSERT_TRUE(zero.has_value());
            EXPECT_TRUE(zero->converged);
            EXPECT_EQ(zero->x, zero4);
        }
    }
    EXPECT_EQ(calls(small.counter()), 0u);
    EXPECT_EQ(calls(failed.counter()), 0u);
}

// COCG applies the factor once before the first step and once in every step that does not
// converge; COCR once more (it applies it at the start of every step). A zero right-hand side
// applies nothing; maxit 0 applies it once.
TYPED_TEST(CgKlu, SolveCountAddsUp) {
    using T = TypeParam;
    const GeneralCsc<T> a = testing::helmholtz_2d<T>(10, 0.01);
    const GeneralCscOperator<T> op(a);
    const KluSolver<T> m = klu_factor(nudged_diagonal(a));
    const Vec<T> b = testing::helmholtz_rhs<T>(10);
    const Vec<T> zero(b.size(), tovek::zero<T>());
    struct Case {
        const char* name;
        const Vec<T>& b;
        KrylovSettings s;
        bool converged;
        std::size_t cocg_extra, cocr_extra;  // applications beyond `iters`
    };
    const Case cases[] = {
        {"converged", b, standard_settings(1e-2, 100), true, 0, 1},
        {"budget used up", b, standard_settings(0.0, 5), false, 1, 1},
        {"maxit 0", b, standard_settings(1e-2, 0), false, 1, 1},
        {"zero right-hand side", zero, standard_settings(), true, 0, 0},
    };

    for (const Method method : kMethods) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name(method)) + " " + c.name);
            const std::size_t before = calls(m.counter());

            const auto r = run<T>(method, op, c.b, m, c.s);

            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->converged, c.converged);
            const std::size_t extra = method == Method::Cocg ? c.cocg_extra : c.cocr_extra;
            EXPECT_EQ(calls(m.counter()) - before, r->iters + extra);
        }
    }
}

template <Scalar T>
void expect_same_bits(const KrylovResult<T>& x, const KrylovResult<T>& y) {
    EXPECT_EQ(std::memcmp(x.x.data(), y.x.data(), x.x.size() * sizeof(T)), 0);
    EXPECT_EQ(x.iters, y.iters);
    EXPECT_EQ(std::memcmp(&x.final_res, &y.final_res, sizeof(double)), 0);
    EXPECT_EQ(x.stop, y.stop);
}

// Two runs, and eight threads sharing one operator and one factor, give the same bits; every
// application is counted once.
TYPED_TEST(CgKlu, RunsAndThreadsGiveIdenticalBits) {
    using T = TypeParam;
    const GeneralCsc<T> a = testing::helmholtz_2d<T>(24, 0.01);
    const GeneralCscOperator<T> op(a);
    const KluSolver<T> m = klu_factor(testing::helmholtz_2d<T>(24, 0.5));
    const Vec<T> b = testing::helmholtz_rhs<T>(24);
    const KrylovSettings s = standard_settings(1e-6, 60);

    for (const Method method : kMethods) {
        SCOPED_TRACE(name(method));
        const std::size_t before = calls(m.counter());

        const auto first = run<T>(method, op, b, m, s);
        const auto second = run<T>(method, op, b, m, s);
        std::vector<Result<KrylovResult<T>>> threaded(8, fail(TovekError::rank_deficient()));
        {
            std::vector<std::jthread> pool;
            for (auto& slot : threaded)
                pool.emplace_back([&] { slot = run<T>(method, op, b, m, s); });
        }

        ASSERT_TRUE(first && second);
        expect_same_bits(*first, *second);
        for (const auto& t : threaded) {
            ASSERT_TRUE(t.has_value());
            expect_same_bits(*first, *t);
        }
        const std::size_t per_run = first->iters + (method == Method::Cocg ? 0 : 1);
        EXPECT_EQ(calls(m.counter()) - before, 10 * per_run);
    }
}

/// How much a run is held to: a 64-bit factor must converge with a true residual within
/// 10·tol; COCG also with a 32-bit factor in 64-bit arithmetic. Everything else is printed
/// only: 32-bit arithmetic drifts, and COCR, whose z is carried by recurrence and never
/// recomputed from r, stalls once the 32-bit factor's rounding outweighs the residual.
enum class Hold { Converge, CocgOnly, Report };

template <Scalar T, class P>
void solve_and_measure(const GeneralCsc<T>& a, std::span<const T> b, const P& pre, double tol,
                       std::size_t maxit, Hold hold, const std::string& label) {
    const GeneralCscOperator<T> op(a);
    for (const Method method : kMethods) {
        SCOPED_TRACE(label + " " + name(method));

        const auto r = run<T>(method, op, b, pre, standard_settings(tol, maxit));

        ASSERT_TRUE(r.has_value());
        const double truth = testing::true_residual<T>(a, b, r->x);
        std::printf("%s %s: %s after %zu, recurrence %.3g, true %.3g\n", label.c_str(),
                    name(method), stop_text(r->stop).data(), r->iters, r->final_res, truth);
        if (hold == Hold::Converge || (hold == Hold::CocgOnly && method == Method::Cocg)) {
            EXPECT_TRUE(r->converged);
            EXPECT_LE(truth, 10 * tol);
        }
    }
}

// The damped Helmholtz operator with the factor of the shifted Laplacian.
TEST(CgKluConvergence, HelmholtzWithShiftedLaplacianFactor) {
    constexpr std::size_t m = 48;
    using C64 = std::complex<double>;
    using C32 = std::complex<float>;
    const GeneralCsc<C64> a = testing::helmholtz_2d<C64>(m, 0.01);
    const GeneralCsc<C32> a32 = testing::helmholtz_2d<C32>(m, 0.01);
    const Vec<C64> b = testing::helmholtz_rhs<C64>(m);
    const Vec<C32> b32 = testing::helmholtz_rhs<C32>(m);
    const std::string n = "helmholtz n=" + std::to_string(m * m);

    solve_and_measure<C64>(a, b, klu_factor(testing::helmholtz_2d<C64>(m, 0.5)), 1e-8, 400,
                           Hold::Converge, n + " complex128");
    solve_and_measure<C64>(
        a, b, MixedPrecision<KluSolver<C32>>(klu_factor(testing::helmholtz_2d<C32>(m, 0.5))),
        1e-8, 400, Hold::CocgOnly, n + " complex128 over a complex64 factor");
    solve_and_measure<C32>(a32, b32, klu_factor(testing::helmholtz_2d<C32>(m, 0.5)), 1e-8, 400,
                           Hold::Report, n + " complex64");
}

// The SPD matrices of the shared collection with the factor of A + 0.01·diag(A). bcsstk19
// (condition near 1e11) converges on the recurrence residual while the true residual stays
// near 1e-6; on plat362 (smallest eigenvalue near 4e-12) preconditioned CG makes no progress
// in 2000 steps; both are printed only.
TEST(CgKluConvergence, SharedSpdMatricesWithNearbyFactor) {
    const auto dir = testing::test_data_dir();
    if (!dir) GTEST_SKIP() << "no shared matrices";
    struct Case {
        const char* file;
        Hold f64, mixed;
    };
    const Case cases[] = {
        {"494_bus.mtx", Hold::Converge, Hold::CocgOnly},
        {"LUNDA.mtx", Hold::Converge, Hold::CocgOnly},
        {"bcsstk09.mtx", Hold::Converge, Hold::CocgOnly},
        {"bcsstk21.mtx", Hold::Converge, Hold::CocgOnly},
        {"bcsstk19.mtx", Hold::Report, Hold::Report},
        {"plat362.mtx", Hold::Report, Hold::Report},
    };
    std::size_t found = 0;
    for (const Case& c : cases) {
        const auto a = testing::read_matrix_market<double>(*dir / c.file);
        if (!a) continue;
        ++found;
        const GeneralCsc<float> a32 = a->demoted();
        Vec<double> b(a->n);
        for (std::size_t i = 0; i < a->n; ++i) b[i] = 1.0 + static_cast<double>(i % 7) / 8;
        const Vec<float> b32 = demoted<double>(b);
        const std::string name = c.file;

        solve_and_measure<double>(*a, b, klu_factor(nudged_diagonal(*a)), 1e-8, 2000, c.f64,
                                  name + " float64");
        solve_and_measure<double>(
            *a, b, MixedPrecision<KluSolver<float>>(klu_factor(nudged_diagonal(a32))), 1e-8, 2000,
            c.mixed, name + " float64 over a float32 factor");
        solve_and_measure<float>(a32, b32, klu_factor(nudged_diagonal(a32)), 1e-8, 2000,
                                 Hold::Report, name + " float32");
    }
    if (found == 0) GTEST_SKIP() << "none of the SPD matrices is present";
}

}  // namespace
}  // namespace tovek::numeric::krylov
