/*
 * Checks the building blocks of block GMRES, meaning the projection onto a basis, the subtraction
 * of that projection, the cut at negligible diagonals and the plane rotation, then checks which
 * worker pool a whole block solve runs on. The kernel tests rebuild the expected values with plain
 * loops in the same order of operations, so results can be compared bit for bit instead of within
 * a tolerance. The pool tests run solves on a new thread and read that thread's pool cache
 * afterwards, which shows which pools were requested and whether an argument check came before or
 * after the choice.
 */
#include "numeric/krylov/block_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "numeric/klu/klu_settings.hpp"
#include "numeric/klu/klu_solver.hpp"
#include "numeric/klu/klu_symbolic.hpp"
#include "numeric/krylov/block_gmres_impl.hpp"
#include "parallel/enter.hpp"
#include "parallel/pool.hpp"
#include "support/calling_contexts.hpp"
#include "support/dense_lu.hpp"
#include "support/scalars.hpp"
#include "support/triplets.hpp"

namespace tovek::numeric::krylov {
namespace {

using testing::make_scalar;
using util::block_project;
using util::block_subtract;
using util::well_conditioned_dim;

// Bitwise comparison is stricter than == for zeros, since +0 and −0 differ, and looser for NaN,
// since equal NaN patterns match. The size test comes first so that memcmp never reads past the
// shorter vector.
template <Scalar T>
bool same_bits(const Vec<T>& a, const Vec<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

template <Scalar T>
bool same(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

/// Deterministic entries in [−1, 1) (both parts for complex).
template <Scalar T>
Vec<T> filled(std::size_t len, std::uint64_t seed) {
    Vec<T> v(len);
    // The shifts and xors below map a zero state to itself, which would make every entry −1. The
    // odd multiplier and the added 1 keep the state nonzero for the small seeds used here.
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // Dropping 11 bits leaves 53, which a double holds exactly, so the quotient lies in [0, 1)
        // before it is stretched to [−1, 1).
        return double(s >> 11) / double(1ull << 53) * 2 - 1;
    };
    for (auto& e : v) {
        // Both parts are drawn for real scalars too, so the sequence does not depend on T.
        // Separate statements fix the order of the two draws, which function arguments would leave
        // unspecified.
        const double re = next();
        const double im = next();
        e = make_scalar<T>(re, im);
    }
    return v;
}

template <class T>
class BlockKernels : public ::testing::Test {};
TYPED_TEST_SUITE(BlockKernels, testing::Scalars, testing::ScalarNames);

TYPED_TEST(BlockKernels, WellConditionedDimCutsAtTheFirstNegligibleDiagonal) {
    using T = TypeParam;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> diag;
        std::size_t expected;
    };
    // The cut is relative to the other diagonals: 1e-17 beside 1 is dropped and 1e-10 is kept, for
    // each scalar type. An infinite entry makes even a leading 2 negligible, giving 0, while NaN
    // entries do not cut. A cut ends the count, so the 5 after the zero in {3, 0, 5} is not
    // counted.
    const std::vector<Case> cases = {
        {{}, 0},          {{3, 0, 5}, 1},  {{0, 0}, 0},     {{1, 1e-17}, 1}, {{1, 1e-10}, 2},
        {{nan, 2}, 2},    {{nan, nan}, 2}, {{2, inf}, 0},
    };
    for (const Case& c : cases) {
        const std::size_t q = c.diag.size();
        // A stride of at least 1 keeps the buffer nonempty in the case without entries.
        const std::size_t ld = std::max<std::size_t>(q, 1);
        Vec<T> rows(ld * ld + ld, make_scalar<T>(7));  // off-diagonal entries play no part
        for (std::size_t i = 0; i < q; ++i) rows[i * ld + i] = make_scalar<T>(c.diag[i]);
        EXPECT_EQ(well_conditioned_dim(std::span<const T>(rows), ld, q), c.expected)
            << "case of " << q << " entries, first " << (q ? c.diag[0] : 0.0);
    }
}

TYPED_TEST(BlockKernels, ProjectionAddsRowChunkSumsInChunkOrder) {
    using T = TypeParam;
    // n = 5000 with chunk 2048: chunks of 2048, 2048 and 904 rows.
    const std::size_t n = 5000, k = 3, nw = 2, chunk = 2048;
    const Vec<T> v = filled<T>(k * nw * n, 1);
    const Vec<T> w = filled<T>(nw * n, 2);
    // The extra last element is a sentinel for writes past the k·nw = 6 coefficients.
    Vec<T> h(k * nw + 1, make_scalar<T>(9));
    // Scratch holds one set of k·nw partial sums per chunk, here 3 · 6 = 18 values.
    Vec<T> s(3 * k * nw);
    block_project<T>(v, w, k, nw, n, chunk, h, s);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t slot = 0; slot < nw; ++slot) {
            // Floating-point addition is not associative, so one running sum over all 5000 rows
            // could differ in its last bits. The reference therefore closes a sum at each chunk
            // border and adds the parts in ascending order.
            T total = tovek::zero<T>();
            for (std::size_t r0 : {0, 2048, 4096}) {
                detail::Hermitian<T> part;
                for (std::size_t r = r0; r < std::min(r0 + chunk, n); ++r)
                    part.add(v[(i * nw + slot) * n + r], w[slot * n + r]);
                total = tovek::add(total, part.value());
            }
            EXPECT_TRUE(same<T>(h[i * nw + slot], total)) << i << ", " << slot;
        }
    EXPECT_TRUE(same<T>(h[k * nw], make_scalar<T>(9))) << "beyond k·nw is untouched";

