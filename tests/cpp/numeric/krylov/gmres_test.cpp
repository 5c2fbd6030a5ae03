/*
 * Runs the whole GMRES solver on small systems and checks its entry checks, cycle lengths, stop
 * reasons, iteration counts and, where the arithmetic allows, the exact bits of the result. Many
 * tests pass a logging operator and a logging preconditioner that write to one shared event
 * string, so the order of the calls shows where cycles start and how long they run. The
 * preconditioner can also keep its inputs, which are the basis vectors of the solve. Tolerances of
 * −1 or NaN cannot be met and serve to force the full budget.
 */
#include "numeric/krylov/gmres.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/gmres_impl.hpp"
#include "support/dense_lu.hpp"
#include "support/klu_of.hpp"
#include "support/scalars.hpp"
#include "support/triplets.hpp"

namespace tovek::numeric::krylov {
namespace {

using sparse::GeneralCsc;
using testing::make_scalar;

/// The events of a solve in order: 'A' an operator product, 'P' a preconditioner application.
using Events = std::string;

/// A copying preconditioner that logs its applications and keeps their inputs.
template <Scalar T>
struct Recording {
    // Not owned. It has to be the same string the operator writes to, since LoggedOperator looks
    // for the 'P' left here to tell a product inside a cycle from a cycle start.
    Events* events;
    std::vector<Vec<T>>* inputs = nullptr;

    Result<void> apply(std::span<const T> r, std::span<T> z) const {
        events->push_back('P');
        // The entries are copied out of the span, so the record does not depend on what the solver
        // later does with its buffer.
        if (inputs) inputs->emplace_back(r.begin(), r.end());
        std::copy(r.begin(), r.end(), z.begin());
        return {};
    }
    Result<void> apply_block(std::span<const T>, std::span<T>, std::size_t, std::size_t) const {
        return {};
    }
    // Forwarded from NoPreconditioner, so a recorded run and an unpreconditioned one give the same
    // answer here.
    auto threads() const { return NoPreconditioner{}.threads(); }
};

/// The product with `a`, logged; products inside a cycle (right after a preconditioner
/// application) use `inner` instead when it is given.
template <Scalar T>
class LoggedOperator : public LinearOperator<T> {
public:
    // Both matrices are held by reference and must outlive the operator. Without `inner` the two
    // references name the same matrix, and the choice in do_apply makes no difference.
    LoggedOperator(const GeneralCsc<T>& a, Events* events, const GeneralCsc<T>* inner = nullptr)
        : a_(a), inner_(inner ? *inner : a), events_(events) {}

private:
    std::uint64_t do_n() const noexcept override { return a_.n; }
    void do_apply(std::span<const T> x, std::span<T> y) const override {
        // Read before the 'A' is logged; afterwards the last event would always be 'A' and no
        // product would count as inside a cycle.
        const bool in_cycle = !events_->empty() && events_->back() == 'P';
        events_->push_back('A');
        (in_cycle ? inner_ : a_).matvec(x, y);
    }
    void do_apply_block(std::span<const T>, std::span<T>, std::size_t) const override {}

