// Small text helpers shared across the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yorlix::base {

// Removes white space at both ends: ASCII space, \t \n \v \f \r and the
// Unicode white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8
// are never white space.
std::string_view TrimSpace(std::string_view text);

// Whether the code point `c` is one of the white-space characters above.
bool IsSpace(char32_t c);

// Whether the code point `c` is a control character: the C0 controls, DEL
// and the C1 controls.
bool IsControl(char32_t c);

// Whether `text` holds a white-space character (as IsSpace knows it) or a
// control character. Bytes that are not valid UTF-8 are neither.
bool HasSpaceOrControl(std::string_view text);

// The fields of `text` between occurrences of `separator`: "a::b:" holds four,
// two of them empty; the empty text holds none.
std::vector<std::string_view> Split(std::string_view text, char separator);

// A C library description ("Broken pipe") as it reads inside our messages
// ("broken pipe"): the first letter in lower case when a lower-case letter
// follows it, so that "CPU time limit exceeded" and "I/O possible" keep
// their capitals.
std::string LowerInitial(std::string_view text);

}  // namespace yorlix::base
