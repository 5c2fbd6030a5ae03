// split: real, complex
// Refactorization of a KLU factor: bit-for-bit replay in every mode and on every worker count,
// new values against a fresh factorization, the checks and their order, cancellation, singular
// columns and which one is reported, the state after a failure and the refusal to solve until
// a refactorization succeeds, the pivot test, the stage report and the scratch kept between
// calls.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "numeric/klu/klu_refactor_fixture.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/refine.hpp"
#include "parallel/parallel.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using sparse::GeneralCsc;
using testing::Analysed;
using testing::analysed_circuit;
using testing::analysed_heavy;
using testing::forced_replay;
using testing::on_workers;
using testing::same_positions;
using testing::same_values;
using testing::worker_counts;

template <class T>
class KluRefactorTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluRefactorTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

constexpr const char* refused =
    "invalid input: the last refactorization failed; refactor before solving";

template <Scalar T>
KluSolver<T> factored(const Analysed<T>& m, const KluSettings& s) {
    auto solver = factor(m.sym, m.a, s);
    if (!solver) throw std::logic_error(solver.error().display());
    return std::move(*solver);
}

// New values with the same pattern: column j scaled by 1 + (j mod 5) / 64 (exact in every
// precision), which changes the row maxima, the pivots' values and F.
template <Scalar T>
GeneralCsc<T> new_values(const GeneralCsc<T>& a) {
    return testing::scaled_columns(a, [](std::size_t j) {
        return T(static_cast<real_t<T>>(1.0 + static_cast<double>(j % 5) / 64.0));
    });
}

// One way of replaying: a matrix, the factor settings and what the factor's plan must hold.
template <Scalar T>
struct ModeCase {
    std::string name;
    Analysed<T> m;
    KluSettings settings;
    bool dependency;  // the plan holds a dependency-driven block
    bool across;      // blocks are replayed side by side
};

template <Scalar T>
std::vector<ModeCase<T>> mode_cases() {
    std::vector<ModeCase<T>> out;
    KluSettings off;
    off.parallel = KluParallel::Off;
    out.push_back({"serial", analysed_circuit<T>(300, 3), off, false, false});
    out.push_back({"levels, block by block", analysed_circuit<T>(300, 3), forced_replay(false),
                   false, false});
    out.push_back({"levels, across blocks, automatic", analysed_circuit<T>(300, 3),
                   testing::automatic_small_thresholds(), false, true});
    // Enough entries (over 2^18) for the row maxima to be taken in pieces on several workers.
    out.push_back({"levels, across blocks, row maxima in pieces", analysed_circuit<T>(60000, 4),
                   testing::automatic_small_thresholds(), false, true});
    out.push_back(
        {"dependency, one block", analysed_heavy<T>(1, 64, 5), forced_replay(false), true, false});
    out.push_back({"dependency, block by block", analysed_heavy<T>(3, 64, 6), forced_replay(false),
                   true, false});
    out.push_back({"dependency, across blocks", analysed_heavy<T>(3, 64, 6), forced_replay(true),
                   true, true});
    return out;
}

TYPED_TEST(KluRefactorTest, FactoredValuesComeBackBitForBitInEveryModeAndOnEveryPool) {
    using T = TypeParam;
    for (auto& c : mode_cases<T>()) {
        SCOPED_TRACE(c.name);
        for (const std::size_t threads : worker_counts) {
            SCOPED_TRACE(threads);
            KluSolver<T> solver = factored(c.m, c.settings);
            const KluFactors<T>& f = solver.factors();
            ASSERT_EQ(testing::has_dependency_block(f), c.dependency);
            ASSERT_EQ(f.across_blocks() && f.block_ptr().size() > 2, c.across);
            const KluFactors<T> before = f;

            for (std::uint32_t pass = 1; pass <= 2; ++pass) {
                // The second call has its workers woken ahead, as a caller copying values in does.
                auto done = on_workers(threads, [&] {
                    if (pass == 1) return solver.refactor(c.m.a);
                    const auto ahead = solver.wake_for_refactor();
                    return solver.refactor(c.m.a);
                });
                ASSERT_TRUE(done) << done.error().display();
                testing::expect_same_factor(before, f);
                EXPECT_TRUE(same_values(before, f));
                // Old multipliers are kept as the next spare list; the epoch moves once per call
                // when there is a plan.
                EXPECT_TRUE(testing::same_bits(f.scratch().spare_scale, before.row_scale()));
                EXPECT_EQ(f.scratch().ready.epoch, f.replay_plan().empty() ? 0u : pass);
            }
        }
    }
}