    const GeneralCsc<T>& a_;
    const GeneralCsc<T>& inner_;
    Events* events_;
};

/// The lengths of the cycles in an event log: the preconditioner applications between two
/// cycle-start products (a product not preceded by an application).
std::vector<std::size_t> cycle_lengths(const Events& e) {
    // Worked example: in "APAPAAPAA" the products at positions 0, 5 and 8 do not follow a 'P', so
    // they open entries; the applications fill them to 2, 1 and 0, and dropping the last gives {2,
    // 1}. The log must begin with 'A', because a 'P' adds to an entry that has to exist already. A
    // log of just "A" gives an empty list.
    std::vector<std::size_t> lengths;
    for (std::size_t k = 0; k < e.size(); ++k) {
        if (e[k] == 'P') ++lengths.back();
        else if (k == 0 || e[k - 1] != 'P') lengths.push_back(0);
    }
    lengths.pop_back();  // the deciding cycle start runs no cycle
    return lengths;
}

/// Tridiagonal, unsymmetric and well conditioned: 4 (+ i for complex) on the diagonal, −1
/// below, −2 above.
template <Scalar T>
GeneralCsc<T> tridiagonal(std::size_t n) {
    // For real scalars the off-diagonal sizes in a row add up to at most 3 against 4 on the
    // diagonal, and for complex ones to about 3.06 against 4.12, so the matrix is strictly
    // diagonally dominant at every order. Order 0 yields an empty matrix, which the tests for
    // trivial systems use.
    std::vector<testing::Triplet<T>> t;
    for (std::size_t i = 0; i < n; ++i) {
        t.push_back({i, i, make_scalar<T>(4, 1)});
        if (i > 0) t.push_back({i, i - 1, make_scalar<T>(-1)});
        if (i + 1 < n) t.push_back({i, i + 1, make_scalar<T>(-2, 0.5)});
    }
    return testing::compress_triplets<T>(n, std::move(t));
}

template <Scalar T>
Vec<T> ones(std::size_t n) {
    // For complex scalars the entries are 1 − 0.5i, so the right-hand side has an imaginary part
    // to carry through the solve.
    return Vec<T>(n, make_scalar<T>(1, -0.5));
}

using testing::klu_of;

KrylovSettings with(double tol, std::size_t maxit, std::optional<std::size_t> restart = {}) {
    return standard_settings(tol, maxit, restart);
}

/// A tolerance the working precision can reach after one exact-factor step.
template <Scalar T>
double reachable_tol() {
    return sizeof(real_t<T>) == 4 ? 1e-4 : 1e-10;
}

template <class T>
class Gmres : public ::testing::Test {};
TYPED_TEST_SUITE(Gmres, testing::Scalars, testing::ScalarNames);

TYPED_TEST(Gmres, EntryChecksReportBThenX0) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(5);
    const GeneralCscOperator<T> op(a);
    const GeneralCsc<T> empty = tridiagonal<T>(0);
    const GeneralCscOperator<T> op0(empty);
    const Vec<T> b5 = ones<T>(5), b6 = ones<T>(6), x4 = ones<T>(4), x7 = ones<T>(7), none;
    const Vec<T> zeros5(5), x1 = ones<T>(1);
    struct Case {
        const char* name;
        const GeneralCscOperator<T>* op;
        const Vec<T>* b;
        const Vec<T>* x0;
        std::uint64_t expected;
        std::uint64_t got;
    };
    // The first row has both lengths wrong and expects the 6 of b, not the 7 of x0, which fixes
    // the order of the checks. The third has a zero b, whose early exit must not come before the
    // check of x0.
    const Case cases[] = {
        {"b wrong, x0 wrong too", &op, &b6, &x7, 5, 6},
        {"x0 short", &op, &b5, &x4, 5, 4},
        {"zero b does not hide a wrong x0", &op, &zeros5, &x4, 5, 4},
        {"n = 0 with a one-entry x0", &op0, &none, &x1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto r = gmres<T>(*c.op, *c.b, NoPreconditioner{}, with(1e-8, 10),
                                std::span<const T>(*c.x0));

        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TovekError::dimension_mismatch(c.expected, c.got));
    }
}

TYPED_TEST(Gmres, TrivialSystemsTouchNeitherOperatorNorPreconditioner) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(4);
    const GeneralCsc<T> empty = tridiagonal<T>(0);
    const Vec<T> signed_zeros = {make_scalar<T>(-0.0, -0.0), make_scalar<T>(0), make_scalar<T>(0),
                                 make_scalar<T>(-0.0)};
    const Vec<T> x0 = ones<T>(4), none;
    struct Case {
        const char* name;
        const GeneralCsc<T>* a;
        const Vec<T>* b;
        const Vec<T>* x0;
        std::size_t maxit;
    };
    // Zeros of either sign count as a zero right-hand side, and the answer is then x = 0 whatever
    // x0 holds. The empty system converges even with a budget of 0, so this exit comes ahead of
    // the budget rule.
    const Case cases[] = {
        {"b = 0 discards x0", &a, &signed_zeros, &x0, 10},
        {"n = 0", &empty, &none, &none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events events;
        const LoggedOperator<T> op(*c.a, &events);

        const auto r = gmres<T>(op, *c.b, Recording<T>{&events}, with(1e-8, c.maxit),
                                std::span<const T>(*c.x0));

        ASSERT_TRUE(r);
        // An empty log shows that neither the operator nor the preconditioner was called.
        EXPECT_EQ(events, "");
        EXPECT_EQ(r->x, Vec<T>(c.a->n));
        EXPECT_EQ(r->iters, 0u);
        EXPECT_EQ(r->final_res, 0.0);
        EXPECT_TRUE(r->converged);
        EXPECT_EQ(r->stop, StopReason::Converged);
    }
}

TYPED_TEST(Gmres, CyclesAreCutToTheBudget) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(60);
    const Vec<T> b = ones<T>(60);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double tol;
        std::size_t restart;
        std::size_t maxit;
        std::vector<std::size_t> cycles;
    };
    // A cycle runs for the smallest of the restart length (at least 1), the order n = 60 and the
    // steps left in the budget. With a restart of 2^63 and a budget of 130 that gives 60, then 60,
    // then the remaining 10. The tolerances in the rows with a budget are never met, so no cycle
    // ends early.
    const Case cases[] = {
        {"20, 20 and 5", -1.0, 20, 45, {20, 20, 5}},
        {"NaN tol", nan, 4, 10, {4, 4, 2}},
        {"restart 0 is 1", -1.0, 0, 3, {1, 1, 1}},
        {"restart 2^63 with a budget of 30", -1.0, std::size_t{1} << 63, 30, {30}},
        {"restart 2^63 cut to n = 60", -1.0, std::size_t{1} << 63, 130, {60, 60, 10}},
        {"maxit 0", 0.5, 20, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events events;
        const LoggedOperator<T> op(a, &events);

        const auto r = gmres<T>(op, b, Recording<T>{&events}, with(c.tol, c.maxit, c.restart));

        ASSERT_TRUE(r);
        EXPECT_EQ(cycle_lengths(events), c.cycles);
        EXPECT_EQ(r->iters, c.maxit);
        // iters + cycles + 1 products, one application per step.
        EXPECT_EQ(std::count(events.begin(), events.end(), 'A'), c.maxit + c.cycles.size() + 1);
        EXPECT_EQ(r->stop, StopReason::MaxIter);
        EXPECT_FALSE(r->converged);
    }
}

