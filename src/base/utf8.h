#pragma once

#include <cstddef>
#include <string_view>

namespace yorlix::base::utf8 {

// Length in bytes of the well-formed UTF-8 sequence starting at `pos`, or 0
// when the byte there does not begin one (stray continuation byte, overlong
// form, surrogate, value above U+10FFFF, truncated sequence).
std::size_t SequenceLength(std::string_view text, std::size_t pos);

// The code point of the well-formed sequence of `length` bytes at `pos`.
char32_t Decode(std::string_view text, std::size_t pos, std::size_t length);

// The replacement character U+FFFD, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace yorlix::base::utf8
