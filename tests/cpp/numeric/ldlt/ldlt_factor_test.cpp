// split: real, complex
// The left-looking L D L^T driver: factors rebuild P^T S A S P = L D L^T with the right inertia
// on SPD, saddle-point, shifted and complex-shifted matrices; factors are bit-identical for
// any worker count and on recycled storage; the entry checks and the pivot policies.

#include "numeric/ldlt/ldlt_factor.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/ldlt/ldlt_symbolic.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "parallel/pool.hpp"
#include "support/ldlt_check.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::ldlt {
namespace {

using testing::ldlt::Entry;
using testing::ldlt::lower_of;
using testing::ldlt::rebuild_error;
using testing::ldlt::structure_fault;

template <class T>
double rebuild_tol() {
    // The bound follows the underlying real type, so a complex scalar gets the tolerance of its
    // components.
    return std::is_same_v<real_t<T>, float> ? 1e-5 : 1e-12;
}

/// Analysis and factor of `a` with the given settings (new pools).
template <Scalar T>
Result<LdltNumeric<T>> factor_of(const sparse::CscMatrix<T>& a, const SolverSettings& s,
                                 std::optional<std::span<const double>> scale = std::nullopt) {
    auto sym = LdltSymbolic::analyze(a, s);
    // A failed analysis is handed on as the result, so callers see one error path for both stages.
    if (!sym) return fail(sym.error());
    BkPools<T> pools;
    return factor_numeric<T>(sym->analysis(), a, scale, s, std::nullopt, pools);
}

/// Gates low enough that every route of the node job runs on small matrices: scalar and
/// product spans, parallel product blocks, column tiles, panel look-ahead.
SolverSettings low_gates(std::uint64_t workers) {
    // The same settings go to the analysis and to the factorization. `nemin` acts on the
    // supernodes the analysis forms, the kernel gates on how their numeric work is split.
    SolverSettings s;
    s.threads = {parallel::Threads::Fixed, workers};
    s.kernels.scalar_gate = 0;
    s.kernels.par_gemm = 1;
    s.kernels.fork_min_flops = 1;
    s.kernels.par_cdiv = 1;
    s.kernels.cmod_tiles = 4;
    s.kernels.cmod_tile_min = 1;
    s.kernels.cmod_tile_max = 2;
    s.kernels.schur_tile = 3;
    s.amalgamation.nemin = 24;
    return s;
}

/// The factor of `a` on 2 and 8 workers equals the one-worker factor bit for bit (values,
/// rows, pivots and their order), and the one-worker factor rebuilds `a`.
template <Scalar T, class Settings>
void expect_one_worker_bits_on_two_and_eight(const sparse::CscMatrix<T>& a, Settings settings) {
    // One analysis serves all runs, so a difference can only come from the numeric phase.
    // `settings` is a callable that maps a worker count to the full settings.
    auto sym = LdltSymbolic::analyze(a, settings(1));
    ASSERT_TRUE(sym);
    BkPools<T> pools;
    auto ref =
        factor_numeric<T>(sym->analysis(), a, std::nullopt, settings(1), std::nullopt, pools);
    ASSERT_TRUE(ref);
    EXPECT_LT(rebuild_error<T>(*ref, a), rebuild_tol<T>());

    // The pools are those of the reference run, so these runs also start with whatever workspaces
    // it left behind.
    for (std::uint64_t w : {2u, 8u}) {
        SCOPED_TRACE(w);
        auto f =
            factor_numeric<T>(sym->analysis(), a, std::nullopt, settings(w), std::nullopt, pools);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->factor.values, ref->factor.values);
        EXPECT_EQ(f->factor.rows, ref->factor.rows);
        EXPECT_EQ(f->pivots.diag, ref->pivots.diag);
        EXPECT_EQ(f->pivots.offdiag, ref->pivots.offdiag);
        EXPECT_EQ(f->pivots.two_by_two, ref->pivots.two_by_two);
        EXPECT_EQ(f->pivots.perm, ref->pivots.perm);
    }
}

template <class T>
class LdltFactorTest : public ::testing::Test {};
TYPED_TEST_SUITE(LdltFactorTest, testing::Scalars, testing::ScalarNames);

