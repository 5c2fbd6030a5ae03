#pragma once
// The error of the ordering libraries and the result type of their entry points.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tovek_ordering_core {

/// The variants of `OrderingError`, in declaration order (the order is part of the contract).
enum class OrderingErrorKind : std::uint8_t {
    MalformedInput = 0,
    NonSymmetric = 1,
    IndexOverflow = 2,
    DisconnectedGraph = 3,
    Internal = 4,
    Cancelled = 5,
};

/// Why an ordering could not be computed. The libraries are self-contained: callers outside
/// them wrap this value into messages of their own, using `display()` (the user-facing text)
/// or `debug()` (the variant name, with the message of `Internal`).
class OrderingError {
public:
    [[nodiscard]] static OrderingError malformed_input() {
        return OrderingError(OrderingErrorKind::MalformedInput);
    }
    [[nodiscard]] static OrderingError non_symmetric() {
        return OrderingError(OrderingErrorKind::NonSymmetric);
    }
    [[nodiscard]] static OrderingError index_overflow() {
        return OrderingError(OrderingErrorKind::IndexOverflow);
    }
    [[nodiscard]] static OrderingError disconnected_graph() {
        return OrderingError(OrderingErrorKind::DisconnectedGraph);
    }
    [[nodiscard]] static OrderingError cancelled() {
        return OrderingError(OrderingErrorKind::Cancelled);
    }
    [[nodiscard]] static OrderingError internal(std::string message) {
        return OrderingError(OrderingErrorKind::Internal, std::move(message));
    }

    OrderingErrorKind kind() const noexcept { return kind_; }
    /// The message of `Internal`; empty for the other variants.
    const std::string& message() const noexcept { return message_; }

    /// The fixed text of the variant, e.g. "ordering input graph is disconnected".
    [[nodiscard]] std::string display() const;
    /// The variant name ("IndexOverflow"); `Internal` in tuple form around the quoted,
    /// escaped message (`Internal("lost a vertex")`).
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const OrderingError&, const OrderingError&) = default;

private:
    explicit OrderingError(OrderingErrorKind kind, std::string message = {})
        : kind_(kind), message_(std::move(message)) {}

    OrderingErrorKind kind_;
    std::string message_;
};

/// Result of a fallible ordering call.
template <class T>
using OrderingResult = std::expected<T, OrderingError>;

}  // namespace tovek_ordering_core
