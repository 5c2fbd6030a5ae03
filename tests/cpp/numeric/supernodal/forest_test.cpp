// Forest runner on random and hand-made forests with 1, 2 and 8 workers: node order, exactly-once
// node and finish jobs, reader counts, and the lowest failing supernode.

#include "numeric/supernodal/forest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/runner.hpp"
#include "support/supernodal_forests.hpp"

namespace tovek::numeric::supernodal {
namespace {

using parallel::in_scoped_pool;
using testing::Rng;

// A forest with its schedule and a record of every call the runner makes.
struct Forest {
    std::vector<std::uint64_t> parent;
    std::vector<symbolic::supernode::Supernode> sns;
    LlSchedule schedule;
    std::vector<std::vector<std::uint32_t>> readers;  // targets whose lists hold s

    explicit Forest(std::vector<std::uint64_t> p, std::vector<std::vector<std::uint32_t>> src)
        : parent(std::move(p)), sns(testing::supernodes_of(parent)),
          schedule(testing::schedule_of(parent, src)), readers(parent.size()) {
        for (std::uint32_t t = 0; t < src.size(); ++t)
            for (std::uint32_t s : src[t]) readers[s].push_back(t);
    }
};

// Random sources: each proper descendant of t joins t's list with probability 1/3. With
// `mixed`, every third supernode is a 40 × 40 front among 1 × 1 ones, so that the subtrees
// without a large front are small enough to run whole in one task.
Forest random_forest(Rng& rng, std::uint64_t m, bool mixed = false) {
    auto parent = testing::random_parents(rng, m);
    std::vector<std::vector<std::uint32_t>> src(m);
    for (std::uint64_t s = 0; s < m; ++s)
        for (std::uint64_t a = parent[s]; a != no_parent; a = parent[a])
            if (rng.below(3) == 0) src[a].push_back(static_cast<std::uint32_t>(s));
    Forest f(std::move(parent), std::move(src));
    if (mixed)
        for (std::uint64_t s = 2; s < m; s += 3) f.sns[s].ncols = f.sns[s].nrows = 40;
    return f;
}

struct Record {
    std::unique_ptr<std::atomic<int>[]> node_calls, finish_calls;
    std::atomic<bool> order_ok{true};
    explicit Record(std::size_t m)
        : node_calls(std::make_unique<std::atomic<int>[]>(m)),
          finish_calls(std::make_unique<std::atomic<int>[]>(m)) {}
};

// Runs the forest with node jobs that fail at the supernodes in `failing` (error naming the
// supernode) and checks the ordering guarantees as they happen.
Result<void> run(const Forest& f, Record& rec, const std::vector<std::uint8_t>& failing,
                 std::vector<std::atomic<std::uint64_t>>& refcount) {
    auto node = [&](std::size_t i) -> Result<void> {
        for (std::uint64_t c : f.sns[i].children)
            if (rec.node_calls[c].load() != 1) rec.order_ok = false;
        rec.node_calls[i].fetch_add(1);
        if (failing[i]) return fail(TovekError::numerically_singular(i));
        return {};
    };
    auto finish = [&](std::size_t s) {
        if (rec.node_calls[s].load() != 1) rec.order_ok = false;
        for (std::uint32_t t : f.readers[s])
            if (rec.node_calls[t].load() != 1) rec.order_ok = false;
        rec.finish_calls[s].fetch_add(1);
    };
    return ll_forest(f.sns, f.schedule, refcount, node, finish, 0.0);
}

std::vector<std::atomic<std::uint64_t>> refcounts(const Forest& f) {
    const RefcountOffsets ro = emit_refcount_offsets(f.sns, f.schedule);
    std::vector<std::atomic<std::uint64_t>> rc(f.sns.size());
    for (std::size_t i = 0; i < rc.size(); ++i) rc[i] = ro.refcount[i];
    return rc;
}

TEST(LlForest, RandomForestsRunEveryNodeAfterItsChildrenAndFinishEachOnce) {
    for (const auto& [workers, mixed] : {std::pair{1, false}, {8, false}, {8, true}}) {
        SCOPED_TRACE(::testing::Message() << workers << (mixed ? " mixed" : ""));
        Rng rng(7);
        for (int rep = 0; rep < 1000; ++rep) {
            const Forest f = random_forest(rng, 1 + rng.below(40), mixed);
            const std::size_t m = f.sns.size();
            Record rec(m);
            auto rc = refcounts(f);

            const Result<void> r = in_scoped_pool(
                workers, 0, [&] { return run(f, rec, std::vector<std::uint8_t>(m, 0), rc); });

            ASSERT_TRUE(r.has_value());
            ASSERT_TRUE(rec.order_ok);
            for (std::size_t i = 0; i < m; ++i) {
                ASSERT_EQ(rec.node_calls[i].load(), 1);
                ASSERT_EQ(rec.finish_calls[i].load(), 1);
                ASSERT_EQ(rc[i].load(), 0u);
            }
        }
    }
}

// True when a is s or an ancestor of s.
bool is_ancestor_or_self(const Forest& f, std::uint64_t a, std::uint64_t s) {
    for (; s != no_parent; s = f.parent[s])
        if (s == a) return true;
    return false;
}

TEST(LlForest, RandomFailuresReturnTheLowestFailingSupernodeAndStopTheAncestors) {
    for (const auto& [workers, mixed] :
         {std::pair{1, false}, {2, false}, {8, false}, {2, true}, {8, true}}) {
        SCOPED_TRACE(::testing::Message() << workers << (mixed ? " mixed" : ""));
        Rng rng(11);
        for (int rep = 0; rep < 1000; ++rep) {
            const Forest f = random_forest(rng, 2 + rng.below(40), mixed);
            const std::size_t m = f.sns.size();
            std::vector<std::uint8_t> failing(m, 0);
            const std::uint64_t a = rng.below(m), b = rng.below(m);
            failing[a] = failing[b] = 1;
            Record rec(m);
            auto rc = refcounts(f);

            const Result<void> r = in_scoped_pool(workers, 0, [&] { return run(f, rec, failing, rc); });

            ASSERT_FALSE(r.has_value());
            ASSERT_TRUE(rec.order_ok);
            const std::uint64_t got = r.error().first();
            ASSERT_EQ(got, std::min(a, b));
            ASSERT_EQ(rec.node_calls[got].load(), 1);
            for (std::size_t i = 0; i < m; ++i) {
                // Below the lowest failure nothing fails, so every node job there ran.
                if (i < got) ASSERT_EQ(rec.node_calls[i].load(), 1);
                ASSERT_LE(rec.node_calls[i].load(), 1);
                ASSERT_LE(rec.finish_calls[i].load(), 1);
                const bool above_failure = (i != a && is_ancestor_or_self(f, i, a)) ||
                                           (i != b && is_ancestor_or_self(f, i, b));
                if (above_failure) ASSERT_EQ(rec.node_calls[i].load(), 0);
                if (workers == 1 && i > got) ASSERT_EQ(rec.node_calls[i].load(), 0);
            }
            ASSERT_EQ(rec.finish_calls[got].load(), 0);
        }
    }
}

// Updates ahead on random forests with random flags and a job that declines some ranges: every
// call for t continues where the last one reached, covers sources whose node jobs have all
// returned, overlaps no other call for t and comes before t's node job; one worker makes none.
TEST(LlForest, UpdatesAheadContinueInOrderOverFinishedSourcesBeforeTheNodeJob) {
    for (const auto& [workers, mixed] : {std::pair{1, false}, {2, true}, {8, false}, {8, true}}) {
        SCOPED_TRACE(::testing::Message() << workers << (mixed ? " mixed" : ""));
        Rng rng(13);
        std::uint64_t calls = 0;
        for (int rep = 0; rep < 300; ++rep) {
            const Forest f = random_forest(rng, 2 + rng.below(60), mixed);
            const std::size_t m = f.sns.size();
            std::vector<std::uint8_t> ahead(m);
            for (auto& a : ahead) a = rng.below(2) != 0 ? 1 : 0;
            Record rec(m);
            auto rc = refcounts(f);
            auto inside = std::make_unique<std::atomic<int>[]>(m);
            std::vector<std::uint64_t> reached(m, 0), seen(m, 0);
            std::atomic<std::uint64_t> made{0};
            std::atomic<bool> ok{true};
            const auto sources = [&](std::size_t t) {
                const auto& sch = f.schedule;
                return std::span<const std::uint32_t>(sch.upd_src)
                    .subspan(sch.upd_ptr[t], sch.upd_ptr[t + 1] - sch.upd_ptr[t]);
            };

            const Result<void> r = in_scoped_pool(workers, 0, [&] {
                return ll_forest_ahead(
                    f.sns, f.schedule, rc,
                    [&](std::size_t t) -> Result<void> {
                        if (inside[t].load() != 0) ok = false;
                        seen[t] = reached[t];
                        rec.node_calls[t].fetch_add(1);
                        return {};
                    },
                    [](std::size_t) {}, ahead,
                    [&](std::size_t t, std::uint64_t from, std::uint64_t to) -> std::uint64_t {
                        made.fetch_add(1);
                        if (inside[t].fetch_add(1) != 0 || ahead[t] == 0 || from != reached[t] ||
                            from >= to || to > sources(t).size() || rec.node_calls[t].load() != 0)
                            ok = false;
                        for (std::uint64_t q = from; q < to && q < sources(t).size(); ++q)
                            if (rec.node_calls[sources(t)[q]].load() != 1) ok = false;
                        // Declines one range in three, as a job whose range is too small.
                        const bool take = (t * 7 + from * 3 + to) % 3 != 0;
                        if (take) reached[t] = to;
                        inside[t].fetch_sub(1);
                        return take ? to : from;
                    },
                    0.0);
            });

            ASSERT_TRUE(r.has_value());
            ASSERT_TRUE(ok.load());
            for (std::size_t t = 0; t < m; ++t) {
                ASSERT_EQ(rec.node_calls[t].load(), 1);
                ASSERT_EQ(seen[t], reached[t]);
            }
            if (workers == 1) ASSERT_EQ(made.load(), 0u);
            calls += made.load();
        }
        if (workers > 1) EXPECT_GT(calls, 0u);
    }
}

TEST(LlForest, NoSupernodesSucceedWithoutCalls) {
    const Forest f({}, {});
    std::vector<std::atomic<std::uint64_t>> rc;
    int calls = 0;

    const Result<void> r = ll_forest(
        f.sns, f.schedule, rc, [&](std::size_t) -> Result<void> { return ++calls, Result<void>{}; },
        [&](std::size_t) { ++calls; });

    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(calls, 0);
}

// A star of `leaves` leaves, each a source of the root: with 63 sources the root's thread
// finishes them in list order, with 64 the finishes spread over the pool; each exactly once.
TEST(LlForest, WideTargetsFinishEverySourceOnce) {
    for (std::uint64_t leaves : {63, 64}) {
        SCOPED_TRACE(leaves);
        std::vector<std::uint64_t> parent(leaves + 1, leaves);
        parent[leaves] = no_parent;
        std::vector<std::vector<std::uint32_t>> src(leaves + 1);
        for (std::uint32_t s = 0; s < leaves; ++s) src[leaves].push_back(s);
        const Forest f(parent, src);
        auto rc = refcounts(f);
        std::mutex mutex;
        std::vector<std::uint64_t> order;
        std::vector<std::thread::id> threads;
        std::thread::id root_thread;

        const Result<void> r = in_scoped_pool(8, 0, [&] {
            return ll_forest(
                f.sns, f.schedule, rc,
                [&](std::size_t i) -> Result<void> {
                    if (i == leaves) root_thread = std::this_thread::get_id();
                    return {};
                },
                [&](std::size_t s) {
                    std::lock_guard lock(mutex);
                    order.push_back(s);
                    threads.push_back(std::this_thread::get_id());
                },
                0.0);
        });

        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(order.size(), leaves + 1);
        EXPECT_EQ(order.back(), leaves);
        std::vector<std::uint64_t> sorted(order.begin(), order.end() - 1);
        std::sort(sorted.begin(), sorted.end());
        for (std::uint64_t s = 0; s < leaves; ++s) EXPECT_EQ(sorted[s], s);
        if (leaves == 63) {
            for (std::uint64_t s = 0; s < leaves; ++s) {
                EXPECT_EQ(order[s], s);
                EXPECT_EQ(threads[s], root_thread);
            }
        }
    }
}

TEST(LlForest, AFailingLeafKeepsItsParentFromRunning) {
    // Leaves 0, 1, 2 under root 3; leaf 1 fails, the others succeed.
    const Forest f({3, 3, 3, no_parent}, {{}, {}, {}, {0, 1, 2}});
    for (std::size_t workers : {1, 8}) {
        SCOPED_TRACE(workers);
        auto rc = refcounts(f);
        Record rec(4);

        const Result<void> r =
            in_scoped_pool(workers, 0, [&] { return run(f, rec, {0, 1, 0, 0}, rc); });

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), TovekError::numerically_singular(1));
        EXPECT_EQ(rec.node_calls[3].load(), 0);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(rec.finish_calls[s].load(), 0);
    }
}

