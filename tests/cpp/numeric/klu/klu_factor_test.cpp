// split: real, complex
// The numeric KLU factorization: serial and block-parallel paths give the same factor bit for
// bit on any worker count; the slot map; error precedence and cancellation on both paths; the
// report and its log line.

#include "numeric/klu/klu_factor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "numeric/klu/klu_factor_fixture.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_test_matrix.hpp"
#include "support/recording_sink.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::klu {
namespace {

using testing::analysed_circuit;
using testing::Entry;
using testing::identity_analysis;
using testing::make_matrix;
using testing::on_workers;
using testing::worker_counts;

// The fixture holds no state: each test builds its own matrices and analysis, so tests can run in
// any order. Only the pools behind on_workers outlive a test.
template <class T>
class KluFactorTest : public ::testing::Test {};
TYPED_TEST_SUITE(KluFactorTest, tovek::testing::Scalars, tovek::testing::ScalarNames);

// Default settings with just the parallel mode changed, so two results made through this helper
// differ only in the path taken.
KluSettings with_parallel(KluParallel mode) {
    KluSettings s;
    s.parallel = mode;
    return s;
}

// The serial factor is the reference, and each parallel run is compared with it bit for bit.
// replay_plan() and across_blocks() depend on the path, so they are checked separately and not by
// expect_same_factor.
TYPED_TEST(KluFactorTest, ParallelPathEqualsSerialPathOnEveryWorkerCount) {
    using T = TypeParam;
    // Plain partial pivoting moves rows within their blocks, so F rows must be mapped.
    std::size_t moved = 0;
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        // The low threshold lets a small preferred pivot stand, while 1.0 forces the largest entry
        // of the column. The two therefore exercise different row orders within the blocks.
        for (const double threshold : {0.001, 1.0}) {
            SCOPED_TRACE(seed);
            SCOPED_TRACE(threshold);
            const auto m = analysed_circuit<T>(400, seed);
            // With too few blocks the parallel path would have little to share out, and the
            // comparison would prove nothing about running across blocks.
            ASSERT_GT(m.sym.n_blocks(), 10u);
            KluSettings off = with_parallel(KluParallel::Off);
            KluSettings on = with_parallel(KluParallel::On);
            off.pivot_threshold = on.pivot_threshold = threshold;
            auto serial = factor_impl(m.sym, m.a, off);
            ASSERT_TRUE(serial) << serial.error().display();
            EXPECT_TRUE(serial->replay_plan().empty());
            EXPECT_FALSE(serial->across_blocks());
            // Counts F entries whose row no longer sits where the analysis put it. fi holds final
            // pivot positions, so the original row is perm_r()[fi[p]], and the search finds its
            // position k in the analysis. With analysis rows {2, 0, 1} and final rows {0, 2, 1},
            // an entry with fi = 0 names row 0, found at k = 1, and counts as moved. The search
            // needs no bound because perm_r is a permutation.
            for (std::size_t p = 0; p < serial->fi().size(); ++p) {
                std::size_t k = 0;
                while (m.sym.perm_r[k] != serial->perm_r()[serial->fi()[p]]) ++k;
                moved += k != serial->fi()[p];
            }

            for (const std::size_t threads : worker_counts) {
                SCOPED_TRACE(threads);
                // The call has to run inside the pool, since the worker count comes from the pool
                // entered and not from the settings.
                auto par = on_workers(threads, [&] { return factor_impl(m.sym, m.a, on); });
                ASSERT_TRUE(par) << par.error().display();
                testing::expect_same_factor(*serial, *par);
                // Forced on, every block with two or more levels gets a replay record.
                EXPECT_FALSE(par->replay_plan().empty());
            }
        }
    }
    // Guards against an empty proof: if pivoting had moved no row, F indices left in the
    // analysis's numbering would pass the comparison too.
    EXPECT_GT(moved, 0u);
}

