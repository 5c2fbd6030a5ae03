// split: real, complex
// Solve-plan sweeps on plans cut from reference factors of several shapes: forward and
// backward sweeps against dense triangular solves, then bit-identity of every way a sweep can
// run (sequential, 1/2/8 workers, flow or level passes, ambient budgets from a plain thread
// and from a foreign pool, any ancestor chunk up to the largest word) and of a block of
// right-hand sides against the single solves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string_view>
#include <vector>

#include "numeric/supernodal/solve_plan.hpp"
#include "support/calling_contexts.hpp"
#include "support/reference_factor.hpp"
#include "support/scalars.hpp"

namespace tovek::numeric::supernodal {
namespace {

using parallel::Threads;
using testing::DenseLower;
using testing::Rng;
using U64s = std::vector<std::uint64_t>;

template <Scalar T>
T random_value(Rng& rng) {
    auto u = [&] { return static_cast<real_t<T>>(rng.uniform() * 2.0 - 1.0); };
    if constexpr (is_complex_v<T>) return T(u(), u());
    else return u();
}

// A dense lower triangle cut into a chain of supernodes of `w` columns: every panel holds
// every row below it, so each node's parent is the next one and the ancestor buffers are long.
template <Scalar T>
DenseLower<T> dense_chain(Rng& rng, std::uint64_t n) {
    DenseLower<T> l{n, std::vector<T>(n * n, T{})};
    for (std::uint64_t j = 0; j < n; ++j) {
        // The random part lies within −1 to 1, so the real part of the diagonal stays clear of
        // zero, which the non-unit solves divide by. Off-diagonal entries are scaled to a tenth to
        // curb the growth of the solution over the long dense columns.
        l.at(j, j) = add(T(2), random_value<T>(rng));
        for (std::uint64_t i = j + 1; i < n; ++i)
            l.at(i, j) = mul(T(static_cast<real_t<T>>(0.1)), random_value<T>(rng));
    }
    return l;
}

// A random lower triangle without nested structure: the fallback layout.
template <Scalar T>
DenseLower<T> scattered_lower(Rng& rng, std::uint64_t n) {
    DenseLower<T> l{n, std::vector<T>(n * n, T{})};
    for (std::uint64_t j = 0; j < n; ++j) {
        l.at(j, j) = add(T(2), random_value<T>(rng));
        // About one position in four is filled, independently of the others, so a panel's rows
        // need not reappear in the panels above it, as tree nesting demands.
        for (std::uint64_t i = j + 1; i < n; ++i)
            if (rng.below(4) == 0) l.at(i, j) = random_value<T>(rng);
    }
    return l;
}

struct Shape {
    std::string_view name;
    int kind;  // 0 nested random, 1 dense chain, 2 scattered (not tree-nested)
    U64s widths;
    SolveSettings settings;
};

const std::vector<Shape>& shapes() {
    // U64s(40, 3) is forty widths of 3; braces would give the two widths 40 and 3. The shapes come
    // to 120, 120, 77, 270 and 50 columns. All of them set solve_par_min_work to 0, so that
    // factors this small still take the parallel paths.
    static const std::vector<Shape> s = {
        {"no top nodes", 0, U64s(40, 3), {.solve_leaf_subtrees = 1, .solve_par_min_work = 0}},
        {"many top nodes, small apex nodes", 0, U64s(60, 2),
         {.solve_leaf_subtrees = 64, .solve_block = 3, .solve_ancestor_chunk = 2,
          .solve_apex_min_work = 12, .solve_par_min_work = 0}},
        {"wide levels of plain nodes", 0,
         {1, 4, 2, 1, 3, 5, 1, 1, 2, 6, 2, 1, 3, 1, 4, 2, 2, 1, 7, 3, 1, 2, 1, 5, 1, 2, 3, 1, 1, 8},
         {.solve_leaf_subtrees = 1000, .solve_par_min_work = 0}},
        {"chain of top nodes with tall apex panels", 1, U64s(30, 9),
         {.solve_leaf_subtrees = 1000, .solve_block = 4, .solve_ancestor_chunk = 3,
          .solve_apex_min_work = 0, .solve_par_min_work = 0}},
        {"fallback layout", 2, U64s(25, 2),
         {.solve_leaf_subtrees = 8, .solve_block = 1, .solve_apex_min_work = 6,
          .solve_par_min_work = 0}},
    };
    return s;
}

template <Scalar T>
struct Case {
    DenseLower<T> l;
    SolvePlan<T> plan;
};

// The random draws depend on shape and seed alone. The unit flag changes how the diagonal is used
// but not the numbers, so both variants share one factor.
template <Scalar T>
Case<T> make_case(const Shape& shape, bool unit, std::uint64_t seed) {
    Rng rng(seed);
    DenseLower<T> l;
    U64s parents;
    const std::uint64_t n = [&] {
        std::uint64_t s = 0;
        for (auto w : shape.widths) s += w;
        return s;
    }();
    if (shape.kind == 0) l = testing::random_nested_lower<T>(rng, shape.widths, &parents);
    else if (shape.kind == 1) l = dense_chain<T>(rng, n);
    else l = scattered_lower<T>(rng, n);
    auto panels = testing::panels_of(l, shape.widths);
    // Only the nested generator reports the parents itself. For the other kinds they are derived
    // here, which has to happen before the panels are moved into the plan.
    if (shape.kind != 0) parents = testing::parents_of(panels);
    return {l, SolvePlan<T>::from_panels(std::move(panels), parents, unit, shape.settings)};
}

template <Scalar T>
std::vector<T> random_rhs(std::uint64_t n, std::uint64_t nrhs, std::uint64_t seed) {
    Rng rng(seed);
    // Right-hand sides are interleaved: entry i of side k sits at i * nrhs + k. With nrhs = 6,
    // entry 2 of side 1 is x[13].
    std::vector<T> x(n * nrhs);
    for (auto& v : x) v = random_value<T>(rng);
    return x;
}

// Dense L^T z = x by rows from the bottom (plain transpose).
template <Scalar T>
void dense_upper_solve(const DenseLower<T>& l, bool unit, std::vector<T>& x) {
    // Row j of L^T is column j of L, so the x[i] with i > j have to be solved first. For L = [[2,
    // 0], [1, 4]] and x = (3, 8), non-unit: x1 = 8 / 4 = 2, then x0 = (3 − 1 · 2) / 2 = 0.5.
    for (std::uint64_t j = l.n; j-- > 0;) {
        T s = x[j];
        for (std::uint64_t i = j + 1; i < l.n; ++i) s = sub(s, mul(l.at(i, j), x[i]));
        x[j] = unit ? s : div(s, l.at(j, j));
    }
}

template <Scalar T>
void expect_close(const std::vector<T>& got, const std::vector<T>& want) {
    // The bound follows the largest wanted entry, because cancellation can leave a small entry
    // with an error of the large ones' size. Starting at 1 keeps it from vanishing when all
    // entries are tiny. A NaN in got fails as well, since comparisons with NaN are false.
    double scale = 1.0;
    for (const T& v : want) scale = std::max(scale, magnitude(v));
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(magnitude(sub(got[i], want[i])), testing::tol<T>() * 50 * scale) << "entry " << i;
}

template <Scalar T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Stricter than ==: 0 and −0 differ, while identical NaNs agree. The sizes are compared first
    // so that memcmp stays within both arrays.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// One way of running a sweep.
struct Way {
    std::string_view name;
    Threads threads;
    std::size_t pool;  // 0: the test's own thread; else from inside a foreign pool of that size
    bool level_passes;  // force the level passes on a parallel sweep
    std::uint64_t chunk;  // 0: keep the plan's ancestor chunk
};

// The tests pick entries by position: ways[0] is the sequential reference and ways[2] the run with
// 8 workers, so new entries belong after these. The wrapping chunks are tuned to the 4 and 7
// right-hand sides of the bit-identity test; change the two together.
const Way ways[] = {
    {"sequential", {Threads::Fixed, 1}, 0, false, 0},
    {"2 workers", {Threads::Fixed, 2}, 0, false, 0},
    {"8 workers", {Threads::Fixed, 8}, 0, false, 0},
    {"8 workers, level passes", {Threads::Fixed, 8}, 0, true, 0},
    {"8 workers, ancestor chunk 1", {Threads::Fixed, 8}, 0, false, 1},
    {"8 workers, ancestor chunk 5", {Threads::Fixed, 8}, 0, false, 5},
    // Chunks so wide that chunk·nrhs wraps: to 0 for 4 right-hand sides, to 5 for 7.
    {"sequential, ancestor chunk 2^63", {Threads::Fixed, 1}, 0, false, 1ull << 63},
    {"8 workers, ancestor chunk 2^63", {Threads::Fixed, 8}, 0, false, 1ull << 63},
    {"sequential, ancestor chunk (2^64 + 5) / 7", {Threads::Fixed, 1}, 0, false,
     2635249153387078803ull},
    {"8 workers, ancestor chunk (2^64 + 5) / 7", {Threads::Fixed, 8}, 0, false,
     2635249153387078803ull},
    {"8 workers, largest ancestor chunk", {Threads::Fixed, 8}, 0, false, ~0ull},
    {"ambient from a plain thread", {Threads::Ambient, 0}, 0, false, 0},
    {"ambient inside a foreign pool", {Threads::Ambient, 0}, 4, false, 0},
    {"8 workers from a foreign pool", {Threads::Fixed, 8}, 4, false, 0},
};

template <Scalar T>
std::vector<T> run_way(const Way& way, const SolvePlan<T>& base, bool forward, std::uint64_t nrhs,
                       std::vector<T> x) {
    // Works on a copy, because a way may force the level passes or replace the chunk, and the
    // caller runs the same plan again for the next way.
    SolvePlan<T> plan = base;
    if (way.level_passes) plan.flags |= 1;  // the level passes serve nested plans as well
    if (way.chunk) plan.settings.solve_ancestor_chunk = way.chunk;
    PlanWork<T> work;
    auto job = [&] {
        if (forward) plan.forward(nrhs, std::span<T>(x), work, way.threads);
        else plan.backward(nrhs, std::span<T>(x), work, way.threads);
    };
    // The job refers to locals, x among them, so x may be returned only once enter() has run it to
    // the end.
    if (way.pool) parallel::enter(testing::test_pool(way.pool), job);
    else job();
    return x;
}

template <class T>
class SolveSweepTest : public ::testing::Test {};
TYPED_TEST_SUITE(SolveSweepTest, testing::Scalars, testing::ScalarNames);

TYPED_TEST(SolveSweepTest, SweepsMatchDenseTriangularSolves) {
    using T = TypeParam;
    for (const Shape& shape : shapes())
        for (bool unit : {true, false})
            for (std::uint64_t nrhs : {1u, 6u}) {
                SCOPED_TRACE(::testing::Message() << shape.name << (unit ? ", unit" : ", non-unit")
                                                  << ", nrhs " << nrhs);
                const Case<T> c = make_case<T>(shape, unit, 7);
                // These checks make sure that a shape reaches the layout it is meant for. Without
                // them a change in the partition could leave, say, a shape without top nodes, and
                // the gather and apex paths would go untested while the results still agree.
                ASSERT_EQ(c.plan.flags & 1, shape.kind == 2 ? 1 : 0);
                if (shape.name == std::string_view("no top nodes")) {
                    ASSERT_TRUE(c.plan.levels.empty());
                } else if (shape.kind != 2) {
                    ASSERT_FALSE(c.plan.flow_nodes.empty());
                }
                const std::uint64_t n = c.l.n;
                const std::vector<T> b = random_rhs<T>(n, nrhs, 11);
                for (bool forward : {true, false}) {
                    // Only the sequential way is measured against the dense solves. The next test
                    // ties the other ways to it bit for bit, so the tolerance does not have to
                    // cover them.
                    const std::vector<T> got = run_way(ways[0], c.plan, forward, nrhs, b);
                    std::vector<T> want(n * nrhs);
                    for (std::uint64_t k = 0; k < nrhs; ++k) {
                        std::vector<T> col(n);
                        // The dense solvers take one vector, so side k is lifted out of the
                        // interleaved block, solved, and put back with the same stride.
                        for (std::uint64_t i = 0; i < n; ++i) col[i] = b[i * nrhs + k];
                        if (forward) testing::dense_lower_solve(c.l, unit, col);
                        else dense_upper_solve(c.l, unit, col);
                        for (std::uint64_t i = 0; i < n; ++i) want[i * nrhs + k] = col[i];
                    }
                    expect_close(got, want);
                }
            }
}

TYPED_TEST(SolveSweepTest, EveryWayOfRunningGivesTheSameBits) {
    using T = TypeParam;
    // Five shapes, two diagonals, three block sizes and two directions make 60 cases, each run in
    // 14 ways.
    for (const Shape& shape : shapes())
        for (bool unit : {true, false})
            for (std::uint64_t nrhs : {1u, 4u, 7u})
                for (bool forward : {true, false}) {
                    SCOPED_TRACE(::testing::Message()
                                 << shape.name << (unit ? ", unit" : ", non-unit") << ", nrhs "
                                 << nrhs << (forward ? ", forward" : ", backward"));
                    const Case<T> c = make_case<T>(shape, unit, 21);
                    const std::vector<T> b = random_rhs<T>(c.l.n, nrhs, 5);
                    const std::vector<T> want = run_way(ways[0], c.plan, forward, nrhs, b);
                    // The loop includes ways[0] itself, so the sequential sweep also has to repeat
                    // its own bits.
                    for (const Way& way : ways) {
                        SCOPED_TRACE(way.name);
                        EXPECT_TRUE(same_bits(run_way(way, c.plan, forward, nrhs, b), want));
                    }
                }
}

TYPED_TEST(SolveSweepTest, ABlockEqualsItsSingleSolvesBitForBit) {
    using T = TypeParam;
    for (const Shape& shape : shapes())
        for (const Way& way : {ways[0], ways[2]}) {
            SCOPED_TRACE(::testing::Message() << shape.name << ", " << way.name);
            const Case<T> c = make_case<T>(shape, false, 3);
            const std::uint64_t n = c.l.n, nrhs = 6;
            const std::vector<T> b = random_rhs<T>(n, nrhs, 9);
            for (bool forward : {true, false}) {
                // Equal bits require that the order of operations on one right-hand side does not
                // depend on how many others lie beside it. A kernel that changed its summation
                // order with nrhs would fail here, though it might pass the tolerance test.
                const std::vector<T> block = run_way(way, c.plan, forward, nrhs, b);
                for (std::uint64_t k = 0; k < nrhs; ++k) {
                    std::vector<T> col(n), from_block(n);
                    for (std::uint64_t i = 0; i < n; ++i) {
                        col[i] = b[i * nrhs + k];
                        from_block[i] = block[i * nrhs + k];
                    }
                    EXPECT_TRUE(same_bits(run_way(way, c.plan, forward, 1, col), from_block))
                        << "right-hand side " << k;
                }
            }
        }
}

}  // namespace
}  // namespace tovek::numeric::supernodal