TYPED_TEST(Gmres, NoBudgetReportsTheStartingRatioExactly) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(7);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = ones<T>(7);

    const auto r = gmres<T>(op, b, NoPreconditioner{}, with(0.5, 0));

    ASSERT_TRUE(r);
    // Without a starting vector the residual is b itself, so the ratio is a norm divided by itself
    // and can be compared exactly. It is above the tolerance of 0.5, hence the MaxIter stop.
    EXPECT_EQ(r->final_res, 1.0);
    EXPECT_EQ(r->x, Vec<T>(7));
    EXPECT_EQ(r->stop, StopReason::MaxIter);
}

TYPED_TEST(Gmres, NanInBRunsTheWholeBudget) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(6);
    const GeneralCscOperator<T> op(a);
    Vec<T> b = ones<T>(6);
    b[2] = make_scalar<T>(std::numeric_limits<double>::quiet_NaN());

    // Comparisons with NaN are false, so neither the estimate nor the measured residual passes the
    // tolerance. The budget of 13 is used up in cycles of 5, 5 and 3.
    const auto r = gmres<T>(op, b, NoPreconditioner{}, with(1e-8, 13, 5));

    ASSERT_TRUE(r);
    EXPECT_EQ(r->iters, 13u);
    EXPECT_TRUE(std::isnan(r->final_res));
    EXPECT_EQ(r->stop, StopReason::MaxIter);
}

TYPED_TEST(Gmres, ExactFactorConvergesInOneStepAndCountsItsSolves) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(30);
    const GeneralCscOperator<T> op(a);
    const klu::KluSolver<T> factor = klu_of(a);
    const Vec<T> b = ones<T>(30);
    const double tol = reachable_tol<T>();

    // With the factor of A itself the preconditioned operator is the identity up to rounding, so
    // the first step already spans the solution.
    const auto r = gmres<T>(op, b, factor, with(tol, 50));

    ASSERT_TRUE(r);
    EXPECT_EQ(r->iters, 1u);
    EXPECT_TRUE(r->converged);
    EXPECT_LE(r->final_res, tol);
    // One solve per step and none beyond: forming x at the end of a cycle must not cost another
    // application.
    EXPECT_EQ(factor.counter().snapshot().calls, r->iters);
}

TYPED_TEST(Gmres, ExactWarmStartTakesOneProduct) {
    using T = TypeParam;
    // Small integers: A x0 is exact in every precision.
    const GeneralCsc<T> a = tridiagonal<T>(9);
    Vec<T> x0(9);
    for (std::size_t i = 0; i < 9; ++i) x0[i] = make_scalar<T>(double(i) - 3, 1);
    Vec<T> b(9);
    a.matvec(x0, b);
    Events events;
    const LoggedOperator<T> op(a, &events);

    const auto r = gmres<T>(op, b, Recording<T>{&events}, with(1e-8, 40), std::span<const T>(x0));

    ASSERT_TRUE(r);
    // The single product measures the starting residual, which is exactly zero, and the solver
    // returns before any preconditioner application.
    EXPECT_EQ(events, "A");
    EXPECT_EQ(r->iters, 0u);
    EXPECT_EQ(r->final_res, 0.0);
    EXPECT_EQ(r->x, x0);
    EXPECT_TRUE(r->converged);
}

