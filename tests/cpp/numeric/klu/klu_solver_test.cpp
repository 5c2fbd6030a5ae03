// split: real, complex
// Triangular solves of a KLU factor: residuals of plain and transposed solves, many right-hand
// sides against single solves, the zero test, the unconjugated transpose, the preconditioner
// entry points and the driver's checks; real matrices when the test data are present.

#include "numeric/klu/klu_solver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "numeric/klu/klu_factor_fixture.hpp"
#include "numeric/klu/klu_test_matrix.hpp"
#include "parallel/threads.hpp"
#include "support/matrix_market.hpp"
#include "support/random_sparse.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using testing::analysed_circuit;
using testing::backward_error;
using testing::Entry;
using testing::identity_analysis;
using testing::make_matrix;

// The fixture holds no state, so each test builds its own matrix and factor for the scalar type
// under test.
template <class T>
class KluSolverTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluSolverTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

// Equal values, where only the sign of a zero may differ.
template <Scalar T>
bool same_value(T x, T y) {
    // A zero matches a zero of either sign; all other values must agree bit for bit, so two NaNs
    // match only with equal bits. For a complex value that is not zero as a whole, the sign of a
    // zero part still counts.
    return tovek::is_zero(x) ? tovek::is_zero(y) : std::memcmp(&x, &y, sizeof(T)) == 0;
}

// Keeps a matrix together with the analysis made from it, because factor needs both and they must
// belong to each other.
template <Scalar T>
struct Problem {
    std::string name;
    sparse::GeneralCsc<T> a;
    KluSymbolic sym;
};

// A circuit with many blocks and zero diagonals, the same circuit as one block, and a random
// unsymmetric matrix whose pivots leave the diagonal.
template <Scalar T>
std::vector<Problem<T>> problems() {
    std::vector<Problem<T>> out;
    auto c = analysed_circuit<T>(300, 21);
    out.push_back({"circuit", std::move(c.a), std::move(c.sym)});
    auto one = analysed_circuit<T>(120, 22, /*btf=*/false);
    out.push_back({"circuit as one block", std::move(one.a), std::move(one.sym)});
    tovek::testing::SparseOptions opt;
    opt.density = 0.05;
    auto r = tovek::testing::random_general<T>(150, 23, opt);
    // The analysis has to be computed before r is moved into the list on the next line.
    auto sym = testing::analysed(r);
    out.push_back({"random", std::move(r), std::move(sym)});
    return out;
}

template <Scalar T>
double solve_tolerance() {
    // The bound scales with the precision of the real type: about 4.4e-14 for double and 2.4e-5
    // for float.
    return 200.0 * std::numeric_limits<real_t<T>>::epsilon();
}

TYPED_TEST(KluSolverTest, PlainAndTransposedSolvesHaveSmallResiduals) {
    using T = TypeParam;
    for (const auto& p : problems<T>()) {
        SCOPED_TRACE(p.name);
        auto solver = factor(p.sym, p.a, KluSettings{});
        ASSERT_TRUE(solver) << solver.error().display();
        const auto b = tovek::testing::random_vector<T>(p.a.n, 5);
        for (const bool transpose : {false, true}) {
            SCOPED_TRACE(transpose ? "transposed" : "plain");
            auto x = numeric::solve(*solver, std::span<const T>(b), 1, transpose);
            ASSERT_TRUE(x);
            EXPECT_LE(backward_error<T>(p.a, *x, b, transpose), solve_tolerance<T>());
        }
    }
}

TYPED_TEST(KluSolverTest, ManyRightHandSidesEqualSingleSolves) {
    using T = TypeParam;
    for (const auto& p : problems<T>()) {
        SCOPED_TRACE(p.name);
        auto solver = factor(p.sym, p.a, KluSettings{});
        ASSERT_TRUE(solver);
        const std::size_t n = p.a.n;
        // The first two columns are overwritten below, so two columns leave no random one, three
        // leave one and eight leave six.
        for (const std::size_t nrhs : {2u, 3u, 8u}) {
            auto b = tovek::testing::random_vector<T>(n * nrhs, 100 + nrhs);
            // A zero column and a column with a single nonzero exercise the zero test.
            std::fill_n(b.begin(), n, T{});
            std::fill_n(b.begin() + n, n, T{});
            // The only nonzero sits in the middle of column 1, so a plain or a transposed sweep
            // meets zeros before it reaches it.
            b[n + n / 2] = T(1);
            for (const bool transpose : {false, true}) {
                SCOPED_TRACE(nrhs);
                SCOPED_TRACE(transpose);
                // Columns lie one after the other, so column t starts at t * n both in b and in
                // the result.
                auto many = solver->solve_raw(b, nrhs, transpose);
                ASSERT_TRUE(many);
                for (std::size_t t = 0; t < nrhs; ++t) {
                    auto one =
                        solver->solve_raw(std::span<const T>(b).subspan(t * n, n), 1, transpose);
                    ASSERT_TRUE(one);
                    for (std::size_t i = 0; i < n; ++i) {
                        // Bit equality demands that the solve of many columns rounds exactly like
                        // the single solve. Only the sign of a zero is left open, since skipping
                        // an update with a zero and carrying it out can leave different signs.
                        ASSERT_TRUE(same_value((*many)[t * n + i], (*one)[i]))
                            << "column " << t << " row " << i;
                    }
                }
            }
        }
    }
}

