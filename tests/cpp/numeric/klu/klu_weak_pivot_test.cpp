// The threshold test of the KLU refactorization: a replayed pivot that the factorization would
// have rejected is a weak pivot. `refactor` keeps the factor and warns; the automatic path's
// `WeakPivot::Fail` fails the call. The outcome is the same in every replay mode and on every
// worker count.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "numeric/klu/klu_refactor_fixture.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "support/random_sparse.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using sparse::GeneralCsc;
using testing::make_matrix;

template <class T>
class KluWeakPivotTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluWeakPivotTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

std::string weak_warning(std::size_t column, std::size_t count) {
    return "klu refactor: the replayed pivot of column " + std::to_string(column) +
           " fails the pivot threshold test (" + std::to_string(count) +
           " such columns); the factor may be inaccurate, factor afresh";
}

// [[v, 1], [2, 3]] as one block, factored with v = 4 (pivot row 0 for column 0, L(1, 0) = 2 /
// 4 before the division), then replayed with other v: the pivot v meets the candidate 2.
template <Scalar T>
GeneralCsc<T> two_by_two(T v) {
    return make_matrix<T>(2, {{0, 0, v}, {1, 0, T(2)}, {0, 1, T(1)}, {1, 1, T(3)}});
}

TYPED_TEST(KluWeakPivotTest, PivotBelowThresholdTimesItsColumnIsWeak) {
    using T = TypeParam;
    using Real = real_t<T>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        double threshold;
        T v;
        bool weak;
    };
    std::vector<Case> cases = {
        {"above the bar", 0.001, T(Real(0.0021)), false},
        {"below the bar", 0.001, T(Real(0.0019)), true},
        {"negative pivot below the bar", 0.001, T(Real(-0.0019)), true},
        {"zero threshold accepts any nonzero pivot", 0.0, T(Real(1e-30)), false},
        {"threshold above one acts as one", 2.0, T(Real(1.9)), true},
        {"largest candidate passes a threshold above one", 2.0, T(Real(2)), false},
        {"NaN threshold is partial pivoting", nan, T(Real(1.9)), true},
    };
    if constexpr (tovek::is_complex_v<T>) {
        // |v| = 0.00212 passes although each part is below the bar 0.002; |v| = 0.00198 fails.
        cases.push_back({"complex magnitude passes", 0.001, T(Real(0.0015), Real(0.0015)), false});
        cases.push_back({"complex magnitude fails", 0.001, T(Real(0.0014), Real(0.0014)), true});
    }
    const KluSymbolic sym = testing::identity_analysis(2, 4, {0, 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KluSettings s;
        s.row_scaling = false;
        s.pivot_threshold = c.threshold;
        auto warned = factor(sym, two_by_two<T>(T(4)), s);
        auto failed = factor(sym, two_by_two<T>(T(4)), s);
        ASSERT_TRUE(warned && failed);

        const auto kept = warned->refactor(two_by_two<T>(c.v));
        const auto refused = failed->refactor_values(two_by_two<T>(c.v), WeakPivot::Fail);

        ASSERT_TRUE(kept) << kept.error().display();
        EXPECT_EQ(warned->state(), KluSolver<T>::State::Usable);
        EXPECT_EQ(warned->factors().diag()[0], c.v);  // the replayed factor is kept
        const auto& warnings = warned->diagnostics().warnings;
        if (c.weak) {
            EXPECT_EQ(warnings, std::vector<std::string>{weak_warning(0, 1)});
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), TovekError::numerically_singular(0));
            EXPECT_EQ(failed->state(), KluSolver<T>::State::RefactorFailed);
        } else {
            EXPECT_TRUE(warnings.empty());
            EXPECT_TRUE(refused);
        }
    }
}

TYPED_TEST(KluWeakPivotTest, WarningIsReplacedByTheNextRefactorization) {
    using T = TypeParam;
    KluSettings s;
    s.row_scaling = false;
    auto solver = factor(testing::identity_analysis(2, 4, {0, 2}), two_by_two<T>(T(4)), s);
    ASSERT_TRUE(solver);

    ASSERT_TRUE(solver->refactor(two_by_two<T>(T(real_t<T>(0.001)))));
    ASSERT_EQ(solver->diagnostics().warnings.size(), 1u);
    ASSERT_TRUE(solver->refactor(two_by_two<T>(T(real_t<T>(0.001)))));
    EXPECT_EQ(solver->diagnostics().warnings.size(), 1u);
    ASSERT_TRUE(solver->refactor(two_by_two<T>(T(5))));

    EXPECT_TRUE(solver->diagnostics().warnings.empty());
}

// Every value scaled by a random power of ten from 10^-3 to 10^3: with plain partial pivoting
// in the factor, many replayed pivots are no longer the largest of their columns.
template <Scalar T>
GeneralCsc<T> shuffled_values(GeneralCsc<T> a, std::uint64_t seed) {
    tovek::testing::Rng rng(seed);
    for (T& v : a.values) {
        const double scale = std::pow(10.0, static_cast<double>(rng.below(7)) - 3.0);
        v = tovek::mul(v, T(static_cast<real_t<T>>(scale)));
    }
    return a;
}

TYPED_TEST(KluWeakPivotTest, OutcomeIsTheSameInEveryModeAndOnEveryPool) {
    using T = TypeParam;
    struct Case {
        std::string name;
        testing::Analysed<T> m;
        KluSettings settings;
    };
    KluSettings off;
    off.parallel = KluParallel::Off;
    std::vector<Case> cases;
    cases.push_back({"serial", testing::analysed_heavy<T>(3, 64, 6), off});
    cases.push_back({"dependency, block by block", testing::analysed_heavy<T>(3, 64, 6),
                     testing::forced_replay(false)});
    cases.push_back({"dependency, across blocks", testing::analysed_heavy<T>(3, 64, 6),
                     testing::forced_replay(true)});
    const GeneralCsc<T> a2 = shuffled_values(cases[0].m.a, 77);
    std::vector<std::string> reference;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.settings.pivot_threshold = 1.0;
        auto base = factor(c.m.sym, c.m.a, c.settings);
        ASSERT_TRUE(base);
        ASSERT_TRUE(base->refactor(a2));  // the values every run must give
        for (const std::size_t threads : testing::worker_counts) {
            SCOPED_TRACE(threads);
            auto warned = factor(c.m.sym, c.m.a, c.settings);
            auto failed = factor(c.m.sym, c.m.a, c.settings);
            ASSERT_TRUE(warned && failed);

            // The factored values pass every test, ties with plain partial pivoting included.
            ASSERT_TRUE(testing::on_workers(threads, [&] { return warned->refactor(c.m.a); }));
            EXPECT_TRUE(warned->diagnostics().warnings.empty());

            const auto kept = testing::on_workers(threads, [&] { return warned->refactor(a2); });
            const auto refused = testing::on_workers(
                threads, [&] { return failed->refactor_values(a2, WeakPivot::Fail); });

            ASSERT_TRUE(kept) << kept.error().display();
            const auto& warnings = warned->diagnostics().warnings;
            ASSERT_EQ(warnings.size(), 1u);
            if (reference.empty()) reference = warnings;
            EXPECT_EQ(warnings, reference);
            EXPECT_TRUE(testing::same_values(warned->factors(), base->factors()));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind(), ErrorKind::NumericallySingular);
            EXPECT_NE(reference[0].find("column " + std::to_string(refused.error().first()) +
                                        " fails"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tovek::numeric::klu
