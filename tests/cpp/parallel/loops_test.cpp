/*
 * Tests the parallel loops: how ranges split, which thread runs which index, and what is left
 * after an exception. Most tests run a loop inside each calling context and count visits per index
 * in atomics, then compare a plain copy of the counts once the loop has returned. Split points and
 * scheduling vary from run to run, so the assertions use properties that hold for any split, such
 * as one visit per index or a contiguous skipped tail. The owned loops are checked through a count
 * of live items, which must be back at zero after each run.
 */
#include "parallel/loops.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/frame.hpp"
#include "support/calling_contexts.hpp"

namespace tovek::parallel {
namespace {

using tovek::testing::Boom;
using tovek::testing::busy;
using tovek::testing::calling_contexts;
using tovek::testing::nap;
using tovek::testing::run_in;

// Atomics cannot be copied, so the counts are loaded one by one into ints that can be compared as
// a whole vector. Call it after the loop has ended, or the counts may still move.
std::vector<int> counts_of(const std::vector<std::atomic<int>>& seen) {
    std::vector<int> out;
    for (const auto& s : seen) out.push_back(s.load());
    return out;
}

TEST(MinRange, SplitsNeverCutBelowTheMinimum) {
    struct Case {
        std::size_t n, min;
    };
    // The sizes sit around twice the minimum. 4097 with minimum 2048 must be cut once, into 2048
    // and 2049; 4095 must stay whole, since any cut would leave a piece below 2048.
    for (const Case c : {Case{100, 1}, Case{100, 7}, Case{4097, 2048}, Case{4095, 2048},
                         Case{1000, 1000}}) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " min=" << c.min);
        std::vector<detail::MinRange> work{detail::MinRange(0, c.n, c.min)};
        std::vector<detail::MinRange> leaves;
        // Splits until nothing is divisible, without the scheduler, so the outcome does not depend
        // on timing. The stack holds ranges still to be examined.
        while (!work.empty()) {
            detail::MinRange r = work.back();
            work.pop_back();
            if (!r.is_divisible()) {
                leaves.push_back(r);
                continue;
            }
            // The splitting constructor shrinks r to one part and gives the other to right, so r
            // may be pushed back only after this line.
            detail::MinRange right(r, tbb::split{});
            work.push_back(r);
            work.push_back(right);
        }
        std::size_t covered = 0;
        for (const auto& r : leaves) {
            covered += r.end() - r.begin();
            if (c.n >= c.min) {
                EXPECT_GE(r.end() - r.begin(), c.min);
            }
            // A piece of 2 * min or more could still be cut into two valid halves, so an
            // indivisible one has to be shorter.
            EXPECT_LT(r.end() - r.begin(), 2 * c.min);
        }
        EXPECT_EQ(covered, c.n);
    }
}

TEST(ForEach, VisitsEveryIndexExactlyOnceInEveryContext) {
    struct Case {
        std::size_t n, min;
    };
    // Covers the empty range, a minimum of 0, and 5000 with minimum 4096, which is below 8192 and
    // so cannot be split.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {1000, 1}, {1000, 0}, {10000, 64}, {5000, 4096}};
    for (const auto& ctx : calling_contexts) {
        for (const Case c : cases) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " n=" << c.n << " min=" << c.min);
            std::vector<std::atomic<int>> seen(c.n);

            run_in(ctx, [&] { for_each(c.n, c.min, [&](std::size_t i) { ++seen[i]; }); });

            EXPECT_EQ(counts_of(seen), std::vector<int>(c.n, 1));
        }
    }
}

TEST(ForEach, ShortRangesRunInOrderOnTheCallingThread) {
    struct Case {
        std::size_t n, min;
    };
    // Each below twice the effective minimum: one piece on the caller.
    const Case cases[] = {{1, 1}, {1, 0}, {3, 2}, {5000, 4096}, {2047, 1024}};
    for (const auto& ctx : calling_contexts) {
        for (const Case c : cases) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " n=" << c.n << " min=" << c.min);
            std::vector<std::size_t> order;
            bool all_on_caller = true;

            run_in(ctx, [&] {
                const auto caller = std::this_thread::get_id();
                for_each(c.n, c.min, [&](std::size_t i) {
                    order.push_back(i);  // single piece: no concurrent writers
                    all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
                });
            });

            EXPECT_TRUE(all_on_caller);
            ASSERT_EQ(order.size(), c.n);
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }
    }
}

TEST(ForEach, PiecesCarryTheCallersPool) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        std::atomic<int> marked{0};
        std::atomic<int> sized{0};
        // Without a pool in the context, the thread count seen here, outside the loop, is the
        // reference.
        const std::size_t expected =
            ctx.pool_threads == 0 ? threads() : tovek::testing::pool_size(ctx);

        run_in(ctx, [&] {
            for_each(64, 1, [&](std::size_t) {
                nap();
                marked += on_own_worker() ? 1 : 0;
                sized += threads() == expected ? 1 : 0;
            });
        });

        // Every piece has to agree, including those run by other threads: all 64 carry the pool's
        // mark, or none does when the context has no pool.
        EXPECT_EQ(marked.load(), ctx.pool_threads == 0 ? 0 : 64);
        EXPECT_EQ(sized.load(), 64);
    }
}

// The unvisited indices of a loop whose index `thrower` raised must be the rest of the
// thrower's own piece: a contiguous run starting right after it. Everything else ran once.
void expect_only_the_throwers_tail_skipped(const std::vector<int>& seen, std::size_t thrower) {
    // Finds the end of the run of zeros behind the thrower. If index 700 threw in a piece ending
    // at 750, indices 701 to 750 are 0 and i stops at 751; every index outside that gap must then
    // be 1, the thrower included. For the last index the gap is empty.
    std::size_t i = thrower + 1;
    while (i < seen.size() && seen[i] == 0) ++i;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        if (k > thrower && k < i) continue;
        EXPECT_EQ(seen[k], 1) << "index " << k;
    }
}

