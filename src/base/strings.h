// Small text helpers shared across the program.
#pragma once

#include <string>
#include <string_view>

namespace yorlix::base {

// Removes white space at both ends: ASCII space, \t \n \v \f \r and the
// Unicode white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8
// are never white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace yorlix::base
