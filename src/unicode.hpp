#pragma once
// UTF-8 checks and Unicode white space, for texts read from the environment and from files.

#include <string_view>
#include <vector>

namespace tovek {

/// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
/// U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

/// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

/// The text without white space at either end. A byte that starts no well-formed sequence
/// counts as text, not as space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

/// The words of a text separated by runs of white space, in order, without empty words.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace tovek
