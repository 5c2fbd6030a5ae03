/*
 * Checks the column division of a whole front, and the pivot counts and scratch prediction that go
 * with it. `divide` runs `ll_cdiv_panels` on a copy of a front and repacks D, the flags and the
 * row order so that `rebuild_error` and the reference can judge them. `KernelSettings` steers the
 * path through the kernel, with look-ahead, parallel products or the scalar update, and the pivots
 * must not depend on it. The remaining tests call the kernel or the counting functions directly,
 * on small hand-made data or to see buffers and flags that `divide` hides.
 */
#include "numeric/ldlt/cdiv.hpp"
#include "numeric/ldlt/node_scratch.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/runner.hpp"
#include "support/bunch_kaufman_fronts.hpp"
#include "support/scalars.hpp"

namespace {

using tovek::numeric::ldlt::BkPools;
using tovek::numeric::ldlt::BkScratch;
using tovek::numeric::ldlt::count_inertia;
using tovek::numeric::ldlt::Inertia;
using tovek::numeric::ldlt::ll_cdiv_panels;
using tovek::dense::KernelSettings;
using namespace tovek::testing::bk;

// As a threshold this is out of reach for the cost of a panel, which turns the look-ahead off.
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// A front factored by the column division, in the shape the panel-by-panel helpers read.
template <class T>
Factored<T> divide(const std::vector<T>& a, std::size_t nrow, std::size_t ncol,
                   const KernelSettings& ks, BkScratch<T>* keep = nullptr,
                   std::optional<double> floor = std::nullopt) {
    // `ipiv` isn't filled, so tests compare `two_by_two` and `local_perm`. On failure only the
    // error, the shape and the front are set, and `*keep` is left alone.
    Factored<T> f;
    f.ld = nrow;
    f.ncol = ncol;
    f.front = a;
    const tovek::real_t<T> nan = std::numeric_limits<tovek::real_t<T>>::quiet_NaN();
    // NaN above the diagonal exposes a kernel that reads there: the value would spread into the
    // factors and fail the rebuild check.
    for (std::size_t j = 0; j < ncol; ++j)
        for (std::size_t i = 0; i < j; ++i) f.front[j * nrow + i] = T(nan);
    BkPools<T> pools;
    BkScratch<T> s;
    const auto r = ll_cdiv_panels<T>(f.front, nrow, ncol, floor, ks, s, pools);
    if (!r) {
        f.error = r.error();
        return f;
    }
    f.perturbed = *r;
    f.diag.assign(s.diag.begin(), s.diag.end());
    f.offdiag.assign(s.offdiag.begin(), s.offdiag.end());
    f.two_by_two.assign(s.two_by_two.begin(), s.two_by_two.end());
    f.local_perm.assign(s.local_perm.begin(), s.local_perm.end());
    // Has to come last, since the copies above still read `s`.
    if (keep) *keep = std::move(s);
    return f;
}

template <class T>
class ColumnDivision : public ::testing::Test {};
TYPED_TEST_SUITE(ColumnDivision, tovek::testing::Scalars, tovek::testing::ScalarNames);

TYPED_TEST(ColumnDivision, MatchesTheReferenceWithAndWithoutLookAhead) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        Family family;
        std::size_t ncol, nrow;
    };
    const Case cases[] = {
        {"one column", Family::Definite, 1, 1},
        {"one panel", Family::Indefinite, 60, 90},
        {"no rows below the diagonal block", Family::Indefinite, 150, 150},
        {"kkt, five panels", Family::Kkt, 300, 700},
    };
    KernelSettings plain;
    plain.use_gemm_schur = false;
    KernelSettings ahead;  // look ahead at every panel followed by more than one
    ahead.par_cdiv = 1;
    KernelSettings never_ahead;
    never_ahead.par_cdiv = never;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = make_front<T>(c.family, c.ncol, c.nrow, 50 + c.ncol);
        // The width 64 must be the division's own panel width, as the reference is compared
        // decision by decision.
        const auto ref = bk_reference(a, c.nrow, c.ncol, 64, tovek::numeric::ldlt::bk_alpha);

        // All three settings are held to one reference, so neither the look-ahead nor the choice
        // of update may change a pivot.
        for (const auto* ks : {&plain, &ahead, &never_ahead}) {
            const auto f = divide(a, c.nrow, c.ncol, *ks);

            ASSERT_FALSE(f.error.has_value());
            EXPECT_EQ(f.two_by_two, ref.two_by_two);
            EXPECT_EQ(f.local_perm, ref.local_perm);
            EXPECT_LE(rebuild_error(a, f), rebuild_tol<T>());
        }
    }
}