TYPED_TEST(KluRefactorTest, NewValuesGiveTheFreshFactorThatKeepsThePivots) {
    using T = TypeParam;
    for (auto& c : mode_cases<T>()) {
        SCOPED_TRACE(c.name);
        const GeneralCsc<T> a2 = new_values(c.m.a);
        auto fresh = factor(c.m.sym, a2, c.settings);
        ASSERT_TRUE(fresh) << fresh.error().display();
        for (const std::size_t threads : worker_counts) {
            SCOPED_TRACE(threads);
            KluSolver<T> solver = factored(c.m, c.settings);
            // The comparison means something only when the fresh factor keeps the pivots.
            ASSERT_TRUE(testing::same_bits(fresh->factors().perm_r(), solver.factors().perm_r()));
            ASSERT_TRUE(testing::same_bits(fresh->factors().li(), solver.factors().li()));

            auto done = on_workers(threads, [&] { return solver.refactor(a2); });
            ASSERT_TRUE(done) << done.error().display();
            testing::expect_same_factor(fresh->factors(), solver.factors());

            // New values on the kept matrix skip the structural checks, not the replay.
            KluSolver<T> kept = factored(c.m, c.settings);
            auto by_values = on_workers(threads, [&] { return kept.refactor_values(a2); });
            ASSERT_TRUE(by_values) << by_values.error().display();
            testing::expect_same_factor(fresh->factors(), kept.factors());

            const auto b = tovek::testing::random_vector<T>(a2.n, 17);
            auto x = solver.solve(b);
            ASSERT_TRUE(x);
            EXPECT_LE(testing::backward_error<T>(a2, *x, b, false),
                      200.0 * std::numeric_limits<real_t<T>>::epsilon());
        }
    }
}

// The matrix as entries, to build variants of its pattern.
template <Scalar T>
std::vector<testing::Entry<T>> entries_of(const GeneralCsc<T>& a) {
    std::vector<testing::Entry<T>> out;
    for (std::size_t j = 0; j < a.n; ++j)
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
            out.push_back({a.row_idx[p], j, a.values[p]});
    return out;
}

// The first column whose last entry can move to the start of the next column with every column
// still sorted: same entries, same rows, one column pointer less.
template <Scalar T>
GeneralCsc<T> entry_moved_to_next_column(GeneralCsc<T> a) {
    for (std::size_t c = 0; c + 1 < a.n; ++c) {
        const std::size_t last = a.col_ptr[c + 1];
        if (last - a.col_ptr[c] < 2) continue;
        if (a.col_ptr[c + 2] == last || a.row_idx[last - 1] < a.row_idx[last]) {
            --a.col_ptr[c + 1];
            return a;
        }
    }
    throw std::logic_error("no entry can move to the next column");
}

// The last entry of the first column that can take it moved to row n − 1.
template <Scalar T>
GeneralCsc<T> entry_moved_to_last_row(GeneralCsc<T> a) {
    for (std::size_t c = 0; c < a.n; ++c) {
        const std::size_t last = a.col_ptr[c + 1];
        if (last > a.col_ptr[c] && a.row_idx[last - 1] + 1 < a.n) {
            a.row_idx[last - 1] = a.n - 1;
            return a;
        }
    }
    throw std::logic_error("no entry can move to the last row");
}

