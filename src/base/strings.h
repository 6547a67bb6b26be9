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

// The ASCII white-space bytes: space, \t \n \v \f \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the bytes of `cutset` at its start, at its end, or at both.
std::string_view TrimLeft(std::string_view text, std::string_view cutset);
std::string_view TrimRight(std::string_view text, std::string_view cutset);
std::string_view Trim(std::string_view text, std::string_view cutset);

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

// The ASCII letters A-Z lowered; every other byte, those of UTF-8
// sequences included, stays as it is, whatever the locale.
char ToLowerAscii(char c);
std::string ToLowerAscii(std::string_view text);

// Whether `a` and `b` are the same once their ASCII letters are lowered.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// A C library description ("Broken pipe") as it reads inside our messages
// ("broken pipe"): the first letter in lower case when a lower-case letter
// follows it, so that "CPU time limit exceeded" and "I/O possible" keep
// their capitals.
std::string LowerInitial(std::string_view text);

}  // namespace yorlix::base
