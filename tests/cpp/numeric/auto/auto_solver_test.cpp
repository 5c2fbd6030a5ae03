// The automatic path on small fixtures: routing, candidates, backend choice with its fallbacks,
// the unchanged-values skip, dispatch of solves, reports and memory plans.

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/auto/auto_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "sparse/layout.hpp"
#include "support/calling_contexts.hpp"
#include "support/recording_sink.hpp"
#include "support/triplets.hpp"

namespace tovek::numeric::automatic {
namespace {

using sparse::GeneralCsc;
using testing::Triplet;

/// The five-point matrix of a g × g grid (order g²): `diag` on the diagonal, −1 to each
/// neighbour; symmetric in pattern and value.
GeneralCsc<double> grid(std::size_t g, double diag = 4.0) {
    std::vector<Triplet<double>> t;
    const std::size_t n = g * g;
    for (std::size_t i = 0; i < g; ++i) {
        for (std::size_t j = 0; j < g; ++j) {
            const std::size_t k = i * g + j;
            t.push_back({k, k, diag});
            if (j + 1 < g) t.push_back({k, k + 1, -1.0}), t.push_back({k + 1, k, -1.0});
            if (i + 1 < g) t.push_back({k, k + g, -1.0}), t.push_back({k + g, k, -1.0});
        }
    }
    return testing::compress_triplets(n, std::move(t));
}

/// Makes `a` unsymmetric in value: the first stored entry above the diagonal is doubled.
void break_symmetry(GeneralCsc<double>& a) {
    for (std::size_t j = 0; j < a.n; ++j) {
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            if (a.row_idx[p] < j) {
                a.values[p] *= 2.0;
                return;
            }
        }
    }
}

AutoSettings supernodal_settings() {
    AutoSettings s;
    s.supernodal_flops_per_entry = 0.0;  // every pattern goes supernodal
    return s;
}

std::shared_ptr<const AutoSymbolic> unrouted(const GeneralCsc<double>& a) {
    return *AutoSymbolic::create(*sparse::CscLayout::of(a));
}

double klu_flops_per_entry(const GeneralCsc<double>& a, const AutoSettings& s) {
    auto k = klu::KluSymbolic::analyze(a, s.klu);
    return static_cast<double>(k->predicted_flops) /
           static_cast<double>(std::max<std::size_t>(k->predicted_nnz, 1));
}

std::size_t count_lines(const tovek::testing::ScopedRecording& rec, std::string_view prefix) {
    std::size_t c = 0;
    for (const auto& [level, m] : rec.messages()) c += m.starts_with(prefix) ? 1 : 0;
    return c;
}

/// max |A x − b| / max |b| for A (or A^T).
double residual(const GeneralCsc<double>& a, std::span<const double> x, std::span<const double> b,
                bool transpose) {
    std::vector<double> r(b.begin(), b.end());
    for (std::size_t j = 0; j < a.n; ++j) {
        for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
            const std::size_t i = a.row_idx[p];
            if (transpose) r[j] -= a.values[p] * x[i];
            else r[i] -= a.values[p] * x[j];
        }
    }
    double rm = 0.0, bm = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) rm = std::max(rm, std::abs(r[i])), bm = std::max(bm, std::abs(b[i]));
    return rm / bm;
}

