/*
 * Checks the solver's settings object as a plain value: its defaults, and what its member
 * functions derive from them. kernel() yields a bounded view for the numeric kernels, ignored_on()
 * lists changed settings that one factorization path does not read, and pinned() returns a copy
 * with a fixed thread count. The tests start from default-built settings, edit a few fields and
 * compare the results exactly, so a changed default or message text fails here. Copies own their
 * lists but share the interrupt flag and the given ordering through shared pointers.
 */
#include "numeric/solver_settings.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovek::numeric {
namespace {

using symbolic::OrderingMethod;
using symbolic::supernode::AmalgamationStrategy;
using Strategy = scaling::ScalingStrategy;

TEST(SolverSettings, DefaultsAreTheDocumentedValues) {
    const SolverSettings s;

    EXPECT_EQ(s.drop_tol, std::nullopt);
    const auto& a = s.amalgamation;
    EXPECT_EQ(a.relax, std::nullopt);
    EXPECT_EQ(a.nemin, 16u);
    EXPECT_EQ(a.relax_min_n, 1024u);
    EXPECT_EQ(a.path_like_fraction, 0.05);
    EXPECT_EQ(a.root_cap_min_n, 1024u);
    EXPECT_EQ(a.root_cap_fraction, 0.05);
    EXPECT_EQ(a.root_cap_max, 2048u);
    EXPECT_EQ(a.strategy, AmalgamationStrategy::Auto);
    EXPECT_EQ(s.pivoting.policy, PivotPolicy{PivotPolicy::Exact});
    EXPECT_EQ(s.pivoting.threshold, 0.1);
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(s.threads, (parallel::Threads{parallel::Threads::Auto, 4}));

    const auto& r = s.race;
    // Order counts: vector equality fails if the same three methods are listed in another
    // sequence.
    EXPECT_EQ(r.race_candidates, (std::vector{OrderingMethod::Amd, OrderingMethod::Amf,
                                              OrderingMethod::Rcm}));
    EXPECT_EQ(r.race_nd_min_n, 10000u);
    EXPECT_EQ(r.race_nd_min_work, 1250000000u);
    EXPECT_EQ(r.race_assumed_workers, 4u);
    EXPECT_EQ(r.race_eager_nd_min_nnz, 2000000u);
    EXPECT_EQ(r.race_ensemble_size, 3u);
    EXPECT_EQ(r.race_ensemble_min_flops, 50000000000u);
    EXPECT_FALSE(r.nd_ensemble);
    EXPECT_EQ(r.amd_dense_alpha, 10.0);
    EXPECT_TRUE(r.amd_aggressive);
    EXPECT_EQ(r.given_ordering, nullptr);
    EXPECT_EQ(r.compress_max_ratio, 0.95);
    EXPECT_EQ(r.nd_seed, 1u);
    EXPECT_EQ(r.nd_two_hop_ratio, 0.85);
    EXPECT_EQ(r.nd_max_imbalance, 0.2);
    EXPECT_EQ(r.nd_move_limit, 1048576u);
    EXPECT_EQ(r.nd_max_overshoot, 4.0);
    EXPECT_EQ(r.nd_parallel_min_vertices, 4096u);
    EXPECT_EQ(r.nd_parallel_min_edges, 200000u);
    EXPECT_EQ(r.nd_init_trials, 7u);
    EXPECT_EQ(r.nd_coarsen_floor, 120u);
    EXPECT_EQ(r.nd_leaf_size, 200u);
    EXPECT_EQ(r.nd_fm_passes, 10u);
    EXPECT_EQ(r.amf_dense_alpha, 10.0);
    EXPECT_EQ(r.ordering, OrderingMethod::Auto);

    EXPECT_EQ(s.scaling, Strategy(Strategy::OnePassInfNorm));
    EXPECT_EQ(s.matching.negligible_diagonal, 1e-10);
    EXPECT_TRUE(s.matching.enabled);

    // Positional initialization follows the declaration order of KernelSettings, so inserting or
    // moving a field there means updating this list as well.
    const dense::KernelSettings expected_kernels{64,  4096, 1000000, 8000000, 100000000, 256, 16, 64,
                                          256, 512,  128,     32,      16,        32,  256, 256,
                                          true};
    EXPECT_EQ(s.kernels, expected_kernels);
    EXPECT_EQ(s.solve, (SolveSettings{128, 512, 32, 16384, 1048576}));
    EXPECT_EQ(s.interrupt, nullptr);
}

TEST(SolverSettings, KernelViewAppliesLowerBoundsAndBorrowsTheFlag) {
    struct Case {
        double threshold, clamped;
        std::uint64_t panel_nb, panel_nb_seen;
    };
    // A threshold of 3.0 comes back as 1.0 and a panel_nb of 5 as 8, whereas 0.5 and 9 lie within
    // the bounds and pass through.
    const Case cases[] = {
        {-0.5, 0.0, 0, 8}, {3.0, 1.0, 5, 8},    {0.5, 0.5, 8, 8},
        {1.0, 1.0, 9, 9},  {-0.0, -0.0, 64, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        SolverSettings s;
        s.pivoting.threshold = c.threshold;
        s.kernels.panel_nb = c.panel_nb;

        const KernelContext k = s.kernel();

        EXPECT_EQ(k.pivot_threshold, c.clamped);
        EXPECT_EQ(k.kernels.panel_nb, c.panel_nb_seen);
    }

    SolverSettings s;
    // NaN is neither below 0 nor above 1, so it comes through the bounds as NaN, and readers of
    // pivot_threshold have to expect it.
    s.pivoting.threshold = std::nan("");
    // Of the six sizes set to zero here, four are raised to 1 and two stay 0. For cmod_tiles zero
    // is a setting of its own, which cmod_tile handles.
    s.kernels.lu_panel_nb = 0;
    s.kernels.cmod_tile_min = 0;
    s.kernels.cmod_tile_max = 0;
    s.kernels.trsm_rows = 0;
    s.kernels.cmod_tiles = 0;
    s.kernels.wide_panel_nb = 0;
    s.interrupt = std::make_shared<std::atomic<bool>>(false);

    const KernelContext k = s.kernel();

    // NaN compares unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(k.pivot_threshold));
    EXPECT_EQ(k.kernels.lu_panel_nb, 1u);
    EXPECT_EQ(k.kernels.cmod_tile_min, 1u);
    EXPECT_EQ(k.kernels.cmod_tile_max, 1u);
    EXPECT_EQ(k.kernels.trsm_rows, 1u);
    EXPECT_EQ(k.kernels.cmod_tiles, 0u);     // copied unchanged
    EXPECT_EQ(k.kernels.wide_panel_nb, 0u);  // no bound
    // The view holds the bare address owned by the shared pointer, so an owner of the flag must
    // outlive the view.
    EXPECT_EQ(k.interrupt, s.interrupt.get());
    EXPECT_EQ(SolverSettings{}.kernel().interrupt, nullptr);
}

// With default settings the second argument of panel_width decides: below 512 the requested width
// stands, from 512 on it is raised to at least 128, so 32 becomes 128 but 200 remains 200.
TEST(KernelSettings, PanelWidthAndUpdateTile) {
    const dense::KernelSettings d;
    EXPECT_EQ(d.panel_width(32, 511), 32u);
    EXPECT_EQ(d.panel_width(32, 512), 128u);
    EXPECT_EQ(d.panel_width(200, 600), 200u);

    struct Case {
        std::uint64_t tiles, min, max, ncol, tile;
    };
    // The tile is ncol divided by tiles, rounded down and held between min and max: 1000 / 16
    // gives 62, 100 / 16 gives 6 and is raised to 32, 10000 / 16 gives 625 and is cut to 256. With
    // zero tiles ncol itself is bounded, so 5000 becomes 4096. When min exceeds max, max wins: 625
    // with bounds 300 and 100 gives 100.
    const Case cases[] = {
        {16, 32, 256, 100, 32},   {16, 32, 256, 1000, 62}, {16, 32, 256, 10000, 256},
        {0, 32, 256, 100, 100},   {0, 1, 4096, 5000, 4096}, {16, 300, 100, 10000, 100},
        {16, 32, 256, 0, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.tiles << " " << c.min << " " << c.max << " " << c.ncol);
        dense::KernelSettings k;
        k.cmod_tiles = c.tiles, k.cmod_tile_min = c.min, k.cmod_tile_max = c.max;
        EXPECT_EQ(k.cmod_tile(c.ncol), c.tile);
    }
}

TEST(SolverSettings, IgnoredOnListsTheKnobsAPathDoesNotUse) {
    struct Case {
        std::string_view name;
        // Lambdas without captures convert to this plain function pointer, so an edit cannot
        // depend on local variables.
        void (*edit)(SolverSettings&);
        std::vector<std::string> ldlt;
        std::vector<std::string> lu;
    };
    // The messages put the setting's name and value in front of this shared ending.
    const std::string threshold = " is ignored by the LDL^T path (Bunch-Kaufman pivots the "
                                  "fully-summed block)";
    const std::string matching = "matching is ignored by the LDL^T path (an LU setting)";
    const std::string scaling = " is ignored by the LU path (it equilibrates rows and columns "
                                "with its own two-sided scaling)";
    // Number formats differ by message: the threshold is written as a plain decimal (1, or 1e-20
    // with all its zeros), while the external scales print as 1.0 and 1e-7.
    const Case cases[] = {
        {"defaults", [](SolverSettings&) {}, {}, {}},
        {"threshold 1", [](SolverSettings& s) { s.pivoting.threshold = 1.0; },
         {"pivoting.threshold = 1" + threshold}, {}},
        {"threshold NaN", [](SolverSettings& s) { s.pivoting.threshold = std::nan(""); },
         {"pivoting.threshold = NaN" + threshold}, {}},
        {"threshold tiny", [](SolverSettings& s) { s.pivoting.threshold = 1e-20; },
         {"pivoting.threshold = 0.00000000000000000001" + threshold}, {}},
        {"threshold half", [](SolverSettings& s) { s.pivoting.threshold = 0.5; },
         {"pivoting.threshold = 0.5" + threshold}, {}},
        {"matching off", [](SolverSettings& s) { s.matching.enabled = false; }, {matching}, {}},
        {"matching ratio", [](SolverSettings& s) { s.matching.negligible_diagonal = 1e-9; },
         {matching}, {}},
        {"matching both", [](SolverSettings& s) {
             // Two changed matching fields still give a single message, and NaN counts as a change
             // from the default.
             s.matching.enabled = false;
             s.matching.negligible_diagonal = std::nan("");
         },
         {matching}, {}},
        {"LU kernel knobs", [](SolverSettings& s) {
             s.kernels.lu_panel_nb = 0;
             s.kernels.trsm_rows = 0;
         },
         {"kernels.lu_panel_nb = 0 is ignored by the LDL^T path (an LU kernel knob)",
          "kernels.trsm_rows = 0 is ignored by the LDL^T path (an LU kernel knob)"},
         {}},
        {"external scaling",
         [](SolverSettings& s) { s.scaling = Strategy::external({1.0, 0.5, 1e-7}); }, {},
         {"scaling = External([1.0, 0.5, 1e-7])" + scaling}},
        {"identity scaling", [](SolverSettings& s) { s.scaling = Strategy::Identity; }, {},
         {"scaling = Identity" + scaling}},
        {"mc64 scaling", [](SolverSettings& s) { s.scaling = Strategy::Mc64Symmetric; }, {},
         {"scaling = Mc64Symmetric" + scaling}},
        {"LDL^T kernel knobs", [](SolverSettings& s) {
             // The message for panel_nb carries its value, the one for the boolean use_gemm_schur
             // does not.
             s.kernels.panel_nb = 0;
             s.kernels.use_gemm_schur = false;
         },
         {},
         {"kernels.panel_nb = 0 is ignored by the LU path (an LDL^T kernel knob)",
          "kernels.use_gemm_schur is ignored by the LU path (an LDL^T kernel knob)"}},
        {"everything in order", [](SolverSettings& s) {
             // Changes settings of both paths at once to fix the order of the messages, since the
             // lists are compared element by element.
             s.pivoting.threshold = 1.0;
             s.matching.enabled = false;
             s.kernels.lu_panel_nb = 0;
             s.kernels.trsm_rows = 0;
             s.scaling = Strategy::InfNorm;
             s.kernels.panel_nb = 0;
             s.kernels.use_gemm_schur = false;
         },
         {"pivoting.threshold = 1" + threshold, matching,
          "kernels.lu_panel_nb = 0 is ignored by the LDL^T path (an LU kernel knob)",
          "kernels.trsm_rows = 0 is ignored by the LDL^T path (an LU kernel knob)"},
         {"scaling = InfNorm" + scaling,
          "kernels.panel_nb = 0 is ignored by the LU path (an LDL^T kernel knob)",
          "kernels.use_gemm_schur is ignored by the LU path (an LDL^T kernel knob)"}},
        {"knobs both paths use", [](SolverSettings& s) {
             // These differ from the defaults too, yet both paths read them, so neither list may
             // mention them.
             s.kernels.cmod_tiles = 0;
             s.threads = parallel::Threads{parallel::Threads::Fixed, 3};
             s.race.ordering = OrderingMethod::Amd;
         },
         {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case keeps one edit from showing up in the next case's messages.
        SolverSettings s;
        c.edit(s);

        // The argument selects the path: false asks for the LDL^T list, true for the LU list.
        EXPECT_EQ(s.ignored_on(false), c.ldlt);
        EXPECT_EQ(s.ignored_on(true), c.lu);
    }
}

TEST(SolverSettings, CopyOwnsItsListsAndSharesFlagAndOrdering) {
    SolverSettings s;
    s.interrupt = std::make_shared<std::atomic<bool>>(false);
    s.race.given_ordering = std::make_shared<const std::vector<std::uint64_t>>(
        std::vector<std::uint64_t>{2, 0, 1});
    s.scaling = Strategy::external({1.0, 2.0});

    SolverSettings copy = s;
    copy.race.race_candidates.push_back(OrderingMethod::MetisND);
    copy.scaling = Strategy::external({3.0});
    // Storing through the copy must be visible in the original, so that one flag can interrupt
    // work running on copied settings.
    copy.interrupt->store(true);

    EXPECT_TRUE(s.interrupt->load());
    // Compares the pointers, not the contents: the copy refers to the same ordering vector.
    EXPECT_EQ(copy.race.given_ordering, s.race.given_ordering);
    EXPECT_EQ(s.race.race_candidates.size(), 3u);
    EXPECT_EQ(s.scaling.scales(), (std::vector{1.0, 2.0}));

    const SolverSettings pinned = s.pinned(6);
    // The flag was true when pinned was made, so reading false afterwards proves that pinned()
    // shares the flag too.
    s.interrupt->store(false);
    EXPECT_FALSE(pinned.interrupt->load());
}

TEST(SolverSettings, PinnedFixesTheCountUnlessAmbient) {
    struct Case {
        parallel::Threads budget, pinned;
    };
    // With a count of 6, Auto, unbounded and even Fixed 0 become Fixed 6. Ambient is left alone,
    // count included.
    const Case cases[] = {
        {{parallel::Threads::Auto, 4}, {parallel::Threads::Fixed, 6}},
        {parallel::Threads::unbounded(), {parallel::Threads::Fixed, 6}},
        {{parallel::Threads::Fixed, 0}, {parallel::Threads::Fixed, 6}},
        {{parallel::Threads::Ambient, 0}, {parallel::Threads::Ambient, 0}},
    };
    for (const auto& c : cases) {
        SolverSettings s;
        s.threads = c.budget;
        // A value other than the default shows that pinned() carries the remaining settings over
        // instead of resetting them.
        s.kernels.panel_nb = 99;

        const SolverSettings p = s.pinned(6);

        EXPECT_EQ(p.threads, c.pinned);
        EXPECT_EQ(p.kernels.panel_nb, 99u);
    }
}

}  // namespace
}  // namespace tovek::numeric
