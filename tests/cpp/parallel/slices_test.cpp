/*
 * Runs chunks_mut and zip_mut from each entry of calling_contexts and checks what their callbacks
 * receive and leave behind. The tests record the calls or the written buffers while the loop runs
 * and make their assertions once run_in has returned. Callbacks may overlap on several threads, so
 * shared records sit behind a mutex or in atomics, and the order in which chunks arrive is not
 * part of what is checked. One test throws from a callback to pin down what the caller may rely on
 * after an exception.
 */
#include "parallel/slices.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/calling_contexts.hpp"

namespace tovek::parallel {
namespace {

using tovek::testing::Boom;
using tovek::testing::busy;
using tovek::testing::calling_contexts;
using tovek::testing::run_in;

// One call of a slice loop: its index and the element range it was given.
struct Call {
    // The field first is an offset in elements, not bytes, from the start of the whole slice: {2,
    // 8, 2} is chunk 2 holding elements 8 and 9.
    std::size_t index, first, length;
    friend bool operator==(const Call&, const Call&) = default;
};

// Chunks can finish in any order, so the record is put in index order before it is compared.
// Taking the vector by value leaves the caller's record as it was.
std::vector<Call> sorted(std::vector<Call> calls) {
    std::sort(calls.begin(), calls.end(),
              [](const Call& a, const Call& b) { return a.index < b.index; });
    return calls;
}

TEST(ChunksMut, CutsTheSliceByLengthOnly) {
    struct Case {
        std::string_view name;
        std::size_t len, chunk;
        std::vector<Call> calls;  // (index, first element, length)
    };
    // Chunk i starts at i times the chunk length and the last one takes what is left: 10 elements
    // by 4 start at 0, 4 and 8, with 2 elements in the last. An empty slice makes no call at all,
    // rather than one call with an empty piece.
    const Case cases[] = {
        {"ten by four", 10, 4, {{0, 0, 4}, {1, 4, 4}, {2, 8, 2}}},
        {"chunk 0 acts as 1", 3, 0, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}},
        {"exact multiple", 8, 4, {{0, 0, 4}, {1, 4, 4}}},
        {"empty slice", 0, 4, {}},
        {"empty slice, chunk 0", 0, 0, {}},
        {"fits one chunk", 5, 5, {{0, 0, 5}}},
        {"shorter than one chunk", 3, 100, {{0, 0, 3}}},
    };
    for (const auto& ctx : calling_contexts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " " << c.name);
            std::vector<double> data(c.len);
            std::vector<Call> calls;
            std::mutex lock;

            run_in(ctx, [&] {
                chunks_mut(data, c.chunk, [&](std::size_t i, std::span<double> piece) {
                    // Callbacks may run at the same time, and push_back on a shared vector without
                    // the lock would be a data race.
                    std::lock_guard g(lock);
                    // Both pointers lie in the same array, so their difference is the element
                    // offset. This holds because data is not resized while the loop runs.
                    calls.push_back({i, static_cast<std::size_t>(piece.data() - data.data()),
                                     piece.size()});
                });
            });

            EXPECT_EQ(sorted(calls), c.calls);
        }
    }
}

TEST(ChunksMut, OneChunkRunsOnTheCallingThread) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        std::vector<int> data(7);
        bool on_caller = false;
        // A plain int and bool are enough here, since the single callback is expected on the
        // calling thread.
        int calls = 0;

        run_in(ctx, [&] {
            // The id is taken inside run_in, because a context may run this body on a thread other
            // than the test's own.
            const auto caller = std::this_thread::get_id();
            chunks_mut(data, 7, [&](std::size_t, std::span<int>) {
                ++calls;
                on_caller = std::this_thread::get_id() == caller;
            });
        });

        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(on_caller);
    }
}