TYPED_TEST(KluRefactorTest, ChecksFailInOrderBeforeAnyValueIsWritten) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(120, 9);
    const std::size_t n = m.a.n;
    GeneralCsc<T> broken = m.a;
    broken.col_ptr.back() += 1;
    auto extra = entries_of(m.a);
    extra.push_back({n - 1, 0, T(1)});
    if (m.a.row_idx[m.a.col_ptr[1] - 1] == n - 1) extra.back().col = 1;
    auto bigger = entries_of(m.a);
    bigger.push_back({n, n, T(1)});
    const auto flag = std::make_shared<std::atomic<bool>>(false);

    struct Case {
        std::string name;
        GeneralCsc<T> a;
        bool flag_set;
        std::string text;
        bool takes_spare;  // the check comes after the new multipliers (step 6)
    };
    const std::string mismatch =
        "invalid input: klu: matrix pattern does not match the symbolic analysis / stored "
        "factorization";
    const std::vector<Case> cases = {
        {"broken structure", broken, false, broken.validate().error().display(), false},
        {"other order", testing::make_matrix<T>(n + 1, bigger), false,
         fmt::format("dimension mismatch: expected {}, got {}", n, n + 1), false},
        {"one more entry", testing::make_matrix<T>(n, extra), false, mismatch, false},
        {"entry in another row", entry_moved_to_last_row(new_values(m.a)), false, mismatch, true},
        {"entry in the next column", entry_moved_to_next_column(new_values(m.a)), false, mismatch,
         true},
        {"pattern error wins over a set flag", entry_moved_to_next_column(m.a), true, mismatch,
         true},
    };
    KluSolver<T> solver = factored(m, forced_replay(false).with_interrupt(flag));
    const KluFactors<T>& f = solver.factors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(solver.refactor(new_values(m.a)));  // fills the scratch
        const KluFactors<T> before = f;
        const auto stages = solver.diagnostics().stages;
        flag->store(c.flag_set);

        auto done = solver.refactor(c.a);
        flag->store(false);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), c.text);
        EXPECT_TRUE(same_values(before, f));
        EXPECT_EQ(f.scratch().spare_scale.size(),
                  c.takes_spare ? 0u : before.scratch().spare_scale.size());
        EXPECT_EQ(f.scratch().ready.epoch, before.scratch().ready.epoch);
        EXPECT_EQ(f.scratch().worker_work.size(), before.scratch().worker_work.size());
        EXPECT_EQ(solver.diagnostics().stages, stages);
        EXPECT_EQ(solver.state(), KluSolver<T>::State::RefactorFailed);
    }
}

TYPED_TEST(KluRefactorTest, SetFlagInterruptsBeforeAnyValueIsWritten) {
    using T = TypeParam;
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    for (auto& c : mode_cases<T>()) {
        SCOPED_TRACE(c.name);
        KluSolver<T> solver = factored(c.m, KluSettings(c.settings).with_interrupt(flag));
        const KluFactors<T> before = solver.factors();
        const GeneralCsc<T> a2 = new_values(c.m.a);
        for (const std::size_t threads : worker_counts) {
            SCOPED_TRACE(threads);
            flag->store(true);
            auto done = on_workers(threads, [&] { return solver.refactor(a2); });
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().display(), "factorization interrupted by the caller's flag");
            EXPECT_TRUE(same_values(before, solver.factors()));
        }
        flag->store(false);
        EXPECT_TRUE(solver.refactor(a2));
        EXPECT_FALSE(same_values(before, solver.factors()));
    }
}

