// The L D L^T analysis handle: its log line, the structure figures, and what it refuses.

#include "numeric/ldlt/ldlt_symbolic.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ldlt_check.hpp"
#include "support/recording_sink.hpp"

namespace tovek::numeric::ldlt {
namespace {

using symbolic::OrderingMethod;
using testing::ldlt::Entry;
using testing::ldlt::lower_of;

/// The info lines of one analysis.
std::vector<std::string> analyze_lines(const sparse::CscMatrix<double>& a,
                                       const SolverSettings& s) {
    // The recording must be live before analyze runs, since the log line under test is written
    // during that call.
    testing::ScopedRecording rec(LogLevel::Info);
    auto sym = LdltSymbolic::analyze(a, s);
    EXPECT_TRUE(sym);
    std::vector<std::string> lines;
    // Other info messages may be recorded too, so the prefix filter keeps the size checks in the
    // test about analysis lines alone.
    for (const auto& [level, text] : rec.messages())
        if (level == LogLevel::Info && text.starts_with("ldlt analyze:")) lines.push_back(text);
    return lines;
}

TEST(LdltSymbolic, LogLineNamesTheOrderingRunAndTheOneRequested) {
    // A 9 by 8 grid has 72 unknowns and 8·8 + 9·7 = 127 neighbour pairs. The lower triangle with
    // its diagonal therefore holds 72 + 127 = 199 entries, the count expected in the log.
    const auto lap = testing::ldlt::shifted_laplacian<double>(9, 8, 0.0);
    // Order zero still needs one column pointer, because a CSC matrix stores n + 1 of them.
    const sparse::CscMatrix<double> empty{{0}, {}, {}, 0};
    SolverSettings race, amf, rcm_empty;
    amf.race.ordering = OrderingMethod::Amf;
    rcm_empty.race.ordering = OrderingMethod::Rcm;
    // Counts and the time vary with ordering and machine, so they are matched by shape.
    // regex_match must consume the whole line, so an extra field, or a time without exactly one
    // decimal, fails the test.
    const std::string tail = R"( supernodes=\d+ max_front=\d+ levels=\d+ \d+\.\d ms)";

    const auto raced = analyze_lines(lap, race);
    const auto asked = analyze_lines(lap, amf);
    const auto none = analyze_lines(empty, rcm_empty);

    ASSERT_EQ(raced.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        raced[0], std::regex("ldlt analyze: n=72 nnz\\(A\\)=199 ordering=(Amd|Amf|Rcm) "
                             "\\(requested Auto\\)" + tail)))
        << raced[0];
    // A named ordering is logged without the "requested" part; the full match would reject it
    // here. That part is expected above, where the race was left at its default.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        asked[0], std::regex("ldlt analyze: n=72 nnz\\(A\\)=199 ordering=Amf" + tail)))
        << asked[0];
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        none[0], std::regex("ldlt analyze: n=0 nnz\\(A\\)=0 ordering=Rcm supernodes=0 "
                            "max_front=0 levels=0 \\d+\\.\\d ms")))
        << none[0];
}

TEST(LdltSymbolic, OrderZeroHasNoStructure) {
    const sparse::CscMatrix<double> empty{{0}, {}, {}, 0};

    auto sym = LdltSymbolic::analyze(empty, SolverSettings{});

    ASSERT_TRUE(sym);
    EXPECT_TRUE(sym->front_dims().empty());
    EXPECT_TRUE(sym->level_widths().empty());
    EXPECT_EQ(sym->n_levels(), 0u);
    EXPECT_EQ(sym->heap_bytes(), 0u);
    EXPECT_EQ(sym->nnz(), 0u);
}

