/*
 * Checks the borrowed compressed-column pattern, its symmetry check and the error type that
 * orderings report. Validation has two stages: creation tests the pointers and row indices and
 * yields no pattern on failure, then the symmetry check takes a created pattern and names the kind
 * of error. Repeated rows pass the first stage and are refused only by the second, so code that
 * needs distinct rows must run both.
 */
#include "ordering_core/csc_pattern.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ordering_core/ordering_error.hpp"

namespace tovek_ordering_core {
namespace {

using Ints = std::vector<std::int32_t>;

// Apart from the row-order and row-range cases, each refusal concerns the pointer array: n + 1
// entries, starting at 0, never decreasing and ending at the number of rows. Rows must lie in 0 to
// n - 1 and may repeat within a column but not go down.
TEST(CscPattern, AcceptsOrRefusesEachStructuralCheck) {
    struct Case {
        std::string_view name;
        std::size_t n;
        Ints col_ptr;
        Ints row_idx;
        bool accepted;
    };
    const Case cases[] = {
        {"empty pattern", 0, {0}, {}, true},
        {"path with diagonal", 3, {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2}, true},
        {"repeated row passes", 4, {0, 2, 2, 2, 2}, {3, 3}, true},
        {"no column pointers", 0, {}, {}, false},
        {"n pointers instead of n + 1", 2, {0, 1}, {1}, false},
        {"first pointer 1", 2, {1, 1, 2}, {1, 0}, false},
        {"last pointer beyond rows", 2, {0, 1, 3}, {1, 0}, false},
        {"last pointer negative", 1, {0, -1}, {}, false},
        {"decreasing pointer", 3, {0, 2, 1, 2}, {1, 2}, false},
        {"row equal to n", 2, {0, 1, 2}, {2, 0}, false},
        {"negative row", 2, {0, 1, 2}, {-1, 0}, false},
        {"rows going down in a column", 3, {0, 2, 3, 4}, {2, 1, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CscPattern::create(c.n, c.col_ptr, c.row_idx).has_value(), c.accepted);
    }
}

// SIZE_MAX + 1 wraps to 0, which equals the length of an empty pointer array, so a plain
// comparison with n + 1 would accept it. The one-entry array catches a check that only asks for at
// least n + 1 pointers; its first and last pointer, both 0, look valid for no rows.
TEST(CscPattern, HugeVertexCountCannotWrapThePointerCount) {
    const Ints empty;
    EXPECT_FALSE(CscPattern::create(SIZE_MAX, empty, empty).has_value());
    const Ints one{0};
    EXPECT_FALSE(CscPattern::create(SIZE_MAX, one, empty).has_value());
}

TEST(CscPattern, ColumnsAreViewsOfTheBorrowedArrays) {
    // Both arrays must outlive the pattern, which is why they are named locals and not
    // temporaries.
    const Ints cp{0, 2, 5, 7};
    const Ints ri{0, 1, 0, 1, 2, 1, 2};

    const auto p = CscPattern::create(3, cp, ri);

    ASSERT_TRUE(p);
    EXPECT_EQ(p->n(), 3u);
    // Column 1 spans entries 2 to 4, from pointers 2 and 5. Comparing addresses, not contents, is
    // what shows that nothing was copied.
    EXPECT_EQ(p->column(1).data(), ri.data() + 2);
    EXPECT_EQ(p->column(1).size(), 3u);
}

TEST(CheckSymmetric, FindsMissingMirrorsAndRepeatedRows) {
    struct Case {
        std::string_view name;
        std::size_t n;
        Ints col_ptr;
        Ints row_idx;
        std::optional<OrderingErrorKind> error;
    };
    // The mirror at another row case is a directed cycle: columns 0, 1, 2 hold rows 2, 0, 1. Each
    // row and column has one entry, so matching counts alone would not reveal the asymmetry. In
    // the repeated row case the mirrors do balance, two against two, and the repetition itself
    // must be reported.
    const Case cases[] = {
        {"empty", 0, {0}, {}, std::nullopt},
        {"diagonal only", 2, {0, 1, 2}, {0, 1}, std::nullopt},
        {"path with diagonal", 3, {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2}, std::nullopt},
        {"lower entry without upper", 2, {0, 1, 1}, {1}, OrderingErrorKind::NonSymmetric},
        {"upper entry without lower", 2, {0, 0, 1}, {0}, OrderingErrorKind::NonSymmetric},
        {"mirror at another row", 3, {0, 1, 2, 3}, {2, 0, 1}, OrderingErrorKind::NonSymmetric},
        {"repeated row mirrored twice", 2, {0, 2, 4}, {1, 1, 0, 0},
         OrderingErrorKind::MalformedInput},
        {"repeated diagonal", 1, {0, 2}, {0, 0}, OrderingErrorKind::MalformedInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = CscPattern::create(c.n, c.col_ptr, c.row_idx);
        // Every case has to pass creation, the repeated rows included; otherwise the symmetry
        // check would have no pattern to work on.
        ASSERT_TRUE(p);

        const auto r = check_symmetric(*p);

        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error);
        } else {
            EXPECT_TRUE(r);
        }
    }
}

TEST(OrderingError, DisplayAndDebugTextsOfEachVariant) {
    struct Case {
        std::string_view name;
        OrderingError error;
        int index;
        std::string_view display;
        std::string_view debug;
    };
    // The index pins the numeric value of each kind, so reordering the enumerators fails here. The
    // internal error carries a quote and a newline to separate the two texts: display passes them
    // through unchanged, while debug wraps the message in quotes and escapes both, as the raw
    // literal spells out.
    const Case cases[] = {
        {"malformed", OrderingError::malformed_input(), 0,
         "ordering input failed structural validation", "MalformedInput"},
        {"non-symmetric", OrderingError::non_symmetric(), 1,
         "ordering input pattern was not structurally symmetric", "NonSymmetric"},
        {"overflow", OrderingError::index_overflow(), 2,
         "ordering workspace exceeded the largest signed 32-bit value (2147483647)",
         "IndexOverflow"},
        {"disconnected", OrderingError::disconnected_graph(), 3,
         "ordering input graph is disconnected", "DisconnectedGraph"},
        {"internal", OrderingError::internal("lost \"v\"\n"), 4,
         "ordering internal error: lost \"v\"\n", R"(Internal("lost \"v\"\n"))"},
        {"cancelled", OrderingError::cancelled(), 5, "ordering stopped by the caller's flag",
         "Cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(c.error.kind()), c.index);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace tovek_ordering_core
