/*
 * Checks map, map_init and map_owned from each entry of calling_contexts. run_in executes a lambda
 * in one such context and hands back its result, so the same expectations apply wherever a map is
 * started. The callbacks record what happened in atomics or in their return values, and the
 * assertions read these once the map has returned. Failures inside a callback are thrown as Boom
 * and must reach the caller as the same type.
 */
#include "parallel/maps.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "support/calling_contexts.hpp"

namespace tovek::parallel {
namespace {

using tovek::testing::Boom;
using tovek::testing::busy;
using tovek::testing::calling_contexts;
using tovek::testing::run_in;

// A result type without a default constructor.
struct Labelled {
    explicit Labelled(std::size_t i) : label(std::to_string(i)) {}
    std::string label;
};

TEST(Map, ReturnsResultsInIndexOrder) {
    struct Case {
        std::size_t n, min;
    };
    for (const auto& ctx : calling_contexts) {
        // These sizes cover an empty range, a minimum of zero and both sides of a split: 5000 is
        // less than two pieces of 4096 (8192), while 10000 is more.
        for (const Case c : {Case{0, 1}, Case{1, 0}, Case{5000, 4096}, Case{10000, 1},
                             Case{10000, 4096}}) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " n=" << c.n << " min=" << c.min);
            std::atomic<std::size_t> calls{0};

            const Vec<std::size_t> squares = run_in(ctx, [&] {
                return map(c.n, c.min, [&](std::size_t i) {
                    ++calls;
                    // Early indices take longer, so later pieces tend to finish first.
                    busy(i < c.n / 2 ? 400 : 10);
                    return i * i;
                });
            });

            ASSERT_EQ(squares.size(), c.n);
            EXPECT_EQ(calls.load(), c.n);
            for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(squares[i], i * i);
        }
    }
}

TEST(Map, KeepsBoolsValuesWithoutDefaultAndErrorValuesInPlace) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);

        const auto labels =
            run_in(ctx, [] { return map(300, 1, [](std::size_t i) { return Labelled(i); }); });
        const auto results = run_in(ctx, [] {
            return map(300, 1, [](std::size_t i) -> Result<int> {
                // Indices 3, 10, 17 and so on yield an error that carries its own index, so an
                // error stored in the wrong slot shows. An error is an ordinary result here: index
                // 4 still has to produce its value.
                if (i % 7 == 3) return fail(TovekError::numerically_singular(i));
                return static_cast<int>(i);
            });
        });

        // Alternating bools expose lost writes: in a bit-packed container neighbouring indices
        // share a byte, and two pieces writing there at once could overwrite each other.
        const auto odd =
            run_in(ctx, [] { return map(5000, 1, [](std::size_t i) { return i % 2 == 1; }); });

        ASSERT_EQ(odd.size(), 5000u);
        for (std::size_t i = 0; i < odd.size(); ++i) ASSERT_EQ(odd[i], i % 2 == 1);
        ASSERT_EQ(labels.size(), 300u);
        ASSERT_EQ(results.size(), 300u);
        for (std::size_t i = 0; i < 300; ++i) {
            EXPECT_EQ(labels[i].label, std::to_string(i));
            if (i % 7 == 3) {
                EXPECT_EQ(results[i].error(), TovekError::numerically_singular(i));
            } else {
                EXPECT_EQ(results[i].value(), static_cast<int>(i));
            }
        }
    }
}

TEST(Map, ShortRangeRunsOnTheCallingThread) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);

        const bool all_on_caller = run_in(ctx, [] {
            // The caller is whichever thread runs this lambda, so its id must be read in here and
            // not in the test body.
            const auto caller = std::this_thread::get_id();
            const auto on_caller = map(5000, 4096, [&](std::size_t) {
                return std::this_thread::get_id() == caller ? 1 : 0;
            });
            return std::all_of(on_caller.begin(), on_caller.end(), [](int v) { return v == 1; });
        });

        EXPECT_TRUE(all_on_caller);
    }
}