TYPED_TEST(KluSolverTest, ZeroRightHandSideGivesZeros) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(100, 31);
    auto solver = factor(m.sym, m.a, KluSettings{});
    ASSERT_TRUE(solver);
    const std::vector<T> b(m.a.n, T{});
    for (const bool transpose : {false, true}) {
        auto x = solver->solve_raw(b, 1, transpose);
        ASSERT_TRUE(x);
        // is_zero is used so that a negative zero passes as well.
        for (const T v : *x) EXPECT_TRUE(tovek::is_zero(v));
    }
}

TYPED_TEST(KluSolverTest, ZeroWorkingValuesSkipTheirColumnOnlyInTheSingleSolve) {
    using T = TypeParam;
    // Two one-column blocks; F holds an infinite coupling: A = [[1, inf], [0, 1]]. A
    // factorization refuses that value, so it is written into the factor of [[1, 1], [0, 1]].
    const T inf = T(std::numeric_limits<real_t<T>>::infinity());
    const auto a = make_matrix<T>(2, {{0, 0, T(1)}, {0, 1, T(1)}, {1, 1, T(1)}});
    // The boundaries 0, 1, 2 make each column a block of its own, so entry (0, 1) lies outside
    // both diagonal blocks and is stored in fx.
    const KluSymbolic sym = identity_analysis(2, 3, {0, 1, 2});
    auto factors = factor_impl(sym, a, KluSettings{});
    ASSERT_TRUE(factors);
    // The factor's state is edited directly, since the infinite value cannot pass through a
    // factorization.
    auto& state = detail::FactorAccess::state(*factors);
    // Guards the write below: the coupling must be the one entry of fx, or index 0 would name
    // something else.
    ASSERT_EQ(state.fx.size(), 1u);
    state.fx[0] = inf;
    // The solver is built from the edited factors without another factorization, which would
    // replace the planted value.
    const std::optional<KluSolver<T>> solver(std::in_place, Diagnostics{}, std::move(*factors));

    // x1 = 0 skips the coupling: no 0 · inf.
    const std::vector<T> b = {T(1), T(0)};
    // The second block gives x1 = 0. Carrying out the update would make x0 = 1 - inf * 0, which is
    // NaN; skipping it leaves x0 = 1.
    auto x = solver->solve_raw(b, 1, false);
    ASSERT_TRUE(x);
    EXPECT_TRUE(same_value((*x)[0], T(1)));
    EXPECT_TRUE(tovek::is_zero((*x)[1]));
    // The block solve has no zero test.
    const std::vector<T> b2 = {T(1), T(0), T(1), T(0)};
    // Both columns repeat the right-hand side used above, so the different outcome comes from the
    // number of columns alone: here 0 * inf is formed and x0 is not finite.
    auto xs = solver->solve_raw(b2, 2, false);
    ASSERT_TRUE(xs);
    EXPECT_FALSE(tovek::is_finite((*xs)[0]));

    // NaN is not zero, and a purely imaginary value is not zero either.
    const real_t<T> nan = std::numeric_limits<real_t<T>>::quiet_NaN();
    // A zero test written as "not greater and not less than zero" would take NaN for zero and hide
    // it; the update has to run and carry it into x0.
    auto xn = solver->solve_raw(std::vector<T>{T(1), T(nan)}, 1, false);
    ASSERT_TRUE(xn);
    EXPECT_FALSE(tovek::is_finite((*xn)[0]));
    if constexpr (tovek::is_complex_v<T>) {
        // Here x1 = i. A test of the real part alone would skip the update and return a finite x0.
        auto xi = solver->solve_raw(std::vector<T>{T(1), T(0, 1)}, 1, false);
        ASSERT_TRUE(xi);
        EXPECT_FALSE(tovek::is_finite((*xi)[0]));
    }
}