// Checks the map from input entries to their place in the factor. slots()[e] is either the row's
// pivot position, for an entry inside a diagonal block, or an index into F with f_slot_bit set.
TYPED_TEST(KluFactorTest, SlotMapNamesEveryEntryOnce) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(300, 7);
    auto f = factor_impl(m.sym, m.a, KluSettings{});
    ASSERT_TRUE(f) << f.error().display();

    // Block of every position, and the position of every column.
    std::vector<std::size_t> block_of(f->n());
    for (std::size_t b = 0; b + 1 < f->block_ptr().size(); ++b)
        for (std::size_t k = f->block_ptr()[b]; k < f->block_ptr()[b + 1]; ++k) block_of[k] = b;
    // Inverts perm_c, which goes from position to column, because the loop below walks the matrix
    // by original column.
    std::vector<std::size_t> pos_of_col(f->n());
    for (std::size_t k = 0; k < f->n(); ++k) pos_of_col[f->perm_c()[k]] = k;
    // One counter per F entry. Together with the final check that each equals 1, it shows that no
    // F entry is shared by two input entries or left without one.
    std::vector<int> f_uses(f->fi().size(), 0);
    for (std::size_t j = 0; j < m.a.n; ++j) {
        for (std::size_t e = m.a.col_ptr[j]; e < m.a.col_ptr[j + 1]; ++e) {
            const std::size_t i = m.a.row_idx[e];
            const std::uint32_t s = f->slots()[e];
            ASSERT_EQ(f->entry_rows()[e], f->pinv_r()[i]);
            // An entry belongs to F when its row's block comes before its column's block. The
            // final row position can be used here because pivoting moves rows only within their
            // block, so the block number is the same as in the analysis.
            const bool off_block = block_of[f->pinv_r()[i]] < block_of[pos_of_col[j]];
            ASSERT_EQ((s & f_slot_bit) != 0, off_block) << "entry " << e;
            if (off_block) {
                // Clearing the flag leaves the plain index: a slot of f_slot_bit | 5 names F entry
                // 5. The range check must come before the index is used on f_uses and fi.
                const std::size_t p = s & ~f_slot_bit;
                ASSERT_LT(p, f->fi().size());
                ++f_uses[p];
                EXPECT_EQ(f->fi()[p], f->entry_rows()[e]);
                // row_scale is indexed by original row i, not by pivot position. The expected
                // value goes through tovek::scale so that it can match to the last bit; the
                // one-element vectors are there because same_bits takes containers.
                const T v = tovek::scale(m.a.values[e], f->row_scale()[i]);
                EXPECT_TRUE(testing::same_bits(std::vector<T>{f->fx()[p]}, std::vector<T>{v}));
            } else {
                EXPECT_EQ(s, f->entry_rows()[e]);
            }
        }
    }
    for (const int u : f_uses) EXPECT_EQ(u, 1);
    // A matrix without off-block entries would pass the loop above without testing the F branch.
    EXPECT_GT(f->fi().size(), 0u);
}

TYPED_TEST(KluFactorTest, SingleBlockHasNoOffBlockPart) {
    using T = TypeParam;
    // The single block comes from the analysis, made with btf off. The settings passed to
    // factor_impl below leave btf at its default.
    const auto m = analysed_circuit<T>(60, 3, /*btf=*/false);
    ASSERT_EQ(m.sym.n_blocks(), 1u);
    for (const KluParallel mode : {KluParallel::On, KluParallel::Off}) {
        auto f = factor_impl(m.sym, m.a, with_parallel(mode));
        ASSERT_TRUE(f) << f.error().display();
        EXPECT_TRUE(f->fi().empty());
        EXPECT_TRUE(f->fx().empty());
        // The F column pointers keep their full length of n + 1 even when F is empty, so readers
        // can index them without a special case.
        EXPECT_EQ(f->fp(), Vec<std::size_t>(f->n() + 1, 0));
        EXPECT_EQ(f->lp().size(), f->n() + 1);
        EXPECT_EQ(f->diag().size(), f->n());
        for (const std::uint32_t s : f->slots()) EXPECT_EQ(s & f_slot_bit, 0u);
    }
}

// Four singleton blocks of an upper triangular matrix (identity analysis); every entry above
// the diagonal belongs to F.
template <class T>
std::vector<Entry<T>> upper_entries() {
    // The order matters, because the tests change entries by index: 2 is the diagonal (1, 1), 3 is
    // (1, 2), and 7, the last, is (0, 3).
    return {{0, 0, T(2)}, {0, 1, T(1)}, {1, 1, T(3)}, {1, 2, T(1)},
            {2, 2, T(4)}, {2, 3, T(1)}, {3, 3, T(5)}, {0, 3, T(1)}};
}

