// The LU analysis: the matching gate and its outcomes, the symmetrized pattern, bad input, the
// empty analysis, the summary line, the structure counts, and the analysis whose race runs
// nested dissection beside the cheap orderings.

#include "numeric/lu/lu_symbolic.hpp"

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/lu/lu_fixtures.hpp"
#include "support/convection_diffusion.hpp"
#include "support/recording_sink.hpp"

namespace {

using namespace tovek;
namespace tt = tovek::testing;
using numeric::lu::LuSymbolic;
using U64s = std::vector<std::uint64_t>;

// Every ordered comparison with NaN is false, so a gate that only asked whether the diagonal is
// small would let this value through. The NaN row of the table below pins that it fires.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The messages of `log` at `level` that start with `prefix`.
std::vector<std::string> lines(const tt::ScopedRecording& log, LogLevel level,
                               const std::string& prefix) {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test that does not scan the rest of the message.
    for (const auto& [l, m] : log.messages())
        if (l == level && m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
}

TEST(LuSymbolic, MatchingGateDecidesMatchingAndWarning) {
    // The gate firing and a matching being kept are separate columns because they can differ: the
    // empty-column and matching-off cases both fire, yet neither keeps a matching.
    struct Case {
        std::string name;
        sparse::GeneralCsc<double> a;
        bool enabled;
        bool fires;     // diagonal_needs_matching at the default tolerance
        bool matching;  // a row matching is kept
        std::string warning;
    };
    // The last two cases pin the boundary. Column 0 has a largest entry of 1.0, so the bound at
    // tolerance 1e-10 is 1e-10: a diagonal equal to it still fires, and one of 2e-10 does not. In
    // the empty-column case only column 0 has entries, hence 1 of 2 columns matched.
    const std::vector<Case> cases = {
        {"strong diagonal", tt::tridiagonal(3), true, false, false, ""},
        {"exact zero diagonal", tt::general_of(3, {{{0, 0}, 0.0}, {{1, 0}, 1.0}, {{0, 1}, 1.0},
                                                    {{1, 1}, 4.0}, {{2, 2}, 4.0}}),
         true, true, true, ""},
        {"NaN diagonal", tt::general_of(3, {{{0, 0}, nan}, {{1, 0}, 1.0}, {{0, 1}, 1.0},
                                             {{1, 1}, 4.0}, {{2, 2}, 4.0}}),
         true, true, true, ""},
        {"missing diagonal",
         tt::general_of(3, {{{1, 0}, 1.0}, {{0, 1}, 1.0}, {{1, 1}, 4.0}, {{2, 2}, 4.0}}), true,
         true, true, ""},
        {"empty column", tt::general_of(2, {{{0, 0}, 1.0}, {{1, 0}, 1.0}}), true, true, false,
         "lu analyze: structurally rank-deficient (1 of 2 columns matched); row matching "
         "skipped"},
        {"matching off", tt::general_of(2, {{{1, 0}, 1.0}, {{0, 1}, 1.0}}), false, true, false,
         ""},
        {"diagonal at the tolerance",
         tt::general_of(2, {{{0, 0}, 1e-10}, {{1, 0}, 1.0}, {{0, 1}, 1.0}, {{1, 1}, 1.0}}), true,
         true, true, ""},
        {"diagonal above the tolerance",
         tt::general_of(2, {{{0, 0}, 2e-10}, {{1, 0}, 1.0}, {{0, 1}, 1.0}, {{1, 1}, 1.0}}), true,
         false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        numeric::SolverSettings settings;
        settings.matching.enabled = c.enabled;
        // Debug level is needed because the check below reads the matching phase line as well as
        // the warning, and the recording has to be in place before the analysis runs.
        tt::ScopedRecording log(LogLevel::Debug);

        // The gate is called directly here, so its answer is known even in the case where the
        // settings keep the analysis from acting on it.
        const bool fires = numeric::lu::diagonal_needs_matching(c.a, 1e-10);
        auto lu = LuSymbolic::analyze(c.a, settings);

        EXPECT_EQ(fires, c.fires);
        ASSERT_TRUE(lu.has_value()) << lu.error().display();
        EXPECT_EQ((*lu)->row_matching().has_value(), c.matching);
        const auto warnings = lines(log, LogLevel::Warn, "lu analyze");
        // The whole list is compared, so a case with no expected text also fails on a stray
        // warning, and the rank-deficient case fails if its warning comes twice.
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.warning});
        // The phase line shows that the matching ran, whatever became of its result. The
        // empty-column case has the line but keeps no matching; the matching-off case fires the
        // gate but has no line.
        const bool timed = !lines(log, LogLevel::Debug, "lu analyze: matching: ").empty();
        EXPECT_EQ(timed, c.enabled && c.fires);
    }
}

TEST(LuSymbolic, GateReadsComplexAndSinglePrecisionMagnitudes) {
    // |3 + 4i| = 5 on the diagonal against about 1e11 beside it: the gate sits between
    // 4 (which the real part alone would fail) and 6 (which |re| + |im| would pass).
    sparse::GeneralCsc<std::complex<float>> a;
    a.n = 2;
    // Column 0 holds 3 + 4i at row 0 and 1e11 at row 1. Column 1 holds only its diagonal 1, which
    // is its own maximum and cannot fire, so both answers depend on column 0 alone.
    a.col_ptr.assign({0, 2, 3});
    a.row_idx.assign({0, 1, 1});
    a.values.assign({{3.0f, 4.0f}, {1e11f, 0.0f}, {1.0f, 0.0f}});

    // The bound is 0.6e-10 * 1e11 = 6 and the magnitude 5 lies under it, while 3 + 4 = 7 would
    // not. At 0.4e-10 the bound is 4, which 5 clears but the real part 3 would not.
    EXPECT_TRUE(numeric::lu::diagonal_needs_matching(a, 0.6e-10));
    EXPECT_FALSE(numeric::lu::diagonal_needs_matching(a, 0.4e-10));
}

TEST(LuSymbolic, ZeroDiagonalPermutationGetsAFullDiagonal) {
    // The cycle 0 -> 1 -> 2 -> 0: no diagonal entry at all.
    const auto a = tt::general_of(3, {{{1, 0}, 2.0}, {{2, 1}, 3.0}, {{0, 2}, 5.0}});

    auto lu = LuSymbolic::analyze(a, {});

    ASSERT_TRUE(lu.has_value());
    const auto& m = (*lu)->row_matching();
    ASSERT_TRUE(m.has_value());
    // The matching is indexed by column and gives the row: column 0 has its only entry in row 1,
    // column 1 in row 2 and column 2 in row 0. With one entry per column no other full matching
    // exists, so the result is unique.
    EXPECT_EQ(U64s(m->perm.begin(), m->perm.end()), (U64s{1, 2, 0}));
    // The row map is the inverse direction, from an original row to its new position: row 1 goes
    // to 0, row 2 to 1 and row 0 to 2. Passing the matching's own array instead would not put the
    // entries on the diagonal.
    const auto map = m->row_map();
    const auto p = numeric::lu::symmetrized_lower_pattern(a.col_ptr, a.row_idx,
                                                          std::span<const std::uint64_t>(map));
    EXPECT_EQ(U64s(p.col_ptr.begin(), p.col_ptr.end()), (U64s{0, 1, 2, 3}));
    EXPECT_EQ(U64s(p.row_idx.begin(), p.row_idx.end()), (U64s{0, 1, 2}));
    // Unmapped, the same pattern has no diagonal and one entry per pair.
    const auto q = numeric::lu::symmetrized_lower_pattern(a.col_ptr, a.row_idx, {});
    // Entries (1,0) and (2,1) are already in the lower triangle and (0,2) is reflected to (2,0).
    // Column 0 then holds rows 1 and 2, column 1 holds row 2, and column 2 is empty, which repeats
    // the last pointer.
    EXPECT_EQ(U64s(q.col_ptr.begin(), q.col_ptr.end()), (U64s{0, 2, 3, 3}));
    EXPECT_EQ(U64s(q.row_idx.begin(), q.row_idx.end()), (U64s{1, 2, 2}));
}

TEST(LuSymbolic, StoredPairGivesOneSymmetrizedEntry) {
    // Positions (2,0) and (0,2) are mirror images and must merge, so six stored entries give five:
    // rows 0 and 2 in column 0, rows 1 and 2 in column 1, row 2 in column 2. The rows come out
    // ascending.
    const auto a = tt::pattern_of(3, {{0, 0}, {2, 0}, {0, 2}, {1, 1}, {2, 1}, {2, 2}});

    const auto p = numeric::lu::symmetrized_lower_pattern(a.col_ptr, a.row_idx, {});

    EXPECT_EQ(U64s(p.col_ptr.begin(), p.col_ptr.end()), (U64s{0, 2, 4, 5}));
    EXPECT_EQ(U64s(p.row_idx.begin(), p.row_idx.end()), (U64s{0, 2, 1, 2, 2}));
}

TEST(LuSymbolic, SymmetrizedPatternDoesNotDependOnTheWorkerCount) {
    // Enough columns for several pieces of 256; the larger pattern is counted and scattered on
    // the pool, with and without a row map (rows reversed).
    for (const std::size_t n : {3000u, 100000u}) {
        std::vector<std::pair<std::size_t, std::size_t>> pos;
        // Both multipliers are primes that do not divide n, so each of the two products runs over
        // all rows or columns once and the entries fall on both sides of the diagonal. Positions
        // can coincide: j = 0 gives (0,0) twice.
        for (std::size_t j = 0; j < n; ++j) {
            pos.push_back({j, j});
            pos.push_back({(j * 7919) % n, j});
            pos.push_back({j, (j * 104729 + 13) % n});
        }
        const auto a = tt::pattern_of(n, pos);
        U64s reversed(n);
        // Reversal sends the diagonal entry (j,j) to (n-1-j, j). As n is even, none of these stays
        // on the diagonal, so the mapped run reflects a different set of entries from the unmapped
        // one.
        for (std::size_t r = 0; r < n; ++r) reversed[r] = n - 1 - r;
        for (const bool mapped : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " mapped " << mapped);
            const auto map = mapped ? std::optional<std::span<const std::uint64_t>>(reversed)
                                    : std::nullopt;
            // The one-worker result is the reference for both wider pools.
            const auto serial = parallel::in_scoped_pool(1, 0, [&] {
                return numeric::lu::symmetrized_lower_pattern(a.col_ptr, a.row_idx, map);
            });

            for (std::size_t workers : {2u, 8u}) {
                const auto wide = parallel::in_scoped_pool(workers, 0, [&] {
                    return numeric::lu::symmetrized_lower_pattern(a.col_ptr, a.row_idx, map);
                });

                // The arrays are compared element by element, so the order of rows within a column
                // must match too, not just the set of entries.
                EXPECT_EQ(serial.col_ptr, wide.col_ptr) << workers;
                EXPECT_EQ(serial.row_idx, wide.row_idx) << workers;
            }
        }
    }
}