// Each matrix is factored with the default settings and again with the low gates on three workers,
// so serial and split routes face the same checks.
TYPED_TEST(LdltFactorTest, RebuildsTheMatrixWithItsInertia) {
    using T = TypeParam;
    struct Case {
        std::string_view name;
        sparse::CscMatrix<T> a;
        // Empty for complex scalars: a complex symmetric matrix has no inertia in general, as its
        // pivots need not be real.
        std::optional<std::array<std::uint64_t, 3>> inertia;  // real scalars only
    };
    const double shift = 1.3;
    std::vector<Case> cases;
    cases.push_back({"random SPD", testing::ldlt::random_spd<T>(120, 0.06, 1), {}});
    cases.push_back({"random SPD, larger", testing::ldlt::random_spd<T>(400, 0.01, 2), {}});
    cases.push_back({"regularized KKT", testing::ldlt::kkt<T>(90, 40, 1e-3, 3), {}});
    cases.push_back(
        {"shifted Laplacian", testing::ldlt::shifted_laplacian<T>(13, 11, T(shift)), {}});
    if constexpr (is_complex_v<T>)
        cases.push_back({"Laplacian with a complex shift",
                         testing::ldlt::shifted_laplacian<T>(12, 10, T(0.7, 0.2)), {}});
    if constexpr (!is_complex_v<T>) {
        // The indices follow the order of the `push_back` calls above, so inserting a case in
        // front of these would attach an inertia to the wrong matrix.
        cases[0].inertia = {{120, 0, 0}};
        cases[1].inertia = {{400, 0, 0}};
        cases[2].inertia = {{90, 40, 0}};
        // Subtracting the shift turns each Laplacian eigenvalue below 1.3 negative, and the
        // congruence with D keeps the signs. The grid has 13·11 = 143 unknowns, so the rest are
        // positive.
        const std::uint64_t below = testing::ldlt::laplacian_below(13, 11, shift);
        cases[3].inertia = {{143 - below, below, 0}};
    }
    for (const SolverSettings& s : {SolverSettings{}, low_gates(3)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);

            auto f = factor_of<T>(c.a, s);

            ASSERT_TRUE(f) << f.error().display();
            EXPECT_LT(rebuild_error<T>(*f, c.a), rebuild_tol<T>());
            EXPECT_EQ(structure_fault<T>(*f), "");
            if (c.inertia) {
                EXPECT_EQ(f->pivots.n_pos, (*c.inertia)[0]);
                EXPECT_EQ(f->pivots.n_neg, (*c.inertia)[1]);
                EXPECT_EQ(f->pivots.n_zero, (*c.inertia)[2]);
            }
            // These matrices are nonsingular, so pivoting alone must suffice and no pivot may be
            // lifted.
            EXPECT_EQ(f->pivots.n_perturbed, 0u);
        }
    }
}

TYPED_TEST(LdltFactorTest, RebuildsTheScaledMatrix) {
    using T = TypeParam;
    const auto a = testing::ldlt::kkt<T>(60, 25, 1e-2, 9);
    std::vector<double> s(a.n);
    // The factors run from 0.5 to 0.66 with period 17, so neighbouring rows are scaled differently
    // and a scale applied to the wrong index changes the result.
    for (std::size_t i = 0; i < a.n; ++i) s[i] = 0.5 + 0.01 * static_cast<double>(i % 17);

    auto f = factor_of<T>(a, SolverSettings{}, std::span<const double>(s));

    ASSERT_TRUE(f);
    EXPECT_LT(rebuild_error<T>(*f, a, std::span<const double>(s)), rebuild_tol<T>());
}

// Pivoting may reorder columns inside a supernode but must not carry one across its border,
// because the column ranges of the analysis would no longer describe the factor.
TYPED_TEST(LdltFactorTest, PositionsOfASupernodeHoldItsOwnRows) {
    using T = TypeParam;
    const auto a = testing::ldlt::kkt<T>(70, 30, 1e-3, 4);
    const SolverSettings s;
    auto sym = LdltSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    BkPools<T> pools;

    auto f = factor_numeric<T>(sym->analysis(), a, std::nullopt, s, std::nullopt, pools);

    ASSERT_TRUE(f);
    const auto& sf = sym->analysis().body()->symbolic;
    // `k` is the first pivot position of the current supernode and advances by its column count,
    // so the ranges compared are consecutive.
    std::size_t k = 0;
    for (const auto& sn : sf.supernodes) {
        std::vector<std::uint64_t> want(sf.perm.begin() + sn.first,
                                        sf.perm.begin() + sn.first + sn.ncols);
        std::vector<std::uint64_t> got(f->pivots.perm.begin() + k,
                                       f->pivots.perm.begin() + k + sn.ncols);
        // Both sides are sorted because the order within the supernode is the pivoting's choice.
        // Only the set of original indices is fixed.
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        k += sn.ncols;
    }
}

