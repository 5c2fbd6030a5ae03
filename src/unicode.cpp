/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds validation, trimming and splitting on
 * that decoder. Validation stops at the first malformed sequence, while trimming and splitting
 * pass over a malformed byte as one unit of text. Both return views into the caller's bytes, which
 * must outlive them.
 */
#include "unicode.hpp"

#include <cstddef>

namespace tovek {
namespace {

struct CodePoint {
    char32_t value;
    std::size_t length;  // 0: not a well-formed sequence
};

// Decodes the well-formed UTF-8 sequence that starts at s[i].
CodePoint decode(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    // Callers keep i below the size, so the subtraction cannot wrap; the check keeps the loop
    // below inside the text.
    if (s.size() - i < len) return {0, 0};
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // min catches overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to 0xD800, a
    // surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

// Calls visit(offset, length, is_space) for each code point (or stray byte) of the text.
template <class Visit>
void for_each_unit(std::string_view s, Visit visit) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = decode(s, i);
        // Skipping one byte, not the announced length, lets a valid sequence right after a bad
        // byte still be found.
        const std::size_t step = c.length == 0 ? 1 : c.length;
        visit(i, step, c.length != 0 && is_white_space(c.value));
        i += step;
    }
}

}  // namespace

bool is_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode(text, i);
        if (c.length == 0) return false;
        i += c.length;
    }
    return true;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
    // These start values mean that no text was seen; they fail begin < end, so empty or blank
    // input gives an empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for_each_unit(text, [&](std::size_t at, std::size_t len, bool space) {
        if (space) return;
        if (begin == text.size()) begin = at;
        end = at + len;
    });
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool in_word = false;
    for_each_unit(text, [&](std::size_t at, std::size_t len, bool space) {
        // The word is closed before in_word changes. In "a  b" the first space pushes "a", the
        // second pushes nothing, and "b" is pushed after the loop.
        if (space && in_word) words.push_back(text.substr(start, at - start));
        if (!space && !in_word) start = at;
        in_word = !space;
    });
    if (in_word) words.push_back(text.substr(start));
    return words;
}

}  // namespace tovek