TEST(ForEach, APanicIsRethrownOnlyAfterEveryOtherPieceHasRun) {
    constexpr std::size_t n = 2000;
    for (const auto& ctx : calling_contexts) {
        for (const std::size_t thrower : {std::size_t{0}, std::size_t{700}, n - 1}) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " thrower=" << thrower);
            std::vector<std::atomic<int>> seen(n);
            std::atomic<int> running{0};
            // n is not a valid index, so it stands for nothing caught.
            std::size_t caught = n;
            int running_at_catch = -1;

            run_in(ctx, [&] {
                try {
                    for_each(n, 1, [&](std::size_t i) {
                        ++running;
                        ++seen[i];
                        busy();
                        // Lowered before the throw, so the throwing call leaves no count behind
                        // and 0 at the catch means no other call was still active.
                        --running;
                        if (i == thrower) throw Boom{i};
                    });
                } catch (const Boom& b) {
                    caught = b.index;
                    running_at_catch = running.load();
                }
            });

            EXPECT_EQ(caught, thrower);
            EXPECT_EQ(running_at_catch, 0);
            expect_only_the_throwers_tail_skipped(counts_of(seen), thrower);
        }
    }
}

// An item that counts the live instances of its type.
struct Tracked {
    static inline std::atomic<int> live{0};
    std::size_t value;
    explicit Tracked(std::size_t v) : value(v) { ++live; }
    Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
};

std::vector<Tracked> tracked_items(std::size_t n) {
    std::vector<Tracked> items;
    // With the space reserved, emplace_back does not reallocate and move the items built so far.
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(i);
    return items;
}

TEST(ForEachOwned, HandsEveryItemOverOnceAndReleasesTheArray) {
    for (const auto& ctx : calling_contexts) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{777}}) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " n=" << n);
            std::vector<std::atomic<int>> seen(n);

            run_in(ctx, [&] {
                // The callback takes its item by value, so the item dies with the call. The count
                // of 0 afterwards covers those parameters as well as the moved-from elements of
                // the array.
                for_each_owned(tracked_items(n), 3, [&](Tracked t) { ++seen[t.value]; });
            });

            EXPECT_EQ(counts_of(seen), std::vector<int>(n, 1));
            EXPECT_EQ(Tracked::live.load(), 0);
        }
    }
}

TEST(ForEachOwned, APanicReleasesEveryItemNotHandedOver) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        std::atomic<int> handed{0};
        bool caught = false;

        run_in(ctx, [&] {
            try {
                for_each_owned(tracked_items(500), 1, [&](Tracked t) {
                    ++handed;
                    if (t.value == 123) throw Boom{t.value};
                });
            } catch (const Boom&) {
                caught = true;
            }
        });

        EXPECT_TRUE(caught);
        // How many items are handed over depends on where the thrower's piece ends, so only the
        // thrower itself is certain. The live count is the real check: items skipped behind it
        // must be destroyed too.
        EXPECT_GE(handed.load(), 1);
        EXPECT_EQ(Tracked::live.load(), 0);
    }
}

TEST(Any, AnswersWhetherThePredicateHoldsAnywhere) {
    struct Case {
        std::string_view name;
        std::size_t n, min;
        std::vector<std::size_t> hits;
        bool expected;
    };
    const Case cases[] = {
        {"empty range", 0, 1, {}, false},
        {"nowhere", 5000, 1, {}, false},
        {"first index", 5000, 1, {0}, true},
        {"last index", 5000, 7, {4999}, true},
        {"one in the middle", 5000, 1024, {2500}, true},
        {"short range inline", 2047, 1024, {2046}, true},
        {"many", 5000, 1, {3, 1000, 4000}, true},
    };
    for (const auto& ctx : calling_contexts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " " << c.name);
            std::vector<std::atomic<int>> calls(c.n);
            // One byte per index, filled before the loop starts and only read inside it, so the
            // pieces can share it without atomics.
            std::vector<char> hit(c.n, 0);
            for (auto h : c.hits) hit[h] = 1;

            const bool found = run_in(ctx, [&] {
                return any(c.n, c.min, [&](std::size_t i) {
                    ++calls[i];
                    return hit[i] != 0;
                });
            });

            EXPECT_EQ(found, c.expected);
            const auto counted = counts_of(calls);
            // A hit allows the search to stop early, so indices may be left out but not tested
            // twice. Without a hit every index has to be tested before the answer can be false.
            // The empty range also takes the first branch, which keeps max_element from being
            // dereferenced on an empty vector.
            if (c.hits.empty()) {
                EXPECT_EQ(counted, std::vector<int>(c.n, 1));  // every index tested once
            } else {
                EXPECT_LE(*std::max_element(counted.begin(), counted.end()), 1);
            }
        }
    }
}

TEST(Any, APanicPropagatesAndIsNoHit) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        std::size_t caught = 0;

        run_in(ctx, [&] {
            try {
                (void)any(3000, 1, [&](std::size_t i) -> bool {
                    if (i == 1500) throw Boom{i};
                    // No index returns true, so the loop can end early only through the exception,
                    // which must reach the caller instead of a bool.
                    return false;
                });
            } catch (const Boom& b) {
                caught = b.index;
            }
        });

        EXPECT_EQ(caught, 1500u);
    }
}

}  // namespace
}  // namespace tovek::parallel