TEST(ChunksMut, LeavesTheSameBufferForEveryWorkerCount) {
    // 100003 elements cut by 1000 give 100 full chunks and a last one of 3, so the short tail is
    // covered too.
    constexpr std::size_t len = 100003;
    std::vector<std::vector<double>> results;
    for (const auto& ctx : calling_contexts) {
        std::vector<double> data(len, -1.0);

        run_in(ctx, [&] {
            chunks_mut(data, 1000, [](std::size_t i, std::span<double> piece) {
                // Depends on the chunk's index and content only.
                for (std::size_t k = 0; k < piece.size(); ++k)
                    piece[k] = static_cast<double>(i) * 0.5 + static_cast<double>(k) / 3.0;
            });
        });

        results.push_back(std::move(data));
    }
    // Exact equality is right even for doubles: each element comes from the same operations on i
    // and k, whichever thread does them. The first context serves as the reference.
    for (std::size_t r = 1; r < results.size(); ++r) EXPECT_EQ(results[r], results[0]);
}

TEST(ChunksMut, APanicKeepsWhatTheOtherChunksWrote) {
    for (const auto& ctx : calling_contexts) {
        SCOPED_TRACE(ctx.name);
        constexpr std::size_t chunks = 400;
        std::vector<int> data(chunks * 3, 0);
        std::atomic<int> running{0};
        int running_at_catch = -1;
        std::size_t caught = 0;

        run_in(ctx, [&] {
            try {
                chunks_mut(data, 3, [&](std::size_t i, std::span<int> piece) {
                    ++running;
                    busy();
                    for (auto& v : piece) v = 1;
                    // The count goes down before the throw, so the throwing callback does not hold
                    // it at 1. A count above zero in the handler would mean that another callback
                    // was still running when the exception reached the caller.
                    --running;
                    // Chunk 200 throws after it has written its own three elements, so the part
                    // known to be written ends at 201 * 3 = 603, not at 600.
                    if (i == 200) throw Boom{i};
                });
            } catch (const Boom& b) {
                caught = b.index;
                running_at_catch = running.load();
            }
        });

        EXPECT_EQ(caught, 200u);
        EXPECT_EQ(running_at_catch, 0);
        // Chunks 0..200 belong to pieces that ran to their end or to the thrower's piece
        // before it threw: all written. Only the thrower's tail may be untouched.
        std::size_t k = 201 * 3;
        while (k < data.size() && data[k] == 0) ++k;
        EXPECT_TRUE(std::all_of(data.begin(), data.begin() + 201 * 3, [](int v) { return v; }));
        // The scan skipped one run of zeros starting at element 603; a second gap further on fails
        // here. If no chunk was skipped, k stops at the first written element, and if the zeros
        // reach the end the range is empty and the check holds.
        EXPECT_TRUE(std::all_of(data.begin() + k, data.end(), [](int v) { return v; }));
    }
}

TEST(ZipMut, PairsUpToTheShorterSlice) {
    struct Case {
        std::string_view name;
        std::size_t len_a, len_b;
    };
    const Case cases[] = {
        {"a longer", 5, 3}, {"b longer", 3, 5},   {"a empty", 0, 4},
        {"b empty", 4, 0},  {"one pair", 1, 1},   {"many", 5000, 5000},
    };
    for (const auto& ctx : calling_contexts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << ctx.name << " " << c.name);
            std::vector<int> a(c.len_a);
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int>(i) * 10;
            std::vector<int> b(c.len_b, -1);
            // Sized by the longer slice, so that a call with an index past the shorter one is
            // counted instead of writing out of bounds. The counters are atomic because a pair
            // wrongly visited twice could be visited by two threads at once.
            std::vector<std::atomic<int>> seen(std::max(c.len_a, c.len_b));

            run_in(ctx, [&] {
                zip_mut(a, b, [&](std::size_t i, const int& x, int& y) {
                    ++seen[i];
                    y = x + 1;
                });
            });

            const std::size_t n = std::min(c.len_a, c.len_b);
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].load(), i < n ? 1 : 0) << "pair " << i;
                // With lengths 5 and 3, b becomes 1, 11, 21 and pairs 3 and 4 are never seen. With
                // 3 and 5, b[3] and b[4] keep their initial -1.
                if (i < c.len_b) {
                    EXPECT_EQ(b[i], i < n ? static_cast<int>(i) * 10 + 1 : -1);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tovek::parallel