TEST(LuSymbolic, MalformedMatrixReturnsTheValidationText) {
    auto a = tt::tridiagonal(3);
    a.row_idx[1] = 7;  // beyond n
    // The expected error comes from the matrix's own validation, so the test requires the analysis
    // to pass that error on unchanged without fixing its wording here.
    const auto expected = a.validate();
    ASSERT_FALSE(expected.has_value());

    auto lu = LuSymbolic::analyze(a, {});

    ASSERT_FALSE(lu.has_value());
    EXPECT_EQ(lu.error(), expected.error());
}

TEST(LuSymbolic, ValidatesOnceAtTheEntryAndNotAgainWhenChecked) {
    const auto a = tt::tridiagonal(6);
    auto checked = sparse::CheckedGeneral<double>::check(a);
    ASSERT_TRUE(checked.has_value());
    // The counter is read after the explicit check, so that check is not in the difference. Of the
    // two analyses that follow, only the one given the plain matrix may add to it.
    const std::uint64_t before = sparse::structure_checks();

    auto plain = LuSymbolic::analyze(a, {});
    auto proven = LuSymbolic::analyze(*checked, {});

    ASSERT_TRUE(plain.has_value() && proven.has_value());
    EXPECT_EQ(sparse::structure_checks() - before, 1u);
    EXPECT_EQ((*plain)->structure(), (*proven)->structure());
}