TEST(AutoRouting, ThresholdTiesNanAndTheLoggedRoute) {
    const auto a = grid(6);
    const double f = klu_flops_per_entry(a, AutoSettings{});
    struct Case {
        double threshold;
        bool supernodal;
    } cases[] = {
        {0.0, true},
        {f, true},  // equality goes supernodal
        {std::nextafter(f, std::numeric_limits<double>::infinity()), false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {25.0, f >= 25.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        AutoSettings s;
        s.supernodal_flops_per_entry = c.threshold;
        tovek::testing::ScopedRecording rec(LogLevel::Info);
        auto sym = AutoSymbolic::analyze<double>(*sparse::CscLayout::of(a), a.values, s);
        ASSERT_TRUE(sym);
        EXPECT_EQ((*sym)->is_supernodal(), c.supernodal);
        const std::string want = fmt::format("auto: n=36 nnz={} flops/entry={:.1f} -> {}", a.nnz(),
                                             f, c.supernodal ? "supernodal" : "klu");
        EXPECT_EQ(count_lines(rec, want), 1u);
        // An eager supernodal route holds its LU analysis at once.
        if (c.supernodal) EXPECT_NE((*sym)->routing()->lu(), nullptr);
    }
}

// On a large pattern the candidate is built beside the routing KLU analysis before the route
// is known, on a small one after it: either way, on the KLU route it leaves no trace in the
// log, and on the supernodal route its analysis line follows the routing line; from outside
// every pool and inside pools of one (the two sides one after the other) to eight workers.
TEST(AutoRouting, CandidateBuiltBesideTheRoutingIsLoggedOnlyWhenTaken) {
    for (const std::size_t g : {12, 160}) {  // 160: 127,360 entries, built beside
        const auto a = grid(g);
        for (const auto& context : tovek::testing::calling_contexts) {
            for (const bool supernodal : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "grid " << g << ", " << context.name
                                                  << (supernodal ? ", supernodal" : ", klu"));
                AutoSettings s;
                s.supernodal_flops_per_entry =
                    supernodal ? 0.0 : std::numeric_limits<double>::infinity();
                tovek::testing::ScopedRecording rec(LogLevel::Info);

                auto sym = tovek::testing::run_in(context, [&] {
                    return AutoSymbolic::analyze<double>(*sparse::CscLayout::of(a), a.values, s);
                });

                ASSERT_TRUE(sym);
                EXPECT_EQ((*sym)->is_supernodal(), supernodal);
                EXPECT_EQ((*sym)->routing()->kind() == Route::Kind::Supernodal &&
                              (*sym)->routing()->ldlt() != nullptr,
                          supernodal);
                std::vector<std::string> lines;
                for (const auto& [level, m] : rec.messages()) {
                    if (m.starts_with("auto:") || m.starts_with("ldlt analyze:"))
                        lines.push_back(m);
                }
                ASSERT_EQ(lines.size(), supernodal ? 2u : 1u);
                EXPECT_TRUE(lines[0].starts_with("auto:"));
                if (supernodal) EXPECT_TRUE(lines[1].starts_with("ldlt analyze:"));
            }
        }
    }
}

TEST(AutoRouting, LuAnalysisBesideTheRoutingIsLoggedOnlyWhenTakenAndMatchesTheDirectOne) {
    // A grid of 127,360 entries with one more entry in row 0 than in column 0: no candidate,
    // so the LU analysis is the side made beside the routing; with a zero diagonal the gate
    // fires and it takes the routing's matching.
    for (const bool gate : {false, true}) {
        auto a = grid(160);
        {
            std::vector<Triplet<double>> t;
            for (std::size_t j = 0; j < a.n; ++j)
                for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
                    t.push_back({a.row_idx[p], j, gate && a.row_idx[p] == j && j == 7
                                                      ? 0.0 : a.values[p]});
            t.push_back({0, a.n - 1, 0.5});
            a = testing::compress_triplets(a.n, std::move(t));
        }
        auto direct = lu::LuSymbolic::analyze(a, supernodal_settings().supernodal);
        ASSERT_TRUE(direct);
        ASSERT_EQ((*direct)->row_matching().has_value(), gate);
        for (const auto& context : tovek::testing::calling_contexts) {
            for (const bool supernodal : {false, true}) {
                for (const bool eager : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << context.name << (gate ? ", gate" : "")
                                 << (supernodal ? ", supernodal" : ", klu")
                                 << (eager ? ", eager" : ", lazy"));
                    AutoSettings s;
                    s.supernodal_flops_per_entry =
                        supernodal ? 0.0 : std::numeric_limits<double>::infinity();
                    tovek::testing::ScopedRecording rec(LogLevel::Debug);

                    const auto sym = tovek::testing::run_in(
                        context, [&]() -> std::shared_ptr<const AutoSymbolic> {
                        if (eager) {
                            return *AutoSymbolic::analyze<double>(*sparse::CscLayout::of(a),
                                                                  a.values, s);
                        }
                        auto made = AutoSolver<double>::factor(a, s);
                        if (!made) return nullptr;
                        EXPECT_EQ(made->backend(),
                                  supernodal ? AutoBackend::Lu : AutoBackend::Klu);
                        return made->symbolic();
                    });

                    ASSERT_NE(sym, nullptr);
                    std::vector<std::string> lines;
                    for (const auto& [level, m] : rec.messages()) {
                        if (level == LogLevel::Info &&
                            (m.starts_with("auto:") || m.starts_with("lu analyze:")))
                            lines.push_back(m);
                    }
                    ASSERT_EQ(lines.size(), supernodal ? 2u : 1u);
                    EXPECT_TRUE(lines[0].starts_with("auto:"));
                    EXPECT_EQ(count_lines(rec, "mc64: hungarian"), 1u);
                    if (!supernodal) continue;
                    EXPECT_EQ(count_lines(rec, "lu analyze: matching"), gate ? 1u : 0u);
                    EXPECT_TRUE(lines[1].starts_with("lu analyze:"));
                    const lu::LuSymbolic* made = sym->routing()->lu();
                    ASSERT_NE(made, nullptr);
                    EXPECT_EQ(made->row_matching().has_value(), gate);
                    if (gate) {
                        EXPECT_EQ(made->row_matching()->perm, (*direct)->row_matching()->perm);
                        EXPECT_EQ(made->row_matching()->row_scale,
                                  (*direct)->row_matching()->row_scale);
                    }
                    EXPECT_EQ(made->analysis().body()->symbolic.perm,
                              (*direct)->analysis().body()->symbolic.perm);
                    EXPECT_EQ(made->analysis().body()->symbolic.supernodes.size(),
                              (*direct)->analysis().body()->symbolic.supernodes.size());
                }
            }
        }
    }
}

