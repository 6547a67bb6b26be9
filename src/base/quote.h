#pragma once

#include <string>
#include <string_view>

namespace yorlix::base {

// `text` in double quotes with backslash escapes: \" and \\, \a \b \f \n \r
// \t \v, \xNN for other control bytes and for bytes that are not valid UTF-8,
// \uNNNN or \UNNNNNNNN for non-printing characters; printable characters
// stay as they are. Used to show untrusted text (URLs) inside messages.
std::string Quote(std::string_view text);

}  // namespace yorlix::base