// Mended: an exact iterate with a tol no residual meets used to be scaled by 1/0 into a NaN
// basis that the update wrote into x.
TYPED_TEST(Gmres, ExactIterateStaysExactWhenTheTolCannotBeMet) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(9);
    const GeneralCscOperator<T> op(a);
    const klu::KluSolver<T> factor = klu_of(a);
    Vec<T> x0(9);
    for (std::size_t i = 0; i < 9; ++i) x0[i] = make_scalar<T>(2 - double(i), -1);
    Vec<T> b(9);
    a.matvec(x0, b);
    // A zero residual is not ≤ −1, and no comparison with NaN holds, so the solver cannot stop as
    // converged although x0 is already exact.
    for (const double tol : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(tol);

        const auto r = gmres<T>(op, b, factor, with(tol, 7, 3), std::span<const T>(x0));

        ASSERT_TRUE(r);
        EXPECT_EQ(r->x, x0);
        // The full budget is reported as used although the iterate never moves and its residual
        // stays exactly 0.
        EXPECT_EQ(r->iters, 7u);
        EXPECT_EQ(r->final_res, 0.0);
        EXPECT_EQ(r->stop, StopReason::MaxIter);
    }
}

TYPED_TEST(Gmres, EstimateBelowTolStartsAnotherCycleOnTheTrueResidual) {
    using T = TypeParam;
    // In-cycle products use 2A, cycle starts A: each cycle solves 2A d = r exactly (the
    // estimate is 0) and halves the true residual.
    const GeneralCsc<T> a = testing::compress_triplets<T>(1, {{0, 0, make_scalar<T>(4)}});
    const GeneralCsc<T> twice = testing::compress_triplets<T>(1, {{0, 0, make_scalar<T>(8)}});
    Events events;
    const LoggedOperator<T> op(a, &events, &twice);
    const Vec<T> b = {make_scalar<T>(1)};

    const auto r = gmres<T>(op, b, Recording<T>{&events}, with(1e-3, 5));

    ASSERT_TRUE(r);
    EXPECT_EQ(cycle_lengths(events), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
    // By hand: the first cycle takes x = 1/8 from the doubled matrix, leaving 1 − 4/8 = 1/2, and
    // each further cycle halves that again, down to 2⁻⁵ = 1/32 after five. All values are powers
    // of two or short sums of them, so the comparison is exact in 32 bits too. The result is still
    // above 1e-3, so the budget ends the run even though each cycle's own estimate was 0.
    EXPECT_EQ(r->final_res, 1.0 / 32);
    EXPECT_EQ(r->stop, StopReason::MaxIter);
}

TYPED_TEST(Gmres, ZeroProductKeepsNoColumn) {
    using T = TypeParam;
    // A = 0 (stored zeros): w = 0, h_10 = 0, the rotation (1, 0), estimate 0, h_00 = 0 cut.
    GeneralCsc<T> zero = tridiagonal<T>(3);
    // Overwriting the values keeps the sparsity pattern, so the products run over stored entries
    // that happen to be zero.
    for (T& v : zero.values) v = tovek::zero<T>();
    Events events;
    const LoggedOperator<T> op(zero, &events);
    const Vec<T> b = ones<T>(3);

    const auto r = gmres<T>(op, b, Recording<T>{&events}, with(1e-8, 3, 10));

    ASSERT_TRUE(r);
    // Each cycle ends after one step because its estimate is 0, yet it has no usable column, so x
    // stays at zero and the next cycle meets the same residual. Three such cycles use up the
    // budget of 3.
    EXPECT_EQ(cycle_lengths(events), (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_EQ(r->x, Vec<T>(3));
    EXPECT_EQ(r->final_res, 1.0);
}

TYPED_TEST(Gmres, ZeroDiagonalTakesTheSwapRotation) {
    using T = TypeParam;
    // A = [[0, 1], [1, 0]], b = e_0: h_00 = 0 makes the first rotation (c, s) = (0, 1); the
    // second step closes the space and x = e_1 exactly.
    const GeneralCsc<T> swap =
        testing::compress_triplets<T>(2, {{1, 0, make_scalar<T>(1)}, {0, 1, make_scalar<T>(1)}});
    const GeneralCscOperator<T> op(swap);
    const Vec<T> b = {make_scalar<T>(1), make_scalar<T>(0)};

    // The first step makes no progress: A e_0 = e_1 is orthogonal to the residual e_0, and the
    // estimate stays at 1. The solver has to carry on past the zero pivot to the second step.
    const auto r = gmres<T>(op, b, NoPreconditioner{}, with(1e-8, 10));

    ASSERT_TRUE(r);
    EXPECT_EQ(r->iters, 2u);
    EXPECT_EQ(r->x, (Vec<T>{make_scalar<T>(0), make_scalar<T>(1)}));
    EXPECT_EQ(r->final_res, 0.0);
    EXPECT_TRUE(r->converged);
}

TYPED_TEST(Gmres, ScaleOfTheFirstBasisVectorIsTheRoundedDoubleReciprocal) {
    using T = TypeParam;
    using R = real_t<T>;
    const GeneralCsc<T> a = tridiagonal<T>(3);
    Events events;
    std::vector<Vec<T>> inputs;
    const LoggedOperator<T> op(a, &events);
    const Vec<T> b = {make_scalar<T>(1), make_scalar<T>(1), make_scalar<T>(2)};

    // A budget of one step gives exactly one application, whose input is the first basis vector
    // b/‖b‖ with ‖b‖² = 1 + 1 + 4 = 6.
    const auto r = gmres<T>(op, b, Recording<T>{&events, &inputs}, with(1e-8, 1));

    ASSERT_TRUE(r);
    ASSERT_EQ(inputs.size(), 1u);
    // The reciprocal is formed in 64 bits and narrowed once, then multiplied into each entry.
    // Doubling q is exact, so the third entry can be stated without further rounding.
    const R q = static_cast<R>(1.0 / std::sqrt(6.0));
    EXPECT_EQ(inputs[0], (Vec<T>{T(q), T(q), T(R(2) * q)}));
    if constexpr (sizeof(R) == 4) {
        // Dividing by the stored 32-bit norm gives other bits.
        EXPECT_NE(q, R(1) / static_cast<R>(std::sqrt(6.0)));
    }
}

TYPED_TEST(Gmres, SecondPassKeepsTheBasisOrthonormal) {
    using T = TypeParam;
    // A = I + εN with ε near the square root of the rounding unit: every product A v_j is v_j
    // up to ε, so one Gram–Schmidt pass leaves w with errors of about ε relative to its norm
    // (a loss of orthogonality near √ε), and only the second pass brings it back.
    constexpr std::size_t n = 12;
    const double eps = std::numeric_limits<real_t<T>>::epsilon();
    GeneralCsc<T> a = tridiagonal<T>(n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            T& v = a.values[p];
            // Every entry is scaled by √ε first, and the 1 is then added on the diagonal only,
            // which gives the I + εN described above.
            v = tovek::mul(v, make_scalar<T>(std::sqrt(eps)));
            if (a.row_idx[p] == j) v = tovek::add(v, make_scalar<T>(1));
        }
    Events events;
    std::vector<Vec<T>> basis;
    const LoggedOperator<T> op(a, &events);
    const Vec<T> b = ones<T>(n);

    // Tolerance −1 with budget and restart both n makes one unbroken cycle of n steps, so the
    // preconditioner sees n vectors of a single basis. A restart would mix vectors of different
    // bases, which need not be orthogonal to each other.
    const auto r = gmres<T>(op, b, Recording<T>{&events, &basis}, with(-1.0, n, n));

    ASSERT_TRUE(r);
    ASSERT_EQ(basis.size(), n);
    double worst = 0;
    // Pairs with j ≤ i suffice, since swapping the vectors only conjugates their inner product.
    // The target is 1 for a vector with itself and 0 for two different ones.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            const T d = detail::inner<T>(basis[i], basis[j]);
            worst = std::max(worst, tovek::magnitude(tovek::sub(d, make_scalar<T>(i == j))));
        }
    // The bound is about 2.2e-14 in 64 bits and 1.2e-5 in 32 bits, against a √ε of 1.5e-8 and
    // 3.5e-4, so a basis that lost orthogonality to the level of √ε would fail.
    EXPECT_LE(worst, 100 * eps);
}

TYPED_TEST(Gmres, NoPreconditionerGivesTheBitsOfACopyAndRunsRepeat) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(40);
    Events events;
    const LoggedOperator<T> op(a, &events);
    Vec<T> b(40);
    for (std::size_t i = 0; i < 40; ++i) b[i] = make_scalar<T>(std::sin(double(i)), 0.25 * i);
    const KrylovSettings s = with(1e-12, 30, 7);

    // Two identical runs test that a solve repeats itself. The third replaces the skipped
    // preconditioner by a real copy, which may not change one bit of x.
    const auto plain = gmres<T>(op, b, NoPreconditioner{}, s);
    const auto again = gmres<T>(op, b, NoPreconditioner{}, s);
    const auto copying = gmres<T>(op, b, Recording<T>{&events}, s);

    ASSERT_TRUE(plain && again && copying);
    EXPECT_EQ(plain->x, again->x);
    EXPECT_EQ(plain->x, copying->x);
    EXPECT_EQ(plain->iters, copying->iters);
    // Comparing the bit patterns is stricter than ==, which treats 0 and −0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(plain->final_res),
              std::bit_cast<std::uint64_t>(copying->final_res));
}