TEST(LuSymbolic, EmptyMatrixIsSilentAndEmpty) {
    sparse::GeneralCsc<double> a;
    // A matrix with no columns still needs its one leading pointer, since there are n + 1 of them.
    a.col_ptr.assign({0});
    tt::ScopedRecording log(LogLevel::Debug);

    auto lu = LuSymbolic::analyze(a, {});

    ASSERT_TRUE(lu.has_value());
    const LuSymbolic& s = **lu;
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(s.n(), 0u);
    EXPECT_EQ(s.nnz(), 0u);
    EXPECT_EQ(s.analyze_ms(), 0.0);
    EXPECT_EQ(s.structure(), numeric::lu::LuStructure::empty());
    EXPECT_FALSE(s.row_matching().has_value());
    // An empty analysis has no schedule object at all, so code that dereferences the schedule must
    // first know that the matrix is not empty.
    EXPECT_EQ(s.schedule(), nullptr);
    EXPECT_TRUE(s.front_dims().empty());
    EXPECT_TRUE(s.level_widths().empty());
    EXPECT_EQ(s.n_levels(), 0u);
    EXPECT_EQ(s.symbolic_factor_nnz(), 0u);
    EXPECT_EQ(s.heap_bytes(), 0u);
}

TEST(LuSymbolic, SummaryNamesTheRequestOnlyWhenItDiffers) {
    std::vector<std::pair<std::size_t, std::size_t>> dense;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) dense.push_back({i, j});
    // A full 3 by 3 pattern gives one supernode, one level and a front of 3 under either setting,
    // so the ordering name, its suffix and the time are the only parts of the line left open.
    const auto a = tt::pattern_of(3, dense);
    numeric::SolverSettings amd;
    amd.race.ordering = symbolic::OrderingMethod::Amd;
    // Group 1 is the ordering used and group 2 the whole optional suffix with its leading space.
    // When the suffix is absent group 2 yields an empty string, which is what the Amd case
    // compares against.
    const std::regex line(
        R"(lu analyze: n=3 nnz\(A\)=9 ordering=(\w+)( \(requested (\w+)\))? supernodes=1 )"
        R"(max_front=3 levels=1 \d+\.\d ms)");

    for (const auto& [settings, suffix] :
         {std::pair{numeric::SolverSettings{}, std::string(" (requested Auto)")},
          std::pair{amd, std::string()}}) {
        // A new recording for each setting keeps the count of summary lines below at one.
        tt::ScopedRecording log(LogLevel::Info);

        auto lu = LuSymbolic::analyze(a, settings);

        ASSERT_TRUE(lu.has_value());
        const auto got = lines(log, LogLevel::Info, "lu analyze:");
        ASSERT_EQ(got.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[0], m, line)) << got[0];
        EXPECT_EQ(m[2].str(), suffix) << got[0];
        // Only the explicit request fixes which ordering must be named; under Auto the choice is
        // left open.
        if (suffix.empty()) {
            EXPECT_EQ(m[1].str(), "Amd");
        }
    }
}