TEST(AutoRouting, EmptyColumnIsStructurallySingular) {
    std::vector<Triplet<double>> t{{0, 0, 1.0}, {1, 0, 1.0}, {2, 2, 1.0}, {0, 2, 1.0}};
    const auto a = testing::compress_triplets(3, std::move(t));
    auto sym = AutoSymbolic::create(*sparse::CscLayout::of(a));
    ASSERT_FALSE(sym);
    EXPECT_EQ(sym.error().display(),
              "matrix is structurally singular (incomplete column-row matching)");
    auto f = AutoSolver<double>::factor(a, AutoSettings{});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), sym.error().display());
}

TEST(AutoRouting, OnlyStructurallySymmetricPatternsGetACandidate) {
    const auto full = grid(4);
    // The lower triangle of the same matrix: a symmetric matrix stored by one triangle.
    std::vector<Triplet<double>> t;
    for (std::size_t j = 0; j < full.n; ++j)
        for (std::size_t p = full.col_ptr[j]; p < full.col_ptr[j + 1]; ++p)
            if (full.row_idx[p] >= j) t.push_back({full.row_idx[p], j, full.values[p]});
    const auto lower = testing::compress_triplets(full.n, std::move(t));

    for (const auto* a : {&full, &lower}) {
        const bool symmetric = a == &full;
        SCOPED_TRACE(symmetric);
        auto sym = unrouted(*a);
        const std::uint64_t pattern_bytes = 8 * ((a->n + 1) + 2 * a->nnz());
        EXPECT_EQ(sym->is_supernodal(), std::nullopt);
        EXPECT_EQ(sym->heap_bytes(), pattern_bytes);
        EXPECT_EQ(sym->memory_plan<double>(AutoSettings{}, 1), std::nullopt);

        auto solver = AutoSolver<double>::over(sym);
        std::copy(a->values.begin(), a->values.end(), solver.values().begin());
        auto b = solver.refactor(supernodal_settings());
        ASSERT_TRUE(b);
        const Route* r = sym->routing();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ldlt() != nullptr, symmetric);
        EXPECT_EQ(*b, symmetric ? AutoBackend::Ldlt : AutoBackend::Lu);
        // Lazy routing: the LU analysis exists only once a value set needed LU.
        EXPECT_EQ(r->lu() != nullptr, !symmetric);
        if (!symmetric) EXPECT_EQ(sym->heap_bytes(), pattern_bytes + r->lu()->heap_bytes());
    }
}

