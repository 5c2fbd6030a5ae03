#pragma once
// The one error type of the core, its fixed texts, and the exception for broken invariants.

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace tovek {

/// What went wrong, in declaration order; the order is part of the public contract.
enum class ErrorKind : std::uint8_t {
    Interrupted = 0,
    RankDeficient = 1,
    InvalidInput = 2,
    DimensionMismatch = 3,
    Io = 4,
    NumericallySingular = 5,
    StructurallySingular = 6,
    NoConvergence = 7,
};

/// The error value every fallible core operation returns. It is built only through the
/// factory functions below, which own the fixed texts; `display()` renders the text that
/// Python shows as the message of a `RuntimeError`.
class TovekError {
public:
    [[nodiscard]] static TovekError interrupted() { return TovekError(ErrorKind::Interrupted); }
    [[nodiscard]] static TovekError rank_deficient() { return TovekError(ErrorKind::RankDeficient); }
    [[nodiscard]] static TovekError invalid_input(std::string message) {
        return TovekError(ErrorKind::InvalidInput, std::move(message));
    }
    /// `expected` is the length the operation needs, `got` the length it was given.
    [[nodiscard]] static TovekError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
        return TovekError(ErrorKind::DimensionMismatch, {}, expected, got);
    }
    [[nodiscard]] static TovekError io(std::string message) {
        return TovekError(ErrorKind::Io, std::move(message));
    }
    [[nodiscard]] static TovekError numerically_singular(std::uint64_t column) {
        return TovekError(ErrorKind::NumericallySingular, {}, column);
    }
    [[nodiscard]] static TovekError structurally_singular() {
        return TovekError(ErrorKind::StructurallySingular);
    }
    [[nodiscard]] static TovekError no_convergence(std::uint64_t iterations) {
        return TovekError(ErrorKind::NoConvergence, {}, iterations);
    }

    ErrorKind kind() const noexcept { return kind_; }
    /// The message of `InvalidInput` and `Io`; empty for the other kinds.
    const std::string& message() const noexcept { return message_; }
    /// Column of `NumericallySingular`, iterations of `NoConvergence`, expected length of
    /// `DimensionMismatch`; 0 otherwise.
    std::uint64_t first() const noexcept { return first_; }
    /// Given length of `DimensionMismatch`; 0 otherwise.
    std::uint64_t second() const noexcept { return second_; }

    /// The fixed text of the variant with its payload: numbers in plain decimal, messages
    /// verbatim, no prefix and no trailing newline.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const TovekError&, const TovekError&) = default;

private:
    explicit TovekError(ErrorKind kind, std::string message = {}, std::uint64_t first = 0,
                        std::uint64_t second = 0)
        : kind_(kind), message_(std::move(message)), first_(first), second_(second) {}

    ErrorKind kind_;
    std::string message_;
    std::uint64_t first_;
    std::uint64_t second_;
};

/// A broken invariant inside the library: a bug, never a consequence of bad input. It crosses
/// worker threads like any exception and reaches Python as `SystemError`.
class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void internal_fault(const char* condition, const char* sentence, const char* file,
                                 int line);

/// Result of a fallible core operation.
template <class T>
using Result = std::expected<T, TovekError>;

/// The error half of a `Result`, for early returns.
inline std::unexpected<TovekError> fail(TovekError e) { return std::unexpected(std::move(e)); }

}  // namespace tovek

// Invariant checks: active in debug and sanitizer builds, free in release builds.
#if !defined(NDEBUG) || defined(_GLIBCXX_ASSERTIONS)
#define TOVEK_ASSERT(cond, sentence)                                                   \
    do {                                                                               \
        if (!(cond)) ::tovek::internal_fault(#cond, sentence, __FILE__, __LINE__); \
    } while (0)
#else
#define TOVEK_ASSERT(cond, sentence) \
    do {                             \
    } while (0)
#endif

// Invariant checks that stay in release builds (cheap checks guarding memory safety).
#define TOVEK_CHECK(cond, sentence)                                                    \
    do {                                                                               \
        if (!(cond)) ::tovek::internal_fault(#cond, sentence, __FILE__, __LINE__); \
    } while (0)