TEST(LuSymbolic, CountsOfIdentityAndDenseMatrices) {
    std::vector<std::pair<std::size_t, std::size_t>> identity, dense;
    for (std::size_t i = 0; i < 4; ++i) identity.push_back({i, i});
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) dense.push_back({i, j});

    auto id = LuSymbolic::analyze(tt::pattern_of(4, identity), {});
    auto de = LuSymbolic::analyze(tt::pattern_of(3, dense), {});

    ASSERT_TRUE(id.has_value() && de.has_value());
    using Dims = tovek::Vec<std::pair<std::uint64_t, std::uint64_t>>;
    // The parentheses build four fronts of {1, 1}, one for each independent column; these also
    // share a single level of width 4.
    EXPECT_EQ((*id)->front_dims(), (Dims(4, {1, 1})));
    EXPECT_EQ((*id)->level_widths(), (tovek::Vec<std::uint64_t>{4}));
    EXPECT_EQ((*id)->n_levels(), 1u);
    EXPECT_EQ((*id)->symbolic_factor_nnz(), 8u);
    EXPECT_EQ((*id)->estimate_memory<double>().factor_nnz, 8u);
    EXPECT_EQ((*id)->estimate_memory<double>().factor_flops, 4u);
    EXPECT_EQ((*de)->front_dims(), (Dims{{3, 3}}));
    EXPECT_EQ((*de)->n_levels(), 1u);
    // The 12 is twice the 6 positions of a 3 by 3 triangle with its diagonal, so the diagonal
    // counts once for L and once for U. The identity gives 2 * 4 = 8 in the same way.
    EXPECT_EQ((*de)->symbolic_factor_nnz(), 12u);
    // The memory estimate is larger than the symbolic count here: 18 is two full 3 by 3 blocks,
    // not two triangles. The 27 operations are 3 cubed, and the identity's 4 are four times 1
    // cubed.
    EXPECT_EQ((*de)->estimate_memory<double>().factor_nnz, 18u);
    EXPECT_EQ((*de)->estimate_memory<double>().factor_flops, 27u);
}