// A NaN or infinite value is refused with the lowest column of A that holds one, on every
// worker count and in every mode (the row maxima taken in pieces among them), before any value
// is written and with the scratch's epoch as it was; a complex value whose finite parts overflow
// the magnitude makes the row maxima suspect it, and the call then ends as it does on one
// worker.
TYPED_TEST(KluRefactorTest, NonFiniteValuesAreRefusedBeforeAnyValueIsWritten) {
    using T = TypeParam;
    using Real = real_t<T>;
    struct Poison {
        std::string name;
        T value;
        bool refused;
    };
    std::vector<Poison> poisons = {
        {"NaN", T(std::numeric_limits<Real>::quiet_NaN()), true},
        {"infinity", T(-std::numeric_limits<Real>::infinity()), true},
    };
    if constexpr (tovek::is_complex_v<T>) {
        const Real big = std::numeric_limits<Real>::max();
        poisons.push_back({"overflowing magnitude", T(big, big), false});
    }
    for (auto& c : mode_cases<T>()) {
        const GeneralCsc<T> a2 = new_values(c.m.a);
        const std::size_t low = a2.n / 3;
        for (const auto& poison : poisons) {
            // Overflowing values make singular columns; on one worker a dependency-driven block
            // is replayed serially and names its first one, not its smallest.
            if (!poison.refused && c.dependency) continue;
            SCOPED_TRACE(c.name + ", " + poison.name);
            GeneralCsc<T> bad = a2;
            for (const std::size_t col : {3 * a2.n / 4, low}) {
                ASSERT_LT(bad.col_ptr[col], bad.col_ptr[col + 1]);
                bad.values[bad.col_ptr[col]] = poison.value;
            }
            std::string alone;  // the outcome on one worker
            std::optional<KluFactors<T>> alone_factor;
            for (const std::size_t threads : worker_counts) {
                SCOPED_TRACE(threads);
                KluSolver<T> solver = factored(c.m, c.settings);
                ASSERT_TRUE(solver.refactor(a2));  // fills the scratch
                const KluFactors<T> before = solver.factors();
                auto done = on_workers(threads, [&] { return solver.refactor(bad); });
                if (poison.refused) {
                    ASSERT_FALSE(done);
                    EXPECT_EQ(done.error(), TovekError::numerically_singular(low));
                    EXPECT_TRUE(same_values(before, solver.factors()));
                    EXPECT_EQ(solver.factors().scratch().ready.epoch,
                              before.scratch().ready.epoch);
                    continue;
                }
                const std::string outcome = done ? "replayed" : done.error().display();
                if (threads == worker_counts.front()) {
                    alone = outcome;
                    if (done) alone_factor.emplace(solver.factors());
                    continue;
                }
                EXPECT_EQ(outcome, alone);
                if (done && alone_factor)
                    testing::expect_same_factor(*alone_factor, solver.factors());
            }
        }
    }
}

// A serial block of at least three columns past the middle of the factor.
template <Scalar T>
std::size_t middle_block(const KluFactors<T>& f) {
    for (std::size_t b = (f.block_ptr().size() - 1) / 2; b + 1 < f.block_ptr().size(); ++b)
        if (f.block_ptr()[b + 1] - f.block_ptr()[b] >= 3) return b;
    throw std::logic_error("no block of three columns");
}

template <Scalar T>
void expect_scratch_released(const KluFactors<T>& f) {
    EXPECT_TRUE(f.scratch().spare_scale.empty());
    EXPECT_TRUE(f.scratch().work.empty());
    EXPECT_TRUE(f.scratch().worker_work.empty());
    EXPECT_TRUE(f.scratch().ready.flags.empty());
    EXPECT_EQ(f.scratch().ready.epoch, 0u);
}