// A forest of a few milliseconds of work runs on the calling thread in ascending order however
// many workers the pool has, as on one worker.
TEST(LlForest, ASmallForestRunsInOrderOnTheCallingThread) {
    Rng rng(11);
    const Forest f = random_forest(rng, 150, true);
    auto rc = refcounts(f);
    std::vector<std::uint64_t> order;
    std::vector<std::thread::id> threads;
    std::mutex mutex;
    std::thread::id caller;
    const Result<void> r = in_scoped_pool(8, 0, [&] {
        caller = std::this_thread::get_id();
        return ll_forest(
            f.sns, f.schedule, rc,
            [&](std::size_t i) -> Result<void> {
                std::lock_guard lock(mutex);
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
                return {};
            },
            [](std::size_t) {});
    });
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(order.size(), 150u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(),
                            [&](std::thread::id t) { return t == caller; }));
}

// Two chains of four 100 × 100 fronts, apart: 8e6 of work in all, below `forest_serial_work`,
// twice that of either chain.
Forest split_forest() {
    Forest f({1, 2, 3, no_parent, 5, 6, 7, no_parent}, std::vector<std::vector<std::uint32_t>>(8));
    for (auto& sn : f.sns) sn.ncols = sn.nrows = 100;
    return f;
}

// The groups of a small forest that splits: a subtree under three quarters of the forest's work
// runs whole in one task, so that two chains apart, or under a common root, take one task each
// and the root its own; in a chain that holds most of the work, the supernodes above three
// quarters of it take a task each, the part below and the small side subtree one task each.
TEST(LlForest, ASmallForestThatSplitsRunsEachBranchInOneTask) {
    const Forest apart = split_forest();
    Forest joined({1, 2, 3, 8, 5, 6, 7, 8, no_parent},
                  std::vector<std::vector<std::uint32_t>>(9));
    for (auto& sn : joined.sns) sn.ncols = sn.nrows = 100;
    Forest uneven({1, 2, 3, 5, 5, no_parent}, std::vector<std::vector<std::uint32_t>>(6));
    for (auto& sn : uneven.sns) sn.ncols = sn.nrows = 100;
    uneven.sns[4].ncols = uneven.sns[4].nrows = 10;
    const struct {
        const char* name;
        const Forest* forest;
        std::vector<std::uint8_t> tops;
    } cases[] = {
        {"apart", &apart, {1, 1, 1, 2, 1, 1, 1, 2}},
        {"joined", &joined, {1, 1, 1, 2, 1, 1, 1, 2, 0}},
        {"uneven", &uneven, {1, 1, 2, 0, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tops = detail::group_tops(c.forest->sns, c.forest->schedule,
                                            detail::forest_serial_work);
        EXPECT_EQ(std::vector<std::uint8_t>(tops.begin(), tops.end()), c.tops);
    }
}

// Two forests of 50 supernodes: one whose work stays below `forest_serial_work`, one whose
// last supernode alone passes it (2.7e7).
std::pair<Forest, Forest> small_and_large_forests() {
    Rng rng(5);
    Forest small = random_forest(rng, 50);
    Forest large = random_forest(rng, 50);
    large.sns[49].ncols = large.sns[49].nrows = 300;
    return {std::move(small), std::move(large)};
}

// The budget of a whole factorization: one worker for a forest the runner walks serially on
// any worker count (a small one that does not split), unless the caller's own pool is the
// budget; the budget itself otherwise.
TEST(LlForest, ASmallForestFactorsOnOneWorker) {
    using parallel::Threads;
    const auto [small, large] = small_and_large_forests();
    const Forest split = split_forest();
    const struct {
        const Forest* forest;
        Threads budget, want;
    } cases[] = {
        {&split, {Threads::Fixed, 8}, {Threads::Fixed, 8}},
        {&small, {Threads::Fixed, 8}, {Threads::Fixed, 1}},
        {&small, {Threads::Auto, 8}, {Threads::Fixed, 1}},
        {&small, {Threads::Fixed, 0}, {Threads::Fixed, 1}},
        {&small, {Threads::Ambient, 4}, {Threads::Ambient, 4}},
        {&large, {Threads::Fixed, 8}, {Threads::Fixed, 8}},
        {&large, {Threads::Auto, 8}, {Threads::Auto, 8}},
    };
    for (const auto& c : cases) {
        const Threads got = forest_budget(c.forest->sns, c.budget);
        EXPECT_EQ(got, c.want) << static_cast<int>(c.budget.kind) << " " << c.budget.n;
    }
}

// Where a factorization's job lands under `run_forest`: a budget of one worker (a small forest,
// a fixed count of 1, a predictor that picks 1) runs it on the calling thread, alone in a pool
// of one, so that its parallel loops stay there too; from a worker of another pool it is
// handed over to a pool of one; a budget of more workers goes to a pool of that size; a small
// forest in two chains runs on the calling thread too, in a pool of two.
TEST(LlForest, AOneWorkerBudgetRunsTheJobOnTheCallingThreadAlone) {
    using parallel::Threads;
    const auto [small, large] = small_and_large_forests();
    const Forest split = split_forest();
    const std::size_t two = std::min<std::size_t>(2, parallel::worker_limit());
    const struct {
        const char* name;
        const Forest* forest;
        Threads budget;
        std::uint64_t predicted;
        bool from_pool;  // called from a worker of a pool of 3
        bool on_caller;
        std::size_t threads;
    } cases[] = {
        {"small forest", &small, {Threads::Fixed, 8}, 8, false, true, 1},
        {"one fixed worker", &large, {Threads::Fixed, 1}, 8, false, true, 1},
        {"predicted one", &large, {Threads::Auto, 8}, 1, false, true, 1},
        {"two workers", &large, {Threads::Fixed, 2}, 8, false, two == 1, two},
        {"small forest from a pool", &small, {Threads::Fixed, 8}, 8, true, false, 1},
        {"small forest in two", &split, {Threads::Fixed, 8}, 8, false, true, two},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Landing {
            bool on_caller = false, pieces_on_job = true;
            std::size_t threads = 0;
        };
        auto call = [&] {
            const auto caller = std::this_thread::get_id();
            return run_forest(c.forest->sns, c.budget, parallel::stack_for_depth(1),
                              [&](std::uint64_t) { return c.predicted; }, [&] {
                                  Landing l;
                                  const auto self = std::this_thread::get_id();
                                  l.on_caller = self == caller;
                                  l.threads = parallel::threads();
                                  std::atomic<bool> same{true};
                                  parallel::for_each(64, 1, [&](std::size_t) {
                                      if (std::this_thread::get_id() != self) same = false;
                                  });
                                  l.pieces_on_job = same.load();
                                  return l;
                              });
        };
        const Landing l = c.from_pool ? in_scoped_pool(3, 0, call) : call();
        EXPECT_EQ(l.on_caller, c.on_caller);
        EXPECT_EQ(l.threads, c.threads);
        if (c.threads == 1) {
            EXPECT_TRUE(l.pieces_on_job);
        }
    }
}

}  // namespace
}  // namespace tovek::numeric::supernodal