// T has to be complex, since the entry is built from a real and an imaginary part. Transposing a 1
// × 1 matrix changes nothing, so only a conjugation could make the two solves differ.
template <Scalar T>
void expect_unconjugated_transpose() {
    // The 1 × 1 matrix i: A x = 1 and Aᵀ x = 1 both give −i (a conjugate transpose, +i).
    const auto a = make_matrix<T>(1, {{0, 0, T(0, 1)}});
    auto solver = factor(identity_analysis(1, 1, {0, 1}), a, KluSettings{});
    ASSERT_TRUE(solver);
    const std::vector<T> one = {T(1, 0)};
    for (const bool transpose : {false, true}) {
        auto x = numeric::solve(*solver, std::span<const T>(one), 1, transpose);
        ASSERT_TRUE(x);
        // Exact comparison is possible because the parts of all the values involved are 0, 1 or
        // -1.
        EXPECT_EQ((*x)[0], T(0, -1));
    }
}

#ifndef TOVEK_TEST_SCALARS_COMPLEX  // an untyped test runs in the real half only
// Both complex types are named outright, so the run for the real scalars covers them too.
TEST(KluSolverComplex, TransposeIsNotConjugated) {
    expect_unconjugated_transpose<std::complex<float>>();
    expect_unconjugated_transpose<std::complex<double>>();
}
#endif

TYPED_TEST(KluSolverTest, DriverChecksAndCountsSolves) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(50, 41);
    auto solver = factor(m.sym, m.a, KluSettings{});
    ASSERT_TRUE(solver);
    const std::size_t n = m.a.n;
    // Three columns of data let the calls below take one or two of them and leave the rest as a
    // check on what is written.
    const auto b = tovek::testing::random_vector<T>(3 * n, 9);

    // nrhs = 0: untouched output when called directly, a dimension mismatch through the driver.
    std::vector<T> out(n, T(7));
    SolveWork<T> work;
    // With no columns the raw solve succeeds without writing, and it adds nothing to the counters
    // checked below.
    ASSERT_TRUE(solver->solve_raw_into(std::span<const T>(b).first(n), 0, false, out, work));
    for (const T v : out) EXPECT_EQ(v, T(7));
    auto none = solver->solve_many(std::span<const T>(b).first(n), 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), fmt::format("dimension mismatch: expected {}, got {}", n, n));
    auto short_b = solver->solve(std::span<const T>(b).first(n - 1));
    ASSERT_FALSE(short_b);
    EXPECT_EQ(short_b.error().display(),
              fmt::format("dimension mismatch: expected {}, got {}", n, n - 1));
    // Neither the raw call nor the two refused calls may have been counted; the totals at the end
    // rely on starting from zero here.
    EXPECT_EQ(solver->diagnostics().solves.calls, 0u);

    // apply_block writes only the first n·nrhs entries and counts one call of nrhs columns.
    std::vector<T> z(3 * n, T(5));
    // b and z have room for three columns but two are asked for, so the fill value 5 in the third
    // shows any write past the end.
    ASSERT_TRUE(solver->apply_block(b, z, 2, n));
    auto two = solver->solve_many(std::span<const T>(b).first(2 * n), 2);
    ASSERT_TRUE(two);
    for (std::size_t i = 0; i < 2 * n; ++i) EXPECT_TRUE(same_value(z[i], (*two)[i]));
    for (std::size_t i = 2 * n; i < 3 * n; ++i) EXPECT_EQ(z[i], T(5));
    // The row count passed in is checked against the factor's own: the message compares 2n with
    // 2(n - 1), although b and z are long enough.
    auto bad_n = solver->apply_block(b, z, 2, n - 1);
    ASSERT_FALSE(bad_n);
    EXPECT_EQ(bad_n.error().display(),
              fmt::format("dimension mismatch: expected {}, got {}", 2 * n, 2 * (n - 1)));
    auto zero_rhs = solver->apply_block(b, z, 0, n);
    ASSERT_FALSE(zero_rhs);
    EXPECT_EQ(zero_rhs.error().display(), fmt::format("dimension mismatch: expected {}, got 0", n));

    // apply is one counted single solve; a wrong length leaves z alone.
    std::vector<T> z1(n, T(5));
    ASSERT_TRUE(solver->apply(std::span<const T>(b).first(n), z1));
    auto single = solver->solve(std::span<const T>(b).first(n));
    ASSERT_TRUE(single);
    EXPECT_EQ(z1, std::vector<T>(single->begin(), single->end()));
    // Input and output agree with each other in length but not with the matrix, so comparing the
    // two alone would not catch this.
    std::vector<T> z2(n + 1, T(5));
    EXPECT_FALSE(solver->apply(std::span<const T>(b).first(n + 1), z2));
    EXPECT_EQ(z2, std::vector<T>(n + 1, T(5)));

    const auto totals = solver->diagnostics().solves;
    // The counted calls are apply_block, solve_many, apply and solve; the four refused calls in
    // between add nothing.
    EXPECT_EQ(totals.calls, 4u);
    // The columns of the same four calls in order, six in total.
    EXPECT_EQ(totals.rhs, 2u + 2u + 1u + 1u);
    EXPECT_EQ(totals.refine_steps, 0u);
    EXPECT_EQ(solver->threads(), (parallel::Threads{parallel::Threads::Fixed, 1}));
}