TYPED_TEST(KluRefactorTest, BlockByBlockStopsAtTheFirstSingularColumn) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(300, 13);
    KluSettings s;
    s.parallel = KluParallel::Off;
    s.row_scaling = false;  // every value doubles, so new and old differ everywhere
    const GeneralCsc<T> doubled = testing::scaled_columns(m.a, [](std::size_t) { return T(2); });
    KluSolver<T> reference = factored(m, s);
    ASSERT_TRUE(reference.refactor(doubled));
    const KluFactors<T>& ref = reference.factors();

    KluSolver<T> solver = factored(m, s);
    const KluFactors<T> old = solver.factors();
    const std::size_t b = middle_block(old);
    const std::size_t k1 = old.block_ptr()[b];
    const std::size_t j = k1 + 1;
    GeneralCsc<T> singular = doubled;
    testing::zero_column(singular, old.perm_c()[j]);

    auto done = solver.refactor(singular);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(),
              fmt::format("numerically singular at column {}", old.perm_c()[j]));
    const KluFactors<T>& f = solver.factors();
    // New values before the failing column, old ones after it.
    EXPECT_TRUE(same_positions(f, ref, 0, j));
    EXPECT_TRUE(same_positions(f, old, j + 1, old.n()));
    // The failing column: new U and F values, the old pivot and L values.
    EXPECT_TRUE(testing::same_range(f.lx(), old.lx(), old.lp()[j], old.lp()[j + 1]));
    EXPECT_TRUE(testing::same_range(f.diag(), old.diag(), j, j + 1));
    for (std::size_t p = old.up()[j]; p < old.up()[j + 1]; ++p)
        EXPECT_TRUE(tovek::is_zero(f.ux()[p]));
    for (std::size_t p = old.fp()[j]; p < old.fp()[j + 1]; ++p)
        EXPECT_TRUE(tovek::is_zero(f.fx()[p]));
    EXPECT_TRUE(testing::same_bits(f.row_scale(), old.row_scale()));
    expect_scratch_released(f);
    EXPECT_EQ(solver.diagnostics().stages.size(), 1u);
}

TYPED_TEST(KluRefactorTest, DependencyDrivenBlockReportsTheSmallestSingularColumnOfA) {
    using T = TypeParam;
    const auto m = analysed_heavy<T>(1, 64, 21);
    // Two positions, the later one holding the smaller column of A.
    ASSERT_EQ(m.sym.n_blocks(), 1u);
    const auto& perm_c = m.sym.perm_c;
    const std::size_t j1 = static_cast<std::size_t>(
        std::max_element(perm_c.begin(), perm_c.end() - 1) - perm_c.begin());
    const std::size_t j2 = j1 + 1;
    GeneralCsc<T> singular = new_values(m.a);
    testing::zero_column(singular, perm_c[j1]);
    testing::zero_column(singular, perm_c[j2]);

    for (const std::size_t threads : worker_counts) {
        SCOPED_TRACE(threads);
        KluSolver<T> solver = factored(m, forced_replay(false));
        ASSERT_TRUE(testing::has_dependency_block(solver.factors()));
        const KluFactors<T> old = solver.factors();
        auto done = on_workers(threads, [&] { return solver.refactor(singular); });
        ASSERT_FALSE(done);
        // One worker replays serially and reports the first failing position.
        const std::size_t expected = threads == 1 ? perm_c[j1] : perm_c[j2];
        EXPECT_EQ(done.error(), TovekError::numerically_singular(expected));
        EXPECT_TRUE(testing::same_bits(solver.factors().row_scale(), old.row_scale()));
        expect_scratch_released(solver.factors());
    }
}

// A call that the earlier calls' stalls send to one worker replays the dependency-driven block
// serially on a pool of several workers, and still reports what those workers would: the smallest
// singular column of A, whatever the load the calls before it met.
TYPED_TEST(KluRefactorTest, CallLearntSerialReportsWhatItsPoolsWorkersWould) {
    using T = TypeParam;
    const auto m = analysed_heavy<T>(1, 64, 21);
    const auto& perm_c = m.sym.perm_c;
    const std::size_t j1 = static_cast<std::size_t>(
        std::max_element(perm_c.begin(), perm_c.end() - 1) - perm_c.begin());
    GeneralCsc<T> singular = new_values(m.a);
    testing::zero_column(singular, perm_c[j1]);
    testing::zero_column(singular, perm_c[j1 + 1]);

    for (const std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
        SCOPED_TRACE(threads);
        auto factors = factor_impl(m.sym, m.a, forced_replay(false));
        ASSERT_TRUE(factors);
        ASSERT_TRUE(testing::has_dependency_block(*factors));
        detail::FactorAccess::state(*factors).scratch.ready.width = 1;  // learnt: one worker
        KluSolver<T> solver(Diagnostics{}, std::move(*factors));
        auto done = on_workers(threads, [&] { return solver.refactor(singular); });
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), TovekError::numerically_singular(perm_c[j1 + 1]));
    }
}