// The LU analysis of a structurally symmetric pattern without row matching orders the lower
// pattern the candidate ordered: it takes the candidate's supernodal analysis when the ordering
// and amalgamation settings are the ones the candidate was made under, and is in every case the
// analysis a direct LU analysis of the matrix makes.
TEST(AutoSolver, LuAnalysisTakesTheCandidatesOrderingOnlyWhenItIsTheSame) {
    auto unsym = grid(9);
    break_symmetry(unsym);
    auto zero_diagonal = unsym;  // the matching gate fires: the LU pattern is another one
    for (std::size_t p = zero_diagonal.col_ptr[3]; p < zero_diagonal.col_ptr[4]; ++p)
        if (zero_diagonal.row_idx[p] == 3) zero_diagonal.values[p] = 0.0;

    auto amd = supernodal_settings();
    amd.supernodal.race.ordering = symbolic::OrderingMethod::Amd;
    auto coarser = supernodal_settings();
    coarser.supernodal.amalgamation.nemin = 64;
    struct Case {
        const char* name;
        const GeneralCsc<double>* a;
        AutoSettings route;   // the routing factorization's settings (candidate made here)
        AutoSettings lu;      // the settings of the factorization that needs LU
        bool eager;
        bool shared;
    } cases[] = {
        {"lazy, same settings", &unsym, supernodal_settings(), supernodal_settings(), false, true},
        {"eager, same settings", &unsym, supernodal_settings(), supernodal_settings(), true, true},
        {"other ordering", &unsym, supernodal_settings(), amd, false, false},
        {"other amalgamation", &unsym, supernodal_settings(), coarser, false, false},
        {"row matching", &zero_diagonal, supernodal_settings(), supernodal_settings(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sym_values = *c.a;  // symmetric values route lazily through L D L^T first
        for (std::size_t j = 0; j < sym_values.n; ++j)
            for (std::size_t p = sym_values.col_ptr[j]; p < sym_values.col_ptr[j + 1]; ++p)
                if (sym_values.row_idx[p] < j) sym_values.values[p] = -1.0;
        std::shared_ptr<const AutoSymbolic> sym;
        if (c.eager) {
            sym = *AutoSymbolic::analyze<double>(*sparse::CscLayout::of(*c.a), c.a->values,
                                                 c.route);
        } else {
            sym = unrouted(*c.a);
            auto first = AutoSolver<double>::over(sym);
            std::ranges::copy(sym_values.values, first.values().begin());
            ASSERT_EQ(*first.refactor(c.route), AutoBackend::Ldlt);
        }
        const Route* r = sym->routing();
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->ldlt(), nullptr);
        EXPECT_EQ(r->lu() != nullptr, c.eager);

        auto solver = AutoSolver<double>::over(sym);
        std::ranges::copy(c.a->values, solver.values().begin());
        ASSERT_EQ(*solver.refactor(c.lu), AutoBackend::Lu);
        const lu::LuSymbolic* made = r->lu();
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->analysis().body() == r->ldlt()->analysis.analysis().body(), c.shared);

        auto direct = lu::LuSymbolic::analyze(*c.a, c.lu.supernodal);
        ASSERT_TRUE(direct);
        const auto& got = made->analysis().body()->symbolic;
        const auto& want = (*direct)->analysis().body()->symbolic;
        EXPECT_EQ(got.perm, want.perm);
        EXPECT_EQ(got.pattern.col_ptr, want.pattern.col_ptr);
        EXPECT_EQ(got.pattern.row_idx, want.pattern.row_idx);
        EXPECT_EQ(got.supernodes.size(), want.supernodes.size());
        EXPECT_EQ(made->row_matching().has_value(), (*direct)->row_matching().has_value());
        EXPECT_EQ(made->symbolic_factor_nnz(), (*direct)->symbolic_factor_nnz());
    }
}

// The KLU analysis that routes a value set and the matching gate of the LU analysis that
// follows on the same values would run the same maximum-product matching: it runs once, and
// the LU analysis holds what it would have computed itself.
TEST(AutoSolver, LuAnalysisTakesTheRoutingMatchingOfTheSameValues) {
    auto a = grid(9);
    break_symmetry(a);
    for (std::size_t p = a.col_ptr[3]; p < a.col_ptr[4]; ++p)
        if (a.row_idx[p] == 3) a.values[p] = 0.0;  // the gate fires
    auto direct = lu::LuSymbolic::analyze(a, supernodal_settings().supernodal);
    ASSERT_TRUE(direct);
    ASSERT_TRUE((*direct)->row_matching().has_value());

    for (const bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager" : "lazy");
        tovek::testing::ScopedRecording rec(LogLevel::Debug);

        std::shared_ptr<const AutoSymbolic> sym;
        if (eager) {
            sym = *AutoSymbolic::analyze<double>(*sparse::CscLayout::of(a), a.values,
                                                 supernodal_settings());
        } else {
            sym = unrouted(a);
            auto solver = AutoSolver<double>::over(sym);
            std::ranges::copy(a.values, solver.values().begin());
            ASSERT_EQ(*solver.refactor(supernodal_settings()), AutoBackend::Lu);
        }

        EXPECT_EQ(count_lines(rec, "mc64: hungarian"), 1u);
        EXPECT_EQ(count_lines(rec, "lu analyze: matching"), 1u);
        const lu::LuSymbolic* made = sym->routing()->lu();
        ASSERT_NE(made, nullptr);
        ASSERT_TRUE(made->row_matching().has_value());
        EXPECT_EQ(made->row_matching()->perm, (*direct)->row_matching()->perm);
        EXPECT_EQ(made->row_matching()->row_scale, (*direct)->row_matching()->row_scale);
        EXPECT_EQ(made->row_matching()->col_scale, (*direct)->row_matching()->col_scale);
        EXPECT_EQ(made->analysis().body()->symbolic.perm,
                  (*direct)->analysis().body()->symbolic.perm);
    }
}

