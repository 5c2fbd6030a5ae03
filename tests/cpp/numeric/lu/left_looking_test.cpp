// split: real, complex
// The left-looking LU driver on whole matrices: the packed factor reconstructs the permuted
// matrix, small cases follow a dense LU whose candidates are each supernode's diagonal block,
// the factor is bit-identical for every worker count on every route, recycled storage gives the
// same bits, and the errors and counters of the driver.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/lu/left_looking.hpp"
#include "numeric/lu/lu_fixtures.hpp"
#include "numeric/lu/lu_symbolic.hpp"
#include "parallel/runner.hpp"
#include "support/convection_diffusion.hpp"
#include "support/dense_lu.hpp"
#include "support/matrix_market.hpp"
#include "support/random_sparse.hpp"
#include "support/scalars.hpp"
#include "support/triplets.hpp"

namespace {

using namespace tovek;
using namespace tovek::numeric::lu;
using tovek::numeric::KernelContext;
using tovek::numeric::SolverSettings;
using tovek::numeric::supernodal::InputProgram;
using tovek::testing::arrow;
using tovek::testing::make_scalar;
using tovek::testing::zero_diagonal;

/// The LU analysis of A and every input the driver takes; values unscaled.
template <class T>
struct Setup {
    sparse::GeneralCsc<T> a;
    std::shared_ptr<const LuSymbolic> symbolic;
    const InputProgram* program = nullptr;
    Vec<T> values;

    explicit Setup(sparse::GeneralCsc<T> m, SolverSettings settings = {}) : a(std::move(m)) {
        auto an = LuSymbolic::analyze(a, settings);
        EXPECT_TRUE(an.has_value());
        symbolic = std::move(*an);
        program = &symbolic->input_program(a.col_ptr, a.row_idx);
        values = program->values<T>(std::span<const T>(a.values));
    }

    /// Row of A of every pivot position of `f`.
    std::vector<std::uint64_t> a_rows(const LuNumeric<T>& f) const {
        std::vector<std::uint64_t> rows(f.row_perm.begin(), f.row_perm.end());
        if (const auto& m = symbolic->row_matching())
            for (auto& r : rows) r = m->perm[r];
        return rows;
    }