TYPED_TEST(LdltFactorTest, IsBitIdenticalOnAnyWorkerCountAndOnRecycledStorage) {
    using T = TypeParam;
    const auto a = testing::ldlt::kkt<T>(160, 70, 1e-3, 5);
    auto sym = LdltSymbolic::analyze(a, low_gates(1));
    ASSERT_TRUE(sym);
    BkPools<T> pools;
    auto ref = factor_numeric<T>(sym->analysis(), a, std::nullopt, low_gates(1), std::nullopt,
                                 pools);
    ASSERT_TRUE(ref);

    // The closing 1 repeats the reference configuration after eight workers have used the pools,
    // which exposes state left behind in them.
    for (std::uint64_t w : {2u, 8u, 1u}) {
        SCOPED_TRACE(w);
        auto f = factor_numeric<T>(sym->analysis(), a, std::nullopt, low_gates(w), std::nullopt,
                                   pools);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->factor.values, ref->factor.values);
        EXPECT_EQ(f->factor.rows, ref->factor.rows);
        EXPECT_EQ(f->factor.col_ptr, ref->factor.col_ptr);
        EXPECT_EQ(f->pivots.diag, ref->pivots.diag);
        EXPECT_EQ(f->pivots.offdiag, ref->pivots.offdiag);
        EXPECT_EQ(f->pivots.two_by_two, ref->pivots.two_by_two);
        EXPECT_EQ(f->pivots.perm, ref->pivots.perm);
        EXPECT_EQ(f->pivots.parents, ref->pivots.parents);
        EXPECT_EQ(f->stored_zeros, ref->stored_zeros);

        // The same values on the previous factor's buffers, grown first so the capacity shows.
        supernodal::PanelStorage<T> storage{std::move(f->factor.values), std::move(f->factor.rows)};
        // The extra 1000 slots make the capacity larger than the factor needs, so a freshly
        // allocated buffer would be unlikely to reach it. The buffers still hold the old factor,
        // and an update added onto stale values would alter the result.
        storage.values.reserve(storage.values.size() + 1000);
        // Read before the move, which leaves `storage` without its buffers.
        const std::size_t cap_v = storage.values.capacity(), cap_r = storage.rows.capacity();
        auto g = factor_numeric<T>(sym->analysis(), a, std::nullopt, low_gates(w),
                                   std::move(storage), pools);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->factor.values, ref->factor.values);
        EXPECT_EQ(g->factor.rows, ref->factor.rows);
        EXPECT_EQ(g->pivots.diag, ref->pivots.diag);
        // Together with the equal values above, this shows that the handed-in buffers were kept
        // and fully rewritten.
        EXPECT_GE(g->factor.values.capacity(), cap_v);
        EXPECT_GE(g->factor.rows.capacity(), cap_r);
    }
}

TYPED_TEST(LdltFactorTest, TopOfTreeGridKeepsItsBitsOnAnyWorkerCount) {
    // The plan is never parallel; the supernodes at the top of the tree take the grid from
    // par_gemm alone.
    using T = TypeParam;
    const auto a = testing::ldlt::kkt<T>(160, 70, 1e-3, 5);
    const auto settings = [](std::uint64_t workers) {
        SolverSettings s;
        s.threads = {parallel::Threads::Fixed, workers};
        s.kernels.par_gemm = 1;
        // No amount of work reaches this threshold, which rules out forking by operation count.
        s.kernels.fork_min_flops = std::numeric_limits<std::uint64_t>::max();
        s.kernels.cmod_tile_min = 2;
        s.amalgamation.nemin = 24;
        return s;
    };
    expect_one_worker_bits_on_two_and_eight(a, settings);
}