TYPED_TEST(KluRefactorTest, AcrossBlocksReplaysEveryBlockAndReportsTheLowestFailingOne) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(300, 13);
    KluSettings s = forced_replay(true);
    s.row_scaling = false;
    const GeneralCsc<T> doubled = testing::scaled_columns(m.a, [](std::size_t) { return T(2); });
    KluSolver<T> reference = factored(m, s);
    ASSERT_TRUE(reference.refactor(doubled));
    const KluFactors<T>& ref = reference.factors();
    ASSERT_TRUE(ref.across_blocks());

    // Two blocks; the earlier one starts with the larger column of A.
    const auto& bp = ref.block_ptr();
    std::size_t b1 = 0;
    for (std::size_t b = 0; b + 2 < bp.size(); ++b)
        if (ref.perm_c()[bp[b]] > ref.perm_c()[bp[b1]]) b1 = b;
    const std::size_t b2 = b1 + 1;
    GeneralCsc<T> singular = doubled;
    testing::zero_column(singular, ref.perm_c()[bp[b1]]);
    testing::zero_column(singular, ref.perm_c()[bp[b2]]);

    for (const std::size_t threads : worker_counts) {
        SCOPED_TRACE(threads);
        KluSolver<T> solver = factored(m, s);
        auto done = on_workers(threads, [&] { return solver.refactor(singular); });
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), TovekError::numerically_singular(ref.perm_c()[bp[b1]]));
        const KluFactors<T>& f = solver.factors();
        EXPECT_TRUE(same_positions(f, ref, 0, bp[b1]));
        EXPECT_TRUE(same_positions(f, ref, bp[b1 + 1], bp[b2]));
        EXPECT_TRUE(same_positions(f, ref, bp[b2 + 1], f.n()));
        expect_scratch_released(f);
    }
}

TYPED_TEST(KluRefactorTest, FailedRefactorizationRefusesToSolveUntilOneSucceeds) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(150, 31);
    KluSolver<T> solver = factored(m, KluSettings{});
    const std::size_t n = m.a.n;
    const auto b = tovek::testing::random_vector<T>(2 * n, 3);
    const std::span<const T> b1 = std::span<const T>(b).first(n);
    auto x0 = solver.solve(b1);
    ASSERT_TRUE(x0);
    const auto solves_before = solver.diagnostics().solves;

    GeneralCsc<T> singular = m.a;
    testing::zero_column(singular, 0);
    GeneralCsc<T> broken = m.a;
    broken.row_idx.pop_back();
    for (const GeneralCsc<T>* bad : {&singular, &broken}) {
        ASSERT_FALSE(solver.refactor(*bad));
        EXPECT_EQ(solver.state(), KluSolver<T>::State::RefactorFailed);

        std::vector<T> z(2 * n, T(7));
        const GeneralCscRefineOperator<T> op(m.a);
        SolveWork<T> work;
        std::vector<TovekError> refusals;
        const auto refusal = [&](const auto& r) {
            ASSERT_FALSE(r);
            refusals.push_back(r.error());
        };
        refusal(solver.solve(b1));
        refusal(solver.solve_many(b, 2));
        refusal(solver.solve_transpose(b1));
        refusal(solver.solve_refined(op, b1, {}));
        refusal(solver.solve_raw(b1, 1, false));
        refusal(solver.apply(b1, std::span<T>(z).first(n)));
        refusal(solver.apply_block(b, z, 2, n));
        refusal(solver.solve_raw_into(b1, 1, false, std::span<T>(z).first(n), work));
        ASSERT_EQ(refusals.size(), 8u);
        for (const auto& e : refusals) EXPECT_EQ(e.display(), refused);
        for (const T v : z) EXPECT_EQ(v, T(7));
        // The length check still comes first.
        EXPECT_EQ(solver.solve(b1.first(n - 1)).error().kind(), ErrorKind::DimensionMismatch);
        EXPECT_EQ(solver.diagnostics().solves, solves_before);
    }

    ASSERT_TRUE(solver.refactor(m.a));
    EXPECT_EQ(solver.state(), KluSolver<T>::State::Usable);
    auto x = solver.solve(b1);
    ASSERT_TRUE(x);
    EXPECT_TRUE(testing::same_bits(*x, *x0));
}

