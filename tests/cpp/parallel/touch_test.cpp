#include "parallel/touch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "support/calling_contexts.hpp"

namespace tovek::parallel {
namespace {

using tovek::testing::calling_contexts;
using tovek::testing::run_in;

// Each length follows a buffer of the same size filled with ones and released, so that a
// reused block would show any entry the value initialisation missed.
TEST(Zeroed, EveryEntryIsZeroOnEveryPool) {
    struct Case {
        std::string_view name;
        std::size_t n;
    };
    const Case cases[] = {
        {"empty", 0},
        {"one", 1},
        {"below two pieces", (std::size_t{4} << 20) / 8 - 1},
        {"several pieces, a page cut short", (std::size_t{11} << 20) / 8 + 100},
    };
    for (const auto& ctx : calling_contexts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << ctx.name << ", " << c.name);
            {
                Vec<std::uint64_t> dirty(c.n, ~std::uint64_t{0});
            }
            const Vec<std::uint64_t> v = run_in(ctx, [&] { return zeroed<std::uint64_t>(c.n); });
            ASSERT_EQ(v.size(), c.n);
            EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](std::uint64_t x) { return x == 0; }));
        }
    }
}

}  // namespace
}  // namespace tovek::parallel