// The 7-point Laplacian of a k × k × k grid minus shift·I, lower triangle.
template <class T>
sparse::CscMatrix<T> grid_lower(std::uint64_t k, double shift) {
    std::vector<Entry<T>> e;
    // z varies fastest. With k = 18 the strides in x, y and z are 324, 18 and 1, so a neighbour
    // with a larger coordinate has a larger index.
    const auto id = [k](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        return (x * k + y) * k + z;
    };
    for (std::uint64_t x = 0; x < k; ++x)
        for (std::uint64_t y = 0; y < k; ++y)
            for (std::uint64_t z = 0; z < k; ++z) {
                const std::uint64_t i = id(x, y, z);
                e.push_back({i, i, T(real_t<T>(6.0 - shift))});
                // Each edge is entered once, from its lower-numbered end. The neighbour is the row
                // and `i` the column, which puts the entry below the diagonal.
                if (x + 1 < k) e.push_back({id(x + 1, y, z), i, T(real_t<T>(-1))});
                if (y + 1 < k) e.push_back({id(x, y + 1, z), i, T(real_t<T>(-1))});
                if (z + 1 < k) e.push_back({id(x, y, z + 1), i, T(real_t<T>(-1))});
            }
    return lower_of<T>(k * k * k, e);
}

TYPED_TEST(LdltFactorTest, UpdatesAheadOfTopFrontsKeepTheBitsOnAnyWorkerCount) {
    // A forest walked in parallel, indefinite: with par_gemm at 1 every top-of-tree front takes
    // the grid and stages ahead of its node job from 64 multiply-adds on, so on more than one
    // worker the top fronts receive most of their updates before their last children finish.
    using T = TypeParam;
    // 18³ = 5832 unknowns with 5 on the diagonal. The smallest Laplacian eigenvalue is 6 −
    // 6·cos(π/19) ≈ 0.08, so a shift of 1 makes the matrix indefinite.
    const auto a = grid_lower<T>(18, 1.0);
    const auto settings = [](std::uint64_t workers) {
        SolverSettings s;
        s.threads = {parallel::Threads::Fixed, workers};
        s.kernels.par_gemm = 1;
        return s;
    };
    expect_one_worker_bits_on_two_and_eight(a, settings);
    const auto f = factor_of(a, settings(1));
    ASSERT_TRUE(f);
    // Confirms that the comparison above ran on an indefinite matrix, where pivoting has real
    // choices to make.
    EXPECT_GT(f->pivots.n_neg, 0u);
}

TYPED_TEST(LdltFactorTest, ZeroRowFailsExactAndIsLiftedUnderForceAccept) {
    using T = TypeParam;
    // Row and column 2 hold only a stored zero on the diagonal: no interchange avoids it.
    const auto a = lower_of<T>(4, {{0, 0, T(4)}, {1, 0, T(1)}, {1, 1, T(3)}, {2, 2, T(0)},
                                   {3, 1, T(1)}, {3, 3, T(5)}});
    SolverSettings exact;
    SolverSettings force;
    // The 0.0 is not the floor under this policy. By the rule checked in
    // `PivotFloorFollowsThePolicy`, values of largest magnitude 5 give 5·2^-52.
    force.pivoting.policy = {PivotPolicy::ForceAccept, 0.0};

    auto e = factor_of<T>(a, exact);
    auto f = factor_of<T>(a, force);

    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::RankDeficient);
    ASSERT_TRUE(f) << f.error().display();
    // A lower bound suffices: the zero column must be lifted, and the test leaves open whether
    // another pivot is.
    EXPECT_GE(f->pivots.n_perturbed, 1u);
}

TYPED_TEST(LdltFactorTest, DropToleranceClearsAreCountedAsStoredZeros) {
    using T = TypeParam;
    const auto a = testing::ldlt::random_spd<T>(80, 0.08, 6);
    SolverSettings plain, drop;
    drop.drop_tol = 0.3;

    auto p = factor_of<T>(a, plain);
    auto d = factor_of<T>(a, drop);

    ASSERT_TRUE(p && d);
    // The zeros are recounted from the stored panels, independently of the counter the
    // factorization reports.
    std::uint64_t zeros = 0, below = 0;
    const auto& pf = d->factor;
    for (std::size_t k = 0; k + 1 < pf.col_ptr.size(); ++k) {
        const std::size_t nc = pf.col_ptr[k + 1] - pf.col_ptr[k];
        // A panel column holds the supernode's own rows followed by the rows below. With 3 columns
        // and 2 rows below, `ld` is 5 and the loops visit 4 + 3 + 2 = 9 entries.
        const std::size_t ld = nc + pf.row_off[k + 1] - pf.row_off[k];
        for (std::size_t c = 0; c < nc; ++c)
            for (std::size_t r = c + 1; r < ld; ++r) {
                // Starting at c + 1 leaves out the diagonal and the upper part of the block, which
                // are not entries of L to be counted.
                ++below;
                zeros += pf.values[pf.val_off[k] + c * ld + r] == T{};
            }
    }
    EXPECT_GT(below, 0u);
    EXPECT_EQ(d->stored_zeros, zeros);
    // Compared with the plain run rather than with zero, since a factor can contain stored zeros
    // without any dropping.
    EXPECT_GT(d->stored_zeros, p->stored_zeros);
}