TEST(AutoSolver, BackendFollowsTheValuesOnOneSupernodalFactor) {
    const auto sym_values = grid(5);
    auto unsym_values = sym_values;
    break_symmetry(unsym_values);
    auto solver = AutoSolver<double>::over(unrouted(sym_values));
    const auto s = supernodal_settings();
    tovek::testing::ScopedRecording rec(LogLevel::Info);

    struct Step {
        const GeneralCsc<double>* values;
        AutoBackend want;
        std::size_t ldlt_lines, lu_lines;  // factorizations logged so far
    } steps[] = {
        {&sym_values, AutoBackend::Ldlt, 1, 0},
        {&unsym_values, AutoBackend::Lu, 1, 1},
        {&sym_values, AutoBackend::Ldlt, 2, 1},  // refactors the kept L D L^T factor
        {&sym_values, AutoBackend::Ldlt, 2, 1},  // unchanged values: no work
        {&unsym_values, AutoBackend::Lu, 2, 2},
    };
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE(k);
        // Odd steps hand the values over apart, with a mirror the caller keeps, instead of
        // writing them into the value matrix; the unchanged step (3) must leave the mirror.
        const auto& v = steps[k].values->values;
        std::vector<double> mirror(v.size(), -1.0);
        auto b = k % 2 == 0 ? (std::ranges::copy(v, solver.values().begin()), solver.refactor(s))
                            : solver.refactor(std::span<const double>(v), mirror, s);
        ASSERT_TRUE(b);
        if (k % 2 == 1) {
            EXPECT_EQ(std::ranges::equal(mirror, v), k != 3);
            EXPECT_EQ(std::ranges::count(mirror, -1.0) == std::ssize(mirror), k == 3);
        }
        EXPECT_TRUE(std::ranges::equal(solver.matrix().values, v));
        EXPECT_TRUE(std::ranges::equal(solver.last_values(), v));
        EXPECT_EQ(*b, steps[k].want);
        EXPECT_EQ(solver.backend(), steps[k].want);
        EXPECT_EQ(count_lines(rec, "ldlt factor:"), steps[k].ldlt_lines);
        EXPECT_EQ(count_lines(rec, "lu factor:"), steps[k].lu_lines);
        EXPECT_NE(solver.ldlt(), nullptr);  // kept from the first value set on
        std::vector<double> rhs(solver.n(), 1.0);
        auto x = solver.solve(rhs);
        ASSERT_TRUE(x);
        EXPECT_LT(residual(*steps[k].values, *x, rhs, false), 1e-13);
    }
}

TEST(AutoSolver, TakenValuesAreReadOnceAndFactoredLater) {
    const auto a = grid(5);
    auto solver = AutoSolver<double>::over(unrouted(a));
    std::vector<double> given(a.values.begin(), a.values.end());
    std::vector<double> mirror(given.size(), -1.0);

    ASSERT_TRUE(solver.take_values(given, mirror));
    std::ranges::fill(given, 100.0);  // the caller's later writes reach nothing
    auto b = solver.factor_taken(supernodal_settings());

    ASSERT_TRUE(b);
    EXPECT_EQ(*b, AutoBackend::Ldlt);
    EXPECT_TRUE(std::ranges::equal(mirror, a.values));
    EXPECT_TRUE(std::ranges::equal(solver.matrix().values, a.values));
    std::vector<double> rhs(solver.n(), 1.0);
    auto x = solver.solve(rhs);
    ASSERT_TRUE(x);
    EXPECT_LT(residual(a, *x, rhs, false), 1e-13);
    EXPECT_FALSE(solver.take_values(std::span<const double>(a.values), {}));  // unchanged
}