TEST(ColumnDivision, NodeOf200By2000LooksAheadOnItsFirstPanel) {
    // 200·200·2000 < fork_min_flops keeps products and row chunks serial, yet the first panel
    // looks ahead: 64·1936·72 >= par_cdiv.
    const std::size_t ncol = 200, nrow = 2000;
    const auto a = make_front<double>(Family::Indefinite, ncol, nrow, 9);
    BkScratch<double> s;

    const auto f = divide(a, nrow, ncol, KernelSettings{}, &s);

    ASSERT_FALSE(f.error.has_value());
    // Two panels of 64 leave 200 − 128 = 72 columns, hence 72² = 5184 entries. The product in the
    // comment above is 8,921,088. At the second panel it would be only 64·1872·8 = 958,464.
    EXPECT_EQ(s.ahead_update.size(), (ncol - 128) * (ncol - 128));  // its diagonal square
    EXPECT_LE(rebuild_error(a, f), 1e-12);

    KernelSettings scalar_update;  // the scalar update never looks ahead
    scalar_update.use_gemm_schur = false;
    BkScratch<double> plain;
    const auto g = divide(a, nrow, ncol, scalar_update, &plain);
    ASSERT_FALSE(g.error.has_value());
    EXPECT_EQ(plain.ahead_update.size(), 0u);
    // The two updates round differently, so pivots are compared here and not bits.
    EXPECT_EQ(g.two_by_two, f.two_by_two);
}

TYPED_TEST(ColumnDivision, FrontsAreBitIdenticalOnOneTwoAndEightWorkers) {
    using T = TypeParam;
    KernelSettings low;  // every gate forced: row chunks, parallel products, look-ahead
    low.par_cdiv = 1;
    low.fork_min_flops = 1;
    low.par_gemm = 1;
    const KernelSettings defaults;
    // The second shape leaves thousands of rows below each panel: their copy runs in pieces.
    for (const auto& [ncol, nrow] : {std::pair<std::size_t, std::size_t>{260, 900}, {130, 2300}}) {
        SCOPED_TRACE(nrow);
        const auto a = make_front<T>(Family::Indefinite, ncol, nrow, 21);
        for (const KernelSettings* ks : std::array<const KernelSettings*, 2>{&low, &defaults}) {
            // Reset for each setting: the one-worker front is the model for two and eight workers,
            // but the two settings aren't compared with each other.
            std::vector<T> first;
            for (std::size_t workers : {1, 2, 8}) {
                SCOPED_TRACE(workers);
                const auto f = tovek::parallel::in_scoped_pool(
                    workers, 0, [&] { return divide(a, nrow, ncol, *ks); });

                ASSERT_FALSE(f.error.has_value());
                // The front can still hold the NaNs `divide` puts above the diagonal; `==` would
                // reject them, a byte comparison doesn't.
                if (first.empty()) first = f.front;
                else
                    EXPECT_EQ(
                        std::memcmp(first.data(), f.front.data(), sizeof(T) * first.size()), 0);
            }
        }
    }
}

TEST(ColumnDivision, FailureOfALookAheadStepIsReported) {
    // Column 70 (in the second panel, factored by a look-ahead) is zero within its panel.
    const std::size_t ncol = 200, nrow = 300;
    auto a = make_front<double>(Family::Definite, ncol, nrow, 4);
    // Clears row and column 70 inside the square only. Earlier pivots then have multiplier 0 in
    // row 70, so their updates leave the column at zero until its turn. The entries in rows 200 to
    // 299 remain but can't serve as pivots.
    for (std::size_t i = 0; i < ncol; ++i) a[70 * nrow + i] = a[i * nrow + 70] = 0.0;
    KernelSettings ahead;
    ahead.par_cdiv = 1;

    const auto f = divide(a, nrow, ncol, ahead);
    const auto lifted = divide<double>(a, nrow, ncol, ahead, nullptr, 1.0);

    ASSERT_TRUE(f.error.has_value());
    EXPECT_EQ(f.error->kind(), tovek::ErrorKind::RankDeficient);
    ASSERT_FALSE(lifted.error.has_value());
    // Only column 70 falls under the floor of 1, so the same front passes with a single lift.
    EXPECT_EQ(lifted.perturbed, 1u);
}