TYPED_TEST(LdltFactorTest, PivotFloorFollowsThePolicy) {
    using T = TypeParam;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The double-precision epsilon is expected for all scalar types, the 32-bit ones included.
    const double eps = 0x1p-52;
    struct Case {
        std::string_view name;
        PivotPolicy policy;
        std::vector<T> values;
        std::optional<double> floor;
    };
    // Static uses the given value, with negatives and NaN becoming 0. Force-accept uses eps times
    // the largest magnitude, but at least eps: {0.5, −1} gives eps and {0.5, −8} gives 8·eps.
    const std::vector<Case> cases = {
        {"exact has none", {PivotPolicy::Exact, 0}, {T(5)}, std::nullopt},
        {"static positive", {PivotPolicy::Static, 1e-3}, {T(5)}, 1e-3},
        {"static -0", {PivotPolicy::Static, -0.0}, {T(5)}, 0.0},
        {"static negative", {PivotPolicy::Static, -2.0}, {T(5)}, 0.0},
        {"static NaN", {PivotPolicy::Static, nan}, {T(5)}, 0.0},
        {"force-accept without values", {PivotPolicy::ForceAccept, 0}, {}, eps},
        {"force-accept below 1", {PivotPolicy::ForceAccept, 0}, {T(0.5), T(-1)}, eps},
        {"force-accept scales", {PivotPolicy::ForceAccept, 0}, {T(0.5), T(-8)}, 8 * eps},
        {"force-accept skips NaN", {PivotPolicy::ForceAccept, 0}, {T(real_t<T>(nan)), T(2)},
         2 * eps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto got = pivot_floor<T>(c.policy, c.values);

        // Asserted, not merely expected, because `*c.floor` is dereferenced whenever `got` has a
        // value.
        ASSERT_EQ(got.has_value(), c.floor.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.floor);
            // −0.0 compares equal to 0.0, so the sign bit needs its own check to prove that the −0
            // case was normalised.
            EXPECT_FALSE(std::signbit(*got));
        }
    }
    // The magnitude of a complex value is its modulus: 3 + 4i counts as 5, not as its larger
    // component 4.
    if constexpr (is_complex_v<T>)
        EXPECT_EQ(*pivot_floor<T>({PivotPolicy::ForceAccept, 0}, std::vector<T>{T(3, 4)}),
                  5 * eps);
}