TEST(AutoSolver, SymmetryToleranceAndSpecialValues) {
    const auto base = grid(4);
    // The first entry above the diagonal, moved by one unit in the last place.
    auto ulp = base;
    for (std::size_t p = ulp.col_ptr[1]; p < ulp.col_ptr[2]; ++p)
        if (ulp.row_idx[p] == 0) ulp.values[p] = std::nextafter(ulp.values[p], 0.0);
    auto nan = base;
    nan.values[0] = std::numeric_limits<double>::quiet_NaN();
    auto negzero = base;  // a stored zero, then the same value set with −0.0 in its place
    negzero.values[1] = 0.0;
    negzero.values[negzero.col_ptr[1]] = 0.0;  // its mirror, so the set stays symmetric

    struct Case {
        const char* name;
        const GeneralCsc<double>* values;
        double tol;
        AutoBackend want;
    } cases[] = {
        {"exact", &base, 0.0, AutoBackend::Ldlt},
        {"one ulp, tol 0", &ulp, 0.0, AutoBackend::Lu},
        {"one ulp, tol 1e-12", &ulp, 1e-12, AutoBackend::Ldlt},
        {"NaN, tol 0", &nan, 0.0, AutoBackend::Lu},
        {"NaN, tol 1e-12", &nan, 1e-12, AutoBackend::Lu},
        {"NaN tolerance", &ulp, std::numeric_limits<double>::quiet_NaN(), AutoBackend::Lu},
        {"stored zero", &negzero, 0.0, AutoBackend::Ldlt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = supernodal_settings();
        s.symmetry_tol = c.tol;
        auto solver = AutoSolver<double>::over(unrouted(base));
        std::ranges::copy(c.values->values, solver.values().begin());
        auto b = solver.refactor(s);
        // LU of a NaN value set may succeed or report its own error; it is never L D L^T.
        if (!b) {
            EXPECT_EQ(c.values, &nan);
            EXPECT_EQ(solver.backend(), AutoBackend::None);
            continue;
        }
        EXPECT_EQ(*b, c.want);
        if (c.want == AutoBackend::Ldlt && c.values == &ulp) {
            // Only the lower triangle is factored.
            for (std::size_t k = 0; k < solver.lower()->values.size(); ++k)
                EXPECT_EQ(solver.lower()->values[k],
                          ulp.values[solver.symbolic()->routing()->ldlt()->lower_slots[k]]);
        }
        // The same values again: skipped unless they hold a NaN; −0.0 equals 0.0.
        auto again = c.values->values;
        if (c.values == &negzero) again[1] = -0.0;
        tovek::testing::ScopedRecording rec(LogLevel::Info);
        std::ranges::copy(again, solver.values().begin());
        ASSERT_TRUE(solver.refactor(s));
        const std::size_t work =
            count_lines(rec, "ldlt factor:") + count_lines(rec, "lu factor:");
        EXPECT_EQ(work, c.values == &nan ? 1u : 0u);
    }
}

TEST(AutoSolver, LdltFailureFallsBackToLuAndBothFailingReportsTheLuError) {
    // A grid with a pendant node of zero diagonal on every grid node: ordered first (degree
    // one) and alone in its front, the pendant offers L D L^T an exact zero pivot with its only
    // partner outside the front, which the exact policy refuses; LU's row matching puts the
    // coupling on the diagonal and factors it.
    const std::size_t g = 4, m = g * g, n = 2 * m;
    const auto lap = grid(g);
    std::vector<Triplet<double>> t;
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t p = lap.col_ptr[j]; p < lap.col_ptr[j + 1]; ++p)
            t.push_back({lap.row_idx[p], j, lap.values[p]});
    for (std::size_t k = 0; k < m; ++k)
        t.push_back({m + k, m + k, 0.0}), t.push_back({m + k, k, 1.0}), t.push_back({k, m + k, 1.0});
    const auto a = testing::compress_triplets(n, std::move(t));
    auto s = supernodal_settings();
    auto solver = AutoSolver<double>::over(unrouted(a));
    std::ranges::copy(a.values, solver.values().begin());
    auto b = solver.refactor(s);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, AutoBackend::Lu);
    EXPECT_EQ(solver.ldlt(), nullptr);  // the failed first L D L^T factor is not kept
    std::vector<double> rhs(n, 1.0);
    auto x = solver.solve(rhs);
    ASSERT_TRUE(x);
    EXPECT_LT(residual(a, *x, rhs, false), 1e-13);

    // Both paths interrupted: the caller sees the LU error, no backend, and solves refuse.
    const auto g4 = grid(4);
    auto flagged = supernodal_settings();
    flagged.supernodal.interrupt = std::make_shared<std::atomic<bool>>(true);
    auto f = AutoSolver<double>::over(unrouted(g4));
    std::ranges::copy(g4.values, f.values().begin());
    auto failed = f.refactor(flagged);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "factorization interrupted by the caller's flag");
    EXPECT_EQ(f.backend(), AutoBackend::None);
    auto refused = f.solve(std::vector<double>(g4.n, 1.0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "invalid input: auto: no successful factorization to solve with");
    // The same values again are factored (not skipped) and the factor is usable again.
    flagged.supernodal.interrupt->store(false);
    auto ok = f.refactor(flagged);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, AutoBackend::Ldlt);
    EXPECT_TRUE(f.solve(std::vector<double>(g4.n, 1.0)));
}

