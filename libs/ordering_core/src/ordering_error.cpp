// Display and debug texts of the ordering error.

#include "ordering_core/ordering_error.hpp"

#include <cstdio>

namespace tovek_ordering_core {
namespace {

// A string in quotes with the escapes of a debug rendering: backslash, double quote and the
// common control characters by name, every other ASCII control character as \u{hex}.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Walks the string by its length, so an embedded null character is reached and escaped instead
    // of ending the text.
    for (char ch : s) {
        switch (ch) {
            case '"': out += "\\\""; break;
            // Backslashes are doubled so that a literal backslash followed by n stays distinct
            // from an escaped newline.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                // Where char is signed, bytes from 0x80 up are negative and would pass the test
                // below 0x20; as unsigned they fail it, so UTF-8 text is copied unchanged.
                auto u = static_cast<unsigned char>(ch);
                if (u < 0x20 || u == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
                    out += buf;
                } else {
                    out += ch;
                }
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// Gives the sentence meant for a reader. Only the internal kind carries its own message, which is
// appended raw, line breaks included.
std::string OrderingError::display() const {
    switch (kind_) {
        case OrderingErrorKind::MalformedInput:
            return "ordering input failed structural validation";
        case OrderingErrorKind::NonSymmetric:
            return "ordering input pattern was not structurally symmetric";
        case OrderingErrorKind::IndexOverflow:
            return "ordering workspace exceeded the largest signed 32-bit value (2147483647)";
        case OrderingErrorKind::DisconnectedGraph:
            return "ordering input graph is disconnected";
        case OrderingErrorKind::Internal:
            return "ordering internal error: " + message_;
        case OrderingErrorKind::Cancelled:
            return "ordering stopped by the caller's flag";
    }
    // Reached only when the kind matches no case above; the text is then empty.
    return {};
}

// Gives the bare name of the kind, without the explanation that display() adds.
std::string OrderingError::debug() const {
    switch (kind_) {
        case OrderingErrorKind::MalformedInput: return "MalformedInput";
        case OrderingErrorKind::NonSymmetric: return "NonSymmetric";
        case OrderingErrorKind::IndexOverflow: return "IndexOverflow";
        case OrderingErrorKind::DisconnectedGraph: return "DisconnectedGraph";
        // Quoted and escaped, so the message stays on one line and its end is visible: disk "a"
        // becomes Internal("disk \"a\"").
        case OrderingErrorKind::Internal: return "Internal(" + quoted(message_) + ")";
        case OrderingErrorKind::Cancelled: return "Cancelled";
    }
    return {};
}

}  // namespace tovek_ordering_core