TYPED_TEST(KluFactorTest, ErrorsFollowTheirPrecedenceOnBothPaths) {
    using T = TypeParam;
    const KluSymbolic sym = identity_analysis(4, 8, {0, 1, 2, 3, 4});
    const std::string mismatch =
        "invalid input: klu: matrix pattern does not match the symbolic analysis / stored "
        "factorization";
    // Entry (3, 0) below column 0's block replaces (0, 3) — same count, another row.
    auto below = upper_entries<T>();
    // The count stays at 8, so comparing nnz cannot reveal the mismatch; only the row's position
    // relative to its block can.
    below.back() = {3, 0, T(1)};
    auto zero_pivot_1 = upper_entries<T>();
    zero_pivot_1[2].value = T(0);
    auto two_failures = below;  // block 0 mismatch, block 1 singular
    two_failures[2].value = T(0);
    auto singular_low_mismatch_high = upper_entries<T>();
    singular_low_mismatch_high[2].value = T(0);        // block 1 singular
    singular_low_mismatch_high.back() = {3, 2, T(1)};  // column 2's block is 2: row 3 below it
    auto unsorted = make_matrix<T>(4, upper_entries<T>());
    // Column 1 occupies entries 1 and 2 with rows 0 and 1. Swapping them gives 1, 0, which breaks
    // the ascending row order while leaving the counts and pointers intact.
    std::swap(unsorted.row_idx[1], unsorted.row_idx[2]);

    // An empty `text` means that only the message prefix of the structure check is compared, not
    // its full wording.
    struct Case {
        std::string name;
        sparse::GeneralCsc<T> a;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"invalid structure", unsorted, ""},
        {"other order", make_matrix<T>(5, upper_entries<T>()),
         "dimension mismatch: expected 4, got 5"},
        {"one entry more",
         make_matrix<T>(4,
                        [] {
                            auto e = upper_entries<T>();
                            // Position (0, 2) lies above the diagonal and would be a valid F
                            // entry, so this case differs from the analysis only in its count, 9
                            // against 8.
                            e.push_back({0, 2, T(1)});
                            return e;
                        }()),
         mismatch},
        {"entry below its block", make_matrix<T>(4, below), mismatch},
        {"zero pivot", make_matrix<T>(4, zero_pivot_1), "numerically singular at column 1"},
        {"lower block mismatch wins over higher singular", make_matrix<T>(4, two_failures),
         mismatch},
        {"lower singular wins over higher mismatch", make_matrix<T>(4, singular_low_mismatch_high),
         "numerically singular at column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto serial = factor_impl(sym, c.a, with_parallel(KluParallel::Off));
        ASSERT_FALSE(serial);
        if (c.text.empty()) {
            EXPECT_EQ(serial.error().display().rfind("invalid input: GeneralCsc: ", 0), 0u)
                << serial.error().display();
        } else {
            EXPECT_EQ(serial.error().display(), c.text);
        }
        // However the blocks are divided among the workers, the error must be the one the serial
        // path meets first. Comparing with the serial text also covers the structure case, whose
        // full message is not spelled out here.
        for (const std::size_t threads : worker_counts) {
            auto par = on_workers(
                threads, [&] { return factor_impl(sym, c.a, with_parallel(KluParallel::On)); });
            ASSERT_FALSE(par);
            EXPECT_EQ(par.error().display(), serial.error().display()) << threads << " workers";
        }
    }
}