TEST(AutoSolver, BrokenKluReplayIsFollowedByAFreshFactor) {
    // One strongly connected 2x2 block: the replay of the diagonal pivots meets an exact zero on
    // the swapped values, a fresh factorization pivots off the diagonal.
    std::vector<Triplet<double>> t{{0, 0, 4.0}, {1, 0, 1.0}, {0, 1, 1.0}, {1, 1, 4.0}};
    const auto a = testing::compress_triplets(2, std::move(t));
    AutoSettings s;
    s.supernodal_flops_per_entry = std::numeric_limits<double>::infinity();
    auto made = AutoSolver<double>::factor(a, s);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->backend(), AutoBackend::Klu);
    {
        const double swapped[] = {0.0, 1.0, 1.0, 0.0};
        std::ranges::copy(swapped, made->values().begin());
    }
    auto b = made->refactor(s);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, AutoBackend::Klu);
    auto x = made->solve(std::vector<double>{1.0, 2.0});
    ASSERT_TRUE(x);
    EXPECT_DOUBLE_EQ((*x)[0], 2.0);
    EXPECT_DOUBLE_EQ((*x)[1], 1.0);
}

TEST(AutoSolver, TwoThreadsRoutingOneAnalysisAgree) {
    const auto a = grid(6);
    auto unsym = a;
    break_symmetry(unsym);
    for (int round = 0; round < 4; ++round) {
        auto sym = unrouted(a);
        auto s1 = AutoSolver<double>::over(sym);
        auto s2 = AutoSolver<double>::over(sym);
        std::ranges::copy(a.values, s1.values().begin());
        std::ranges::copy(unsym.values, s2.values().begin());
        Result<AutoBackend> r1 = AutoBackend::None, r2 = AutoBackend::None;
        const auto s = supernodal_settings();
        std::thread th([&] { r1 = s1.refactor(s); });
        r2 = s2.refactor(s);
        th.join();
        ASSERT_TRUE(r1);
        ASSERT_TRUE(r2);
        EXPECT_EQ(*r1, AutoBackend::Ldlt);
        EXPECT_EQ(*r2, AutoBackend::Lu);
        ASSERT_NE(sym->routing(), nullptr);
        EXPECT_NE(sym->routing()->lu(), nullptr);
    }
}

TEST(AutoSolver, TransposedSolvesPerBackend) {
    const auto sym_values = grid(4, 5.0);
    auto unsym = sym_values;
    break_symmetry(unsym);
    AutoSettings klu_route;
    klu_route.supernodal_flops_per_entry = std::numeric_limits<double>::infinity();
    struct Case {
        const GeneralCsc<double>* a;
        AutoSettings s;
        AutoBackend want;
    } cases[] = {
        {&unsym, klu_route, AutoBackend::Klu},
        {&sym_values, supernodal_settings(), AutoBackend::Ldlt},
        {&unsym, supernodal_settings(), AutoBackend::Lu},
    };
    std::vector<double> rhs(sym_values.n);
    for (std::size_t i = 0; i < rhs.size(); ++i) rhs[i] = 1.0 + static_cast<double>(i % 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(backend_name(c.want));
        auto f = AutoSolver<double>::over(unrouted(*c.a));
        std::ranges::copy(c.a->values, f.values().begin());
        ASSERT_EQ(*f.refactor(c.s), c.want);
        auto x = f.solve(rhs);
        auto xt = f.solve_transpose(rhs);
        ASSERT_TRUE(x);
        ASSERT_TRUE(xt);
        EXPECT_LT(residual(*c.a, *x, rhs, false), 1e-14);
        EXPECT_LT(residual(*c.a, *xt, rhs, true), 1e-14);
        if (c.want == AutoBackend::Ldlt) EXPECT_EQ(*x, *xt);
        EXPECT_EQ(f.diagnostics().solves.calls, 2u);
    }
}