    Result<LuNumeric<T>> factor(const KernelContext& ctx, PivotFloor floor = {},
                                std::optional<double> drop_tol = std::nullopt,
                                std::optional<LuStorage<T>> storage = std::nullopt,
                                std::size_t workers = 1) {
        LuPools<T> pools;
        const Vec<double> ones(a.n, 1.0);
        return tovek::parallel::in_scoped_pool(workers, 0, [&] {
            return factor_lu_left_looking<T>(symbolic->analysis(), *symbolic->schedule(),
                                             symbolic->structure(), *program, values, ones, ones,
                                             floor, drop_tol, ctx, std::move(storage), pools);
        });
    }
};

/// Dense n × n (row-major) L and U of a factor, by pivot position.
template <class T>
void unpack(const LuNumeric<T>& f, std::size_t n, std::vector<T>& l, std::vector<T>& u) {
    l.assign(n * n, T{});
    u.assign(n * n, T{});
    for (std::size_t k = 0; k + 1 < f.l.col_ptr.size(); ++k) {
        const std::size_t c0 = f.l.col_ptr[k], c = f.l.col_ptr[k + 1] - c0;
        {
            const std::size_t r = f.l.row_off[k + 1] - f.l.row_off[k], ld = c + r;
            const T* v = f.l.values.data() + f.l.val_off[k];
            for (std::size_t j = 0; j < c; ++j) {
                l[(c0 + j) * n + c0 + j] = one<T>();
                for (std::size_t i = 0; i < ld; ++i) {
                    const std::size_t row = i < c ? c0 + i : f.l.rows[f.l.row_off[k] + i - c];
                    if (i < c && i <= j) continue;
                    l[row * n + c0 + j] = v[i + j * ld];
                }
            }
        }
        {
            const std::size_t r = f.u.row_off[k + 1] - f.u.row_off[k], ld = c + r;
            const T* v = f.u.values.data() + f.u.val_off[k];
            for (std::size_t i = 0; i < c; ++i)  // U row c0 + i is panel column i
                for (std::size_t q = 0; q < ld; ++q) {
                    if (q < c && q < i) continue;
                    const std::size_t col = q < c ? c0 + q : f.u.rows[f.u.row_off[k] + q - c];
                    u[(c0 + i) * n + col] = v[q + i * ld];
                }
        }
    }
}

/// max |A[row_perm, col_perm] − L·U| / max |A|, the product accumulated over the nonzeros of
/// each column of L and row of U.
template <class T>
double reconstruction_error(const Setup<T>& s, const LuNumeric<T>& f) {
    const sparse::GeneralCsc<T>& a = s.a;
    const std::size_t n = a.n;
    const std::vector<std::uint64_t> rows = s.a_rows(f);
    std::vector<T> l, u;
    unpack(f, n, l, u);
    std::vector<T> prod(n * n, T{});
    std::vector<std::size_t> lrows, ucols;
    for (std::size_t q = 0; q < n; ++q) {
        lrows.clear();
        ucols.clear();
        for (std::size_t i = q; i < n; ++i)
            if (!is_zero(l[i * n + q])) lrows.push_back(i);
        for (std::size_t j = q; j < n; ++j)
            if (!is_zero(u[q * n + j])) ucols.push_back(j);
        for (std::size_t i : lrows)
            for (std::size_t j : ucols)
                prod[i * n + j] = add(prod[i * n + j], mul(l[i * n + q], u[q * n + j]));
    }
    std::vector<std::uint64_t> inv_row(n), inv_col(n);
    for (std::size_t k = 0; k < n; ++k) {
        inv_row[rows[k]] = k;
        inv_col[f.col_perm[k]] = k;
    }
    double err = 0, scale = 0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::uint64_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e) {
            scale = std::max(scale, magnitude(a.values[e]));
            T& p = prod[inv_row[a.row_idx[e]] * n + inv_col[j]];
            p = sub(p, a.values[e]);
        }
    for (const T& p : prod) err = std::max(err, magnitude(p));
    return err / scale;
}