TYPED_TEST(Gmres, FactorOfAnotherOrderFailsAtTheFirstApplication) {
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(5);
    const GeneralCscOperator<T> op(a);
    const klu::KluSolver<T> small = klu_of(tridiagonal<T>(4));
    const Vec<T> b = ones<T>(5);

    // b matches the operator, so the entry checks pass and the mismatch surfaces only when the
    // factor of order 4 is handed a vector of length 5. The solver returns that error unchanged,
    // which is why 4 is the expected length and 5 the one received.
    const auto r = gmres<T>(op, b, small, with(1e-8, 10));

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TovekError::dimension_mismatch(4, 5));
    // The refused application is not counted as a solve.
    EXPECT_EQ(small.counter().snapshot().calls, 0u);
}

TYPED_TEST(Gmres, BuffersGrownWithTheStepsGiveTheBitsOfBuffersAllocatedAtOnce) {
    // A zero memory budget makes the buffers start at 16 steps and double; the run is the one
    // whose buffers held the whole basis from the start.
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(60);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = ones<T>(60);
    // A cycle of 17 steps is the shortest that outgrows the initial 16, while 40 and 60 also have
    // to pass 32. The tolerance −1 makes sure the cycles really run that long; the reachable one
    // also covers a run that stops on convergence.
    for (const std::size_t restart : {17, 40, 60}) {
        for (const double tol : {reachable_tol<T>(), -1.0}) {
            SCOPED_TRACE(restart + tol);
            KrylovSettings grown = with(tol, 130, restart);
            grown.memory_budget = 0;

            const auto r = gmres<T>(op, b, NoPreconditioner{}, grown);
            const auto at_once = gmres<T>(op, b, NoPreconditioner{}, with(tol, 130, restart));

            ASSERT_TRUE(r && at_once);
            EXPECT_EQ(r->x, at_once->x);
            EXPECT_EQ(r->iters, at_once->iters);
            EXPECT_EQ(r->final_res, at_once->final_res);
        }
    }
}