TEST(LuSymbolic, HeapBytesCountsTheMatchingAndTheBuiltInputProgram) {
    const auto a = tt::general_of(3, {{{1, 0}, 2.0}, {{2, 1}, 3.0}, {{0, 2}, 5.0}});
    auto lu = LuSymbolic::analyze(a, {});
    ASSERT_TRUE(lu.has_value());
    const LuSymbolic& s = **lu;
    const auto& m = *s.row_matching();
    // This must be read before the input program is first requested, because building the program
    // raises the total. The matching can be dereferenced above since this matrix has no diagonal
    // entry and so keeps one.
    const std::uint64_t before = s.heap_bytes();
    EXPECT_EQ(before, s.analysis().heap_bytes() + s.structure().heap_bytes() +
                          8 * (m.perm.capacity() + m.row_scale.capacity() +
                               m.col_scale.capacity()));

    const auto& program = s.input_program(a.col_ptr, a.row_idx);

    EXPECT_EQ(&program, s.input_program_if_built());
    EXPECT_EQ(s.heap_bytes(), before + program.heap_bytes());
    EXPECT_EQ(&s.input_program(a.col_ptr, a.row_idx), &program);  // built once
}

// Nested dissection forced into the race, so that it runs beside the cheap candidates on two
// or more workers. A cheap winner then has its schedule and exact structure built while the
// race waits; a nested-dissection winner has them built after it; one worker builds every
// stage after the race. All must agree, and the stages' phase lines come once each, in the
// order of the plain sequence.
TEST(LuSymbolic, RacedAnalysisIsTheSameOnOneTwoAndEightWorkers) {
    struct Case {
        const char* name;
        sparse::GeneralCsc<double> a;
    };
    const Case cases[] = {
        {"2-D convection-diffusion 40^2", tt::convection_diffusion<double>(40, 40.0)},
        {"3-D convection-diffusion 12^3", tt::convection_diffusion_3d(12, 30.0)},
        {"rows shifted off the diagonal", tt::zero_diagonal<double>(1500)},
    };
    const auto stage_lines = [](const tt::ScopedRecording& log) {
        std::vector<std::string> out;
        for (const auto& [level, m] : log.messages()) {
            if (level != LogLevel::Debug) continue;
            // The cut is at the last colon and space, because labels such as "lu analyze:
            // matching" contain one themselves. What follows it is the time, which differs between
            // runs and would make the lists unequal.
            const std::string label = m.substr(0, m.rfind(": "));
            if (label.rfind("analysis: symbolic", 0) == 0 || label == "analysis: finish" ||
                label == "analysis: schedule" || label.rfind("lu analyze:", 0) == 0)
                out.push_back(label);
        }
        return out;
    };
    const auto analysed = [&](const sparse::GeneralCsc<double>& a, std::uint64_t workers) {
        numeric::SolverSettings s = tt::with_threads(workers);
        // Zero thresholds let nested dissection enter the race on matrices this small.
        s.race.race_nd_min_n = 0;
        s.race.race_nd_min_work = 0;
        s.race.race_eager_nd_min_nnz = 0;
        tt::ScopedRecording log(LogLevel::Debug);
        auto lu = LuSymbolic::analyze(a, s);
        EXPECT_TRUE(lu.has_value()) << lu.error().display();
        return std::pair(*lu, stage_lines(log));
    };
    std::set<std::string> winners;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [one, one_lines] = analysed(c.a, 1);
        const std::vector<std::string> expected_lines = {
            "analysis: finish", "analysis: symbolic Auto", "analysis: schedule",
            "lu analyze: exact structure"};
        // These two labels are left out of the comparison with the fixed list because they come
        // before the common stages and the matching runs only when the gate fires. The comparison
        // between worker counts below still uses the full lists.
        const auto staged = [&](const std::vector<std::string>& got) {
            std::vector<std::string> tail;
            for (const auto& l : got)
                if (l != "lu analyze: matching" && l != "lu analyze: symmetrized pattern")
                    tail.push_back(l);
            return tail;
        };
        EXPECT_EQ(staged(one_lines), expected_lines);
        // Recording the one-worker winner is enough, since the wider runs must reproduce its
        // permutation.
        winners.insert(one->analysis().decisions(symbolic::OrderingMethod::Auto).ordering_used);
        for (const std::uint64_t workers : {2u, 8u}) {
            SCOPED_TRACE(workers);
            const auto [wide, wide_lines] = analysed(c.a, workers);
            // Equal lists mean the same stages, each logged the same number of times and in the
            // same order, even when some were built while the race was still waiting.
            EXPECT_EQ(wide_lines, one_lines);
            EXPECT_EQ(wide->analysis().body()->symbolic.perm, one->analysis().body()->symbolic.perm);
            const auto& s1 = *one->schedule();
            const auto& sw = *wide->schedule();
            EXPECT_EQ(sw.sn_ptr, s1.sn_ptr);
            EXPECT_EQ(sw.sn_rows, s1.sn_rows);
            EXPECT_EQ(sw.upd_ptr, s1.upd_ptr);
            EXPECT_EQ(sw.upd_src, s1.upd_src);
            EXPECT_EQ(wide->structure().l_ptr, one->structure().l_ptr);
            EXPECT_EQ(wide->structure().l_rows, one->structure().l_rows);
            EXPECT_EQ(wide->structure().u_ptr, one->structure().u_ptr);
            EXPECT_EQ(wide->structure().u_cols, one->structure().u_cols);
        }
    }
    // Both roads were taken: a cheap winner and a nested-dissection one.
    EXPECT_TRUE(winners.contains("MetisND"));
    // With MetisND present, a second distinct name proves that another ordering won at least one
    // case. Without these two checks the test could pass while covering just one of the paths.
    EXPECT_GE(winners.size(), 2u);
}

}  // namespace