/// The pivot rows of a dense LU of P A Pᵀ whose candidates for a column are the remaining rows
/// of its supernode's diagonal block, with the threshold rule; rows of A by position.
template <class T>
std::vector<std::uint64_t> restricted_pivot_rows(const Setup<T>& s, double threshold) {
    const auto& sym = s.symbolic->analysis().body()->symbolic;
    const std::size_t n = s.a.n;
    const std::vector<T> dense = tovek::testing::to_dense(s.a);
    const auto& matching = s.symbolic->row_matching();
    const auto a_row = [&](std::uint64_t r) { return matching ? matching->perm[r] : r; };
    std::vector<T> m(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            m[i * n + j] = dense[a_row(sym.perm[i]) * n + sym.perm[j]];
    std::vector<std::uint64_t> rows(sym.perm.begin(), sym.perm.end());
    const auto sq = [](T x) { return std::norm(std::complex<double>(re(x), im(x))); };
    for (const auto& sn : sym.supernodes)
        for (std::size_t k = sn.first; k < sn.first + sn.ncols; ++k) {
            std::size_t best = k;
            for (std::size_t i = k + 1; i < sn.first + sn.ncols; ++i)
                if (sq(m[i * n + k]) > sq(m[best * n + k])) best = i;
            if (best != k && sq(m[k * n + k]) < threshold * threshold * sq(m[best * n + k])) {
                for (std::size_t j = 0; j < n; ++j) std::swap(m[k * n + j], m[best * n + j]);
                std::swap(rows[k], rows[best]);
            }
            for (std::size_t i = k + 1; i < n; ++i) {
                const T x = div(m[i * n + k], m[k * n + k]);
                m[i * n + k] = x;
                for (std::size_t j = k + 1; j < n; ++j)
                    m[i * n + j] = sub(m[i * n + j], mul(x, m[k * n + j]));
            }
        }
    return rows;
}

KernelContext context(double threshold = 0.1) {
    KernelContext ctx;
    ctx.pivot_threshold = threshold;
    return ctx;
}

/// Every gate at its lowest, so that every route, forked step and parallel product runs.
KernelContext forced_low() {
    KernelContext ctx = context(1.0);
    auto& k = ctx.kernels;
    k.scalar_gate = 0;
    k.par_gemm = 1;
    k.fork_min_flops = 1;
    k.par_cdiv = 1;
    k.cmod_tiles = 64;
    k.cmod_tile_min = 2;
    k.cmod_tile_max = 3;
    k.trsm_rows = 1;
    k.lu_panel_nb = 3;
    return ctx;
}

/// Products in parallel mode from one multiply-add on, every plan below the fork gate: every
/// node takes the serial route, and on more than one worker its L and U updates run as two
/// streams side by side, through plain loops and products both.
KernelContext serial_route_apart() {
    KernelContext ctx = context();
    ctx.kernels.par_gemm = 1;
    return ctx;
}

SolverSettings coarse() {
    SolverSettings s;  // larger supernodes, so that the node kernels see real fronts
    s.amalgamation.relax = tovek::symbolic::supernode::RelaxLimits{64, 32};
    s.amalgamation.relax_min_n = 0;
    return s;
}

/// The 3-D convection-diffusion grid of order k³ in the scalar T (complex values get the
/// diagonal's hundredth as imaginary part): its separators give sources whose rows below are
/// long runs of consecutive target rows.
template <class T>
sparse::GeneralCsc<T> grid_3d(std::size_t k) {
    const sparse::GeneralCsc<double> d = tovek::testing::convection_diffusion_3d(k, 30.0);
    sparse::GeneralCsc<T> a;
    a.n = d.n;
    a.col_ptr = d.col_ptr;
    a.row_idx = d.row_idx;
    a.values.resize(d.values.size());
    for (std::size_t j = 0; j < d.n; ++j)
        for (std::uint64_t e = d.col_ptr[j]; e < d.col_ptr[j + 1]; ++e)
            a.values[e] = make_scalar<T>(d.values[e], d.row_idx[e] == j ? d.values[e] / 100 : 0.0);
    return a;
}

template <class T>
class LeftLooking : public ::testing::Test {};
TYPED_TEST_SUITE(LeftLooking, tovek::testing::Scalars, tovek::testing::ScalarNames);

template <class T>
double tolerance() {
    return std::is_same_v<real_t<T>, float> ? 1e-5 : 1e-12;
}

TYPED_TEST(LeftLooking, ReconstructsThePermutedMatrix) {
    using T = TypeParam;
    tovek::testing::SparseOptions sparse_opt;
    sparse_opt.density = 0.04;
    struct Case {
        std::string name;
        sparse::GeneralCsc<T> a;
        bool compare_dense;
    };
    std::vector<Case> cases;
    cases.push_back({"random", tovek::testing::random_general<T>(90, 11, sparse_opt), true});
    cases.push_back({"arrow", arrow<T>(40), true});
    cases.push_back(
        {"convection-diffusion", tovek::testing::convection_diffusion<T>(13, 40.0), true});
    cases.push_back({"zero diagonal", zero_diagonal<T>(70), true});
    tovek::testing::SparseOptions dense_opt;
    dense_opt.density = 1.0;
    cases.push_back(
        {"dense, one supernode", tovek::testing::random_general<T>(24, 5, dense_opt), true});
    cases.push_back({"3-D convection-diffusion", grid_3d<T>(9), false});
    for (const auto& file : {"fs_183_1.mtx", "cage8.mtx", "e05r0200.mtx", "rajat11.mtx"}) {
        const auto dir = tovek::testing::test_data_dir();
        if (!dir) continue;
        if (auto m = tovek::testing::read_matrix_market<T>(*dir / file))
            cases.push_back({file, std::move(*m), false});
    }
    for (Case& c : cases)
        for (double threshold : {0.1, 1.0}) {
            Setup<T> s(c.a, coarse());
            const auto f = s.factor(context(threshold));
            ASSERT_TRUE(f.has_value()) << c.name;
            EXPECT_LT(reconstruction_error(s, *f), tolerance<T>()) << c.name << " " << threshold;
            if (c.compare_dense) {
                const auto rows = restricted_pivot_rows(s, threshold);
                EXPECT_TRUE(std::equal(rows.begin(), rows.end(), f->row_perm.begin()))
                    << c.name << " " << threshold;
            }
            EXPECT_EQ(f->n_perturbed, 0u);
            if (c.name.starts_with("dense")) {
                EXPECT_EQ(f->l.col_ptr.size(), 2u);
            }
        }
}

template <class T>
void expect_same(const LuNumeric<T>& x, const LuNumeric<T>& y, const std::string& what) {
    const auto bits = [](const auto& a, const auto& b) {
        return a.size() == b.size() &&
               std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    EXPECT_TRUE(bits(x.l.values, y.l.values)) << what;
    EXPECT_TRUE(bits(x.u.values, y.u.values)) << what;
    EXPECT_TRUE(bits(x.l.rows, y.l.rows)) << what;
    EXPECT_TRUE(bits(x.u.rows, y.u.rows)) << what;
    EXPECT_EQ(x.l.col_ptr, y.l.col_ptr) << what;
    EXPECT_EQ(x.row_perm, y.row_perm) << what;
    EXPECT_EQ(x.col_perm, y.col_perm) << what;
    EXPECT_EQ(x.parents, y.parents) << what;
    EXPECT_EQ(x.n_perturbed, y.n_perturbed) << what;
    EXPECT_EQ(x.stored_zeros, y.stored_zeros) << what;
}

TYPED_TEST(LeftLooking, BitIdenticalOnEveryWorkerCountAndRoute) {
    using T = TypeParam;
    for (const auto& [m, grid] :
         {std::pair{tovek::testing::convection_diffusion<T>(18, 25.0), "2-D"},
          std::pair{grid_3d<T>(9), "3-D"}}) {
        Setup<T> s(m, coarse());
        for (const auto& [ctx, gates] :
             {std::pair{context(), "default gates"}, std::pair{forced_low(), "gates forced low"},
              std::pair{serial_route_apart(), "serial route, L and U apart"}}) {
            const std::string name = std::string(grid) + ", " + gates;
            const auto one = s.factor(ctx, {1e-3, true}, std::nullopt, std::nullopt, 1);
            ASSERT_TRUE(one.has_value());
            EXPECT_LT(reconstruction_error(s, *one), 1e3 * tolerance<T>()) << name;
            for (std::size_t w : {2, 8}) {
                const auto many = s.factor(ctx, {1e-3, true}, std::nullopt, std::nullopt, w);
                ASSERT_TRUE(many.has_value());
                expect_same(*one, *many, name + " on " + std::to_string(w));
            }
        }
    }
}

TYPED_TEST(LeftLooking, UpdatesAheadOfTopNodesKeepTheBitsOnAnyWorkerCount) {
    // A forest walked in parallel: with the fork and product gates at 1 the top nodes' updates
    // split into tiles and take stages ahead of their jobs from 64 multiply-adds on, so on more
    // than one worker they receive most of their updates before their last children finish.
    using T = TypeParam;
    Setup<T> s(grid_3d<T>(16), coarse());
    KernelContext ctx = context();
    ctx.kernels.par_gemm = 1;
    ctx.kernels.fork_min_flops = 1;
    const auto one = s.factor(ctx, {1e-3, true}, std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_LT(reconstruction_error(s, *one), 1e3 * tolerance<T>());
    for (std::size_t w : {2, 8}) {
        const auto many = s.factor(ctx, {1e-3, true}, std::nullopt, std::nullopt, w);
        ASSERT_TRUE(many.has_value());
        expect_same(*one, *many, "on " + std::to_string(w));
    }
}

TYPED_TEST(LeftLooking, RecycledStorageGivesTheSameBitsAndKeepsCapacity) {
    using T = TypeParam;
    Setup<T> s(tovek::testing::convection_diffusion<T>(12, 10.0), coarse());
    auto first = s.factor(context());
    ASSERT_TRUE(first.has_value());
    const LuNumeric<T> fresh = *first;
    LuStorage<T> storage{{std::move(first->l.values), std::move(first->l.rows)},
                         {std::move(first->u.values), std::move(first->u.rows)}};
    storage.first.values.reserve(storage.first.values.size() + 100);
    const std::size_t cap = storage.first.values.capacity();
    const auto again = s.factor(context(), {}, std::nullopt, std::move(storage));
    ASSERT_TRUE(again.has_value());
    expect_same(fresh, *again, "recycled");
    EXPECT_EQ(again->l.values.capacity(), cap);
}

TYPED_TEST(LeftLooking, ErrorsAndCounters) {
    using T = TypeParam;
    // A zero column: rank-deficient without a floor, one lift under a floor, one zero pivot
    // (counted, not hidden) under a floor of 0.
    std::vector<tovek::testing::Triplet<T>> t;
    for (std::size_t i = 0; i < 6; ++i)
        if (i != 3) t.push_back({i, i, make_scalar<T>(2.0)});
    t.push_back({3, 1, make_scalar<T>(1.0)});
    SolverSettings no_matching;
    no_matching.matching.enabled = false;
    Setup<T> s(tovek::testing::compress_triplets(6, std::move(t)), no_matching);
    const auto exact = s.factor(context());
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().kind(), ErrorKind::RankDeficient);
    const auto lifted = s.factor(context(), {1e-8, true});
    ASSERT_TRUE(lifted.has_value());
    EXPECT_EQ(lifted->n_perturbed, 1u);
    EXPECT_EQ(lifted->n_zero_pivots, 0u);
    const auto zero = s.factor(context(), {0.0, true});
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->n_perturbed, 0u);
    EXPECT_EQ(zero->n_zero_pivots, 1u);

    // A flag set before the call.
    std::atomic<bool> flag{true};
    KernelContext ctx = context();
    ctx.interrupt = &flag;
    Setup<T> g(tovek::testing::convection_diffusion<T>(6, 1.0));
    for (std::size_t w : {1, 4}) {
        LuStorage<T> storage{{Vec<T>(1000), Vec<std::uint32_t>(100)}, {Vec<T>(1000), {}}};
        const auto r = g.factor(ctx, {}, std::nullopt, std::move(storage), w);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
    }
}

TYPED_TEST(LeftLooking, StoredZerosAndDropToleranceShrinkTheCount) {
    using T = TypeParam;
    // An arrow whose border row holds stored zeros: rows that stay zero are removed, zeros
    // kept in a column are counted, and a drop tolerance removes small entries.
    auto a = arrow<T>(30);
    for (std::size_t j = 0; j < 29; j += 2)
        for (std::uint64_t e = a.col_ptr[j]; e < a.col_ptr[j + 1]; ++e)
            if (a.row_idx[e] == 29) a.values[e] = T{};
    Setup<T> s(a);
    const auto plain = s.factor(context());
    ASSERT_TRUE(plain.has_value());
    Setup<T> full(arrow<T>(30));
    const auto dense_border = full.factor(context());
    ASSERT_TRUE(dense_border.has_value());
    EXPECT_LT(plain->factor_nnz(), dense_border->factor_nnz());
    EXPECT_LT(reconstruction_error(s, *plain), tolerance<T>());
    const auto dropped = s.factor(context(), {}, 10.0);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_LT(dropped->factor_nnz(), plain->factor_nnz());
    // factor_nnz: c(c+1)/2 + r·c per panel over both factors, less the stored zeros.
    std::uint64_t count = 0;
    for (const auto* f : {&plain->l, &plain->u})
        for (std::size_t k = 0; k + 1 < f->col_ptr.size(); ++k) {
            const std::uint64_t c = f->col_ptr[k + 1] - f->col_ptr[k];
            count += c * (c + 1) / 2 + (f->row_off[k + 1] - f->row_off[k]) * c;
        }
    EXPECT_EQ(plain->factor_nnz(), count - plain->stored_zeros);
}

}  // namespace