    // n = 0 zeroes the coefficients; k·nw = 0 leaves them alone.
    Vec<T> h0(2, make_scalar<T>(9));
    block_project<T>({}, {}, 1, 2, 0, chunk, h0, s);
    EXPECT_TRUE(same_bits(h0, Vec<T>(2, tovek::zero<T>())));
    Vec<T> h1(2, make_scalar<T>(9));
    block_project<T>(v, w, 0, 2, n, chunk, h1, s);
    EXPECT_TRUE(same_bits(h1, Vec<T>(2, make_scalar<T>(9))));
}

TYPED_TEST(BlockKernels, SubtractionSkipsExactlyZeroCoefficients) {
    using T = TypeParam;
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t n = 5, k = 3, nw = 2;
    Vec<T> v = filled<T>(k * nw * n, 3);
    // Multiplying this infinity by a zero coefficient gives NaN, so row 2 of the result stays
    // finite only if the whole vector is skipped.
    v[(1 * nw + 1) * n + 2] = make_scalar<T>(inf);  // basis vector 1 of slot 1
    const Vec<T> w0 = filled<T>(nw * n, 4);
    // Slot 1: coefficients (0.5, −0, 2); the −0 skips the infinite vector.
    Vec<T> h(k * nw, tovek::zero<T>());
    h[0 * nw + 1] = make_scalar<T>(0.5, 0.25);
    h[1 * nw + 1] = make_scalar<T>(-0.0, -0.0);
    h[2 * nw + 1] = make_scalar<T>(2);
    Vec<T> w = w0;
    // With n = 5 and a chunk of 2 the rows split into 2, 2 and 1, which covers a short last chunk.
    block_subtract<T>(w, v, h, k, nw, 1, n, 2);
    for (std::size_t r = 0; r < n; ++r) {
        T e = w0[n + r];
        // Basis vector 0 is subtracted before vector 2, as two separately rounded steps; the
        // bitwise check depends on that order.
        e = tovek::sub(e, tovek::mul(v[(0 * nw + 1) * n + r], h[1]));
        e = tovek::sub(e, tovek::mul(v[(2 * nw + 1) * n + r], h[2 * nw + 1]));
        EXPECT_TRUE(same<T>(w[n + r], e)) << r;
        EXPECT_TRUE(tovek::is_finite(w[n + r]));
    }
    // Slot 0 has only zero coefficients and the other column is never touched.
    Vec<T> w2 = w0;
    block_subtract<T>(w2, v, h, k, nw, 0, n, 2);
    EXPECT_TRUE(same_bits(w2, w0));
    // A NaN coefficient is not skipped.
    h[0] = make_scalar<T>(std::numeric_limits<double>::quiet_NaN());
    // NaN compares unequal to zero, so the vector is subtracted and NaN reaches each row of slot
    // 0. This keeps a broken coefficient visible in the result.
    block_subtract<T>(w2, v, h, k, nw, 0, n, 2);
    for (std::size_t r = 0; r < n; ++r) EXPECT_FALSE(tovek::is_finite(w2[r]));
}

TEST(BlockKernelsComplex, ProjectionConjugatesTheBasis) {
    using C = std::complex<double>;
    const Vec<C> v = {C(0, 1)}, w = {C(1, 0)};
    Vec<C> h(1), s(1);
    block_project<C>(v, w, 1, 1, 1, 2048, h, s);
    // conj(i) · 1 = −i; without the conjugate the result would be +i.
    EXPECT_EQ(h[0], C(0, -1));
}

TEST(BlockKernelsFloat, RotationOfTinyEntriesIsFormedInDoubles) {
    // h = d = 1e-30: the squares underflow in single precision but not in double precision.
    const auto rot = detail::make_givens<float>(1e-30f, 1e-30f);
    // In doubles the norm is sqrt(2e-60), about 1.414e-30, and both ratios are about 0.7071.
    // Rounding to float happens once, at the end, so exact equality can be asked for.
    const float expected = static_cast<float>(1 / std::sqrt(2.0));
    EXPECT_EQ(rot.c, expected);
    EXPECT_EQ(rot.s, expected);
    const auto crot = detail::make_givens<std::complex<float>>({1e-30f, 0}, {1e-30f, 0});
    EXPECT_EQ(crot.c, std::complex<float>(expected, 0));
}

TYPED_TEST(BlockKernels, PassesGiveTheSameBitsOnEveryPool) {
    using T = TypeParam;
    const std::size_t n = 700, k = 4, nw = 3, chunk = 64;
    const Vec<T> v = filled<T>(k * nw * n, 5);
    const Vec<T> w0 = filled<T>(nw * n, 6);
    auto run = [&] {
        // 700 rows in chunks of 64 make 10 full chunks and one of 60, hence 11 sets of partial
        // sums. Starting from a fresh copy of w0 lets the lambda be repeated, as the subtraction
        // changes w in place.
        Vec<T> w = w0, h(k * nw), s((n / chunk + 1) * k * nw);
        // The projection must finish for all slots first, because the subtractions read the
        // coefficients it writes to h.
        block_project<T>(v, w, k, nw, n, chunk, h, s);
        for (std::size_t slot = 0; slot < nw; ++slot)
            block_subtract<T>(w, v, h, k, nw, slot, n, chunk);
        return std::pair{h, w};
    };
    const auto [h_ref, w_ref] = run();
    for (std::size_t workers : {1, 2, 8}) {
        const parallel::PoolHandle pool = parallel::ScopedPool::build(workers, 0);
        ASSERT_TRUE(pool);
        for (const auto& ctx : testing::calling_contexts) {
            // Chunk borders follow from n and chunk alone, so neither the number of workers nor
            // the kind of calling thread may change a bit.
            const auto [h, w] = testing::run_in(ctx, [&] { return parallel::enter(*pool, run); });
            EXPECT_TRUE(same_bits(h, h_ref)) << workers << " workers, " << ctx.name;
            EXPECT_TRUE(same_bits(w, w_ref)) << workers << " workers, " << ctx.name;
        }
    }
}

// ---- The pool of a block solve -------------------------------------------------------------

/// A copying preconditioner with a chosen worker budget.
struct Budgeted {
    parallel::Threads budget;
    template <Scalar T>
    Result<void> apply(std::span<const T> r, std::span<T> z) const {
        return NoPreconditioner{}.apply(r, z);
    }
    template <Scalar T>
    Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k,
                             std::size_t n) const {
        return NoPreconditioner{}.apply_block(r, z, k, n);
    }
    // The solver reads this budget to choose its pool; the copying itself is the same for each
    // budget.
    parallel::Threads threads() const { return budget; }
};