TEST(Map, APanicReachesTheCallerAfterEveryOtherPiece) {
    constexpr std::size_t n = 2000;
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        std::vector<std::atomic<int>> seen(n);
        std::atomic<int> running{0};
        // Starts at -1 so that a catch block that was never reached cannot pass for a count of
        // zero.
        int running_at_catch = -1;
        std::size_t caught = 0;

        run_in(ctx, [&] {
            try {
                (void)map(n, 1, [&](std::size_t i) {
                    ++running;
                    ++seen[i];
                    busy();
                    // Decremented before the throw, so the thrower does not count itself; anything
                    // above zero in the catch block would be another piece still using these
                    // locals.
                    --running;
                    if (i == 999) throw Boom{i};
                    return i;
                });
            } catch (const Boom& b) {
                caught = b.index;
                running_at_catch = running.load();
            }
        });

        EXPECT_EQ(caught, 999u);
        EXPECT_EQ(running_at_catch, 0);
        // Only the rest of the thrower's own piece may be left out.
        std::size_t tail_end = 1000;
        while (tail_end < n && seen[tail_end] == 0) ++tail_end;
        // If the thrower's piece were [900, 1100), tail_end would be 1100 and only 1000 to 1099
        // would be excused. Index 999 was counted before its throw, so it must read 1 as well.
        for (std::size_t i = 0; i < n; ++i) {
            if (i < 1000 || i >= tail_end) {
                EXPECT_EQ(seen[i].load(), 1) << "index " << i;
            }
        }
    }
}

TEST(MapInit, MakesOneScratchPerPieceOnThePiecesThread) {
    struct Scratch {
        std::size_t id;
        std::thread::id thread;
    };
    for (const auto& ctx : calling_contexts) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3000}}) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " n=" << n);
            std::atomic<std::size_t> inits{0};
            std::atomic<int> foreign_use{0};

            // Each result names the scratch that produced it.
            const auto used = run_in(ctx, [&] {
                return map_init(
                    n, [&] { return Scratch{inits++, std::this_thread::get_id()}; },
                    [&](Scratch& s, std::size_t) {
                        if (s.thread != std::this_thread::get_id()) ++foreign_use;
                        busy(20);
                        return s.id;
                    });
            });

            ASSERT_EQ(used.size(), n);
            EXPECT_EQ(foreign_use.load(), 0);
            // Every scratch serves one run of consecutive indices, and no scratch is unused.
            std::map<std::size_t, std::pair<std::size_t, std::size_t>> runs;  // id -> [lo, hi]
            for (std::size_t i = 0; i < n; ++i) {
                // The first sight of an id opens the run [i, i]; a later one must extend it by
                // exactly one. Ids 0, 0, 1 give [0, 1] and [2, 2], but 0, 1, 0 fails at i = 2,
                // because 0 + 1 is not 2.
                auto [it, fresh] = runs.try_emplace(used[i], i, i);
                if (!fresh) {
                    EXPECT_EQ(it->second.second + 1, i) << "scratch " << used[i];
                    it->second.second = i;
                }
            }
            // A scratch that was made but never used would raise inits above the number of runs;
            // for n = 0 both must be zero.
            EXPECT_EQ(runs.size(), inits.load());
            if (n == 1) {
                EXPECT_EQ(inits.load(), 1u);
            }
        }
    }
}

TEST(MapOwned, HandsEveryItemOverOnceInInputOrder) {
    for (const auto& ctx : calling_contexts) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4000}}) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " n=" << n);
            std::vector<std::unique_ptr<std::size_t>> items;
            for (std::size_t i = 0; i < n; ++i) items.push_back(std::make_unique<std::size_t>(i));

            const auto doubled = run_in(ctx, [&] {
                // A unique_ptr cannot be copied, so each item has to be moved into the callback.
                // The vector is given away here, which is why the check below compares with the
                // index.
                return map_owned(std::move(items), 256,
                                 [](std::unique_ptr<std::size_t> p) { return *p * 2; });
            });

            ASSERT_EQ(doubled.size(), n);
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(doubled[i], 2 * i);
        }
    }
}

// Counts the live instances of its type.
struct Tracked {
    static inline std::atomic<int> live{0};
    std::size_t value;
    explicit Tracked(std::size_t v) : value(v) { ++live; }
    // Declaring the move constructor removes the copy constructor. A moved-from object still
    // counts as live until its destructor runs, so the counter balances only if every instance is
    // destroyed once.
    Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
    ~Tracked() { --live; }
};

TEST(MapOwned, APanicDropsEveryItemAndResult) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        bool caught = false;

        run_in(ctx, [&] {
            std::vector<Tracked> items;
            for (std::size_t i = 0; i < 600; ++i) items.emplace_back(i);
            try {
                (void)map_owned(std::move(items), 1, [](Tracked t) {
                    if (t.value == 450) throw Boom{t.value};
                    return Tracked(t.value + 1);
                });
            } catch (const Boom&) {
                caught = true;
            }
        });

        EXPECT_TRUE(caught);
        // A positive count would mean a leaked instance, a negative one a double destruction. The
        // counter is static, so each context also relies on the one before having returned it to
        // zero.
        EXPECT_EQ(Tracked::live.load(), 0);
    }
}

}  // namespace
}  // namespace tovek::parallel