TYPED_TEST(KluSolverTest, ReusedWorkspaceAllocatesOnce) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(80, 51);
    auto solver = factor(m.sym, m.a, KluSettings{});
    ASSERT_TRUE(solver);
    const std::size_t n = m.a.n;
    const auto b = tovek::testing::random_vector<T>(4 * n, 3);
    std::vector<T> out(4 * n);
    SolveWork<T> work;
    // The first call uses the largest column count of this test, so the buffers it leaves are big
    // enough for the later calls.
    ASSERT_TRUE(solver->solve_raw_into(b, 4, false, out, work));
    const T* values = work.values.data();
    const T* scratch = work.scratch.data();
    // A copy is needed because the loop writes into out again.
    const std::vector<T> first = out;
    // The order matters: a plain solve of four columns, a transposed solve of one that overwrites
    // part of out and the workspace, then the plain solve again, whose result is compared with the
    // first.
    for (const bool transpose : {false, true, false}) {
        ASSERT_TRUE(solver->solve_raw_into(b, transpose ? 1 : 4, transpose, out, work));
    }
    // An unchanged address shows that the buffer was not reallocated between the calls.
    EXPECT_EQ(work.values.data(), values);
    EXPECT_EQ(work.scratch.data(), scratch);
    EXPECT_EQ(out, first);
}

#ifndef TOVEK_TEST_SCALARS_COMPLEX  // an untyped test runs in the real half only
TEST(KluSolverData, RealMatricesSolveToSmallResiduals) {
    const auto dir = tovek::testing::test_data_dir();
    if (!dir) GTEST_SKIP() << "no test matrices";
    int seen = 0;
    for (const char* name : {"rajat11.mtx", "qh882.mtx", "494_bus.mtx", "fs_183_1.mtx",
                             "e05r0200.mtx", "nnc666.mtx", "bp_200.mtx", "cage8.mtx",
                             "sherman5.mtx", "fidapex6.mtx", "bcsstm10.mtx", "e05r0000.mtx"}) {
        auto a = tovek::testing::read_matrix_market<double>(*dir / name);
        // A matrix that cannot be read is passed over, so a partial set of data still tests what
        // is there.
        if (!a) continue;
        SCOPED_TRACE(name);
        ++seen;
        auto sym = KluSymbolic::analyze(*a, KluSettings{});
        ASSERT_TRUE(sym) << sym.error().display();
        auto solver = factor(*sym, *a, KluSettings{});
        ASSERT_TRUE(solver) << solver.error().display();
        const auto b = tovek::testing::random_vector<double>(a->n, 77);
        for (const bool transpose : {false, true}) {
            auto x = solver->solve_raw(b, 1, transpose);
            ASSERT_TRUE(x);
            // The bound is looser than the 4.4e-14 used for generated matrices in double
            // precision.
            EXPECT_LE(backward_error<double>(*a, *x, b, transpose), 1e-12);
        }
    }
    // Without this the test would pass after having checked nothing.
    if (seen == 0) GTEST_SKIP() << "none of the matrices is present";
    auto h = tovek::testing::read_matrix_market<std::complex<double>>(*dir / "mhd1280b.mtx");
    // A plain return keeps the real matrices' result, where a skip would report the whole test as
    // skipped.
    if (!h) return;
    auto sym = KluSymbolic::analyze(*h, KluSettings{});
    ASSERT_TRUE(sym) << sym.error().display();
    auto solver = factor(*sym, *h, KluSettings{});
    ASSERT_TRUE(solver) << solver.error().display();
    const auto b = tovek::testing::random_vector<std::complex<double>>(h->n, 78);
    auto x = solver->solve_raw(b, 1, true);
    ASSERT_TRUE(x);
    EXPECT_LE(backward_error<std::complex<double>>(*h, *x, b, true), 1e-12);
}
#endif

}  // namespace
}  // namespace tovek::numeric::klu