// `Inertia` lists positive, negative and zero. A block takes two columns: the flag of its second
// column is 0, yet that column must not be counted as a 1x1 pivot.
TEST(Inertia, CountsPivotsAndBlocksBySylvestersLaw) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string_view name;
        std::vector<double> diag, offdiag;
        std::vector<std::uint8_t> two;
        Inertia want;
    };
    // For {-2, -3} with 1 beside them, det = 6 − 1 = 5 and the trace is −5: two negative. A zero
    // or NaN determinant gives one zero and one more by the trace, positive if it is >= 0. With a
    // NaN on the diagonal the trace is NaN too, fails that test and counts as negative.
    const Case cases[] = {
        {"1x1: positive, negative, -0, NaN", {2, -1, -0.0, nan}, {0, 0, 0, 0}, {0, 0, 0, 0},
         {1, 1, 2}},
        {"det < 0", {1, 1}, {2, 0}, {1, 0}, {1, 1, 0}},
        {"det > 0, trace < 0", {-2, -3}, {1, 0}, {1, 0}, {0, 2, 0}},
        {"det > 0, trace > 0", {2, 3}, {1, 0}, {1, 0}, {2, 0, 0}},
        {"det < 0 again: [[1, 0], [0, -1]]", {1, -1}, {0, 0}, {1, 0}, {1, 1, 0}},
        {"det 0, trace 0 counts positive", {0, 0}, {0, 0}, {1, 0}, {1, 0, 1}},
        {"det 0 with trace >= 0", {1, 1}, {1, 0}, {1, 0}, {1, 0, 1}},
        {"det NaN, trace < 0", {nan, -1}, {1, 0}, {1, 0}, {0, 1, 1}},
        {"no columns", {}, {}, {}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_inertia<double>(c.diag, c.offdiag, c.two), c.want);
    }
}

TEST(Inertia, JudgesComplexBlocksByTheirRealParts) {
    using C = std::complex<double>;
    // [[0, i], [i, 0]]: det = −i² = 1 > 0, trace 0 >= 0: two positive (a conjugating
    // determinant would give −1 and one of each).
    const std::vector<C> diag = {C(0, 0), C(0, 0)}, offdiag = {C(0, 1), C(0, 0)};
    const std::vector<std::uint8_t> two = {1, 0};

    EXPECT_EQ(count_inertia<C>(diag, offdiag, two), (Inertia{2, 0, 0}));
    // Only the real part decides for a 1x1 pivot: −0.0 + 5i counts as zero.
    EXPECT_EQ(count_inertia<C>(std::vector<C>{C(-0.0, 5)}, std::vector<C>{C()},
                               std::vector<std::uint8_t>{0}),
              (Inertia{0, 0, 1}));
}

}  // namespace