TYPED_TEST(Gmres, HugeRestartRunsAsTheBasisItUses) {
    // A basis far longer than the steps a run takes is never filled: the buffers grow with the
    // cycle, which n bounds, so the run is the one with restart n, to the bit.
    using T = TypeParam;
    const GeneralCsc<T> a = tridiagonal<T>(6);
    const GeneralCscOperator<T> op(a);
    const Vec<T> b = ones<T>(6);
    constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
    const auto fitted = gmres<T>(op, b, NoPreconditioner{}, with(1e-5, 50, 6));
    ASSERT_TRUE(fitted);
    for (const std::size_t restart : {huge, huge / 4, std::size_t{1} << 40, std::size_t{1} << 24}) {
        SCOPED_TRACE(restart);

        // The same huge number is passed as the budget, so neither setting bounds the cycle and n
        // = 6 alone does. The run must match the fitted one, whose restart is 6 and whose budget
        // is 50.
        const auto r = gmres<T>(op, b, NoPreconditioner{}, with(1e-5, restart, restart));

        ASSERT_TRUE(r);
        EXPECT_TRUE(r->converged);
        EXPECT_EQ(r->iters, fitted->iters);
        EXPECT_EQ(r->x, fitted->x);
    }
}

}  // namespace
}  // namespace tovek::numeric::krylov