TYPED_TEST(KluRefactorTest, PivotsMayBeSubnormalButNotZeroInfiniteOrNaN) {
    using T = TypeParam;
    using Real = real_t<T>;
    const Real tiny = std::numeric_limits<Real>::denorm_min();
    const Real inf = std::numeric_limits<Real>::infinity();
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    KluSettings s;
    s.row_scaling = false;
    // A = [[1, 2], [3, 4]] as one block; new values [[1, 2], [2, v]] give the pivot v − 2·2 of
    // column 1 (exactly (0, tiny) for v = (4, tiny)).
    struct Case {
        std::string name;
        T v;
        bool ok;
    };
    std::vector<Case> cases = {
        {"regular", T(5), true},
        {"zero", T(4), false},
        {"infinite", T(inf), false},
        {"NaN", T(nan), false},
    };
    if constexpr (tovek::is_complex_v<T>) {
        cases.push_back({"imaginary part only", T(4, 1), true});
        cases.push_back({"subnormal imaginary part", T(4, tiny), true});
        cases.push_back({"infinite imaginary part", T(4, inf), false});
        cases.push_back({"NaN imaginary part", T(4, nan), false});
    }
    const KluSymbolic sym = testing::identity_analysis(2, 4, {0, 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto solver = factor(
            sym,
            testing::make_matrix<T>(2, {{0, 0, T(1)}, {1, 0, T(3)}, {0, 1, T(2)}, {1, 1, T(4)}}),
            s);
        ASSERT_TRUE(solver);
        auto done = solver->refactor(
            testing::make_matrix<T>(2, {{0, 0, T(1)}, {1, 0, T(2)}, {0, 1, T(2)}, {1, 1, c.v}}));
        EXPECT_EQ(done.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(done.error(), TovekError::numerically_singular(1));
        }
    }

    // A subnormal pivot on its own: the 1 × 1 matrix [tiny].
    auto one = factor(testing::identity_analysis(1, 1, {0, 1}),
                      testing::make_matrix<T>(1, {{0, 0, T(1)}}), s);
    ASSERT_TRUE(one);
    ASSERT_TRUE(one->refactor(testing::make_matrix<T>(1, {{0, 0, T(tiny)}})));
    EXPECT_EQ(one->factors().diag()[0], T(tiny));
}

TYPED_TEST(KluRefactorTest, StageIsAppendedOnceThenUpdatedAndKeptOnFailure) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(100, 41);
    KluSolver<T> solver = factored(m, KluSettings{});
    const std::size_t bytes = solver.diagnostics().factor_nnz * (sizeof(T) + 4);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(solver.refactor(new_values(m.a)));
        const auto stages = solver.diagnostics().stages;
        ASSERT_EQ(stages.size(), 2u);
        EXPECT_EQ(stages[0].name, "klu-factor");
        EXPECT_EQ(stages[1].name, "klu-refactor");
        EXPECT_EQ(stages[1].bytes, bytes);
        EXPECT_EQ(stages[1].flops, 0u);  // no estimate without a computed fill
        EXPECT_GE(stages[1].wall_ms, 0.0);
    }
    const auto stages = solver.diagnostics().stages;
    GeneralCsc<T> singular = m.a;
    testing::zero_column(singular, 3);
    ASSERT_FALSE(solver.refactor(singular));
    EXPECT_EQ(solver.diagnostics().stages, stages);

    // The empty matrix replays nothing and records the stage.
    auto empty = factor(testing::identity_analysis(0, 0, {0}), testing::make_matrix<T>(0, {}),
                        KluSettings{});
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->refactor(testing::make_matrix<T>(0, {})));
    ASSERT_EQ(empty->diagnostics().stages.size(), 2u);
    EXPECT_EQ(empty->diagnostics().stages[1].name, "klu-refactor");
}

