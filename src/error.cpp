/*
 * Turns an error value into its fixed text, and a broken invariant into an exception that carries
 * the failed condition and its place.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace tovek {

// Payload fields change meaning with the kind: `first_` is a length, a column or an iteration
// count.
std::string TovekError::display() const {
    switch (kind_) {
        case ErrorKind::Interrupted:
            return "factorization interrupted by the caller's flag";
        case ErrorKind::RankDeficient:
            return "matrix is numerically rank-deficient";
        case ErrorKind::InvalidInput:
            return "invalid input: " + message_;
        case ErrorKind::DimensionMismatch:
            return fmt::format("dimension mismatch: expected {}, got {}", first_, second_);
        case ErrorKind::Io:
            return "I/O error: " + message_;
        case ErrorKind::NumericallySingular:
            return fmt::format("numerically singular at column {}", first_);
        case ErrorKind::StructurallySingular:
            return "matrix is structurally singular (incomplete column-row matching)";
        case ErrorKind::NoConvergence:
            return fmt::format("no convergence within {} iterations", first_);
    }
    // Reached only when `kind_` holds none of the enumerators, since every case above returns.
    throw InternalError("TovekError holds an unknown kind");
}

// Called by the check macros, which pass the condition's source text; it always leaves by
// throwing.
void internal_fault(const char* condition, const char* sentence, const char* file, int line) {
    // The file and line help the developer; the error never reaches a user as an error value.
    throw InternalError(fmt::format("internal error: {} ({} failed at {}:{})", sentence, condition,
                                    file, line));
}

}  // namespace tovek