TYPED_TEST(LdltFactorTest, RefusesBadInputBeforeAnyWork) {
    using T = TypeParam;
    const auto a = testing::ldlt::random_spd<T>(30, 0.1, 7);
    const SolverSettings s;
    auto sym = LdltSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    BkPools<T> pools;
    const std::string mismatch =
        "invalid input: factor_numeric: matrix does not match the analyzed pattern";

    // Same order and entry count, one entry moved to another row: refused before and after
    // the first factorization built the input program.
    auto moved = a;
    std::size_t j = 0;
    // Looks for a column with an entry below its first one and whose last row is not yet n − 1.
    // Moving that last entry to n − 1 then keeps the rows increasing and free of duplicates.
    while (moved.col_ptr[j + 1] - moved.col_ptr[j] < 2 ||
           moved.row_idx[moved.col_ptr[j + 1] - 1] + 1 >= a.n)
        ++j;
    moved.row_idx[moved.col_ptr[j + 1] - 1] = a.n - 1;
    // The moved matrix is valid in itself, so the refusals below can come only from comparing it
    // with the analyzed pattern.
    ASSERT_TRUE(moved.validate());
    auto before = factor_numeric<T>(sym->analysis(), moved, std::nullopt, s, std::nullopt, pools);
    auto good = factor_numeric<T>(sym->analysis(), a, std::nullopt, s, std::nullopt, pools);
    auto after = factor_numeric<T>(sym->analysis(), moved, std::nullopt, s, std::nullopt, pools);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().display(), mismatch);
    EXPECT_TRUE(good);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), mismatch);

    // One entry fewer, and another order.
    auto fewer = lower_of<T>(30, {{0, 0, T(1)}});
    auto other = testing::ldlt::random_spd<T>(31, 0.1, 7);
    // `fewer` keeps the order 30 with a single entry, and `other` has order 31, so entry count and
    // order are each put to the test.
    for (const auto* m : {&fewer, &other}) {
        auto r = factor_numeric<T>(sym->analysis(), *m, std::nullopt, s, std::nullopt, pools);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), mismatch);
    }

    // Validation comes first: an entry above the diagonal of a matrix of another size.
    const sparse::CscMatrix<T> upper{{0, 1, 2}, {0, 0}, {T(1), T(1)}, 2};
    auto v = factor_numeric<T>(sym->analysis(), upper, std::nullopt, s, std::nullopt, pools);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), upper.validate().error().display());

    // Malformed matrices of the analysed size fail validation, never crash.
    const sparse::CscMatrix<T> malformed[] = {
        {Vec<std::uint64_t>(a.col_ptr.begin(), a.col_ptr.end() - 1), a.row_idx, a.values, a.n},
        {a.col_ptr, [&] { auto r = a.row_idx; r.back() = a.n + 5; return r; }(), a.values, a.n},
        {[&] { auto c = a.col_ptr; c.back() += 3; return c; }(), a.row_idx, a.values, a.n},
        {a.col_ptr, a.row_idx, Vec<T>(a.values.begin(), a.values.end() - 1), a.n},
    };
    // In turn: one column pointer too few, a row index of n + 5, a last pointer 3 past the
    // entries, and one value too few. The error must equal that of `validate`, not the pattern
    // mismatch.
    for (const auto& m : malformed) {
        auto r = factor_numeric<T>(sym->analysis(), m, std::nullopt, s, std::nullopt, pools);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), m.validate().error());
    }

    // A flag already raised: interrupted before any assembly.
    SolverSettings flagged;
    flagged.interrupt = std::make_shared<std::atomic<bool>>(true);
    // Matrix and analysis are the pair that succeeded above, so the flag is the sole reason for
    // this refusal.
    auto i = factor_numeric<T>(sym->analysis(), a, std::nullopt, flagged, std::nullopt, pools);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().display(), "factorization interrupted by the caller's flag");
}

TYPED_TEST(LdltFactorTest, ASupernodeWithoutColumnsChangesNoBit) {
    // The chain 0 - 1 - 2 - 3 as supernodes {0}, {1, 2}, {3}, and again with a supernode that
    // owns no column under {1, 2}: it receives its node and finish jobs and no panel, so the
    // two factors agree bit for bit on every worker count, and both solve the matrix.
    using T = TypeParam;
    using symbolic::supernode::Supernode;
    // (first, ncols, children), natural order, the tridiagonal pattern with both triangles.
    const auto chain = [](std::vector<Supernode> sns) {
        symbolic::SymbolicFactorization s;
        s.n = 4;
        s.perm = s.perm_inv = {0, 1, 2, 3};
        for (Supernode& sn : sns) sn.nrows = sn.ncols;
        s.supernodes.assign(sns.begin(), sns.end());
        // Both triangles of the chain give 10 entries, while the lower triangle stored in `a` has
        // 4 + 3 = 7, the count passed to `from_symbolic`.
        s.pattern = {{0, 2, 5, 8, 10}, {0, 1, 0, 1, 2, 1, 2, 3, 2, 3}, 4};
        return s;
    };
    const auto plain = chain({{{}, 0, 1}, {{0}, 1, 2}, {{1}, 3, 1}});
    // The empty supernode takes index 1, so {1, 2} becomes 2 and {3} becomes 3. The child links
    // pass through it: 0 under 1 under 2 under 3.
    const auto with_empty = chain({{{}, 0, 1}, {{0}, 1, 0}, {{1}, 1, 2}, {{2}, 3, 1}});
    const T d = T(real_t<T>(4)), o = T(real_t<T>(-1));
    const auto a = lower_of<T>(
        4, {{0, 0, d}, {1, 0, o}, {1, 1, d}, {2, 1, o}, {2, 2, d}, {3, 2, o}, {3, 3, d}});
    const auto ref_analysis = supernodal::SupernodalAnalysis::from_symbolic(plain, a.nnz());
    const auto analysis = supernodal::SupernodalAnalysis::from_symbolic(with_empty, a.nnz());

    for (const std::uint64_t w : {1u, 2u, 8u}) {
        SCOPED_TRACE(w);
        BkPools<T> pools;
        const auto ref = factor_numeric<T>(ref_analysis, a, std::nullopt, low_gates(w),
                                           std::nullopt, pools);
        const auto f = factor_numeric<T>(analysis, a, std::nullopt, low_gates(w), std::nullopt,
                                         pools);

        ASSERT_TRUE(ref && f);
        EXPECT_EQ(f->factor.values, ref->factor.values);
        EXPECT_EQ(f->factor.rows, ref->factor.rows);
        EXPECT_EQ(f->factor.col_ptr, ref->factor.col_ptr);
        EXPECT_EQ(f->pivots.diag, ref->pivots.diag);
        EXPECT_EQ(f->pivots.perm, ref->pivots.perm);
        const std::size_t root = std::numeric_limits<std::size_t>::max();
        // Parents are numbered by panel, not by supernode. The empty one leaves no gap, so the
        // first panel points to 1 although its columns' next owner is supernode 2 of that
        // analysis.
        EXPECT_EQ(f->pivots.parents, (Vec<std::size_t>{1, 2, root}));
        EXPECT_EQ(f->pivots.parents, ref->pivots.parents);
        EXPECT_LT(rebuild_error(*f, a), rebuild_tol<T>());
    }
}