// A NaN or infinite value is refused wherever it lies, also where no pivot would notice it (in
// F, below a pivot), by the factorization on both paths with and without row scaling, and by
// both refactorizations of a finite factor, which then refuses to solve.
TYPED_TEST(KluFactorTest, NonFiniteValuesAreRefusedWhereverTheyLie) {
    using T = TypeParam;
    using Real = real_t<T>;
    const Real inf = std::numeric_limits<Real>::infinity();
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    struct Case {
        std::string name;
        std::size_t n;
        // Points at an analysis local to the test, which must be declared before the cases and
        // outlive them.
        const KluSymbolic* sym;
        std::vector<Entry<T>> entries;
        std::size_t poisoned;  // index into `entries`
        T value;
        // The column the error must name. Both analyses use identity permutations, so it is simply
        // the column of the poisoned entry.
        std::size_t column;
    };
    const KluSymbolic four_blocks = identity_analysis(4, 8, {0, 1, 2, 3, 4});
    auto zero_pivot_1 = upper_entries<T>();
    zero_pivot_1[2].value = T(0);
    // [[1, 2], [3, 4]] as one block: row 0 is column 0's pivot, (1, 0) lies below it in L.
    const std::vector<Entry<T>> two = {{0, 0, T(1)}, {1, 0, T(3)}, {0, 1, T(2)}, {1, 1, T(4)}};
    const KluSymbolic one_block = identity_analysis(2, 4, {0, 2});
    // In the third case column 1 has a zero pivot, yet column 3 is expected: a non-finite value
    // takes precedence over a singular pivot in an earlier block.
    std::vector<Case> cases = {
        {"infinite coupling in F", 4, &four_blocks, upper_entries<T>(), 7, T(inf), 3},
        {"NaN in F", 4, &four_blocks, upper_entries<T>(), 3, T(nan), 2},
        {"NaN in F before a lower zero pivot", 4, &four_blocks, zero_pivot_1, 7, T(nan), 3},
        {"NaN below a pivot", 2, &one_block, two, 1, T(nan), 0},
        {"infinite pivot", 2, &one_block, two, 3, T(-inf), 1},
    };
    if constexpr (tovek::is_complex_v<T>) {
        // The real part is finite, so a test of the real part alone would let this value through.
        cases.push_back({"NaN imaginary part in F", 4, &four_blocks, upper_entries<T>(), 7,
                         T(1, nan), 3});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad_entries = c.entries;
        bad_entries[c.poisoned].value = c.value;
        const auto bad = make_matrix<T>(c.n, bad_entries);
        const TovekError expected = TovekError::numerically_singular(c.column);
        // Scaling must not hide the cause. In the first case, dividing row 0 by its infinite
        // maximum would turn the pivot 2 into 0 and make column 0 look singular, but column 3 has
        // to be reported.
        for (const bool row_scaling : {true, false}) {
            KluSettings s = with_parallel(KluParallel::Off);
            s.row_scaling = row_scaling;
            auto serial = factor_impl(*c.sym, bad, s);
            ASSERT_FALSE(serial);
            EXPECT_EQ(serial.error(), expected) << serial.error().display();
            s.parallel = KluParallel::On;
            for (const std::size_t threads : worker_counts) {
                auto par = on_workers(threads, [&] { return factor_impl(*c.sym, bad, s); });
                ASSERT_FALSE(par);
                EXPECT_EQ(par.error(), expected) << threads << " workers";
            }
        }
        // This case has a zero pivot even with its original finite values, so there is no valid
        // factor to refactor.
        if (c.name.find("zero pivot") != std::string::npos) continue;
        const auto good = make_matrix<T>(c.n, c.entries);
        // Covers refactor and refactor_values in turn. A new solver is built each time because a
        // failed refactorization leaves the previous one in the RefactorFailed state.
        for (const bool kept : {false, true}) {
            auto solver = factor(*c.sym, good, KluSettings{});
            ASSERT_TRUE(solver);
            auto done = kept ? solver->refactor_values(bad) : solver->refactor(bad);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), expected) << done.error().display();
            EXPECT_EQ(solver->state(), KluSolver<T>::State::RefactorFailed);
        }
    }
}

TYPED_TEST(KluFactorTest, LowestSingularBlockWinsAmongManyBlocks) {
    using T = TypeParam;
    auto m = analysed_circuit<T>(400, 9);
    // Zero two whole columns in distant blocks: the one at the lower position is reported.
    const std::size_t k_low = m.sym.block_ptr[m.sym.n_blocks() / 4];
    const std::size_t k_high = m.sym.block_ptr[3 * m.sym.n_blocks() / 4];
    for (const std::size_t k : {k_low, k_high}) {
        const std::size_t c = m.sym.perm_c[k];
        // Only the values are cleared and the pattern stays, so the matrix still matches the
        // analysis and the failure comes from the pivot search. perm_c turns the block's first
        // position into the original column.
        for (std::size_t p = m.a.col_ptr[c]; p < m.a.col_ptr[c + 1]; ++p) m.a.values[p] = T{};
    }
    // The message gives the column in the matrix's own numbering, hence perm_c[k_low] rather than
    // k_low.
    const std::string expected =
        fmt::format("numerically singular at column {}", m.sym.perm_c[k_low]);

    auto serial = factor_impl(m.sym, m.a, with_parallel(KluParallel::Off));
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error().display(), expected);
    for (const std::size_t threads : worker_counts) {
        auto par = on_workers(
            threads, [&] { return factor_impl(m.sym, m.a, with_parallel(KluParallel::On)); });
        ASSERT_FALSE(par);
        EXPECT_EQ(par.error().display(), expected) << threads << " workers";
    }
}