// With n = 12 both patterns give 11 supernodes: ten single columns and the merged pair {10, 11}.
// The chain has eleven levels of one node; the star has ten leaves on its first level and one root
// on the second.
TEST(LdltSymbolic, ChainAndStarTreesHaveTheirLevelWidths) {
    // Natural order, no amalgamation by width: a tridiagonal pattern is a chain of supernodes
    // (the last two columns merge without fill), an arrowhead a star of leaves under the hub
    // (the leaf next to the hub merges into it).
    const std::uint64_t n = 12;
    std::vector<Entry<double>> tri, arrow;
    for (std::uint64_t j = 0; j < n; ++j) {
        tri.push_back({j, j, 4.0});
        arrow.push_back({j, j, 4.0});
        if (j + 1 < n) tri.push_back({j + 1, j, -1.0});
        if (j + 1 < n) arrow.push_back({n - 1, j, -1.0});
    }
    SolverSettings s;
    // The given ordering is the identity; a fill-reducing ordering could renumber the columns and
    // change the expected tree.
    auto natural = std::make_shared<std::vector<std::uint64_t>>(n);
    for (std::uint64_t i = 0; i < n; ++i) (*natural)[i] = i;
    s.race.given_ordering = natural;
    s.amalgamation.nemin = 1;

    auto chain = LdltSymbolic::analyze(lower_of<double>(n, tri), s);
    auto star = LdltSymbolic::analyze(lower_of<double>(n, arrow), s);

    ASSERT_TRUE(chain && star);
    const std::uint64_t k = chain->front_dims().size();
    EXPECT_EQ(k, n - 1);
    // In a chain each supernode waits for the one before it, so there are as many levels as
    // supernodes, each of width 1.
    EXPECT_EQ(chain->level_widths(), Vec<std::uint64_t>(k, 1));
    EXPECT_EQ(chain->n_levels(), k);
    EXPECT_EQ(star->level_widths(), (Vec<std::uint64_t>{n - 2, 1}));
    EXPECT_EQ(star->n_levels(), 2u);
    const auto dims = star->front_dims();
    ASSERT_EQ(dims.size(), n - 1);
    // Each pair is the number of columns and the order of the front: leaf 0 owns one column and
    // has rows 0 and 11. The merged root owns two columns and has nothing below them.
    EXPECT_EQ(dims[0], (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    EXPECT_EQ(dims.back(), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
    EXPECT_GT(star->heap_bytes(), 0u);
}

TEST(LdltSymbolic, ReadsOnlyThePattern) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto a = testing::ldlt::kkt<double>(40, 15, 1e-3, 2);
    auto b = a;
    // Infinities and NaNs alternate over the same pattern, so an analysis that compared or scaled
    // by values would be likely to give another permutation or other fronts.
    for (std::size_t k = 0; k < b.values.size(); ++k) b.values[k] = k % 2 ? nan : INFINITY;
    const SolverSettings s;

    auto sa = LdltSymbolic::analyze(a, s);
    auto sb = LdltSymbolic::analyze(b, s);

    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->front_dims(), sb->front_dims());
    EXPECT_EQ(sa->analysis().body()->symbolic.perm, sb->analysis().body()->symbolic.perm);
    EXPECT_EQ(sa->nnz(), a.nnz());
}

TEST(LdltSymbolic, RefusesAnEntryAboveTheDiagonalAndLogsNothing) {
    // Column 1 holds its single entry in row 0, which lies above the diagonal, while the input
    // must be a lower triangle.
    const sparse::CscMatrix<double> upper{{0, 1, 2}, {0, 0}, {1.0, 1.0}, 2};
    testing::ScopedRecording rec(LogLevel::Info);

    auto sym = LdltSymbolic::analyze(upper, SolverSettings{});

    ASSERT_FALSE(sym);
    // The refusal passes on the very error that the matrix's own validation reports, so callers
    // see one error for one defect.
    EXPECT_EQ(sym.error(), upper.validate().error());
    for (const auto& m : rec.messages()) EXPECT_FALSE(m.second.starts_with("ldlt analyze:"));
}

}  // namespace
}  // namespace tovek::numeric::ldlt