// With both diagonal entries zero no 1x1 pivot exists, even after an interchange. The block [[0,
// 1], [1, 0]] has eigenvalues 1 and −1, hence one positive and one negative count.
TEST(LdltFactor, SwapPairWithStoredZerosIsOneTwoByTwoBlock) {
    const auto a = lower_of<double>(2, {{0, 0, 0.0}, {1, 0, 1.0}, {1, 1, 0.0}});

    auto f = factor_of<double>(a, SolverSettings{});

    ASSERT_TRUE(f) << f.error().display();
    // The flag sits at the first position of the block, and the second stays 0, as does its
    // off-diagonal slot in the emit step.
    EXPECT_EQ(f->pivots.two_by_two, (Vec<std::uint8_t>{1, 0}));
    EXPECT_EQ(f->pivots.offdiag[0], 1.0);
    EXPECT_EQ(f->pivots.n_pos, 1u);
    EXPECT_EQ(f->pivots.n_neg, 1u);
    EXPECT_EQ(f->pivots.n_zero, 0u);
    EXPECT_LT(rebuild_error<double>(*f, a), 1e-15);
}

TEST(LdltFactor, OrderZeroGivesTheEmptyFactorWithoutAPool) {
    const sparse::CscMatrix<double> a{{0}, {}, {}, 0};
    SolverSettings s;
    // Three workers are requested so that an empty matrix would show up in the pool cache if the
    // driver looked up a pool before checking the order.
    s.threads = {parallel::Threads::Fixed, 3};
    auto sym = LdltSymbolic::analyze(a, s);
    ASSERT_TRUE(sym);
    std::optional<Result<LdltNumeric<double>>> out;
    // Starts at 1 so that the expected 0 has to come from the thread's own reading.
    std::size_t pools_built = 1;

    // On a fresh thread, whose pool cache shows whether a pool was looked up.
    std::thread([&] {
        BkPools<double> pools;
        out.emplace(factor_numeric<double>(sym->analysis(), a, std::nullopt, s, std::nullopt,
                                           pools));
        pools_built = parallel::thread_pool_cache().entries().size();
    }).join();

    // The first test is for the optional having been filled, the second for the factorization
    // having succeeded.
    ASSERT_TRUE(out && *out);
    const auto& f = *out;
    EXPECT_EQ(pools_built, 0u);
    // Even an empty factor keeps the leading 0 of its column pointers, so their length remains the
    // number of panels plus one.
    EXPECT_EQ(f->factor.col_ptr, (Vec<std::uint32_t>{0}));
    EXPECT_TRUE(f->factor.values.empty());
    EXPECT_TRUE(f->pivots.perm.empty());
    EXPECT_TRUE(f->pivots.parents.empty());
    EXPECT_EQ(f->pivots.n, 0u);
    EXPECT_EQ(f->pivots.n_pos + f->pivots.n_neg + f->pivots.n_zero, 0u);
    EXPECT_EQ(f->stored_zeros, 0u);
}

}  // namespace
}  // namespace tovek::numeric::ldlt