TYPED_TEST(KluRefactorTest, ScratchStaysInTheFactorBetweenCalls) {
    using T = TypeParam;
    const auto m = analysed_heavy<T>(3, 64, 6);
    for (const std::size_t threads : worker_counts) {
        SCOPED_TRACE(threads);
        KluSolver<T> solver = factored(m, forced_replay(false));
        const KluFactors<T>& f = solver.factors();
        ASSERT_TRUE(on_workers(threads, [&] { return solver.refactor(m.a); }));
        // One vector per worker of the pool with a plan; flags for every position.
        EXPECT_EQ(f.scratch().worker_work.size(),
                  std::min<std::size_t>(threads, parallel::worker_limit()));
        EXPECT_EQ(f.scratch().ready.flags.size(), f.n());
        const auto* scale = f.scratch().spare_scale.data();
        const auto* flags = f.scratch().ready.flags.data();
        const auto* work = f.scratch().work.data();
        ASSERT_TRUE(on_workers(threads, [&] { return solver.refactor(m.a); }));
        // The multiplier lists are exchanged, the flags and the work vector kept.
        EXPECT_EQ(f.row_scale().data(), scale);
        EXPECT_EQ(f.scratch().ready.flags.data(), flags);
        EXPECT_EQ(f.scratch().work.data(), work);
    }

    // Without a plan, no per-worker vectors and no flags.
    KluSettings off;
    off.parallel = KluParallel::Off;
    KluSolver<T> serial = factored(m, off);
    ASSERT_TRUE(on_workers(8, [&] { return serial.refactor(m.a); }));
    EXPECT_TRUE(serial.factors().scratch().worker_work.empty());
    EXPECT_TRUE(serial.factors().scratch().ready.flags.empty());
    EXPECT_EQ(serial.factors().scratch().ready.epoch, 0u);
}

TYPED_TEST(KluRefactorTest, RowMaximaBuffersComeWithTheFactorAndAreCounted) {
    using T = TypeParam;
    // Enough entries (over 2^18) for the row maxima to be taken in pieces on several workers.
    const auto m = analysed_circuit<T>(60000, 4);
    const GeneralCsc<T> b = new_values(m.a);
    std::size_t alone = 0;  // the factor's bytes on one worker, which takes no pieces
    for (const std::size_t threads : worker_counts) {
        SCOPED_TRACE(threads);
        on_workers(threads, [&] {
            KluSolver<T> solver = factored(m, testing::automatic_small_thresholds());
            const Vec<double>& maxima = solver.factors().scratch().piece_maxima;
            EXPECT_EQ(maxima.empty(), parallel::threads() == 1);
            if (threads == 1) alone = solver.heap_bytes();
            EXPECT_EQ(solver.heap_bytes() - alone, 8 * maxima.capacity());
            // The calls on the pool the factor was made on take their maxima in those buffers.
            const double* kept = maxima.data();
            std::size_t bytes = 0;
            for (int pass = 0; pass < 2; ++pass) {
                ASSERT_TRUE(solver.refactor(b));
                EXPECT_EQ(maxima.data(), kept);
                if (pass == 1) EXPECT_EQ(solver.heap_bytes(), bytes);
                bytes = solver.heap_bytes();
            }
        });
    }
}

}  // namespace
}  // namespace tovek::numeric::klu