/// The worker counts and stacks of the calling thread's pool cache, least recently used first.
std::vector<std::pair<std::size_t, std::size_t>> cache_entries() {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& e : parallel::thread_pool_cache().entries()) out.emplace_back(e.threads, e.stack);
    return out;
}

/// Runs `f` on a fresh thread (an empty pool cache) and returns its result.
template <class F>
auto on_fresh_thread(F f) {
    // The result needs a default constructor, since it exists before the thread starts. The join
    // orders the write in the thread before the read here.
    decltype(f()) out{};
    std::thread t([&] { out = f(); });
    t.join();
    return out;
}

TEST(BlockSolvePool, TheCacheKeepsTheFourMostRecentBudgets) {
    const auto a = testing::compress_triplets<double>(3, {{0, 0, 2.0}, {1, 1, 3.0}, {2, 2, 4.0}});
    const GeneralCscOperator<double> op(a);
    const Vec<double> b = {1, 2, 3};
    // The matrix is diagonal with three distinct values, so GMRES needs at most 3 steps in exact
    // arithmetic, well inside the 10 allowed.
    const KrylovSettings s = standard_settings(1e-10, 10);
    using Entries = std::vector<std::pair<std::size_t, std::size_t>>;

    const Entries after_five = on_fresh_thread([&] {
        for (std::uint64_t c = 1; c <= 5; ++c) {
            auto r = block::gmres_block<double>(op, b, 1, Budgeted{{parallel::Threads::Fixed, c}}, s);
            EXPECT_TRUE(r && r->converged);
        }
        // The cache belongs to the thread, so it has to be read here, before the lambda returns.
        return cache_entries();
    });
    // Counts above the workers that can run come out at that limit and share its pool.
    Entries expected;
    for (std::size_t c = 1; c <= 5; ++c) {
        const std::size_t count = std::min(c, parallel::worker_limit());
        // Removing and appending again models a cache hit moving to the most recent place. With a
        // limit of 2 the counts are 1, 2, 2, 2, 2 and the list ends as 1, 2.
        std::erase(expected, std::pair{count, std::size_t{0}});
        expected.emplace_back(count, 0);
    }
    // With a limit of 5 or more there are five distinct counts, and the oldest, 1, is evicted,
    // leaving 2 to 5. One removal is enough because at most five entries can exist.
    if (expected.size() > 4) expected.erase(expected.begin());
    EXPECT_EQ(after_five, expected);

    // A KLU factor offers one worker: its passes run on a cached pool of one, default stack.
    const Entries klu = on_fresh_thread([&] {
        const klu::KluSettings ks;
        auto sym = klu::KluSymbolic::analyze(a, ks);
        EXPECT_TRUE(sym);
        auto f = klu::factor(*sym, a, ks);
        EXPECT_TRUE(f);
        // ASSERT macros return without a value and cannot be used in a lambda that returns one, so
        // the dereference is guarded by hand.
        if (f) {
            EXPECT_TRUE(block::gmres_block<double>(op, b, 1, *f, s));
        }
        return cache_entries();
    });
    EXPECT_EQ(klu, (Entries{{1, 0}}));

    const Entries ambient = on_fresh_thread([&] {
        EXPECT_TRUE(block::gmres_block<double>(op, b, 1, NoPreconditioner{}, s));
        return cache_entries();
    });
    // Without a budget from the preconditioner the solve adds no pool to the cache.
    EXPECT_TRUE(ambient.empty());

    // Fixed(0) and Auto(c) resolve to a count; the x0 check comes after the pool choice.
    const Entries wrong_x0 = on_fresh_thread([&] {
        const Vec<double> x0(2);
        auto r = block::gmres_block<double>(op, b, 1, Budgeted{{parallel::Threads::Auto, 3}}, s,
                                            std::span<const double>(x0));
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().display(), "dimension mismatch: expected 3, got 2");
        }
        return cache_entries();
    });
    // The entry is present although the solve failed, which proves that the pool was chosen before
    // x0 was checked.
    EXPECT_EQ(wrong_x0, (Entries{{std::min<std::size_t>(3, parallel::worker_limit()), 0}}));

    const Entries bad_shape = on_fresh_thread([&] {
        const Budgeted two{{parallel::Threads::Fixed, 2}};
        auto none = block::gmres_block<double>(op, b, 0, two, s);
        EXPECT_FALSE(none);
        if (!none) {
            EXPECT_EQ(none.error().display(), "dimension mismatch: expected 0, got 3");
        }
        auto wrong = block::gmres_block<double>(op, b, 2, two, s);
        EXPECT_FALSE(wrong);
        if (!wrong) {
            EXPECT_EQ(wrong.error().display(), "dimension mismatch: expected 6, got 3");
        }
        return cache_entries();
    });
    // Here b is checked against k·n, 0 and then 6, before a pool is chosen, so even a fixed budget
    // of 2 leaves the cache empty.
    EXPECT_TRUE(bad_shape.empty());
}

}  // namespace
}  // namespace tovek::numeric::krylov