namespace {

TEST(ColumnDivisionScratch, PredictionMatchesTheCapacitiesTheKernelsReach) {
    // The prediction counts every buffer the division grows except the O(nrow + ncol) row order,
    // D and flags; the trailing rows' scratch is counted as nrow·(b + 1) entries, which bounds
    // the (b + 1)·(nrow − k1) the first panel's rows below reach (b = min(trailing_block, w)).
    struct Case {
        std::size_t ncol, nrow;
        std::uint64_t par_cdiv;
    };
    const Case cases[] = {{1, 1, 8000000}, {40, 90, 8000000}, {200, 2000, 8000000},
                          {300, 700, 1}, {300, 700, std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ncol << " x " << c.nrow);
        KernelSettings ks;
        ks.par_cdiv = c.par_cdiv;
        const auto a = make_front<double>(Family::Indefinite, c.ncol, c.nrow, 3);
        std::vector<double> front = a;
        BkPools<double> pools;
        BkScratch<double> s;

        ASSERT_TRUE(ll_cdiv_panels<double>(front, c.nrow, c.ncol, std::nullopt, ks, s, pools));

        using tovek::numeric::supernodal::scratch_bytes;
        // Repeats the kernel's first panel, the widest one with the most rows below it: 64
        // columns, or all of them in a smaller front.
        const std::size_t w = std::min<std::size_t>(c.ncol, 64);
        const std::size_t below = c.nrow - w;
        const std::size_t trailing = below == 0 ? 0 : (std::min<std::size_t>(16, w) + 1) * below;
        // The row order, D and the flags are taken out because the prediction omits them. The
        // trailing rows' scratch is borrowed from `pools`, not held in `s`, so its size is added
        // by formula.
        const std::size_t reached = scratch_bytes(s) - scratch_bytes(s.local_perm) -
                                    scratch_bytes(s.diag) - scratch_bytes(s.offdiag) -
                                    scratch_bytes(s.two_by_two) + 8 * trailing;
        const auto predicted = tovek::numeric::ldlt::ll_cdiv_scratch<double>(c.ncol, c.nrow, ks);
        std::printf("ncol %zu nrow %zu: predicted %llu bytes, reached %zu\n", c.ncol, c.nrow,
                    static_cast<unsigned long long>(predicted.bytes), reached);

        // The gap must be exactly the known surplus, 17 entries per row of the front against those
        // reached. For 200 x 2000 that is 8·(34000 − 17·1936) = 8704 bytes; for 1 x 1, with no
        // rows below, 8·17 = 136.
        EXPECT_EQ(predicted.bytes - reached, 8 * (c.nrow * 17 - trailing));
    }
}

TEST(ColumnDivisionScratch, FlagIsPolledBeforeEveryPanel) {
    // Set: nothing is factored. Clear: the same bits as without a flag.
    const std::size_t ncol = 300, nrow = 700;
    const auto a = make_front<double>(Family::Indefinite, ncol, nrow, 3);
    const KernelSettings ks;
    BkPools<double> pools;
    BkScratch<double> s;
    std::atomic<bool> flag{true};
    // Three copies of one front, factored directly: the NaNs that `divide` writes would make the
    // `==` on `stopped` fail.
    std::vector<double> stopped = a, plain = a, polled = a;

    const auto r = ll_cdiv_panels<double>(stopped, nrow, ncol, std::nullopt, ks, s, pools, &flag);
    // Cleared only after the stopped run, so that the third run polls the flag and carries on.
    flag = false;
    ASSERT_TRUE(ll_cdiv_panels<double>(plain, nrow, ncol, std::nullopt, ks, s, pools));
    ASSERT_TRUE(ll_cdiv_panels<double>(polled, nrow, ncol, std::nullopt, ks, s, pools, &flag));

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tovek::ErrorKind::Interrupted);
    EXPECT_EQ(stopped, a);
    EXPECT_EQ(std::memcmp(plain.data(), polled.data(), sizeof(double) * plain.size()), 0);
}

}  // namespace

// A front whose every pivot has multipliers far past the bound, so that each is counted once:
// the count over pieces on a pool must neither split a 2x2 block at a piece's edge nor count
// its second column as a pivot of its own. Blocks straddle the first pieces' edges.
TEST(RestrictedPivots, CountedOnceEachOnAnyWorkerCount) {
    constexpr std::size_t ncol = 300, below = 2000, nrow = ncol + below;
    // Multipliers of 1e6 against the bound 0.6404 passed below make every pivot count.
    std::vector<double> front(nrow * ncol, 1e6);
    std::vector<double> diag(ncol, 1.0), offdiag(ncol, 0.0);
    std::vector<std::uint8_t> two_by_two(ncol, 0);
    std::size_t blocks = 0;
    // The pieces end after columns 130 and 261, so two blocks cover 130 with 131 and 261 with 262.
    // The other two sit at the very start and end of the front.
    for (std::size_t first : {0, 130, 261, 298}) {  // pieces of 2^18 / 2000 = 131 columns
        two_by_two[first] = 1;
        offdiag[first] = 0.5;
        ++blocks;
    }
    for (std::size_t workers : {1, 4}) {
        SCOPED_TRACE(workers);
        const std::size_t count = tovek::parallel::in_scoped_pool(workers, 0, [&] {
            return tovek::numeric::ldlt::count_restricted<double>(front, nrow, diag, offdiag,
                                                                  two_by_two, 0.6404);
        });
        // Each block turns two columns into one pivot: 300 − 4 = 296.
        EXPECT_EQ(count, ncol - blocks);
    }
}