// The flag is already set before each call, so the outcome does not depend on timing.
TYPED_TEST(KluFactorTest, ASetFlagInterruptsBothPaths) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(200, 5);
    auto flag = std::make_shared<std::atomic<bool>>(true);
    for (const KluParallel mode : {KluParallel::Off, KluParallel::On}) {
        KluSettings s = with_parallel(mode).with_interrupt(flag);
        for (const std::size_t threads : worker_counts) {
            auto f = on_workers(threads, [&] { return factor_impl(m.sym, m.a, s); });
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().kind(), ErrorKind::Interrupted);
            EXPECT_EQ(f.error().display(), "factorization interrupted by the caller's flag");
        }
    }
    EXPECT_TRUE(flag->load());  // left as it was

    // A clear flag changes nothing, and the factor keeps a reference to it.
    flag->store(false);
    auto f = factor_impl(m.sym, m.a, KluSettings{}.with_interrupt(flag));
    ASSERT_TRUE(f);
    // Compares the shared pointers themselves: the factor must hold the same flag object, so that
    // a later change by the caller is seen.
    EXPECT_EQ(f->interrupt(), flag);
}

TYPED_TEST(KluFactorTest, ReportDescribesTheFactorization) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(150, 11);
    struct Case {
        std::string name;
        bool btf;
        bool row_scaling;
    };
    // Both cases use the same analysis, made with btf on. The reported btf_blocks is therefore 0
    // in the second case because of the settings, not because the analysis has no blocks.
    for (const Case& c : {Case{"default", true, true}, Case{"btf and scaling off", false, false}}) {
        SCOPED_TRACE(c.name);
        KluSettings s;
        s.btf = c.btf;
        s.row_scaling = c.row_scaling;
        auto solver = factor(m.sym, m.a, s);
        ASSERT_TRUE(solver) << solver.error().display();
        const auto& f = solver->factors();
        const Diagnostics d = solver->diagnostics();

        // No estimate is present because nothing has asked m.sym for its fill yet, and factoring
        // does not compute it. These checks have to stay ahead of the symbolic_fill() call below,
        // which caches the fill in m.sym.
        EXPECT_FALSE(d.estimate);
        EXPECT_FALSE(d.two_by_two);
        EXPECT_FALSE(d.inertia);
        EXPECT_EQ(d.perturbed, 0u);
        EXPECT_EQ(d.decisions.ordering_requested, "Amd");
        EXPECT_EQ(d.decisions.ordering_used, "Amd");
        EXPECT_EQ(d.decisions.amalgamation, "");
        EXPECT_EQ(d.decisions.scaling, c.row_scaling ? "RowMaxAbs" : "Identity");
        EXPECT_EQ(d.decisions.method, "Klu");
        EXPECT_EQ(d.decisions.n_supernodes, 0u);
        EXPECT_EQ(d.decisions.btf_blocks, c.btf ? m.sym.n_blocks() : 0u);
        EXPECT_TRUE(d.warnings.empty());
        EXPECT_EQ(d.threads, 1u);
        EXPECT_EQ(d.n, m.a.n);
        EXPECT_EQ(d.nnz_a, m.a.values.size());
        // The n pivots are counted separately, as diag is stored apart from L and U.
        EXPECT_EQ(d.factor_nnz, f.lx().size() + f.ux().size() + f.n() + f.fx().size());
        ASSERT_EQ(d.stages.size(), 1u);
        EXPECT_EQ(d.stages[0].name, "klu-factor");
        EXPECT_EQ(d.stages[0].flops, 0u);
        // Bytes per factor entry: 8 (float32), 12 (float64, complex64), 20 (complex128).
        EXPECT_EQ(d.stages[0].bytes, d.factor_nnz * (sizeof(T) + 4));
        EXPECT_EQ(d.solves, SolveTotals{});
        // Without scaling the factor still carries n scale factors, each 1.0, and they are double
        // for every scalar type.
        if (!c.row_scaling) {
            EXPECT_EQ(f.row_scale(), Vec<double>(f.n(), 1.0));
        }
    }

    // Once the analysis's fill is known, the factor carries the estimate and its flops.
    (void)m.sym.symbolic_fill();
    auto solver = factor(m.sym, m.a, KluSettings{});
    ASSERT_TRUE(solver);
    const auto d = solver->diagnostics();
    ASSERT_TRUE(d.estimate);
    EXPECT_EQ(*d.estimate, m.sym.template estimate_memory<T>());
    EXPECT_EQ(d.stages[0].flops, d.estimate->factor_flops);
}

