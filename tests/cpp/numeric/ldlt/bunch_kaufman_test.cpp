/*
 * Factors generated fronts panel by panel, for each scalar type, and holds the result against a
 * separate reference. Each row of the case table becomes a front through `make_front`, which goes
 * unchanged to both `factor_by_panels` and `bk_reference`. Pivot choices must agree exactly, while
 * the factors are judged by rebuilding the front within a tolerance. A second test compares two
 * policies bit by bit on one front.
 */
#include "numeric/ldlt/bunch_kaufman.hpp"

#include <complex>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/bunch_kaufman_fronts.hpp"
#include "support/scalars.hpp"

namespace {

using tovek::Vec;
using tovek::numeric::supernodal::ScratchPool;
using namespace tovek::testing::bk;

template <class T>
class BunchKaufmanFronts : public ::testing::Test {};
TYPED_TEST_SUITE(BunchKaufmanFronts, tovek::testing::Scalars, tovek::testing::ScalarNames);

// `below` rows follow the `ncol` columns, so the front has `ncol + below` rows; `width` is the
// panel width.
struct FrontCase {
    std::string_view name;
    Family family;
    std::size_t ncol;
    std::size_t below;
    std::size_t width;
    std::uint64_t trailing_block;
};

// Blocks 1 and 0 use the same shape and so the same seed, 1000 + 70 + 90 = 1160: both factor the
// same front.
constexpr FrontCase front_cases[] = {
    {"one column, nothing below", Family::Definite, 1, 0, 64, 16},
    {"definite, one narrow panel", Family::Definite, 7, 5, 64, 16},
    {"definite, panels of 16", Family::Definite, 90, 300, 16, 16},
    {"indefinite, no rows below", Family::Indefinite, 40, 0, 8, 16},
    {"indefinite, block 1", Family::Indefinite, 70, 90, 32, 1},
    {"indefinite, block 0 acts as 1", Family::Indefinite, 70, 90, 32, 0},
    {"indefinite, block 5", Family::Indefinite, 100, 133, 64, 5},
    {"indefinite, wide", Family::Indefinite, 300, 2000, 64, 16},
    {"kkt, zero diagonal block", Family::Kkt, 150, 400, 32, 16},
    {"kkt, panels of 128", Family::Kkt, 260, 1000, 128, 16},
};

TYPED_TEST(BunchKaufmanFronts, MatchReferencePivotsAndRebuildTheFront) {
    using T = TypeParam;
    for (const auto& c : front_cases) {
        SCOPED_TRACE(c.name);
        const std::size_t ld = c.ncol + c.below;
        const auto a = make_front<T>(c.family, c.ncol, ld, 1000 + c.ncol + c.below);
        ScratchPool<Vec<T>> pool;
        const PanelRun run{.width = c.width, .trailing_block = c.trailing_block};

        const auto f = factor_by_panels(a, ld, c.ncol, run, pool);
        // The reference gets the panel width but no `trailing_block`, so the block size must not
        // influence a pivot.
        const auto ref = bk_reference(a, ld, c.ncol, c.width, tovek::numeric::ldlt::bk_alpha);

        ASSERT_FALSE(f.error.has_value());
        ASSERT_FALSE(ref.rank_deficient_at.has_value());
        // These are integers and can be compared exactly; rounding may differ between the two,
        // hence the tolerance on the rebuilt front below.
        EXPECT_EQ(f.two_by_two, ref.two_by_two);
        EXPECT_EQ(f.ipiv, ref.ipiv);
        EXPECT_EQ(f.local_perm, ref.local_perm);
        EXPECT_EQ(f.perturbed, 0u);
        EXPECT_LE(rebuild_error(a, f), rebuild_tol<T>());
    }
}

TYPED_TEST(BunchKaufmanFronts, StaticFloorBelowEveryPivotChangesNoBit) {
    using T = TypeParam;
    const std::size_t ncol = 120, ld = 400;
    const auto a = make_front<T>(Family::Kkt, ncol, ld, 77);
    // Shared by both runs, so what the first leaves in the scratch must not reach the bits of the
    // second.
    ScratchPool<Vec<T>> pool;

    const auto exact = factor_by_panels(a, ld, ncol, PanelRun{.width = 32}, pool);
    const auto lifted = factor_by_panels(
        a, ld, ncol, PanelRun{.width = 32, .static_pivoting = true, .floor = 1e-300}, pool);

    ASSERT_FALSE(exact.error.has_value());
    ASSERT_FALSE(lifted.error.has_value());
    EXPECT_EQ(lifted.perturbed, 0u);
    // Comparing bytes is stricter than `==`, which takes 0.0 and -0.0 for equal.
    EXPECT_EQ(std::memcmp(exact.front.data(), lifted.front.data(), sizeof(T) * ld * ncol), 0);
}

}  // namespace