TEST(AutoSolver, DiagnosticsKeepTheSolveTotalsAcrossBackends) {
    const auto a = grid(4);
    auto unsym = a;
    break_symmetry(unsym);
    auto f = AutoSolver<double>::over(unrouted(a));
    EXPECT_EQ(f.diagnostics().n, 0u);  // nothing factored yet
    std::ranges::copy(a.values, f.values().begin());
    ASSERT_TRUE(f.refactor(supernodal_settings()));
    std::vector<double> rhs(a.n, 1.0);
    ASSERT_TRUE(f.solve(rhs));
    ASSERT_TRUE(f.solve_many(std::vector<double>(2 * a.n, 1.0), 2));
    const auto d1 = f.diagnostics();
    EXPECT_TRUE(d1.two_by_two.has_value());  // the L D L^T report
    std::ranges::copy(unsym.values, f.values().begin());
    ASSERT_EQ(*f.refactor(supernodal_settings()), AutoBackend::Lu);
    ASSERT_TRUE(f.solve(rhs));
    const auto d2 = f.diagnostics();
    EXPECT_FALSE(d2.two_by_two.has_value());  // now the LU report
    EXPECT_EQ(d2.n, a.n);
    EXPECT_EQ(d2.solves.calls, 3u);
    EXPECT_EQ(d2.solves.rhs, 4u);
    // The backends' own counters take no part.
    EXPECT_EQ(f.lu()->diagnostics().solves.calls, 0u);
}

TEST(AutoSolver, MemoryPlanFollowsTheAnalysis) {
    const auto a = grid(5);
    auto unsym = a;
    break_symmetry(unsym);
    const AutoSettings klu_route = [] {
        AutoSettings s;
        s.supernodal_flops_per_entry = std::numeric_limits<double>::infinity();
        return s;
    }();
    const auto s = supernodal_settings();

    // KLU route: the KLU analysis's plan.
    auto k = AutoSymbolic::analyze<double>(*sparse::CscLayout::of(a), a.values, klu_route);
    ASSERT_TRUE(k);
    EXPECT_EQ((*k)->memory_plan<double>(klu_route, 2),
              (*k)->routing()->klu().memory_plan<double>(klu_route.klu, 2));

    // Lazy supernodal route: L D L^T alone, then combined once a value set needed LU.
    auto sym = unrouted(a);
    auto f = AutoSolver<std::complex<double>>::over(sym);
    for (std::size_t p = 0; p < a.nnz(); ++p) f.values()[p] = a.values[p];
    ASSERT_EQ(*f.refactor(s), AutoBackend::Ldlt);
    const auto& ldlt = sym->routing()->ldlt()->analysis;
    const auto ldlt_plan = ldlt.memory_plan<std::complex<double>>(s.supernodal, 3);
    EXPECT_EQ(sym->memory_plan<std::complex<double>>(s, 3), ldlt_plan);
    for (std::size_t p = 0; p < a.nnz(); ++p) f.values()[p] = unsym.values[p];
    ASSERT_EQ(*f.refactor(s), AutoBackend::Lu);
    const auto lu_plan = sym->routing()->lu()->memory_plan<std::complex<double>>(s.supernodal, 3);
    auto combined = sym->memory_plan<std::complex<double>>(s, 3);
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->threads, std::max(ldlt_plan.threads, lu_plan.threads));
    EXPECT_EQ(combined->nrhs, 3u);
    EXPECT_EQ(combined->analysis_bytes, ldlt_plan.analysis_bytes + lu_plan.analysis_bytes);
    EXPECT_EQ(combined->analysis_growth_bytes,
              ldlt_plan.analysis_growth_bytes + lu_plan.analysis_growth_bytes);
    EXPECT_EQ(combined->factor_bytes, ldlt_plan.factor_bytes + lu_plan.factor_bytes);
    EXPECT_EQ(combined->factor_peak_bytes,
              std::max(ldlt_plan.factor_peak_bytes, lu_plan.factor_peak_bytes));
    EXPECT_EQ(combined->solve_bytes, std::max(ldlt_plan.solve_bytes, lu_plan.solve_bytes));
    EXPECT_EQ(combined->kept_bytes, ldlt_plan.kept_bytes + lu_plan.kept_bytes);

    // Supernodal without a candidate: nothing until the LU analysis exists.
    std::vector<Triplet<double>> t{{0, 0, 2.0}, {1, 0, 1.0}, {1, 1, 2.0}, {2, 1, 1.0}, {2, 2, 2.0}};
    const auto lower = testing::compress_triplets(3, std::move(t));
    auto none = AutoSymbolic::create(*sparse::CscLayout::of(lower));
    auto route = (*none)->route(lower, s, false);
    ASSERT_TRUE(route);
    (*none)->offer_route(std::move(*route));
    EXPECT_EQ((*none)->memory_plan<double>(s, 1), std::nullopt);
}

}  // namespace
}  // namespace tovek::numeric::automatic
