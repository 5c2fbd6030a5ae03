/*
 * Checks the library's error values: a table pairs the factories of TovekError with the ErrorKind
 * and the exact display text they must give, and the other tests pin the numbering of the kinds,
 * equality, and the exception behind a failed TOVEK_CHECK. The tests share no state, so their
 * order does not matter.
 */
#include "error.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace tovek {
namespace {

TEST(TovekError, DisplaysTheFixedTextOfEachVariant) {
    struct Case {
        std::string_view name;
        TovekError error;
        ErrorKind kind;
        std::string_view text;
    };
    // The column 18446744073709551615 is 2^64 - 1, so an index that passed through a signed or
    // narrower type on its way to the text would print differently.
    const Case cases[] = {
        {"interrupted", TovekError::interrupted(), ErrorKind::Interrupted,
         "factorization interrupted by the caller's flag"},
        {"rank deficient", TovekError::rank_deficient(), ErrorKind::RankDeficient,
         "matrix is numerically rank-deficient"},
        {"invalid input", TovekError::invalid_input("row index 7 out of bounds in column 2"),
         ErrorKind::InvalidInput, "invalid input: row index 7 out of bounds in column 2"},
        {"empty message keeps the blank", TovekError::invalid_input(""), ErrorKind::InvalidInput,
         "invalid input: "},
        {"needed length first", TovekError::dimension_mismatch(5, 3),
         ErrorKind::DimensionMismatch, "dimension mismatch: expected 5, got 3"},
        {"io", TovekError::io("disk full"), ErrorKind::Io, "I/O error: disk full"},
        {"numerically singular", TovekError::numerically_singular(18446744073709551615ULL),
         ErrorKind::NumericallySingular, "numerically singular at column 18446744073709551615"},
        {"structurally singular", TovekError::structurally_singular(),
         ErrorKind::StructurallySingular,
         "matrix is structurally singular (incomplete column-row matching)"},
        {"no convergence", TovekError::no_convergence(400), ErrorKind::NoConvergence,
         "no convergence within 400 iterations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.text);
    }
}

// With implicit numbering, a kind inserted anywhere before NoConvergence pushes it from 7 to 8 and
// fails here.
TEST(TovekError, VariantsKeepTheirDeclarationOrder) {
    EXPECT_EQ(static_cast<int>(ErrorKind::Interrupted), 0);
    EXPECT_EQ(static_cast<int>(ErrorKind::NoConvergence), 7);
}

// Swapping the lengths 5 and 3 must give a different error, and the same text "a" under two kinds
// must not compare equal.
TEST(TovekError, ErrorsCompareByKindAndPayload) {
    EXPECT_EQ(TovekError::dimension_mismatch(5, 3), TovekError::dimension_mismatch(5, 3));
    EXPECT_NE(TovekError::dimension_mismatch(5, 3), TovekError::dimension_mismatch(3, 5));
    EXPECT_NE(TovekError::invalid_input("a"), TovekError::io("a"));
}

TEST(TovekError, CheckedInvariantsThrowInternalError) {
    EXPECT_THROW(TOVEK_CHECK(1 + 1 == 3, "arithmetic holds"), InternalError);
    EXPECT_NO_THROW(TOVEK_CHECK(1 + 1 == 2, "arithmetic holds"));
}

}  // namespace
}  // namespace tovek