TYPED_TEST(KluFactorTest, InfoLineCarriesTheSummary) {
    using T = TypeParam;
    const auto m = analysed_circuit<T>(40, 2);
    {
        tovek::testing::ScopedRecording rec(LogLevel::Info);
        auto solver = factor(m.sym, m.a, KluSettings{});
        ASSERT_TRUE(solver);
        const auto msgs = rec.messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].first, LogLevel::Info);
        // The timing in the summary differs between calls; the report itself is fixed.
        EXPECT_EQ(msgs[0].second.rfind("klu factor: ", 0), 0u);
        // Only the prefix and the length are compared, so differing time digits pass while a lost
        // or added field is noticed.
        EXPECT_EQ(msgs[0].second.size(),
                  std::string("klu factor: ").size() + solver->diagnostics().summary().size())
            << msgs[0].second;
    }
    {
        tovek::testing::ScopedRecording rec(LogLevel::Warn);
        // Success is asserted so that the silence comes from the log level and not from a failed
        // call.
        ASSERT_TRUE(factor(m.sym, m.a, KluSettings{}));
        EXPECT_TRUE(rec.messages().empty());
    }
    // A failure writes nothing.
    tovek::testing::ScopedRecording rec(LogLevel::Debug);
    auto bad = m.a;
    // Zero values keep the pattern valid, so the call gets as far as pivoting before it fails.
    bad.values.assign(bad.values.size(), T{});
    EXPECT_FALSE(factor(m.sym, bad, KluSettings{}));
    EXPECT_TRUE(rec.messages().empty());
}

TYPED_TEST(KluFactorTest, EmptyMatrixGivesAnEmptyFactor) {
    using T = TypeParam;
    // The boundary list {0} describes zero blocks; it still needs its leading 0.
    const KluSymbolic sym = identity_analysis(0, 0, {0});
    const auto a = make_matrix<T>(0, {});
    for (const KluParallel mode : {KluParallel::Auto, KluParallel::On, KluParallel::Off}) {
        auto solver = factor(sym, a, with_parallel(mode));
        ASSERT_TRUE(solver) << solver.error().display();
        EXPECT_EQ(solver->n(), 0u);
        EXPECT_EQ(solver->factors().lp(), Vec<std::size_t>{0});
        EXPECT_EQ(solver->diagnostics().factor_nnz, 0u);
        // Even an empty factor owns memory, since pointer arrays such as lp hold n + 1 = 1 word.
        EXPECT_GT(solver->heap_bytes(), 0u);
    }
}

#ifndef TOVEK_TEST_SCALARS_COMPLEX  // an untyped test runs in the real half only
TEST(KluFactorBytes, HeapBytesCountCapacities) {
    const auto m = analysed_circuit<std::complex<double>>(120, 4);
    // Parallel mode is forced on so that replay records exist and their bytes enter the count.
    auto solver = factor(m.sym, m.a, with_parallel(KluParallel::On));
    ASSERT_TRUE(solver);
    const auto& f = solver->factors();
    // Lower bound from lengths: 16 per value, 8 per word, 4 per 32-bit index, 56 per record.
    const std::size_t by_length =
        16 * (f.lx().size() + f.ux().size() + f.diag().size() + f.fx().size()) +
        8 * (f.block_ptr().size() + 3 * f.n() + f.row_scale().size() + f.lp().size() +
             f.up().size() + f.fp().size()) +
        4 * (f.li().size() + f.ui().size() + f.fi().size() + 2 * f.nnz()) +
        56 * f.replay_plan().size();
    // Capacity is never below length, so this bound holds however the arrays grew. In the sum, 3n
    // stands for perm_r, pinv_r and perm_c, and 2 nnz for entry_rows and slots.
    EXPECT_GE(solver->heap_bytes(), by_length);
    // A loose upper limit: it leaves room for spare capacity but catches a gross overcount.
    EXPECT_LT(solver->heap_bytes(), 8 * by_length);
}
#endif

}  // namespace
}  // namespace tovek::numeric::klu
